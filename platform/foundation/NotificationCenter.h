#pragma once
// fnd::NotificationCenter — named broadcasts within the process.
//
// What a caller may rely on:
// - post() delivers synchronously, on the posting thread, to every observer registered
//   for the name (or for every name) and for the object (or for any object), in the order
//   the observers were added. It returns once every observer has run.
// - Observers added while a post is being delivered are not called for that post.
// - removeObserver() may be called at any time, also from inside an observer's callback
//   (for itself or for another); once it has returned, the observer is not called again
//   by any post that starts delivering to it afterwards. A call already running on another
//   thread is not interrupted.
// - The centre is thread-safe and holds no lock while it calls an observer, so callbacks
//   may post, add and remove freely.
// - Objects are matched by identity (pointer); the centre never keeps them alive.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Value.h"

namespace fnd {

class Object;

struct Notification {
    std::string name;
    const void* object = nullptr;        // the sender's identity, or null
    std::shared_ptr<Object> objectRef;   // the sender when it was posted as an Object
    Dictionary userInfo;
};

class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;
    class Registration;
    // Identifies one observer for removeObserver(). The centre keeps the observer
    // registered until it is removed; dropping the token does not remove it.
    using Token = std::shared_ptr<Registration>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process-wide centre.
    static NotificationCenter& defaultCenter();

    // name "" observes every name; object null observes every sender.
    Token addObserver(std::string name, const void* object, Callback callback);
    Token addObserver(std::string name, const std::shared_ptr<Object>& object, Callback callback);
    // Safe with a null or already removed token.
    void removeObserver(const Token& token);

    void post(const Notification& notification);
    void post(std::string name, const void* object = nullptr, Dictionary userInfo = {});
    void post(std::string name, const std::shared_ptr<Object>& object, Dictionary userInfo = {});

    size_t observerCount() const;

private:
    std::vector<Token> matching(const std::string& name, const void* object) const;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Token>> byName_;
    std::vector<Token> anyName_;
    uint64_t nextOrder_ = 0;
};

class NotificationCenter::Registration {
public:
    bool active() const { return active_.load(std::memory_order_acquire); }

private:
    friend class NotificationCenter;
    std::string name_;
    const void* object_ = nullptr;
    NotificationCenter::Callback callback_;
    uint64_t order_ = 0;
    NotificationCenter* center_ = nullptr;
    std::atomic<bool> active_{true};
};

}  // namespace fnd
