/*
 * Reads a RIFF WAVE header from the first bytes of a file. parse() checks the RIFF/WAVE tag, then
 * walks chunks from offset 12. A "fmt " chunk must come first and be plain 16-bit PCM, mono or
 * stereo. The walk stops at the first "data" chunk, whose size it clamps to the file and rounds
 * down to whole frames.
 */
#include "platform/audio/WaveFileHeader.h"

#include <cstring>

namespace audio {

namespace {

// Little-endian, read from the highest byte down: bytes 0x44 0xAC give 0xAC44 = 44100.
uint32_t WaveFileHeaderLE(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// KSDATAFORMAT_SUBTYPE_PCM after its first two bytes (the format tag, 0x0001).
constexpr uint8_t kWaveFileHeaderPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

std::optional<WaveFileHeader> WaveFileHeader::parse(const uint8_t* bytes, size_t size, uint64_t fileSize) {
    // Twelve bytes is the RIFF tag, size and WAVE tag; fewer cannot be a WAVE file.
    if (!bytes || size < 12 || fileSize < size) return std::nullopt;
    if (std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) return std::nullopt;
    WaveFileHeader h;
    bool haveFormat = false;
    uint64_t at = 12;
    // Each chunk header (id and size) must lie within the given bytes. Only the data body may run
    // past them.
    while (at + 8 <= size) {
        const uint8_t* chunk = bytes + at;
        const uint32_t chunkSize = WaveFileHeaderLE(chunk + 4, 4);
        // Offsets are 64-bit, so adding a 32-bit chunk size cannot wrap.
        const uint64_t body = at + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The format body must be complete in the given bytes, since its fields are read
            // directly.
            if (haveFormat || chunkSize < 16 || body + chunkSize > size) return std::nullopt;
            const uint8_t* f = bytes + body;
            const uint32_t tag = WaveFileHeaderLE(f, 2);
            const uint32_t channels = WaveFileHeaderLE(f + 2, 2);
            const uint32_t rate = WaveFileHeaderLE(f + 4, 4);
            const uint32_t blockAlign = WaveFileHeaderLE(f + 12, 2);
            const uint32_t bits = WaveFileHeaderLE(f + 14, 2);
            if (tag == 0xFFFE) {
                // The extensible fields run to byte 40, and the extension size at offset 16 must
                // cover its 22 bytes.
                if (chunkSize < 40 || WaveFileHeaderLE(f + 16, 2) < 22) return std::nullopt;
                const uint32_t validBits = WaveFileHeaderLE(f + 18, 2);
                const uint32_t mask = WaveFileHeaderLE(f + 20, 4);
                const uint32_t subFormat = WaveFileHeaderLE(f + 24, 2);
                if (validBits != 16 || subFormat != 1 ||
                    std::memcmp(f + 26, kWaveFileHeaderPcmGuidTail, sizeof kWaveFileHeaderPcmGuidTail) != 0)
                    return std::nullopt;
                // Front centre for mono, front left and right for stereo, or none given.
                if (mask != 0 && !(channels == 1 && mask == 0x4) && !(channels == 2 && mask == 0x3))
                    return std::nullopt;
            } else if (tag != 1) {
                return std::nullopt;
            }
            // Block align must be exactly two bytes per channel: 4 for stereo, 2 for mono.
            if (bits != 16 || channels < 1 || channels > 2 || blockAlign != channels * 2 || rate < 8000 ||
                rate > 384000)
                return std::nullopt;
            h.channels = int(channels);
            h.sampleRate = int(rate);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A zero or all-ones size marks a streamed file of unknown length.
            if (!haveFormat || chunkSize == 0 || chunkSize == 0xFFFFFFFFu || body > fileSize) return std::nullopt;
            const uint64_t available = fileSize - body;
            // A stated 1000000 bytes with 400 left in the file gives 400 bytes: 100 stereo frames.
            const uint64_t dataBytes = chunkSize < available ? chunkSize : available;
            h.dataOffset = int64_t(body);
            // Integer division drops a partial frame: 403 stereo bytes give 100 frames.
            h.frames = int64_t(dataBytes / uint64_t(h.bytesPerFrame()));
            if (h.frames < 1) return std::nullopt;
            return h;
        }
        // Chunks are padded to an even size.
        at = body + uint64_t(chunkSize) + (chunkSize & 1u);
    }
    // The given bytes ran out before a data chunk.
    return std::nullopt;
}

}  // namespace audio
