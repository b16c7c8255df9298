#pragma once
// Test helpers for the data transport: an application object that counts background tasks
// (or begins none, like an app extension), an uploader that records what it is asked, and
// a per-test sandbox.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "ruzoduve/data_transport/ZVRCOREvent.h"
#include "ruzoduve/data_transport/ZVRCORLifecycleProtocol.h"
#include "ruzoduve/data_transport/ZVRCORStorageProtocol.h"

namespace rztest {

// A payload of fixed bytes.
class Bytes : public ZVRCOREventDataObject {
  public:
    explicit Bytes(fnd::Data d = {1, 2, 3}) : d_(std::move(d)) {}
    std::optional<fnd::Data> transportBytes() override { return d_; }

  private:
    fnd::Data d_;
};

class NoTaskApplication : public ZVRCORApplicationProtocol {
  public:
    explicit NoTaskApplication(bool extension = false) : extension_(extension) {}
    TaskID beginBackgroundTaskWithName(const std::string& name, std::function<void()>) override {
        if (extension_) return 0;
        std::lock_guard lock(mutex_);
        begun_.push_back(name);
        active_.insert(++next_);
        return next_;
    }
    void endBackgroundTask(TaskID task) override {
        std::lock_guard lock(mutex_);
        if (task == 0) ++zeroEnds_;
        active_.erase(task);
    }
    bool isRunningInBackground() const override { return background.load(); }

    size_t activeTasks() {
        std::lock_guard lock(mutex_);
        return active_.size();
    }
    std::vector<std::string> begun() {
        std::lock_guard lock(mutex_);
        return begun_;
    }
    std::atomic<bool> background{false};

  private:
    bool extension_;
    std::mutex mutex_;
    TaskID next_ = 0;
    std::set<TaskID> active_;
    std::vector<std::string> begun_;
    int zeroEnds_ = 0;
};

class RecordingUploader : public ZVRCORUploader {
  public:
    void uploadTarget(int64_t target, int64_t conditions) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({target, conditions});
    }
    std::vector<std::pair<int64_t, int64_t>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<int64_t, int64_t>> calls_;
};

// Points the sandbox at a fresh directory for the life of the object.
class Sandbox {
  public:
    Sandbox() {
        auto dir = fnd::FileManager::defaultManager().createUniqueDirectory("/tmp", "zvr-test-");
        path_ = dir ? *dir : std::string("/tmp/zvr-test");
        fnd::FileManager::setSandboxRoot(path_);
    }
    ~Sandbox() {
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(path_);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace rztest
