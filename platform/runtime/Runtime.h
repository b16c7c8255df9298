#pragma once
// rt — classes by name for the objects and class-side methods the SDKs look up at run
// time: a class record (name, superclass, adopted protocol names, instance size) and its
// class-side methods by selector.
//
// What a caller may rely on:
// - A class is registered once by name; registering a name again replaces nothing and
//   answers false. Look-ups by a name nobody registered answer "absent", never fail.
// - Class-side methods are stored with their C++ signature. classMethod<Sig>() answers the
//   method only when it was registered with exactly that signature, so a caller never
//   calls a method through the wrong type; respondsTo() is true for a method of any
//   signature. Look-ups walk the superclass chain, nearest class first.
// - Protocols are names; conformsTo() also walks the superclass chain.
// - Thread-safe: records may be registered and looked up from any thread.

#include <any>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace rt {

struct ClassInfo {
    std::string name;
    std::string superclass;  // "" for a root class
    std::vector<std::string> protocols;
    size_t instanceSize = 0;
};

// Registers a class record; false when a class of this name exists already.
bool registerClass(ClassInfo info);
bool classExists(std::string_view name);
std::optional<ClassInfo> lookUpClass(std::string_view name);
// The class and its superclasses, nearest first (empty when the class is unknown).
std::vector<std::string> classHierarchy(std::string_view name);
bool isSubclass(std::string_view name, std::string_view ancestor);
bool conformsTo(std::string_view className, std::string_view protocol);

namespace detail {
bool addClassMethod(std::string_view className, std::string_view selector, std::type_index signature,
                    std::any function);
std::optional<std::any> findClassMethod(std::string_view className, std::string_view selector,
                                        std::type_index signature);
}  // namespace detail

// Adds (or replaces) a class-side method; false when the class is unknown.
template <typename Sig>
bool addClassMethod(std::string_view className, std::string_view selector, std::function<Sig> fn) {
    return detail::addClassMethod(className, selector, typeid(Sig), std::any(std::move(fn)));
}

// The class-side method of that selector and signature, searched up the superclasses.
template <typename Sig>
std::optional<std::function<Sig>> classMethod(std::string_view className, std::string_view selector) {
    auto found = detail::findClassMethod(className, selector, typeid(Sig));
    if (!found) return std::nullopt;
    return std::any_cast<std::function<Sig>>(*found);
}

// Whether the class (or a superclass) has a class-side method of this selector.
bool respondsTo(std::string_view className, std::string_view selector);

// Drops every record (tests).
void resetForTesting();

}  // namespace rt
