/*
 * Tests AudioFileWriter end to end. Each test writes PCM into a temporary directory, then checks
 * the result by reading it back with SongFile, by walking the RIFF chunks itself, and by asking
 * fx::probe for stream properties. Together they check the promises in the writer's header:
 * nothing at the destination before close(), exact frame counts for WAVE and M4A, replacement of
 * an existing file, closing on destruction, refused arguments, and a full disk that leaves no file
 * behind.
 */
#include "platform/audio/AudioFileWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/audio/AudioFileError.h"
#include "platform/audio/SongFile.h"
#include "platform/audio/testing/AudioFixtures.h"

namespace {

using audio::AudioFileErrorCode;
using audio::AudioFileType;
using audio::AudioFileWriter;
using audio::SongFile;
using audio::StreamFormat;
namespace fx = audio::testing;

std::vector<int16_t> toPcm(const std::vector<float>& in) {
    std::vector<int16_t> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = int16_t(std::lrint(in[i] * 32767.0f));
    return out;
}

// Everything in a directory except the names given.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // Collects every entry's file name in the order the iterator yields them; tests compare the
    // result with a one-name list or check it is empty, so a leftover temporary file shows up as
    // an extra entry.
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// The size of the "data" chunk of a RIFF WAVE file, -1 when there is none.
int64_t waveDataBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    char riff[12];
    // Checks the 12-byte RIFF header: the tag at bytes 0 to 3 and the form type at bytes 8 to 11.
    if (!f.read(riff, 12) || std::string(riff, 4) != "RIFF" || std::string(riff + 8, 4) != "WAVE") return -1;
    char header[8];
    while (f.read(header, 8)) {
        uint32_t size;
        std::memcpy(&size, header + 4, 4);
        if (std::string(header, 4) == "data") return size;
        // Chunks are padded to an even length, so a chunk of size 3 skips 4 bytes to reach the
        // next header.
        f.seekg(size + (size & 1), std::ios::cur);
    }
    return -1;
}

TEST(AudioFileWriter, WaveHoldsExactlyTheSamplesWritten) {
    fx::TempDir dir;
    std::string path = dir.file("out.wav");
    auto pcm = toPcm(fx::render(fx::songSignal, 44100, 2, 44100));
    auto created = AudioFileWriter::create(path, AudioFileType::Wave, 44100, 2);
    ASSERT_TRUE(created.ok()) << created.error().description();
    AudioFileWriter& w = **created;
    EXPECT_EQ(w.fileFormat(), StreamFormat::int16Interleaved(44100, 2));
    // In uneven pieces, as an export render hands them over.
    int64_t done = 0;
    // The pieces sum to 44100 frames (1000 + 1 + 4095 + 30000 + 9004), and `done * 2` offsets into
    // the stereo interleaved buffer.
    for (int64_t n : {1000, 1, 4095, 30000, 9004}) {
        ASSERT_TRUE(w.write(pcm.data() + done * 2, n).ok());
        done += n;
    }
    ASSERT_EQ(done, 44100);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the file appears only when finished";
    ASSERT_TRUE(w.close().ok());
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.wav"});
    // One second of stereo 16-bit audio is 44100 frames × 2 channels × 2 bytes = 176400 bytes.
    EXPECT_EQ(waveDataBytes(path), 176400);
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 176400u) << "the canonical header, then the samples";

    auto read = SongFile::open(path);
    ASSERT_TRUE(read.ok()) << read.error().description();
    ASSERT_TRUE((*read)->setClientFormat(StreamFormat::int16Interleaved(44100, 2)).ok());
    // The read asks for 10 frames more than were written, so getting exactly 44100 back shows the
    // file holds no extra frames.
    std::vector<int16_t> back(pcm.size() + 20);
    auto r = (*read)->read(back.data(), 44110);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(*r, 44100);
    back.resize(pcm.size());
    EXPECT_EQ(back, pcm);

    EXPECT_EQ(fx::probe(path, "codec_name"), "pcm_s16le");
    EXPECT_EQ(fx::probe(path, "sample_rate"), "44100");
    EXPECT_EQ(fx::probe(path, "channels"), "2");
    EXPECT_EQ(fx::probe(path, "duration"), "1.000000");
}

