#pragma once
// weakAction(owner, &Class::method) — a callable for a control target, gesture or timer
// that calls the method while the owner lives and does nothing afterwards. Arguments the
// method does not take (the sender, the recognizer) are dropped.

#include <functional>
#include <memory>
#include <type_traits>

template <class T, class Method>
auto weakAction(const std::shared_ptr<T>& owner, Method method) {
    return [weak = std::weak_ptr<T>(owner), method](auto&&... args) {
        auto self = weak.lock();
        if (!self) return;
        if constexpr (std::is_invocable_v<Method, T&, decltype(args)...>)
            std::invoke(method, *self, std::forward<decltype(args)>(args)...);
        else
            std::invoke(method, *self);
    };
}
