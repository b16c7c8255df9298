/*
 * Tests SongFile against files that the ffmpeg command line encodes through the audio::testing
 * fixtures. Each test renders a known signal, encodes it, and opens the result with
 * SongFile::open. Where a client format is set, it is set before the first read. The test then
 * reads in chunks until a read returns 0 frames or an error. Lengths are checked in file frames
 * (lengthFrames) and client frames (clientLengthFrames, position), and samples are compared with a
 * freshly rendered reference by correlation, best lag and RMS gain. Refused files and formats are
 * checked by error domain and AudioFileErrorCode, and one test runs in a child process to see
 * whether the FFmpeg libraries were loaded.
 */
#include "platform/audio/SongFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/audio/AudioFileError.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/ffmpeg/FFmpegLibraries.h"

namespace {

using audio::AudioFileErrorCode;
using audio::SongFile;
using audio::StreamFormat;
namespace fx = audio::testing;

// One parameterised decode case. name labels the gtest instance and extension picks the container,
// while args go to the encoder. rate and channels describe the source, and video is passed as the
// last argument of fx::encode; it is set only for the mp4 and mov cases.
struct FormatCase {
    const char* name;
    const char* extension;
    const char* args;  // ffmpeg audio arguments
    int rate;
    int channels;
    bool video;
    double minCorrelation;  // against the source signal, at lag 0
};

// Reads the whole file as 16-bit 44.1 kHz stereo, the cache's client format.
std::vector<float> readAll(SongFile& file, int64_t* reads = nullptr) {
    std::vector<float> out;
    // Room for 3000 interleaved stereo int16 frames, so the caller must already have set a 16-bit
    // stereo client format.
    std::vector<int16_t> chunk(3000 * 2);
    int64_t calls = 0;
    for (;;) {
        auto r = file.read(chunk.data(), 3000);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description());
        // A zero-frame read marks the end; an error also stops the loop, after the EXPECT above
        // has recorded it.
        if (!r.ok() || *r == 0) break;
        // Only reads that delivered frames are counted, so *reads is the number of non-empty
        // chunks.
        ++calls;
        // *r frames hold *r * 2 interleaved samples; dividing by 32767 maps full-scale int16 to
        // about ±1, the scale of fx::render's float reference.
        for (int64_t i = 0; i < *r * 2; ++i) out.push_back(float(chunk[size_t(i)]) / 32767.0f);
    }
    if (reads) *reads = calls;
    return out;
}

class SongFileFormats : public ::testing::TestWithParam<FormatCase> {};

// Every format decodes to exactly its source's frame count (priming and padding
// removed), in time (best alignment at lag 0), at full level, converted to 44.1 kHz
// stereo.
TEST_P(SongFileFormats, DecodesToTheExactLengthInTimeAndAtLevel) {
    const FormatCase& c = GetParam();
    fx::TempDir dir;
    // For example, at 48000 Hz this is 48000 * 5 / 2 + 37 = 120037 frames, and at 44100 Hz it is
    // 110287.
    const int64_t sourceFrames = int64_t(c.rate) * 5 / 2 + 37;  // 2.5 s and a few frames
    auto source = fx::render(fx::songSignal, c.rate, c.channels, sourceFrames);
    std::string path = dir.file(std::string("song.") + c.extension);
    ASSERT_TRUE(fx::encode(source, c.rate, c.channels, c.args, path, c.video)) << c.name;

    auto opened = SongFile::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    SongFile& file = **opened;
    // codecName is printed so a length mismatch names the decoder that produced it.
    EXPECT_EQ(file.lengthFrames(), sourceFrames) << c.name << " (" << file.codecName() << ")";
    EXPECT_EQ(file.fileFormat().sampleRate, c.rate);
    EXPECT_EQ(file.fileFormat().channelsPerFrame, uint32_t(c.channels));

    // Set before any read, because SongFile refuses a client format change once reading has begun.
    ASSERT_TRUE(file.setClientFormat(StreamFormat::int16Interleaved(44100, 2)).ok());
    // Integer division truncates. For 48000 Hz, 120037 * 44100 / 48000 = 110283.99…, so 110283
    // frames are expected; at 44100 Hz the count is unchanged.
    const int64_t expected = sourceFrames * 44100 / c.rate;
    EXPECT_EQ(file.clientLengthFrames(), expected);
    std::vector<float> decoded = readAll(file);
    // Two floats per frame, since the client format is stereo.
    ASSERT_EQ(int64_t(decoded.size() / 2), expected);
    // position counts client frames, so after a full read it equals the client length.
    EXPECT_EQ(file.position(), expected);

    auto reference = fx::render(fx::songSignal, 44100, 2, expected);
    // The reference is rendered as stereo, so for a mono source its right channel is overwritten
    // with the left to match what the file decodes to.
    if (c.channels == 1)  // mono plays the same on both sides
        for (int64_t i = 0; i < expected; ++i) reference[size_t(2 * i + 1)] = reference[size_t(2 * i)];
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(::testing::Message() << c.name << " channel " << ch);
        EXPECT_GE(fx::correlation(reference.data(), decoded.data(), 2, ch, expected), c.minCorrelation);
        // bestLag, searching with a 48-frame window, must find the best alignment at lag 0, so no
        // priming delay or early start survives decoding.
        EXPECT_EQ(fx::bestLag(reference.data(), decoded.data(), 2, ch, expected, 48), 0);
        // The RMS ratio of decoded to reference must stay within 6% of 1, so resampling and
        // decoding keep the level.
        double gain = fx::rms(decoded.data(), 2, ch, expected) / fx::rms(reference.data(), 2, ch, expected);
        EXPECT_NEAR(gain, 1.0, 0.06);
    }
}

