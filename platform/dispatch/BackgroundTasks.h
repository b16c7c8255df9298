#pragma once
// dispatch::BackgroundTasks — tokens for work that must finish even if the app is moved to
// the background. A component calls begin() before such work and end() after; the app's
// life-cycle layer expires the outstanding tasks when background time runs out, calling
// each task's expiry handler (which should wrap up and call end()).
//
// Identifiers are never 0 (kInvalid). end() of an unknown identifier does nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Cancellable.h"

namespace dispatch {

class BackgroundTasks {
public:
    using Id = uint64_t;
    static constexpr Id kInvalid = 0;

    static BackgroundTasks& shared();

    Id begin(std::string name, std::function<void()> expiry = {});
    void end(Id id);

    bool isActive(Id id) const;
    size_t activeCount() const;
    std::vector<std::string> activeNames() const;

    // Calls the expiry handler of every outstanding task on the calling thread, in the order
    // they began, then forgets those tasks (whether or not the handlers called end()).
    // Returns how many were expired.
    size_t expireAll();
    // Expires the outstanding tasks `seconds` from now on the clock, on the main queue
    // (replaces an earlier request); cancelExpiry() withdraws it. For the life-cycle layer:
    // call it when the app enters the background, cancel when it comes back.
    void expireAfter(double seconds);
    void cancelExpiry();
    // Seconds left before expiry (kForever when none is set up).
    double timeRemaining() const;

    // Called (on the thread that began or ended a task) with the number of active tasks
    // after every change; one observer, replaced by the next call.
    void setObserver(std::function<void(size_t active)> observer);

    BackgroundTasks() = default;
    ~BackgroundTasks() { cancelExpiry(); }
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

private:
    struct Task {
        std::string name;
        std::function<void()> expiry;
    };
    mutable std::mutex mutex_;
    Id next_ = 1;
    std::map<Id, Task> tasks_;
    Cancellable expiry_;
    double expiryDeadline_ = 0;
    bool expiryArmed_ = false;
    std::shared_ptr<std::function<void(size_t)>> observer_;
};

inline BackgroundTasks::Id beginBackgroundTask(std::string name, std::function<void()> expiry = {}) {
    return BackgroundTasks::shared().begin(std::move(name), std::move(expiry));
}
inline void endBackgroundTask(BackgroundTasks::Id id) {
    BackgroundTasks::shared().end(id);
}

}  // namespace dispatch
