// Tag texts come from any file in the user's music folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/media/TagText.h"

// Traps when any parser leaves the range its header promises: 0 ... 1,000,000 for pair parts and
// counts, 0 ... 10,000 for tempo.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly size bytes with no terminator, possibly holding NULs.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    media::TagNumberPair pair = media::parseTagNumberPair(text);
    if (pair.number < 0 || pair.number > 1'000'000 || pair.count < 0 || pair.count > 1'000'000)
        __builtin_trap();
    int64_t tempo = media::parseTagTempo(text);
    if (tempo < 0 || tempo > 10'000) __builtin_trap();
    int64_t count = media::parseTagCount(text);
    if (count < 0 || count > 1'000'000) __builtin_trap();
    return 0;
}
