/*
 * Checks WaveFileHeader::parse against a table of hand-built files. Small helpers write
 * little-endian fields, padded chunks, format bodies and the RIFF wrapper. Each case gives the
 * file, how many bytes the real file has beyond those passed in, and, when accepted, the channels,
 * rate, data offset and frame count expected.
 */
#include "platform/audio/WaveFileHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using audio::WaveFileHeader;

// Little-endian bytes of v.
std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(char(uint8_t(v >> (8 * i))));
    return s;
}

// Pads odd bodies with a zero byte, as parse() expects. The stated size stays the unpadded length.
std::string chunk(const std::string& id, const std::string& body) {
    std::string s = id + le(uint32_t(body.size()), 4) + body;
    if (body.size() & 1) s.push_back('\0');
    return s;
}

std::string fmtBody(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t align) {
    // The byte rate is rate * align; parse() does not check it.
    return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) + le(align, 2) + le(bits, 2);
}

std::string extensible(uint32_t channels, uint32_t validBits, uint32_t mask, uint32_t subFormat) {
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // Adds the 22-byte extension: the size field, valid bits, channel mask, sub-format code and
    // the fixed remaining bytes of the sub-format identifier.
    return fmtBody(0xFFFE, channels, 44100, 16, channels * 2) + le(22, 2) + le(validBits, 2) + le(mask, 4) +
           le(subFormat, 2) + std::string(reinterpret_cast<const char*>(tail), 14);
}

// The RIFF size covers "WAVE" plus the chunks.
std::string riff(const std::string& chunks) { return "RIFF" + le(uint32_t(4 + chunks.size()), 4) + "WAVE" + chunks; }

struct WaveHeaderCase {
    const char* name;
    std::string file;
    int64_t extraFileBytes;  // the file is longer than the bytes handed to parse()
    bool accepted;
    int channels;
    int rate;
    int64_t dataOffset;
    int64_t frames;
};

// Offsets: 12 header bytes + 24 for the format chunk + 8 for the data header = 44, and 400 bytes /
// 4 = 100 frames. The 7-byte LIST pads to 8, adding 16, so data starts at 60. The 40-byte
// extensible body puts data at 68. Mono takes 2 bytes a frame, so 400 bytes give 200 frames.
TEST(WaveFileHeader, AcceptsOnlyPlainSixteenBitPcm) {
    const std::string pcm = chunk("fmt ", fmtBody(1, 2, 44100, 16, 4));
    const std::string data400 = chunk("data", std::string(400, '\x01'));
    const std::vector<WaveHeaderCase> cases = {
        {"canonical", riff(pcm + data400), 0, true, 2, 44100, 44, 100},
        {"mono 8 kHz", riff(chunk("fmt ", fmtBody(1, 1, 8000, 16, 2)) + data400), 0, true, 1, 8000, 44, 200},
        {"chunks before data, one of odd size", riff(chunk("LIST", std::string(7, 'x')) + pcm + data400), 0, true, 2,
         44100, 60, 100},
        {"extensible pcm", riff(chunk("fmt ", extensible(2, 16, 0x3, 1)) + data400), 0, true, 2, 44100, 68, 100},
        {"data stated longer than the file", riff(pcm) + "data" + le(1000000, 4) + std::string(402, '\0'), 0, true, 2,
         44100, 44, 100},
        {"data in the part of the file not given", riff(pcm) + "data" + le(40000, 4), 40000, true, 2, 44100, 44,
         10000},
        {"odd data size: whole frames", riff(pcm + chunk("data", std::string(403, '\0'))), 0, true, 2, 44100, 44, 100},
        {"24-bit", riff(chunk("fmt ", fmtBody(1, 2, 44100, 24, 6)) + data400), 0, false},
        {"float", riff(chunk("fmt ", fmtBody(3, 2, 44100, 32, 8)) + data400), 0, false},
        {"three channels", riff(chunk("fmt ", fmtBody(1, 3, 44100, 16, 6)) + data400), 0, false},
        {"block size not the frame's", riff(chunk("fmt ", fmtBody(1, 2, 44100, 16, 8)) + data400), 0, false},
        {"rate too low", riff(chunk("fmt ", fmtBody(1, 2, 4000, 16, 4)) + data400), 0, false},
        {"extensible float", riff(chunk("fmt ", extensible(2, 16, 0x3, 3)) + data400), 0, false},
        {"extensible 12 valid bits", riff(chunk("fmt ", extensible(2, 12, 0x3, 1)) + data400), 0, false},
        {"extensible odd channel mask", riff(chunk("fmt ", extensible(2, 16, 0x9, 1)) + data400), 0, false},
        {"data before fmt", riff(data400 + pcm), 0, false},
        {"two fmt chunks", riff(pcm + pcm + data400), 0, false},
        {"no data", riff(pcm), 0, false},
        {"streamed size", riff(pcm) + "data" + le(0xFFFFFFFFu, 4) + std::string(400, '\0'), 0, false},
        {"empty data", riff(pcm + chunk("data", "")), 0, false},
        {"less than a frame", riff(pcm + chunk("data", std::string(3, '\0'))), 0, false},
        {"fmt cut short", riff(pcm).substr(0, 30), 0, false},
        {"RIFX", "RIFX" + riff(pcm + data400).substr(4), 0, false},
        {"RF64", "RF64" + riff(pcm + data400).substr(4), 0, false},
        {"not WAVE", "RIFF" + le(100, 4) + "AVI " + pcm + data400, 0, false},
        {"nothing", "", 0, false},
    };
    // For "data in the part of the file not given", all 40000 data bytes lie past the given bytes;
    // only the larger file size makes them count, giving 10000 frames.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.file.data());
        // The file size passed is the given bytes plus extraFileBytes.
        auto h = WaveFileHeader::parse(bytes, c.file.size(), uint64_t(c.file.size() + c.extraFileBytes));
        ASSERT_EQ(h.has_value(), c.accepted);
        if (!h) continue;
        EXPECT_EQ(h->channels, c.channels);
        EXPECT_EQ(h->sampleRate, c.rate);
        EXPECT_EQ(h->dataOffset, c.dataOffset);
        EXPECT_EQ(h->frames, c.frames);
        EXPECT_EQ(h->bytesPerFrame(), 2 * c.channels);
    }
}

}  // namespace
