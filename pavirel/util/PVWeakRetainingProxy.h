#pragma once
// Forwards calls to a weakly held target: the owner of a repeating timer gives the timer
// a proxy, so the timer does not keep its owner alive.
//
//   auto proxy = std::make_shared<PVWeakRetainingProxy<Fader>>(fader);
//   timer = dispatch::Timer::schedule(0.01, true, proxy->timerHandler(&Fader::step));
//
// What a caller may rely on: the target is held strongly for the length of each forwarded
// call; once the target is gone a forwarded call does nothing and answers an empty result.
// Any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace dispatch {
class Timer;
}

template <typename T>
class PVWeakRetainingProxy : public std::enable_shared_from_this<PVWeakRetainingProxy<T>> {
  public:
    explicit PVWeakRetainingProxy(const std::shared_ptr<T>& target) : target_(target) {}

    std::shared_ptr<T> target() const {
        std::lock_guard lock(mutex_);
        return target_.lock();
    }
    void setTarget(const std::shared_ptr<T>& target) {
        std::lock_guard lock(mutex_);
        target_ = target;
    }

    // Calls fn(target, args...) while the target lives. Answers whether it was called
    // (void functions) or the result, empty when the target is gone.
    template <typename F, typename... Args>
    auto forward(F&& fn, Args&&... args) const {
        using R = std::invoke_result_t<F, T&, Args...>;
        std::shared_ptr<T> strong = target();
        if constexpr (std::is_void_v<R>) {
            if (!strong) return false;
            std::invoke(std::forward<F>(fn), *strong, std::forward<Args>(args)...);
            return true;
        } else {
            if (!strong) return std::optional<R>{};
            return std::optional<R>{std::invoke(std::forward<F>(fn), *strong, std::forward<Args>(args)...)};
        }
    }

    // A timer handler that forwards to a member function of whatever the target is when
    // the timer fires. The handler keeps the proxy (not the target) alive; the proxy must
    // be owned by a shared_ptr.
    std::function<void(dispatch::Timer&)> timerHandler(void (T::*method)()) const {
        auto self = this->shared_from_this();
        return [self, method](dispatch::Timer&) { self->forward(method); };
    }

  private:
    mutable std::mutex mutex_;
    std::weak_ptr<T> target_;
};
