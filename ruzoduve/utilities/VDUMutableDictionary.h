#pragma once
// VDUMutableDictionary — an in-memory dictionary any thread may use. Every access runs on
// the dictionary's own serial queue ("VDUMutableDictionary"): reads are synchronous and
// return a copy, writes are posted and return at once. A read issued after a write from
// the same thread sees it (the queue is serial); dictionary() is a snapshot later writes
// do not change.
//
// Reading from a block already running on the dictionary's own queue would wait for
// itself: it is a programming error and stops the process with a sentence.
//
// Keys and objects are copied in; objects of reference type are held by shared pointer:
//   VDUMutableDictionary<> plain;                                   // string -> fnd::Value
//   VDUMutableDictionary<uint64_t, std::shared_ptr<Task>> tasks;    // any hashable key

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/utilities/VDUFormat.h"

template <typename Key = std::string, typename Object = fnd::Value>
class VDUMutableDictionary {
  public:
    using Map = std::unordered_map<Key, Object>;

    VDUMutableDictionary() : queue_(dispatch::Queue::serial("VDUMutableDictionary")) {}
    VDUMutableDictionary(const VDUMutableDictionary&) = delete;
    VDUMutableDictionary& operator=(const VDUMutableDictionary&) = delete;

    std::optional<Object> objectForKey(const Key& key) const {
        return read([&]() -> std::optional<Object> {
            auto it = objects_.find(key);
            if (it == objects_.end()) return std::nullopt;
            return it->second;
        });
    }
    std::optional<Object> operator[](const Key& key) const { return objectForKey(key); }
    size_t count() const {
        return read([&] { return objects_.size(); });
    }
    Map dictionary() const {
        return read([&] { return objects_; });
    }
    // "{ key = description; ... }" in no particular order.
    std::string description() const {
        return read([&] {
            std::string out = "{";
            for (const auto& [k, v] : objects_) {
                out += "\n    " + VDUFormat("%@", k) + " = " + VDUFormat("%@", v) + ";";
            }
            return out + (objects_.empty() ? "}" : "\n}");
        });
    }

    void setObject(Object object, Key key) {
        queue_.async([this, o = std::move(object), k = std::move(key)]() mutable {
            objects_.insert_or_assign(std::move(k), std::move(o));
        });
    }
    void removeObjectForKey(Key key) {
        queue_.async([this, k = std::move(key)] { objects_.erase(k); });
    }
    void removeAllObjects() {
        queue_.async([this] { objects_.clear(); });
    }

    // Pending writes finish before the dictionary goes away.
    ~VDUMutableDictionary() {
        if (!queue_.isCurrent()) queue_.sync([] {});
    }

  private:
    template <typename F>
    auto read(F&& fn) const {
        LK_ASSERT(!queue_.isCurrent(), "A VDUMutableDictionary was read from a block on its own queue.");
        return queue_.sync(std::forward<F>(fn));
    }

    dispatch::Queue queue_;
    Map objects_;  // touched only on queue_
};
