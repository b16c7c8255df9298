#pragma once
// dispatch::Cancellable — handle to work set up for later (Queue::after). cancel() stops
// the work if it has not started yet; work already running finishes. Copies share state;
// a default-constructed handle refers to nothing and cancel() on it does nothing.

#include <atomic>
#include <functional>
#include <memory>

namespace dispatch {

class Cancellable {
public:
    Cancellable() = default;

    void cancel() const;
    bool isCancelled() const { return state_ && state_->cancelled.load(); }
    // True once the work has begun (or been skipped because it was cancelled).
    bool hasStarted() const { return state_ && state_->started.load(); }
    explicit operator bool() const { return bool(state_); }

    struct State {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> started{false};
        std::function<void()> onCancel;  // set by the owner: unhooks the work from its timer
    };
    explicit Cancellable(std::shared_ptr<State> s) : state_(std::move(s)) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace dispatch
