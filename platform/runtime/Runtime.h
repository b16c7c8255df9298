#pragma once
// rt — the object runtime behind the SDKs' interception of app callbacks: classes by name,
// class-side and instance methods by selector, class pairs made at run time, and changing
// an object's class in place. Only for objects derived from fnd::Object.
//
// What a caller may rely on:
// - A class is registered once by name; registering a name again replaces nothing and
//   answers false. Look-ups by a name nobody registered answer "absent", never fail.
// - A method's implementation is a callable that carries its C++ signature (its type
//   encoding). A caller asks for it with the signature it will call it through and gets
//   nothing when that differs, so nothing is ever called through the wrong type. Adding
//   or replacing with another signature than the method's current one is refused.
//   Instance implementations take the receiver first: R(fnd::Object& self, Args...).
// - Look-ups walk the superclass chain, nearest class first; the nearest definition wins.
// - Replacing a method that a class only inherits adds it to that class; the superclass
//   keeps its own.
// - An object's class is the one set with setClass(), else the registered class named
//   like its C++ class (fnd::Object::className()). Changing it moves dispatch,
//   respondsTo() and the class name; the C++ type stays.
// - Class records live for the process: a Class* stays valid (resetForTesting() only
//   hides the records from look-ups).
// - Thread-safe: replacements are serialised; look-ups from any thread are safe while one
//   happens and see either the old or the new implementation. Implementations are called
//   with no runtime lock held.
// - Associated objects are fnd::Object's (retained with and released with their object).

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace fnd {
class Object;
}

namespace rt {

class Class;

// One implementation: a callable and its signature.
class Implementation {
  public:
    template <typename Sig>
    static std::shared_ptr<const Implementation> make(std::function<Sig> fn) {
        if (!fn) return nullptr;
        return std::shared_ptr<const Implementation>(
            new Implementation(typeid(Sig), std::any(std::move(fn))));
    }
    std::type_index signature() const { return signature_; }
    // The signature's readable name (for logs).
    std::string typeEncoding() const;
    // The callable when it has exactly this signature, else null.
    template <typename Sig>
    const std::function<Sig>* function() const {
        if (signature_ != std::type_index(typeid(Sig))) return nullptr;
        return std::any_cast<std::function<Sig>>(&function_);
    }

  private:
    Implementation(std::type_index signature, std::any function)
        : signature_(signature), function_(std::move(function)) {}
    std::type_index signature_;
    std::any function_;
};
using Imp = std::shared_ptr<const Implementation>;

template <typename Sig>
Imp makeImp(std::function<Sig> fn) {
    return Implementation::make<Sig>(std::move(fn));
}

struct ClassInfo {
    std::string name;
    std::string superclass;  // "" for a root class
    std::vector<std::string> protocols;
    size_t instanceSize = 0;
};

// --- Class records by name.
// Registers a class record; false when a class of this name exists already (registered
// or allocated as a pair and not yet registered).
bool registerClass(ClassInfo info);
bool classExists(std::string_view name);
std::optional<ClassInfo> lookUpClass(std::string_view name);
// The class and its superclasses, nearest first (empty when the class is unknown).
std::vector<std::string> classHierarchy(std::string_view name);
bool isSubclass(std::string_view name, std::string_view ancestor);
bool conformsTo(std::string_view className, std::string_view protocol);

// --- Class handles.
Class* classNamed(std::string_view name);  // registered classes only
std::string nameOf(const Class* cls);
Class* superclassOf(const Class* cls);
size_t instanceSize(const Class* cls);
bool conformsTo(const Class* cls, std::string_view protocol);

// --- Instance methods.
// Adds a method to the class itself; refused when the class itself has the selector (an
// inherited one may be overridden this way), when imp is null, or when an inherited
// method of that selector has another signature.
bool addMethod(Class* cls, std::string_view selector, Imp imp);
// Sets the class's own implementation of selector (adding it when the class only
// inherits it or nobody has it). Refused when imp is null or its signature differs from
// the method's current one. `previous` gets what answered before (inherited included).
bool replaceMethod(Class* cls, std::string_view selector, Imp imp, Imp* previous = nullptr);
// The implementation instances of the class run for selector (inherited included).
Imp methodImplementation(const Class* cls, std::string_view selector);
// Only the class's own (not inherited) implementation.
Imp ownMethodImplementation(const Class* cls, std::string_view selector);
bool instancesRespondTo(const Class* cls, std::string_view selector);

// --- Class-side methods (the same rules, on the class side).
bool replaceClassMethod(Class* cls, std::string_view selector, Imp imp, Imp* previous = nullptr);
Imp classMethodImplementation(const Class* cls, std::string_view selector);

// --- Class pairs: a new class under a superclass, filled with methods, then registered.
// Null when the name is empty or taken or the superclass is null. Until registered the
// class is not found by name and no object may take it.
Class* allocateClassPair(Class* superclass, std::string name, size_t extraBytes = 0);
void registerClassPair(Class* cls);

// --- Objects.
Class* classOf(const fnd::Object& object);
// Changes the object's class in place; false (nothing changed) when cls is null or not
// registered.
bool setClass(fnd::Object& object, Class* cls);
bool respondsTo(const fnd::Object& object, std::string_view selector);
// The instance method the object runs for selector, when it has exactly this signature.
template <typename Sig>
std::function<Sig> method(const fnd::Object& object, std::string_view selector) {
    Imp imp = methodImplementation(classOf(object), selector);
    if (!imp) return {};
    const std::function<Sig>* fn = imp->template function<Sig>();
    return fn ? *fn : std::function<Sig>();
}

// --- Hookable base methods: a base class's body calls callBase() with its original body
// as fallback, so whatever implementation is registered for the base class now (the
// original unless a hook replaced it) runs, for subclasses that call their base and for
// those that do not override alike. The original body runs directly when the class is
// not registered or the registered implementation has another signature.
template <typename R, typename... Args>
R callBase(std::string_view baseClass, std::string_view selector, fnd::Object& self,
           const std::function<R(fnd::Object&, Args...)>& original, Args... args) {
    Imp imp = methodImplementation(classNamed(baseClass), selector);
    if (imp)
        if (auto* fn = imp->template function<R(fnd::Object&, Args...)>()) return (*fn)(self, args...);
    return original(self, args...);
}

namespace detail {
bool addClassMethod(std::string_view className, std::string_view selector, Imp imp);
}  // namespace detail

// Adds (or replaces) a class-side method; false when the class is unknown.
template <typename Sig>
bool addClassMethod(std::string_view className, std::string_view selector, std::function<Sig> fn) {
    return detail::addClassMethod(className, selector, makeImp<Sig>(std::move(fn)));
}

// The class-side method of that selector and signature, searched up the superclasses.
template <typename Sig>
std::optional<std::function<Sig>> classMethod(std::string_view className, std::string_view selector) {
    Imp imp = classMethodImplementation(classNamed(className), selector);
    if (!imp) return std::nullopt;
    const std::function<Sig>* fn = imp->template function<Sig>();
    if (!fn) return std::nullopt;
    return *fn;
}

// Whether the class (or a superclass) has a class-side method of this selector.
bool respondsTo(std::string_view className, std::string_view selector);

// Hides every record from look-ups (tests). Handles already given out stay valid.
void resetForTesting();

}  // namespace rt
