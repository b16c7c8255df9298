// A Mach-O file on disk is outside input: any bytes must give no binary or one whose slices
// hold well-formed facts (UUIDs of 32 hex digits or none, paths without a NUL).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ruzoduve/crash/symbolication/ZVZMachOBinary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto binary = ZVZMachOBinary::binaryWithBytes(data, size);
    if (!binary) return 0;
    for (const auto& slice : binary->slices()) {
        if (!slice.uuid().empty() && slice.uuid().size() != 32) std::abort();
        for (const auto& path : slice.linkedDylibs())
            if (path.find('\0') != std::string::npos) std::abort();
    }
    if (binary->instanceIdentifier().size() != 40) std::abort();
    return 0;
}
