#pragma once
// ZVRCORApplication — the data transport's view of the application: named background
// tasks (never 0 unless none could be begun; none in an app extension), whether the app
// runs in the background, and three notifications of its own that mirror the
// application's did-enter-background, will-enter-foreground and will-terminate:
// kZVRCORApplicationDidEnterBackgroundNotification and the two below, posted with no
// object on the thread that posted the application's notification.
//
// Background tasks never need the main thread: they are tokens of the process's
// dispatch::BackgroundTasks list.

#include <atomic>
#include <memory>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "ruzoduve/data_transport/ZVRCORLifecycleProtocol.h"

inline constexpr const char* kZVRCORApplicationDidEnterBackgroundNotification =
    "ZVRCORApplicationDidEnterBackgroundNotification";
inline constexpr const char* kZVRCORApplicationWillEnterForegroundNotification =
    "ZVRCORApplicationWillEnterForegroundNotification";
inline constexpr const char* kZVRCORApplicationWillTerminateNotification =
    "ZVRCORApplicationWillTerminateNotification";

// The application object's notifications (the platform's names).
inline constexpr const char* kZVRCORPlatformDidEnterBackgroundNotification = "ui.ApplicationDidEnterBackground";
inline constexpr const char* kZVRCORPlatformWillEnterForegroundNotification = "ui.ApplicationWillEnterForeground";
inline constexpr const char* kZVRCORPlatformWillTerminateNotification = "ui.ApplicationWillTerminate";
// A scene's (the app's windows may live in several): foreground, and no longer active.
inline constexpr const char* kZVRCORPlatformSceneWillEnterForegroundNotification = "ui.SceneWillEnterForeground";
inline constexpr const char* kZVRCORPlatformSceneWillDeactivateNotification = "ui.SceneWillDeactivate";

class ZVRCORApplication : public ZVRCORApplicationProtocol {
  public:
    static ZVRCORApplication& sharedApplication();
    // Logs the start-up note and creates the shared instance.
    static void load();

    ZVRCORApplication();
    ~ZVRCORApplication() override;

    TaskID beginBackgroundTaskWithName(const std::string& name, std::function<void()> expirationHandler) override;
    void endBackgroundTask(TaskID task) override;
    bool isRunningInBackground() const override { return runningInBackground_.load(); }
    void setIsRunningInBackground(bool b) { runningInBackground_ = b; }
    // The main bundle's path ends with ".appex" (or LARKSPAN_APP_EXTENSION=1 says so).
    static bool isAppExtension();

    void iOSApplicationDidEnterBackground();
    void iOSApplicationWillEnterForeground();
    void iOSApplicationWillTerminate();

  private:
    std::atomic<bool> runningInBackground_{false};
    fnd::NotificationCenter::Token observers_[5];
};
