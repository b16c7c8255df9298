#pragma once
// The measurement library's version as built, typed here once, and its number. VZAIdentity
// reports both, the monitor keys its samples by the number, and the public interface checks
// the text at load against the version it was written for.

#include <cstdint>
#include <string_view>

inline constexpr const char* kVZALibraryVersionString = "80000000";

// A version text without its last three characters, read as a decimal number (digits up to
// the first other character); 0 for a text shorter than four characters.
constexpr int64_t VZALibraryVersionNumber(std::string_view version) {
    if (version.size() < 4) return 0;
    version.remove_suffix(3);
    int64_t value = 0;
    for (char c : version) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}
