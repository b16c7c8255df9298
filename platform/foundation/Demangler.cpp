/*
 * Wraps the ABI's __cxa_demangle, whose malloc'd result a unique_ptr returns to std::free. A
 * nonzero status or a null result becomes nullopt, and typeName() then falls back to the raw type
 * name.
 */
#include "platform/foundation/Demangler.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace fnd {

std::optional<std::string> Demangler::demangle(const char* mangled) {
    if (!mangled) return std::nullopt;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
    if (status != 0 || !readable) return std::nullopt;
    return std::string(readable.get());
}

std::string Demangler::typeName(const std::type_info& type) {
    return demangle(type.name()).value_or(type.name());
}

}  // namespace fnd
