#pragma once
// What the data transport knows of the application (background tasks, whether it runs in
// the background) and the life-cycle calls its components may answer. Every method of
// ZVRCORLifecycleProtocol is optional: the default bodies do nothing.

#include <cstdint>
#include <functional>
#include <string>

class ZVRCORApplicationProtocol {
  public:
    using TaskID = uint64_t;  // 0: no task
    virtual ~ZVRCORApplicationProtocol() = default;
    virtual TaskID beginBackgroundTaskWithName(const std::string& name, std::function<void()> expirationHandler) = 0;
    virtual void endBackgroundTask(TaskID task) = 0;
    virtual bool isRunningInBackground() const = 0;
};

class ZVRCORLifecycleProtocol {
  public:
    virtual ~ZVRCORLifecycleProtocol() = default;
    virtual void appWillBackground(ZVRCORApplicationProtocol&) {}
    virtual void appWillForeground(ZVRCORApplicationProtocol&) {}
    virtual void appWillTerminate(ZVRCORApplicationProtocol&) {}
};
