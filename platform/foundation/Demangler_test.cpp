/*
 * Checks Demangler against fixed expectations. A table pairs mangled symbols and type codes with
 * readable text or nullopt, covering a plain C name, truncated manglings, the empty string and
 * null. typeName() is checked on a builtin, a type in an anonymous namespace and a std::map
 * instantiation whose expected text lists the defaulted template arguments. Expected strings
 * follow the demangler's spelling, such as "char const*".
 */
#include "platform/foundation/Demangler.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace fnd {
namespace {

struct DemanglerTestType {};

TEST(DemanglerTest, MangledSymbolsAndTypeNamesBecomeReadable) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"_ZN3fnd6ObjectD0Ev", "fnd::Object::~Object()"},
        {"_Z3fooiPKc", "foo(int, char const*)"},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<int, std::allocator<int> >::push_back(int const&)"},
        {"i", "int"},
        {"main", std::nullopt},
        {"_Z", std::nullopt},
        {"_ZN3fnd", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    // The streamed input labels any failing case, with a null pointer printed as "(null)".
    for (const auto& [mangled, readable] : cases)
        EXPECT_EQ(Demangler::demangle(mangled), readable) << (mangled ? mangled : "(null)");
}

TEST(DemanglerTest, TypeNamesKeepNamespacesAndTemplateArguments) {
    EXPECT_EQ(Demangler::typeName(typeid(int)), "int");
    EXPECT_EQ(Demangler::typeName(typeid(DemanglerTestType)), "fnd::(anonymous namespace)::DemanglerTestType");
    EXPECT_EQ(Demangler::typeName(typeid(std::map<int, DemanglerTestType>)),
              "std::map<int, fnd::(anonymous namespace)::DemanglerTestType, std::less<int>, "
              "std::allocator<std::pair<int const, fnd::(anonymous namespace)::DemanglerTestType> > >");
}

}  // namespace
}  // namespace fnd