// Each instance is named by its name field, e.g.
// AllFormats/SongFileFormats.DecodesToTheExactLengthInTimeAndAtLevel/mp3_44k_stereo. Lossless
// cases at 44.1 kHz ask for 0.9999, resampled lossless cases 0.999, lossy codecs 0.98, and Opus
// 0.95.
INSTANTIATE_TEST_SUITE_P(
    AllFormats, SongFileFormats,
    ::testing::Values(FormatCase{"wave_44k_stereo", "wav", "-c:a pcm_s16le", 44100, 2, false, 0.9999},
                      FormatCase{"wave_44k_mono", "wav", "-c:a pcm_s16le", 44100, 1, false, 0.9999},
                      FormatCase{"wave_48k_stereo", "wav", "-c:a pcm_s16le", 48000, 2, false, 0.999},
                      FormatCase{"wave_48k_mono", "wav", "-c:a pcm_s24le", 48000, 1, false, 0.999},
                      FormatCase{"flac_48k_stereo", "flac", "-c:a flac", 48000, 2, false, 0.999},
                      FormatCase{"flac_44k_mono", "flac", "-c:a flac", 44100, 1, false, 0.9999},
                      FormatCase{"mp3_44k_stereo", "mp3", "-c:a libmp3lame -b:a 192k", 44100, 2, false, 0.98},
                      FormatCase{"mp3_48k_mono", "mp3", "-c:a libmp3lame -b:a 128k", 48000, 1, false, 0.98},
                      FormatCase{"m4a_44k_stereo", "m4a", "-c:a aac -b:a 160k", 44100, 2, false, 0.98},
                      FormatCase{"m4a_48k_mono", "m4a", "-c:a aac -b:a 128k", 48000, 1, false, 0.98},
                      FormatCase{"alac_44k_stereo", "m4a", "-c:a alac", 44100, 2, false, 0.9999},
                      FormatCase{"vorbis_48k_stereo", "ogg", "-c:a libvorbis -q:a 6", 48000, 2, false, 0.98},
                      FormatCase{"vorbis_44k_mono", "ogg", "-c:a libvorbis -q:a 6", 44100, 1, false, 0.98},
                      FormatCase{"opus_48k_stereo", "opus", "-c:a libopus -b:a 160k", 48000, 2, false, 0.95},
                      FormatCase{"aiff_44k_stereo", "aiff", "-c:a pcm_s16be", 44100, 2, false, 0.9999},
                      FormatCase{"caf_48k_stereo", "caf", "-c:a pcm_f32le", 48000, 2, false, 0.999},
                      FormatCase{"mp4_video_48k_stereo", "mp4", "-c:a aac -b:a 160k", 48000, 2, true, 0.98},
                      FormatCase{"mov_video_44k_mono", "mov", "-c:a aac -b:a 128k", 44100, 1, true, 0.98}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(SongFile, FloatClientFormatAndDefaults) {
    fx::TempDir dir;
    // 24000 frames at 48 kHz is half a second of stereo float.
    auto source = fx::render(fx::songSignal, 48000, 2, 24000);
    std::string path = dir.file("song.flac");
    ASSERT_TRUE(fx::encode(source, 48000, 2, "-c:a flac", path));
    auto opened = SongFile::open(path);
    ASSERT_TRUE(opened.ok());
    SongFile& file = **opened;
    // The default: float at the file's own rate and channels; nothing resampled.
    EXPECT_TRUE(file.clientFormat().isFloat());
    EXPECT_EQ(file.clientFormat().sampleRate, 48000);
    EXPECT_EQ(file.clientFormat().channelsPerFrame, 2u);
    // One spare frame of room, so the request below can ask for more than the file holds.
    std::vector<float> all(24000 * 2 + 2);
    // Asking for 24001 frames shows that read returns only the 24000 that exist, without an error.
    auto r = file.read(all.data(), 24001);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 24000);
    double maxError = 0;
    // Compared sample for sample with the source itself, because the default client format does no
    // resampling.
    for (size_t i = 0; i < source.size(); ++i) maxError = std::max(maxError, double(std::abs(all[i] - source[i])));
    // 1/16384 is two steps of 16-bit audio (2/32768), enough for quantisation to 16 bits.
    EXPECT_LT(maxError, 1.0 / 16384);  // 16-bit FLAC
    // A read after the last frame succeeds with 0 frames.
    auto end = file.read(all.data(), 10);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0);
    // The client format is fixed once reading has begun.
    EXPECT_FALSE(file.setClientFormat(StreamFormat::int16Interleaved(44100, 2)).ok());
}