TEST(AudioFileWriter, M4aIsAacAt128kWithTheExactLengthAndLevel) {
    for (int channels : {2, 1}) {
        SCOPED_TRACE(channels);
        fx::TempDir dir;
        std::string path = dir.file("out.m4a");
        // 132633 frames is not a multiple of 1024, so the last write is 537 frames and the AAC
        // priming and padding must be trimmed exactly.
        const int64_t frames = 44100 * 3 + 333;
        auto source = fx::render(fx::songSignal, 44100, channels, frames);
        auto pcm = toPcm(source);
        auto created = AudioFileWriter::create(path, AudioFileType::M4a, 44100, channels);
        ASSERT_TRUE(created.ok()) << created.error().description();
        for (int64_t done = 0; done < frames; done += 1024) {
            int64_t n = std::min<int64_t>(1024, frames - done);
            ASSERT_TRUE((*created)->write(pcm.data() + done * channels, n).ok());
        }
        ASSERT_TRUE((*created)->close().ok());
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.m4a"});

        EXPECT_EQ(fx::probe(path, "codec_name"), "aac");
        EXPECT_EQ(fx::probe(path, "profile"), "LC");
        EXPECT_EQ(fx::probe(path, "sample_rate"), "44100");
        EXPECT_EQ(fx::probe(path, "channels"), std::to_string(channels));
        // The tolerance is half a frame at 44.1 kHz, so the edit list must give the exact length.
        EXPECT_NEAR(std::stod(fx::probe(path, "duration")), double(frames) / 44100, 0.5 / 44100);
        // A 25% tolerance accepts 96000 to 160000 b/s.
        EXPECT_NEAR(std::stod(fx::probe(path, "bit_rate")), 128000, 128000 * 0.25);

        auto read = SongFile::open(path);
        ASSERT_TRUE(read.ok()) << read.error().description();
        EXPECT_EQ((*read)->lengthFrames(), frames);
        ASSERT_TRUE((*read)->setClientFormat(StreamFormat::floatInterleaved(44100, uint32_t(channels))).ok());
        std::vector<float> back(source.size() + 64);
        // The read asks for 32 frames more than were written; a result of exactly `frames` shows
        // that neither priming nor padding is returned.
        auto r = (*read)->read(back.data(), frames + 32);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(*r, frames);
        for (int ch = 0; ch < channels; ++ch) {
            EXPECT_GT(fx::correlation(source.data(), back.data(), channels, ch, frames), 0.98);
            // A best lag of 0 within a 32-frame search shows the priming offset is removed, not
            // just the length corrected.
            EXPECT_EQ(fx::bestLag(source.data(), back.data(), channels, ch, frames, 32), 0);
            EXPECT_NEAR(fx::rms(back.data(), channels, ch, frames) / fx::rms(source.data(), channels, ch, frames),
                        1.0, 0.05);
        }
    }
}

TEST(AudioFileWriter, ReplacesAnExistingFileOnlyWhenFinished) {
    fx::TempDir dir;
    std::string path = dir.file("take.wav");
    fx::writeBytes(path, "old take", 8);
    auto created = AudioFileWriter::create(path, AudioFileType::Wave, 44100, 2);
    ASSERT_TRUE(created.ok());
    // 2000 samples of the constant 1000 make 1000 stereo frames, which should give a 4000-byte
    // data chunk.
    std::vector<int16_t> pcm(2000, 1000);
    ASSERT_TRUE((*created)->write(pcm.data(), 1000).ok());
    // The old 8-byte file stays untouched while the new audio exists only in the temporary file.
    EXPECT_EQ(std::filesystem::file_size(path), 8u);
    ASSERT_TRUE((*created)->close().ok());
    EXPECT_EQ(waveDataBytes(path), 4000);
    EXPECT_TRUE((*created)->close().ok()) << "closing twice repeats the result";
    fnd::Status late = (*created)->write(pcm.data(), 10);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().code(), int64_t(AudioFileErrorCode::Closed));
}

