#pragma once
// fnd::Demangler — the readable form of a C++ name mangled by the Itanium ABI, the one place
// the system asks the ABI's demangler.
//
// What a caller may rely on:
// - demangle() answers the readable name of a mangled symbol ("_ZN3fnd6ObjectD0Ev" →
//   "fnd::Object::~Object()") or of a type's mangled name ("i" → "int"), and nullopt for a
//   null pointer or a text the demangler cannot read.
// - typeName() answers a type's full readable name, namespaces and template arguments
//   included, or the type's raw name when it cannot be read.
// - Safe on any thread. Both allocate: not for signal handlers.
#include <optional>
#include <string>
#include <typeinfo>

namespace fnd {

class Demangler {
  public:
    static std::optional<std::string> demangle(const char* mangled);
    static std::string typeName(const std::type_info& type);
};

}  // namespace fnd