TEST(SongFile, RefusesClientFormatsItCannotProduce) {
    fx::TempDir dir;
    std::string path = dir.file("song.wav");
    ASSERT_TRUE(fx::encode(fx::render(fx::songSignal, 44100, 1, 4410), 44100, 1, "-c:a pcm_s16le", path));
    auto opened = SongFile::open(path);
    ASSERT_TRUE(opened.ok());
    StreamFormat aac;
    aac.formatID = StreamFormat::aac;
    aac.sampleRate = 44100;
    aac.channelsPerFrame = 2;
    // Four formats are refused: a compressed AAC description, a non-interleaved float layout, six
    // channels, and a zero sample rate. Each must fail with BadClientFormat specifically.
    for (const StreamFormat& f : {aac, StreamFormat::floatNonInterleaved(44100, 2),
                                  StreamFormat::int16Interleaved(44100, 6), StreamFormat::int16Interleaved(0, 2)}) {
        fnd::Status s = (*opened)->setClientFormat(f);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().code(), int64_t(AudioFileErrorCode::BadClientFormat));
    }
}

// One unreadable-file case. make builds the file inside the given TempDir and returns the path to
// open. A case passes if the error code matches any entry in codes, because several codes are
// accepted where the reason the reader reports may vary.
struct BadFile {
    const char* name;
    std::function<std::string(const fx::TempDir&)> make;
    std::vector<AudioFileErrorCode> codes;  // any of these
};

