#pragma once
// fnd::Object — the base of runtime-visible objects: a class name, an opaque slot for the
// runtime layer's class record, associated objects and key-value observing.
//
// Key-value observing, as a subclass takes part in it:
// - valueForKey(key) answers a property's value, objectForKey(key) a property that holds
//   another object (what a key path like "player.rate" goes through).
// - A setter announces its change with willChange(key) before and didChange(key) after
//   storing the value (setObservable() does both, only when the value differs). A to-many
//   property announces insertions, removals and replacements with their indexes.
// - keyPathsForValuesAffecting(key) names the key paths a derived key depends on; a change
//   of any of them is a change of the key for its observers.
// Observers are called synchronously on the thread that made the change, after didChange
// (and, with the Prior option, also from willChange). No lock is held during a callback.
// Changes of one key on one object must not be announced from two threads at once with
// overlapping will/did pairs for the same observer; each thread's pairs nest.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/foundation/KeyValueObservation.h"
#include "platform/foundation/Value.h"

namespace rt {
class Class;
}

namespace fnd {

inline constexpr const char* kUndefinedKeyException = "NSUnknownKeyException";

namespace detail {
class ObservationNode;
}

class Object : public std::enable_shared_from_this<Object> {
public:
    Object() = default;
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // The class name for logs and the runtime: the runtime class's when one is set,
    // otherwise the C++ class's (demangled, without namespaces).
    virtual std::string className() const;
    // The runtime layer's class record for this object (null until it sets one).
    rt::Class* runtimeClass() const;
    // Set by the runtime layer when it changes this object's class; `name` is the class's.
    void setRuntimeClass(rt::Class* cls, std::string name);

    // --- Associated objects: values attached to this object under an address key.
    // Strong ones live until replaced, removed or this object is destroyed; weak ones read
    // as null once their owner is gone. Thread-safe.
    enum class Association { Strong, Weak };
    template <typename T>
    void setAssociatedObject(const void* key, std::shared_ptr<T> value,
                             Association association = Association::Strong) {
        setAssociated(key, std::static_pointer_cast<void>(std::move(value)), typeid(T), association);
    }
    // Null when nothing is stored under key, when it is of another type or has gone away.
    template <typename T>
    std::shared_ptr<T> associatedObject(const void* key) const {
        return std::static_pointer_cast<T>(associated(key, typeid(T)));
    }
    void removeAssociatedObject(const void* key) { setAssociated(key, nullptr, typeid(void), Association::Strong); }
    void removeAllAssociatedObjects();

    // --- Key-value coding.
    virtual Value valueForKey(const std::string& key) const;
    virtual std::shared_ptr<Object> objectForKey(const std::string& key) const;
    virtual std::vector<std::string> keyPathsForValuesAffecting(const std::string& key) const;
    // Sets a property by name. A subclass handles its settable keys and passes the rest to
    // this base, which throws fnd::Exception kUndefinedKeyException.
    virtual void setValueForKey(const std::string& key, const Value& value);
    // Follows the key path to its last object and sets the last key there; a missing step
    // is ignored, like a message to nothing.
    void setValueForKeyPath(const std::string& keyPath, const Value& value);
    // Follow a dotted key path through objectForKey(); null when a step is missing.
    Value valueForKeyPath(const std::string& keyPath) const;
    std::shared_ptr<Object> objectForKeyPath(const std::string& keyPath) const;

    // --- Key-value observing.
    [[nodiscard]] ObservationToken observe(const std::string& keyPath, ObservingOptions options,
                                           KeyValueCallback callback);
    void removeObserver(const ObservationToken& token);

    void willChange(const std::string& key);
    void didChange(const std::string& key);
    void willChange(KeyValueChangeKind kind, std::vector<size_t> indexes, const std::string& key);
    void didChange(KeyValueChangeKind kind, std::vector<size_t> indexes, const std::string& key);

    // Number of internal registrations watching key (for tests and diagnostics).
    size_t watcherCount(const std::string& key) const;

protected:
    // Stores value into field, announcing the change of key only when it differs.
    template <typename T, typename U>
    bool setObservable(const std::string& key, T& field, U&& value) {
        if (field == value) return false;
        willChange(key);
        field = std::forward<U>(value);
        didChange(key);
        return true;
    }

private:
    friend class detail::ObservationNode;
    void setAssociated(const void* key, std::shared_ptr<void> value, const std::type_info& type,
                       Association association);
    std::shared_ptr<void> associated(const void* key, const std::type_info& type) const;
    void addWatcher(const std::string& key, std::shared_ptr<detail::ObservationNode> node);
    void removeWatcher(const std::string& key, const detail::ObservationNode* node);
    void announce(bool before, KeyValueChangeKind kind, const std::vector<size_t>& indexes,
                  const std::string& key);

    struct AssociatedEntry {
        std::shared_ptr<void> strong;
        std::weak_ptr<void> weak;
        const std::type_info* type = nullptr;
    };

    mutable std::mutex mutex_;
    rt::Class* runtimeClass_ = nullptr;
    std::string runtimeClassName_;
    std::unordered_map<const void*, AssociatedEntry> associated_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<detail::ObservationNode>>> watchers_;
};

}  // namespace fnd
