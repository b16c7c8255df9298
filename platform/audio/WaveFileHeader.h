#pragma once
// audio::WaveFileHeader — where the samples of a plain 16-bit PCM RIFF WAVE file lie.
//
// parse() accepts only the one layout that needs no decoder: little-endian RIFF/WAVE,
// a "fmt " chunk of PCM (format 1, or WAVE_FORMAT_EXTENSIBLE with the PCM sub-format, 16
// valid bits and a plain mono or stereo channel mask), 16 bits per sample, one or two
// channels, 8 kHz to 384 kHz, then a "data" chunk with at least one whole frame. Chunks
// before "data" are skipped. The data runs to its stated size or to the end of the file,
// whichever comes first, in whole frames. Anything else (other sample formats, RF64, a
// streamed size of 0 or 0xFFFFFFFF, a header longer than the bytes given) yields
// nothing, and the caller reads the file with a general decoder instead.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace audio {

struct WaveFileHeader {
    int channels = 0;
    int sampleRate = 0;
    int64_t dataOffset = 0;  // byte offset of the first sample
    int64_t frames = 0;      // whole frames in the data

    int bytesPerFrame() const { return channels * 2; }

    // `bytes`: the first `size` bytes of a file of `fileSize` bytes.
    static std::optional<WaveFileHeader> parse(const uint8_t* bytes, size_t size, uint64_t fileSize);
};

}  // namespace audio