// Files that are not songs: each is refused at open with a readable reason.
TEST(SongFile, RefusesWhatIsNotASong) {
    using C = AudioFileErrorCode;
    std::vector<BadFile> cases = {
        {"missing", [](const fx::TempDir& d) { return d.file("nothing-here.mp3"); }, {C::NotFound}},
        {"directory", [](const fx::TempDir& d) { return d.path(); }, {C::NotReadable}},
        {"empty",
         [](const fx::TempDir& d) {
             // A zero-byte file, which must be reported as Empty.
             fx::writeBytes(d.file("empty.m4a"), "", 0);
             return d.file("empty.m4a");
         },
         {C::Empty}},
        {"text_named_mp3",
         [](const fx::TempDir& d) {
             std::string text;
             // About 22 KB of text, far more than a header check would look at.
             for (int i = 0; i < 400; ++i) text += "These are the lyrics of a song, not its audio. La la la.\n";
             fx::writeBytes(d.file("lyrics.mp3"), text.data(), text.size());
             return d.file("lyrics.mp3");
         },
         {C::UnsupportedFormat, C::InvalidData, C::NoAudio}},
        {"random_bytes_wav",
         [](const fx::TempDir& d) {
             std::vector<uint8_t> bytes(20000);
             uint32_t x = 12345;
             // A fixed-seed linear congruential generator, taking the top byte of each state, so
             // the same noise is written on every run.
             for (auto& b : bytes) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
             fx::writeBytes(d.file("noise.wav"), bytes.data(), bytes.size());
             return d.file("noise.wav");
         },
         {C::UnsupportedFormat, C::InvalidData, C::NoAudio}},
        {"video_without_audio",
         [](const fx::TempDir& d) {
             // A one-second test-pattern video with no audio stream at all.
             fx::run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v libx264 "
                     "-preset ultrafast -pix_fmt yuv420p " +
                     fx::shellQuoted(d.file("silent.mp4")));
             return d.file("silent.mp4");
         },
         {C::NoAudioTrack}},
        {"header_only_wav",
         [](const fx::TempDir& d) {
             // No samples, so the WAVE file holds only its header.
             fx::encode({}, 44100, 2, "-c:a pcm_s16le", d.file("zero.wav"));
             return d.file("zero.wav");
         },
         {C::NoAudio, C::InvalidData, C::UnsupportedFormat}},
        {"playlist_named_mp3",
         [](const fx::TempDir& d) {
             // A list naming a real song beside it is not read as that song.
             fx::encode(fx::render(fx::songSignal, 44100, 2, 44100), 44100, 2, "-c:a libmp3lame", d.file("real.mp3"));
             // An M3U playlist that names real.mp3, which exists next to it.
             std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\nreal.mp3\n#EXT-X-ENDLIST\n";
             fx::writeBytes(d.file("list.mp3"), list.data(), list.size());
             return d.file("list.mp3");
         },
         {C::UnsupportedFormat}},
        {"concat_list_named_mp3",
         [](const fx::TempDir& d) {
             fx::encode(fx::render(fx::songSignal, 44100, 2, 44100), 44100, 2, "-c:a libmp3lame", d.file("real.mp3"));
             // An ffconcat list that names real.mp3, which exists next to it.
             std::string list = "ffconcat version 1.0\nfile real.mp3\n";
             fx::writeBytes(d.file("list.mp3"), list.data(), list.size());
             return d.file("list.mp3");
         },
         {C::UnsupportedFormat}},
        {"cut_m4a_without_index",
         [](const fx::TempDir& d) {
             std::string full = d.file("full.m4a");
             fx::encode(fx::render(fx::songSignal, 44100, 2, 44100), 44100, 2, "-c:a aac", full);
             std::filesystem::resize_file(full, std::filesystem::file_size(full) / 2);  // index is at the end
             return full;
         },
         {C::UnsupportedFormat, C::InvalidData}},
    };
    // Each case gets its own TempDir, so files made by one case cannot satisfy another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::TempDir dir;
        std::string path = c.make(dir);
        auto opened = SongFile::open(path);
        ASSERT_FALSE(opened.ok());
        const fnd::Error& e = opened.error();
        // Every refusal must come from the audio file error domain, not from a lower layer.
        EXPECT_EQ(e.domain(), audio::kAudioFileErrorDomain);
        bool expectedCode = false;
        // Any one of the listed codes satisfies the case.
        for (auto code : c.codes) expectedCode |= e.code() == int64_t(code);
        EXPECT_TRUE(expectedCode) << e.description();
        // The localized description must not be empty, so the user is always shown a reason.
        EXPECT_FALSE(e.localizedDescription().empty());
    }
}

