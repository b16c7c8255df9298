// ELF files are read from disk for image identities (the main program, libraries whose
// images are gone): any bytes must be refused or read within bounds, and facts that are
// read must be consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/crash/ElfImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crashrt::ImageFacts facts;
    if (!crashrt::fileImageFacts(data, size, facts)) return 0;
    if (std::strlen(facts.uuidText) != 32) std::abort();
    if (facts.buildIdLength > sizeof facts.buildId) std::abort();
    if (facts.uuidFromBuildId != (facts.buildIdLength > 0)) std::abort();
    if (facts.buildIdLength > 0 &&
        std::memcmp(facts.uuid, facts.buildId, facts.buildIdLength < 16 ? facts.buildIdLength : 16) != 0)
        std::abort();
    return 0;
}
