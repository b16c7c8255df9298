/*
 * Keeps observers in per-name lists plus one list for every name, each in the order they were
 * added, with a counter stamping that order. A post copies the matching registrations under the
 * lock, merges the two lists back into addition order, then calls each one that is still active
 * without the lock held. Removal marks a registration inactive under the same lock before dropping
 * it, which is how a snapshot already taken skips removed observers.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

#include "platform/foundation/Object.h"

namespace fnd {

NotificationCenter::NotificationCenter() = default;

// Marks every registration inactive, so tokens that outlive the centre report active() false.
NotificationCenter::~NotificationCenter() {
    std::lock_guard lock(mutex_);
    for (auto& [name, list] : byName_)
        for (auto& r : list) r->active_.store(false, std::memory_order_release);
    for (auto& r : anyName_) r->active_.store(false, std::memory_order_release);
}

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers may still post or remove during static destruction.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object,
                                                         Callback callback) {
    auto reg = std::make_shared<Registration>();
    reg->name_ = std::move(name);
    reg->object_ = object;
    reg->callback_ = std::move(callback);
    reg->center_ = this;
    std::lock_guard lock(mutex_);
    // The order stamp and the list push happen under one lock, so each list stays sorted by
    // order_, which the merge in matching() relies on.
    reg->order_ = nextOrder_++;
    if (reg->name_.empty())
        anyName_.push_back(reg);
    else
        byName_[reg->name_].push_back(reg);
    return reg;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name,
                                                         const std::shared_ptr<Object>& object,
                                                         Callback callback) {
    return addObserver(std::move(name), static_cast<const void*>(object.get()), std::move(callback));
}

void NotificationCenter::removeObserver(const Token& token) {
    // A token from another centre is ignored. The centre_ check reads only the token, so it runs
    // before locking.
    if (!token || token->center_ != this) return;
    std::lock_guard lock(mutex_);
    // Cleared under the lock so that a post which takes its snapshot after this returns
    // either misses the registration or sees it inactive.
    token->active_.store(false, std::memory_order_release);
    auto drop = [&](std::vector<Token>& list) {
        list.erase(std::remove(list.begin(), list.end(), token), list.end());
    };
    if (token->name_.empty()) {
        drop(anyName_);
    } else if (auto it = byName_.find(token->name_); it != byName_.end()) {
        drop(it->second);
        // An emptied name's entry is erased, so byName_ holds only names that have observers.
        if (it->second.empty()) byName_.erase(it);
    }
}

std::vector<NotificationCenter::Token> NotificationCenter::matching(const std::string& name,
                                                                   const void* object) const {
    std::vector<Token> out;
    auto take = [&](const std::vector<Token>& list) {
        for (const auto& r : list)
            if (!r->object_ || r->object_ == object) out.push_back(r);
    };
    std::lock_guard lock(mutex_);
    if (auto it = byName_.find(name); it != byName_.end()) take(it->second);
    // Example: an every-name observer (order 0), then two observers of "changed" (orders 1 and 2).
    // Posting "changed" takes [1, 2] and then [0], and the merge gives [0, 1, 2]. The merge is
    // skipped when either part is empty.
    size_t named = out.size();
    take(anyName_);
    if (named != 0 && named != out.size())
        std::inplace_merge(out.begin(), out.begin() + static_cast<ptrdiff_t>(named), out.end(),
                           [](const Token& a, const Token& b) { return a->order_ < b->order_; });
    return out;
}

void NotificationCenter::post(const Notification& notification) {
    auto observers = matching(notification.name, notification.object);
    // The snapshot holds shared pointers, so a registration removed meanwhile stays alive;
    // active() is checked again before each call.
    for (const auto& r : observers) {
        if (r->active()) r->callback_(notification);
    }
}

void NotificationCenter::post(std::string name, const void* object, Dictionary userInfo) {
    Notification n;
    n.name = std::move(name);
    n.object = object;
    n.userInfo = std::move(userInfo);
    post(n);
}

void NotificationCenter::post(std::string name, const std::shared_ptr<Object>& object,
                              Dictionary userInfo) {
    Notification n;
    n.name = std::move(name);
    n.object = object.get();
    // objectRef keeps the sender alive during delivery and lets observers take their own reference
    // to it.
    n.objectRef = object;
    n.userInfo = std::move(userInfo);
    post(n);
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(mutex_);
    size_t n = anyName_.size();
    for (const auto& [name, list] : byName_) n += list.size();
    return n;
}

}  // namespace fnd