// A file cut short after its header was written. FLAC states its length in its header:
// the reader delivers what is there and then reports the truncation (never silence
// passed off as the song). WAVE is measured from the data actually present.
TEST(SongFile, ReportsAFileThatEndsBeforeItsStatedLength) {
    fx::TempDir dir;
    std::string path = dir.file("song.flac");
    ASSERT_TRUE(fx::encode(fx::render(fx::songSignal, 44100, 2, 44100 * 2), 44100, 2, "-c:a flac", path));
    // Halving the file keeps the header, which still states two seconds, but leaves only part of
    // the audio data.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    auto opened = SongFile::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    SongFile& file = **opened;
    EXPECT_EQ(file.lengthFrames(), 44100 * 2);  // what the header states
    ASSERT_TRUE(file.setClientFormat(StreamFormat::int16Interleaved(44100, 2)).ok());
    std::vector<int16_t> buf(4096 * 2);
    int64_t total = 0;
    fnd::Status last;
    // At most 100 reads of 4096 frames (409600) is far more than the 88200 stated. The loop
    // therefore ends on the error, and a zero-frame read fails the assertion below.
    for (int i = 0; i < 100; ++i) {
        auto r = file.read(buf.data(), 4096);
        if (!r.ok()) {
            last = r.error();
            break;
        }
        ASSERT_GT(*r, 0) << "the end came without an error";
        total += *r;
    }
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().code(), int64_t(AudioFileErrorCode::Truncated)) << last.error().description();
    // Half of the compressed bytes should hold roughly half of the 2 s, so between 0.5 s and 1.5 s
    // is accepted.
    EXPECT_GT(total, 44100 / 2);
    EXPECT_LT(total, 44100 * 3 / 2);
    // It stays reported.
    auto again = file.read(buf.data(), 4096);
    EXPECT_FALSE(again.ok());
}

TEST(SongFile, ACutWaveFileIsTheAudioItStillHolds) {
    fx::TempDir dir;
    std::string path = dir.file("song.wav");
    ASSERT_TRUE(fx::encode(fx::render(fx::songSignal, 44100, 2, 44100 * 2), 44100, 2, "-c:a pcm_s16le", path));
    const auto size = std::filesystem::file_size(path);
    // A 16-bit stereo frame is 4 bytes, so removing 44100 * 4 bytes drops one of the two seconds.
    // The 2 bytes added back are half a frame, which must not be counted.
    std::filesystem::resize_file(path, size - 44100 * 4 + 2);  // a second and a half frame left
    auto opened = SongFile::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    // Only whole frames count: exactly 44100 remain.
    EXPECT_EQ((*opened)->lengthFrames(), 44100);
    std::vector<float> all(44100 * 2 * 2);
    // Two seconds are asked for; the one second present is returned, without a Truncated error.
    auto r = (*opened)->read(all.data(), 44100 * 2);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 44100);
}

