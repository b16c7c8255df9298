// Fuzzes the WAVE header reader with arbitrary file prefixes and file sizes, checking
// that whatever it accepts lies inside the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/audio/WaveFileHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The whole input as the file, then as the prefix of a longer one.
    for (uint64_t extra : {uint64_t(0), uint64_t(1), uint64_t(1) << 33}) {
        auto h = audio::WaveFileHeader::parse(data, size, uint64_t(size) + extra);
        if (!h) continue;
        const uint64_t end = uint64_t(h->dataOffset) + uint64_t(h->frames) * uint64_t(h->bytesPerFrame());
        if (h->frames < 1 || h->dataOffset < 12 || end > uint64_t(size) + extra || h->channels < 1 ||
            h->channels > 2 || h->sampleRate < 8000 || h->sampleRate > 384000)
            std::abort();
    }
    return 0;
}
