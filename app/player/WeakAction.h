#pragma once
// weakAction(owner, &Class::method) — a callable for a control target, gesture or timer
// that calls the method while the owner lives and does nothing afterwards. Arguments the
// method does not take (the sender, the recognizer) are dropped.

#include <functional>
#include <memory>
#include <type_traits>

template <class T, class Method>
auto weakAction(const std::shared_ptr<T>& owner, Method method) {
    // The choice is made here, on the method's type, so that each action is a callable of
    // exactly the shapes it accepts (overloads taking callables of several shapes ask).
    if constexpr (std::is_invocable_v<Method, T&>) {
        return [weak = std::weak_ptr<T>(owner), method](auto&&...) -> void {
            if (auto self = weak.lock()) std::invoke(method, *self);
        };
    } else {
        return [weak = std::weak_ptr<T>(owner), method]<class... Args>(Args&&... args) -> void
                   requires std::is_invocable_v<Method, T&, Args...>
        {
            if (auto self = weak.lock()) std::invoke(method, *self, std::forward<Args>(args)...);
        };
    }
}