// A plain 16-bit WAVE file is read without a decoder; what it delivers is bit for bit
// what FFmpeg decodes from the same samples in another container (AIFF, big-endian),
// in every client format at the file's rate.
TEST(SongFile, APlainWaveFileReadsAsTheDecoderReadsTheSameSamples) {
    fx::TempDir dir;
    for (int channels : {1, 2}) {
        const int64_t frames = 44100 + 123;
        auto source = fx::render(fx::songSignal, 44100, channels, frames);
        const std::string wav = dir.file("song" + std::to_string(channels) + ".wav");
        const std::string aiff = dir.file("song" + std::to_string(channels) + ".aiff");
        ASSERT_TRUE(fx::encode(source, 44100, channels, "-c:a pcm_s16le", wav));
        ASSERT_TRUE(fx::encode(source, 44100, channels, "-c:a pcm_s16be", aiff));
        for (int outChannels : {1, 2}) {
            // A file is only read at its own channel count or upmixed; stereo is not read as mono.
            if (outChannels < channels) continue;
            for (bool isFloat : {false, true}) {
                SCOPED_TRACE(::testing::Message() << channels << " channels read as " << outChannels
                                                  << (isFloat ? " float" : " 16-bit"));
                const StreamFormat client = isFloat ? StreamFormat::floatInterleaved(44100, uint32_t(outChannels))
                                                    : StreamFormat::int16Interleaved(44100, uint32_t(outChannels));
                std::vector<std::vector<uint8_t>> bytes;
                for (const std::string& path : {wav, aiff}) {
                    auto opened = SongFile::open(path);
                    ASSERT_TRUE(opened.ok()) << opened.error().description();
                    SongFile& file = **opened;
                    EXPECT_EQ(file.lengthFrames(), frames);
                    EXPECT_EQ(file.fileFormat().channelsPerFrame, uint32_t(channels));
                    ASSERT_TRUE(file.setClientFormat(client).ok());
                    // Ten spare frames, so the oversized last request cannot write past the
                    // buffer.
                    std::vector<uint8_t> all(size_t(frames + 10) * file.clientFormat().bytesPerFrame);
                    int64_t done = 0;
                    // Uneven reads, across the staging size.
                    for (int64_t n : {1, 4095, 4097, 9000, 100000}) {
                        // Each read writes after the frames already delivered. The requests sum to
                        // 117193 frames, more than the 44223 in the file, so the last read returns
                        // only the remainder.
                        auto r = file.read(all.data() + done * file.clientFormat().bytesPerFrame, n);
                        ASSERT_TRUE(r.ok()) << r.error().description();
                        done += *r;
                    }
                    EXPECT_EQ(done, frames);
                    // After the end, a read succeeds with 0 frames.
                    auto end = file.read(all.data(), 10);
                    ASSERT_TRUE(end.ok());
                    EXPECT_EQ(*end, 0);
                    bytes.push_back(all);
                }
                // The WAVE path and the AIFF path, decoded by FFmpeg, must produce identical
                // bytes.
                EXPECT_EQ(bytes[0], bytes[1]);
            }
        }
    }
    // The stereo WAVE file still reports the codec and layout of 16-bit signed PCM.
    auto opened = SongFile::open(dir.file("song2.wav"));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ((*opened)->codecName(), "pcm_s16le");
    EXPECT_EQ((*opened)->fileFormat().bitsPerChannel, 16u);
    // 2 channels of 2 bytes each give 4 bytes per frame.
    EXPECT_EQ((*opened)->fileFormat().bytesPerFrame, 4u);
    EXPECT_TRUE((*opened)->fileFormat().formatFlags & StreamFormat::flagIsSignedInteger);
}

