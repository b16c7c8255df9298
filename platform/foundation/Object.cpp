/*
 * Implements the base object's non-template members. The class name comes from the runtime record
 * when one is set, otherwise from the demangled C++ type. Associated values sit in a mutex-guarded
 * table keyed by address and checked by exact type. The default key-value coding answers nothing
 * for reads and throws for writes. Key paths are split on dots: every step but the last goes
 * through objectForKey, and the last key goes to valueForKey, objectForKey or setValueForKey. One
 * mutex guards both the runtime class fields and the associated table.
 */
#include "platform/foundation/Object.h"

#include "platform/foundation/Demangler.h"
#include "platform/foundation/Error.h"

namespace fnd {

std::string Object::className() const {
    {
        // The braces limit the lock to the runtime-class read, so the demangling below runs
        // without it.
        std::lock_guard lock(mutex_);
        if (runtimeClass_) return runtimeClassName_;
    }
    const std::string name = Demangler::typeName(typeid(*this));
    // Drop namespaces but keep template arguments intact.
    size_t depth = 0, cut = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        else if (name[i] == '>' && depth) --depth;
        else if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
    }
    return name.substr(cut);
}

rt::Class* Object::runtimeClass() const {
    std::lock_guard lock(mutex_);
    return runtimeClass_;
}

void Object::setRuntimeClass(rt::Class* cls, std::string name) {
    std::lock_guard lock(mutex_);
    runtimeClass_ = cls;
    // With a null class the name is dropped, since className only reads it while a class is set.
    runtimeClassName_ = cls ? std::move(name) : std::string();
}

void Object::setAssociated(const void* key, std::shared_ptr<void> value, const std::type_info& type,
                           Association association) {
    AssociatedEntry old;  // released after the lock: its destructor may run anything
    std::lock_guard lock(mutex_);
    auto it = associated_.find(key);
    if (it != associated_.end()) {
        // Any previous entry is moved out and erased even when the new value is null, which is how
        // removeAssociatedObject deletes. old is declared before the lock_guard, so it is
        // destroyed after the lock.
        old = std::move(it->second);
        associated_.erase(it);
    }
    if (!value) return;
    AssociatedEntry entry;
    entry.type = &type;
    // A weak entry holds only a weak_ptr and does not keep the value alive; someone else must own
    // it.
    if (association == Association::Strong)
        entry.strong = std::move(value);
    else
        entry.weak = value;
    associated_.emplace(key, std::move(entry));
}

std::shared_ptr<void> Object::associated(const void* key, const std::type_info& type) const {
    std::lock_guard lock(mutex_);
    auto it = associated_.find(key);
    // The stored type_info must equal the requested one exactly. Asking for double under a key
    // holding int answers null, as does asking under a key never set.
    if (it == associated_.end() || !it->second.type || *it->second.type != type) return nullptr;
    // A strong entry answers its pointer. Otherwise the weak_ptr is locked, which gives null once
    // every owner has released the value.
    if (it->second.strong) return it->second.strong;
    return it->second.weak.lock();
}

void Object::removeAllAssociatedObjects() {
    // Swapping the table into a local means the entries' destructors run when this function
    // returns, after the mutex is released.
    std::unordered_map<const void*, AssociatedEntry> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(associated_);
    }
}

// The base has no keys: reads answer a null Value or a null object, and no key has dependencies.
// Subclasses override the keys they know.
Value Object::valueForKey(const std::string&) const { return Value(); }

std::shared_ptr<Object> Object::objectForKey(const std::string&) const { return nullptr; }

std::vector<std::string> Object::keyPathsForValuesAffecting(const std::string&) const { return {}; }

void Object::setValueForKey(const std::string& key, const Value&) {
    // The reason names the class through className(), so a subclass or runtime class shows its own
    // name.
    throw Exception(kUndefinedKeyException,
                    "[<" + className() + "> setValue:forUndefinedKey:]: this class is not key value "
                    "coding-compliant for the key " + key + ".");
}

void Object::setValueForKeyPath(const std::string& keyPath, const Value& value) {
    // Only the last dot matters here. For "a.b.c" the object at "a.b" is looked up and "c" is set
    // on it. If that object is missing, nothing is set and nothing is thrown.
    size_t dot = keyPath.rfind('.');
    if (dot == std::string::npos) {
        setValueForKey(keyPath, value);
        return;
    }
    if (auto target = objectForKeyPath(keyPath.substr(0, dot))) target->setValueForKey(keyPath.substr(dot + 1), value);
}

namespace {
// Splits "a.b.c" into the object steps "a", "b" and the last key "c".
template <typename Last>
auto walk(const Object* start, const std::string& keyPath, Last last) -> decltype(last(start, keyPath)) {
    // hold keeps each intermediate object alive while obj points into it, and each step replaces
    // it. For "a.b.c" this calls objectForKey("a"), then objectForKey("b") on that result, then
    // last(obj, "c").
    std::shared_ptr<Object> hold;
    const Object* obj = start;
    size_t pos = 0;
    while (true) {
        size_t dot = keyPath.find('.', pos);
        // With no dot left, the rest of the path is the last key; an empty path therefore calls
        // last with an empty key.
        if (dot == std::string::npos) return last(obj, keyPath.substr(pos));
        hold = obj->objectForKey(keyPath.substr(pos, dot - pos));
        // A missing step answers a default-constructed result: a null Value or a null pointer.
        if (!hold) return {};
        obj = hold.get();
        pos = dot + 1;
    }
}
}  // namespace

Value Object::valueForKeyPath(const std::string& keyPath) const {
    return walk(this, keyPath, [](const Object* o, const std::string& k) { return o->valueForKey(k); });
}

std::shared_ptr<Object> Object::objectForKeyPath(const std::string& keyPath) const {
    return walk(this, keyPath, [](const Object* o, const std::string& k) { return o->objectForKey(k); });
}

}  // namespace fnd
