// The first-open count as read back from the keychain, where any text may be stored: a count
// is never below 0, the next count is one more (the largest stays), and the next count reads
// back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analytics/engine/VZAEventWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int64_t count = VZAEventWriter::firstOpenCount(text);
    if (count < 0) std::abort();
    const std::string next = VZAEventWriter::nextFirstOpenCount(text);
    const int64_t nextCount = VZAEventWriter::firstOpenCount(next);
    if (nextCount != (count == INT64_MAX ? count : count + 1)) std::abort();
    if (std::to_string(nextCount) != next) std::abort();
    if (VZAEventWriter::firstOpenCount(std::nullopt) != 0) std::abort();
    return 0;
}