// Scans this process's memory map under /proc (Linux only) and returns true when any mapped path
// contains name.
bool songFileTestMapped(const char* name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

// Reading a WAVE song and writing a WAVE export never load FFmpeg (whose libraries and
// their dependencies cost more to load than the export itself): checked in a fresh
// process, as the libraries stay loaded for a process's life once they are.
TEST(SongFile, AWaveSongAndAWaveExportLoadNoDecoder) {
    fx::TempDir dir;
    const std::string in = dir.file("song.wav"), out = dir.file("export.wav");
    ASSERT_TRUE(fx::encode(fx::render(fx::songSignal, 44100, 2, 44100), 44100, 2, "-c:a pcm_s16le", in));
    // The style is saved so it can be restored below, and other death tests keep the style they
    // were given.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style re-executes the test binary for the child, so it starts with no FFmpeg
    // library loaded even if earlier tests in this process loaded one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, which exits with 0 only if every step succeeded and libavcodec
    // was neither loaded nor mapped before or after.
    EXPECT_EXIT(
        {
            bool fine = !media::FFmpegLibraries::loaded() && !songFileTestMapped("libavcodec.so");
            auto opened = SongFile::open(in);
            fine = fine && opened.ok() &&
                   (*opened)->setClientFormat(StreamFormat::int16Interleaved(44100, 2)).ok();
            std::vector<int16_t> samples(44100 * 2);
            fine = fine && (*opened)->read(samples.data(), 44100).valueOr(0) == 44100;
            auto written = audio::AudioFileWriter::create(out, audio::AudioFileType::Wave, 44100, 2);
            fine = fine && written.ok() && (*written)->write(samples.data(), 44100).ok() && (*written)->close().ok();
            fine = fine && !media::FFmpegLibraries::loaded() && !songFileTestMapped("libavcodec.so");
            // This process's own copy of the folder goes with it.
            std::error_code ec;
            std::filesystem::remove_all(dir.path(), ec);
            std::_Exit(fine ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Restores the style saved above.
    GTEST_FLAG_SET(death_test_style, style);
}

// A WAVE file cut short after it was opened: what is there is delivered, then a
// Truncated error, which stays.
TEST(SongFile, AWaveFileCutWhileOpenReportsTheCut) {
    fx::TempDir dir;
    std::string path = dir.file("song.wav");
    ASSERT_TRUE(fx::encode(fx::render(fx::songSignal, 44100, 2, 44100 * 2), 44100, 2, "-c:a pcm_s16le", path));
    auto opened = SongFile::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    SongFile& file = **opened;
    ASSERT_TRUE(file.setClientFormat(StreamFormat::int16Interleaved(44100, 2)).ok());
    // Cut after opening: one of the two seconds, 44100 * 4 bytes of 16-bit stereo, is removed.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 44100 * 4);
    std::vector<int16_t> all(44100 * 2 * 2);
    // Two seconds are asked for; the first read returns the one second still present without an
    // error.
    auto r = file.read(all.data(), 44100 * 2);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 44100);
    // Read twice to show that the Truncated error is repeated, not reported once.
    for (int i = 0; i < 2; ++i) {
        auto again = file.read(all.data(), 10);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().code(), int64_t(AudioFileErrorCode::Truncated));
    }
}

// A Vorbis file whose stated length includes a part of its last block that the decoder
// never outputs (as FFmpeg writes them) is read to its stated length, the rest silence.
TEST(SongFile, AVorbisFileAFewFramesShortOfItsLengthIsNotTruncated) {
    fx::TempDir dir;
    std::string path = dir.file("tone.ogg");
    // A one-second 440 Hz tone at 44.1 kHz, encoded to stereo Vorbis; the ffmpeg exit status must
    // be 0.
    ASSERT_EQ(fx::run("ffmpeg -nostdin -y -f lavfi -i sine=f=440:sample_rate=44100:d=1 -ac 2 -c:a libvorbis " +
                      fx::shellQuoted(path)),
              0);
    auto opened = SongFile::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    // The length stated by the file is exactly one second.
    EXPECT_EQ((*opened)->lengthFrames(), 44100);
    std::vector<float> all(44100 * 2 + 64);
    // Asking for 32 frames more than the stated length returns exactly 44100 frames, successfully.
    auto r = (*opened)->read(all.data(), 44100 + 32);
    ASSERT_TRUE(r.ok()) << r.error().description();
    EXPECT_EQ(*r, 44100);
}

// Garbage in the middle of an MP3 costs a glitch, not the song: reading goes on to the
// end without an error.
TEST(SongFile, ReadsThroughCorruptPacketsInTheMiddle) {
    fx::TempDir dir;
    std::string path = dir.file("song.mp3");
    ASSERT_TRUE(fx::encode(fx::render(fx::songSignal, 44100, 2, 44100 * 3), 44100, 2, "-c:a libmp3lame -b:a 128k", path));
    {
        // The file is opened for update, so bytes are overwritten in place and its size does not
        // change.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        auto size = std::filesystem::file_size(path);
        // The damage starts halfway through the file, away from its headers.
        f.seekp(std::streamoff(size / 2));
        uint32_t x = 99;
        // 3000 pseudo-random bytes from a fixed-seed linear congruential generator, the same on
        // every run.
        for (int i = 0; i < 3000; ++i) f.put(char((x = x * 1664525u + 1013904223u) >> 24));
    }
    auto opened = SongFile::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    SongFile& file = **opened;
    ASSERT_TRUE(file.setClientFormat(StreamFormat::int16Interleaved(44100, 2)).ok());
    std::vector<float> all = readAll(file);
    // The frames delivered match the client length exactly, despite the corrupt stretch.
    EXPECT_EQ(int64_t(all.size() / 2), file.clientLengthFrames());
    // More than two of the three seconds must survive.
    EXPECT_GT(file.clientLengthFrames(), 44100 * 2);
}

}  // namespace