TEST(AudioFileWriter, DestroyingAnOpenWriterFinishesTheFile) {
    fx::TempDir dir;
    std::string path = dir.file("kept.m4a");
    {
        auto created = AudioFileWriter::create(path, AudioFileType::M4a, 48000, 2);
        ASSERT_TRUE(created.ok());
        // One second of silence at 48 kHz; the writer then goes out of scope without close(), so
        // only the destructor can finish the file.
        std::vector<int16_t> pcm(48000 * 2, 0);
        ASSERT_TRUE((*created)->write(pcm.data(), 48000).ok());
    }
    EXPECT_EQ(fx::probe(path, "sample_rate"), "48000");
    EXPECT_EQ(fx::probe(path, "duration"), "1.000000");
}

TEST(AudioFileWriter, RefusesWhatItCannotCreate) {
    fx::TempDir dir;
    struct Case {
        std::string path;
        AudioFileType type;
        int rate, channels;
        AudioFileErrorCode code;
    } cases[] = {
        {dir.file("no/such/dir/out.wav"), AudioFileType::Wave, 44100, 2, AudioFileErrorCode::CreateFailed},
        {dir.file("out.wav"), AudioFileType::Wave, 44100, 3, AudioFileErrorCode::InvalidArgument},
        {dir.file("out.m4a"), AudioFileType::M4a, 192000, 2, AudioFileErrorCode::InvalidArgument},
        {dir.file("out.wav"), AudioFileType::Wave, 0, 2, AudioFileErrorCode::InvalidArgument},
    };
    // Covers a missing parent directory, three channels, a rate above the M4A limit and a zero
    // rate; each must fail with its own code.
    for (const auto& c : cases) {
        auto created = AudioFileWriter::create(c.path, c.type, c.rate, c.channels);
        ASSERT_FALSE(created.ok()) << c.path;
        EXPECT_EQ(created.error().code(), int64_t(c.code)) << created.error().description();
    }
    EXPECT_TRUE(entries(dir.path()).empty()) << "a refused file leaves nothing behind";
}

// A disk that fills up while the file is written: the failure reaches the caller, later
// calls repeat it, and neither the file nor its temporary remains.
TEST(AudioFileWriter, AFullDiskIsReportedAndLeavesNoFile) {
    for (AudioFileType type : {AudioFileType::Wave, AudioFileType::M4a}) {
        fx::TempDir dir;
        std::string path = dir.file(type == AudioFileType::Wave ? "out.wav" : "out.m4a");
        // Runs the body under a 64 KiB file-size limit and receives its integer result: 0 means
        // every check passed, and 10 to 14 name the check that failed.
        int status = fx::runWithFileSizeLimit(64 * 1024, [&] {
            auto created = AudioFileWriter::create(path, type, 44100, 2);
            if (!created.ok()) return 10;
            auto pcm = toPcm(fx::render(fx::songSignal, 44100, 2, 44100));
            bool writeFailed = false;
            // Allows up to 20 one-second writes. For WAVE the first write (176400 bytes) already
            // exceeds 64 KiB; for M4A, 20 seconds at 128 kb/s is about 320000 bytes.
            for (int i = 0; i < 20 && !writeFailed; ++i) {
                fnd::Status s = (*created)->write(pcm.data(), 44100);
                if (!s.ok()) {
                    if (s.error().code() != int64_t(AudioFileErrorCode::WriteFailed)) return 11;
                    writeFailed = true;
                    if ((*created)->write(pcm.data(), 10).ok()) return 12;  // the error sticks
                }
            }
            // close() after a failed write must return the same WriteFailed error instead of
            // finishing the file.
            fnd::Status closed = (*created)->close();
            if (closed.ok()) return 13;
            if (closed.error().code() != int64_t(AudioFileErrorCode::WriteFailed)) return 14;
            return 0;
        });
        EXPECT_EQ(status, 0) << (type == AudioFileType::Wave ? "wave" : "m4a");
        // Neither the destination nor the hidden temporary file may remain.
        EXPECT_TRUE(entries(dir.path()).empty());
    }
}

}  // namespace
