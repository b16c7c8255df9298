/*
 * Tests the conversion at every instruction-set level the machine accepts, then WAVE and M4A round
 * trips checked by ffprobe and by reading back through SongFile. Further tests cover writes larger
 * than a block, replacement of an existing file, failure under a file-size limit, cancellation
 * next to an older file, and use with no file open.
 */
#include "engine/ExportFileWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "platform/audio/AudioFileError.h"
#include "platform/audio/SongFile.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/dsp/Simd.h"

namespace {

namespace fx = audio::testing;
using audio::AudioFileType;

TEST(ExportFileWriter, ConvertsByScalingClippingAndTruncating) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.5 × 32767 = 16383.5 truncates to 16383. -1.0 gives -32767, not -32768, because only inputs
    // beyond -1 reach the bottom.
    struct Case {
        float in;
        int16_t out;
    } cases[] = {
        {1.0f, 32767},     {-1.0f, -32767}, {1.5f, 32767},   {-1.5f, -32768},  {0.99999f, 32766},
        {-0.99999f, -32766}, {0.0f, 0},     {1e-6f, 0},      {-1e-6f, 0},      {0.5f, 16383},
        {nan, 0},          {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
    };
    for (const auto& c : cases) {
        int16_t pcm;
        ExportFileWriter::convert(&c.in, &pcm, 1);
        EXPECT_EQ(pcm, c.out) << c.in;
    }
    // The same cases in a long run, each in every lane of the widest vector and in the
    // scalar rest, at every instruction-set level.
    const size_t n = std::size(cases);
    // 226 samples make 14 vector steps of 16 plus 2 scalar. With 13 cases, coprime to 16, the
    // first 208 indices pair every case with every lane.
    std::vector<float> in(n * 17 + 5);
    for (size_t i = 0; i < in.size(); ++i) in[i] = cases[i % n].in;
    const dsp::SimdLevel before = dsp::simdLevel();
    for (dsp::SimdLevel level :
         {dsp::SimdLevel::Portable, dsp::SimdLevel::Sse4, dsp::SimdLevel::Avx2, dsp::SimdLevel::Avx512}) {
        // A level that doesn't take effect is skipped.
        if (dsp::setSimdLevel(level) != level) continue;
        // No expected output is 1, so a sample that convert never wrote shows up.
        std::vector<int16_t> pcm(in.size(), 1);
        ExportFileWriter::convert(in.data(), pcm.data(), int32_t(in.size()));
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(pcm[i], cases[i % n].out) << in[i] << " at " << i << ", " << dsp::simdLevelName(level);
    }
    // Restores the earlier level for the tests that follow.
    dsp::setSimdLevel(before);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // File names only, so the tests can tell whether a temporary or partial file stayed behind.
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// A second of stereo through 1024-frame blocks and one odd block: WAVE holds exactly the
// converted samples (176,400 bytes of them) and M4A reads back at the same length and
// level; both report 44.1 kHz stereo to ffprobe.
TEST(ExportFileWriter, WritesWaveAndM4aThatReadBack) {
    const int32_t frames = 44100;
    auto source = fx::render(fx::songSignal, 44100, 2, frames);
    for (AudioFileType type : {AudioFileType::Wave, AudioFileType::M4a}) {
        const bool wave = type == AudioFileType::Wave;
        SCOPED_TRACE(wave ? "wave" : "m4a");
        fx::TempDir dir;
        std::string path = dir.file(wave ? "export.wav" : "export.m4a");
        ExportFileWriter writer;
        ASSERT_TRUE(writer.create(path, 44100, 2, 1024, type).ok());
        int32_t done = 0;
        while (done < frames) {
            int32_t n = std::min(1024, frames - done);
            // 44100 = 43 × 1024 + 68, so the last block holds 68 frames.
            ASSERT_TRUE(writer.write(source.data() + done * 2, n).ok());
            done += n;
        }
        // 32768 frames have reached the file and 11332 are still buffered; framesWritten counts
        // both.
        EXPECT_EQ(writer.framesWritten(), frames);
        ASSERT_TRUE(writer.close().ok());
        EXPECT_FALSE(writer.isOpen());
        // A single entry means nothing temporary remains beside the export.
        EXPECT_EQ(entries(dir.path()).size(), 1u);

        EXPECT_EQ(fx::probe(path, "sample_rate"), "44100");
        EXPECT_EQ(fx::probe(path, "channels"), "2");
        EXPECT_EQ(fx::probe(path, "codec_name"), wave ? "pcm_s16le" : "aac");
        EXPECT_NEAR(std::stod(fx::probe(path, "duration")), 1.0, 1e-5);

        auto song = audio::SongFile::open(path);
        ASSERT_TRUE(song.ok()) << song.error().description();
        ASSERT_TRUE((*song)->setClientFormat(audio::StreamFormat::int16Interleaved(44100, 2)).ok());
        std::vector<int16_t> back(size_t(frames) * 2 + 100);
        // Asking for 50 frames more shows that the file ends at exactly 44100 frames.
        auto r = (*song)->read(back.data(), frames + 50);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(*r, frames);
        if (wave) {
            EXPECT_EQ(std::filesystem::file_size(path), 44u + 176400u);  // canonical header + samples
            for (int32_t i = 0; i < frames * 2; ++i) {
                int16_t expected;
                // The expected value comes from convert itself, so the file must hold exactly the
                // converted samples.
                ExportFileWriter::convert(&source[size_t(i)], &expected, 1);
                ASSERT_EQ(back[size_t(i)], expected) << i;
            }
        } else {
            std::vector<float> asFloat(size_t(frames) * 2);
            // Dividing by 32767 undoes the scaling, so an RMS ratio near 1 means the AAC encoder
            // kept the level.
            for (size_t i = 0; i < asFloat.size(); ++i) asFloat[i] = back[i] / 32767.0f;
            for (int ch = 0; ch < 2; ++ch) {
                EXPECT_GT(fx::correlation(source.data(), asFloat.data(), 2, ch, frames), 0.98);
                EXPECT_NEAR(fx::rms(asFloat.data(), 2, ch, frames) / fx::rms(source.data(), 2, ch, frames), 1.0,
                            0.05);
            }
        }
    }
}

TEST(ExportFileWriter, WritesLargerThanABlockGoThroughInPieces) {
    fx::TempDir dir;
    std::string path = dir.file("big.wav");
    ExportFileWriter writer;
    ASSERT_TRUE(writer.create(path, 44100, 2, 1024, AudioFileType::Wave).ok());
    // 0.25 × 32767 = 8191.75 is stored as 8191; 5000 frames pass through a writer sized for
    // 1024-frame blocks.
    std::vector<float> samples(5000 * 2, 0.25f);
    ASSERT_TRUE(writer.write(samples.data(), 5000).ok());
    EXPECT_EQ(writer.framesWritten(), 5000);
    ASSERT_TRUE(writer.close().ok());
    // 44 bytes of header plus 5000 frames × 4 bytes = 20044.
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 5000u * 4u);
}

TEST(ExportFileWriter, CreatingOverAnExistingFileReplacesIt) {
    fx::TempDir dir;
    std::string path = dir.file("again.wav");
    // The second, shorter file must shrink the size on disk, which shows the old file was replaced
    // rather than overwritten in place.
    for (int32_t frames : {3000, 1000}) {
        ExportFileWriter writer;
        ASSERT_TRUE(writer.create(path, 44100, 2, 1024, AudioFileType::Wave).ok());
        std::vector<float> samples(size_t(frames) * 2, -0.5f);
        ASSERT_TRUE(writer.write(samples.data(), frames).ok());
        ASSERT_TRUE(writer.close().ok());
        EXPECT_EQ(std::filesystem::file_size(path), 44u + uint64_t(frames) * 4u);
    }
}

// An export that runs out of disk reports the failure at the write or at close, never
// a success, and leaves no file in the export directory.
TEST(ExportFileWriter, AFailedExportIsReportedAndRemoved) {
    for (AudioFileType type : {AudioFileType::Wave, AudioFileType::M4a}) {
        fx::TempDir dir;
        std::string path = dir.file(type == AudioFileType::Wave ? "x.wav" : "x.m4a");
        // A 100,000-byte limit against up to 2000 × 1024 × 4 = 8,192,000 bytes of WAVE. The
        // lambda's result becomes status, and 10, 11 or 12 marks the step that failed.
        int status = fx::runWithFileSizeLimit(100 * 1000, [&] {
            ExportFileWriter writer;
            if (!writer.create(path, 44100, 2, 1024, type).ok()) return 10;
            auto block = fx::render(fx::songSignal, 44100, 2, 1024);
            bool failed = false;
            // Writing stops at the first failure, and close must still report WriteFailed.
            for (int i = 0; i < 2000 && !failed; ++i) failed = !writer.write(block.data(), 1024).ok();
            fnd::Status closed = writer.close();
            if (closed.ok()) return 11;
            if (closed.error().code() != int64_t(audio::AudioFileErrorCode::WriteFailed)) return 12;
            return 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(entries(dir.path()).empty());
    }
}

TEST(ExportFileWriter, ACancelledExportLeavesNothingAndKeepsAnOlderFile) {
    for (AudioFileType type : {AudioFileType::Wave, AudioFileType::M4a}) {
        fx::TempDir dir;
        const std::string path = dir.file(type == AudioFileType::Wave ? "x.wav" : "x.m4a");
        { std::ofstream(path) << "an older export"; }
        ExportFileWriter writer;
        ASSERT_TRUE(writer.create(path, 44100, 2, 1024, type).ok());
        auto block = fx::render(fx::songSignal, 44100, 2, 1024);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer.write(block.data(), 1024).ok());
        writer.cancel();
        EXPECT_FALSE(writer.isOpen());
        // cancel has released the file, so close has nothing to do.
        EXPECT_TRUE(writer.close().ok()) << "nothing left to close";
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{std::filesystem::path(path).filename().string()})
            << "no temporary file stays";
        std::ifstream in(path);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "an older export");
    }
}

TEST(ExportFileWriter, RefusesWritesWhenNothingIsOpen) {
    ExportFileWriter writer;
    float s[2] = {};
    EXPECT_FALSE(writer.write(s, 1).ok());
    EXPECT_TRUE(writer.close().ok());
    fx::TempDir dir;
    // A missing directory makes create fail and leaves the writer closed.
    EXPECT_FALSE(writer.create(dir.file("missing/x.wav"), 44100, 2, 1024, AudioFileType::Wave).ok());
    EXPECT_FALSE(writer.isOpen());
}

}  // namespace
