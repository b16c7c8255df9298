/*
 * Keeps every class record in one process-wide table keyed by name, guarded by a shared mutex:
 * look-ups take it shared, while registration and method changes take it exclusively. Each record
 * holds its info, an optional direct superclass pointer, a registered flag and two selector maps,
 * instance and class side. Every look-up goes through walk(), which follows parentOf() upward from
 * the given class and lets the nearest definition win. Replacements check the signature against
 * that walked result before writing only into the given class's own map. Records are never freed,
 * so Class* handles outlive resetForTesting().
 */
#include "platform/runtime/Runtime.h"

#include <map>
#include <shared_mutex>

#include "platform/foundation/Demangler.h"
#include "platform/foundation/Object.h"

namespace rt {

class Class {
  public:
    ClassInfo info;
    Class* superclass = nullptr;  // resolved at registration, or given for a pair
    // False for a pair not yet registered and for every record hidden by resetForTesting();
    // registeredNamed() and setClass() then treat the record as absent.
    bool registered = false;
    std::map<std::string, Imp, std::less<>> methods;
    std::map<std::string, Imp, std::less<>> classMethods;
};

namespace {

struct Table {
    std::shared_mutex mutex;
    // Pairs are entered at allocation, so their name is taken before they are registered.
    std::map<std::string, Class*, std::less<>> classes;  // registered and allocated pairs
    std::vector<Class*> retired;                         // hidden by resetForTesting, still valid
};

Table& table() {
    static Table* t = new Table;  // looked up during static teardown too
    return *t;
}

// The class and its superclasses, nearest first; stops at a cycle. A class registered
// before its superclass finds it here by name.
Class* parentOf(const Table& t, const Class* c) {
    // A named superclass counts only once it is registered; e.g. "B" registered with superclass
    // "A" before "A" walks as [B], and as [B, A] once "A" is registered.
    if (c->superclass) return c->superclass;
    if (c->info.superclass.empty()) return nullptr;
    auto it = t.classes.find(c->info.superclass);
    if (it == t.classes.end() || !it->second->registered) return nullptr;
    return it->second;
}

template <typename F>
void walk(const Table& t, const Class* start, F&& visit) {
    // At most 64 classes are visited, so a cycle made through names (A under B, B under A) ends
    // instead of looping; visit returning true stops early.
    size_t guard = 0;
    for (const Class* c = start; c && guard++ < 64; c = parentOf(t, c))
        if (visit(*c)) return;
}

Class* registeredNamed(const Table& t, std::string_view name) {
    auto it = t.classes.find(name);
    if (it == t.classes.end() || !it->second->registered) return nullptr;
    return it->second;
}

Imp find(const Table& t, const Class* cls, std::string_view selector, bool classSide) {
    Imp out;
    walk(t, cls, [&](const Class& c) {
        const auto& table = classSide ? c.classMethods : c.methods;
        auto m = table.find(selector);
        if (m == table.end()) return false;
        out = m->second;
        return true;
    });
    return out;
}

bool replaceIn(Class* cls, std::string_view selector, Imp imp, Imp* previous, bool classSide) {
    if (!cls || !imp) return false;
    Imp old;  // released after the lock: its destructor may run anything
    auto& t = table();
    {
        std::unique_lock lock(t.mutex);
        // The current implementation may be inherited, so the signature rule and `previous` cover
        // it, while the write below lands only in cls's own map and the superclass keeps its own.
        // With no current implementation any signature is accepted.
        Imp current = find(t, cls, selector, classSide);
        if (current && current->signature() != imp->signature()) return false;
        if (previous) *previous = current;
        auto& methods = classSide ? cls->classMethods : cls->methods;
        auto it = methods.find(selector);
        if (it != methods.end()) {
            old = std::move(it->second);
            it->second = std::move(imp);
        } else {
            methods.emplace(std::string(selector), std::move(imp));
        }
    }
    return true;
}

}  // namespace

std::string Implementation::typeEncoding() const {
    // Falls back to the raw type_info name when demangling yields nothing.
    return fnd::Demangler::demangle(signature_.name()).value_or(signature_.name());
}

bool registerClass(ClassInfo info) {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    if (info.name.empty() || t.classes.count(info.name)) return false;
    auto* c = new Class;  // lives for the process (see resetForTesting)
    c->info = std::move(info);
    c->registered = true;
    // The key is taken from c->info, since info itself was moved from.
    t.classes.emplace(c->info.name, c);
    return true;
}

bool classExists(std::string_view name) {
    return classNamed(name) != nullptr;
}

std::optional<ClassInfo> lookUpClass(std::string_view name) {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    Class* c = registeredNamed(t, name);
    if (!c) return std::nullopt;
    return c->info;
}

std::vector<std::string> classHierarchy(std::string_view name) {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    std::vector<std::string> out;
    walk(t, registeredNamed(t, name), [&](const Class& c) {
        out.push_back(c.info.name);
        return false;
    });
    return out;
}

bool isSubclass(std::string_view name, std::string_view ancestor) {
    // The hierarchy includes the class itself, so isSubclass("A", "A") is true for a registered
    // "A"; an unknown name yields an empty list and false.
    for (const auto& c : classHierarchy(name))
        if (c == ancestor) return true;
    return false;
}

bool conformsTo(const Class* cls, std::string_view protocol) {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    bool found = false;
    // Protocols are inherited: a match anywhere up the chain counts, and returning found stops the
    // walk at the first class that lists it. A null cls visits nothing and answers false.
    walk(t, cls, [&](const Class& c) {
        for (const auto& p : c.info.protocols)
            if (p == protocol) found = true;
        return found;
    });
    return found;
}

bool conformsTo(std::string_view className, std::string_view protocol) {
    return conformsTo(classNamed(className), protocol);
}

Class* classNamed(std::string_view name) {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    return registeredNamed(t, name);
}

std::string nameOf(const Class* cls) {
    return cls ? cls->info.name : std::string();
}

Class* superclassOf(const Class* cls) {
    if (!cls) return nullptr;
    auto& t = table();
    // The lock is needed because parentOf() may resolve the superclass by name in the shared
    // table.
    std::shared_lock lock(t.mutex);
    return parentOf(t, cls);
}

size_t instanceSize(const Class* cls) {
    return cls ? cls->info.instanceSize : 0;
}

bool addMethod(Class* cls, std::string_view selector, Imp imp) {
    if (!cls || !imp) return false;
    auto& t = table();
    std::unique_lock lock(t.mutex);
    if (cls->methods.count(selector)) return false;
    Imp inherited = find(t, cls, selector, false);
    if (inherited && inherited->signature() != imp->signature()) return false;
    cls->methods.emplace(std::string(selector), std::move(imp));
    return true;
}

bool replaceMethod(Class* cls, std::string_view selector, Imp imp, Imp* previous) {
    return replaceIn(cls, selector, std::move(imp), previous, false);
}

Imp methodImplementation(const Class* cls, std::string_view selector) {
    if (!cls) return nullptr;
    auto& t = table();
    std::shared_lock lock(t.mutex);
    return find(t, cls, selector, false);
}

Imp ownMethodImplementation(const Class* cls, std::string_view selector) {
    if (!cls) return nullptr;
    auto& t = table();
    std::shared_lock lock(t.mutex);
    auto it = cls->methods.find(selector);
    return it == cls->methods.end() ? nullptr : it->second;
}

bool instancesRespondTo(const Class* cls, std::string_view selector) {
    return methodImplementation(cls, selector) != nullptr;
}

bool replaceClassMethod(Class* cls, std::string_view selector, Imp imp, Imp* previous) {
    return replaceIn(cls, selector, std::move(imp), previous, true);
}

Imp classMethodImplementation(const Class* cls, std::string_view selector) {
    if (!cls) return nullptr;
    auto& t = table();
    std::shared_lock lock(t.mutex);
    return find(t, cls, selector, true);
}

bool respondsTo(std::string_view className, std::string_view selector) {
    return classMethodImplementation(classNamed(className), selector) != nullptr;
}

Class* allocateClassPair(Class* superclass, std::string name, size_t extraBytes) {
    if (!superclass || name.empty()) return nullptr;
    auto& t = table();
    std::unique_lock lock(t.mutex);
    // The name is checked and entered under one exclusive lock, so two allocations of one name
    // cannot both succeed.
    if (t.classes.count(name)) return nullptr;
    auto* c = new Class;  // lives for the process
    c->info.name = std::move(name);
    c->info.superclass = superclass->info.name;
    // E.g. a superclass of instanceSize 16 with extraBytes 8 gives 24.
    c->info.instanceSize = superclass->info.instanceSize + extraBytes;
    // The direct pointer lets the pair reach its superclass even while the pair itself is
    // unregistered or the superclass's name no longer resolves.
    c->superclass = superclass;
    t.classes.emplace(c->info.name, c);
    return c;
}

void registerClassPair(Class* cls) {
    if (!cls) return;
    auto& t = table();
    std::unique_lock lock(t.mutex);
    // Set under the exclusive lock so readers holding the shared lock see the flag either before
    // or after the change; the name was already reserved at allocation.
    cls->registered = true;
}

Class* classOf(const fnd::Object& object) {
    if (Class* c = object.runtimeClass()) return c;
    // Without a runtime class, an object whose C++ class name nobody registered has no class, and
    // respondsTo() on it answers false.
    return classNamed(object.className());
}

bool setClass(fnd::Object& object, Class* cls) {
    if (!cls) return false;
    {
        auto& t = table();
        std::shared_lock lock(t.mutex);
        if (!cls->registered) return false;
    }
    object.setRuntimeClass(cls, cls->info.name);
    return true;
}

bool respondsTo(const fnd::Object& object, std::string_view selector) {
    return instancesRespondTo(classOf(object), selector);
}

namespace detail {

// Unlike replaceClassMethod, no signature is compared, and only registered classes found by name
// are reached.
bool addClassMethod(std::string_view className, std::string_view selector, Imp imp) {
    if (!imp) return false;
    auto& t = table();
    // `old` is declared before the lock, so the replaced implementation is destroyed only after
    // the lock is gone.
    Imp old;
    std::unique_lock lock(t.mutex);
    Class* c = registeredNamed(t, className);
    if (!c) return false;
    auto it = c->classMethods.find(selector);
    if (it != c->classMethods.end()) {
        old = std::move(it->second);
        it->second = std::move(imp);
    } else {
        c->classMethods.emplace(std::string(selector), std::move(imp));
    }
    lock.unlock();
    return true;
}

}  // namespace detail

void resetForTesting() {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    // The records stay allocated: objects and callers may still hold their handles. A
    // hidden record drops its name so that it no longer resolves a superclass either.
    for (auto& [name, c] : t.classes) {
        c->registered = false;
        // retired keeps a pointer to each record so none is lost; clearing the map frees every
        // name, so a later registration of the same name creates a new record rather than reviving
        // the hidden one.
        t.retired.push_back(c);
    }
    t.classes.clear();
}

}  // namespace rt
