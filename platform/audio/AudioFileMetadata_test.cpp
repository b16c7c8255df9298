/*
 * Checks AudioFileMetadata against real files that the ffmpeg command line makes in a temporary
 * directory. Each test builds its inputs, opens them through one of the two open() overloads and
 * compares the results with values known from how the file was made, or with what ffprobe reports.
 * The checks cover tags and cover art per container, files without tags, the audio byte count and
 * its caching, memory use on a hostile header, and the error codes for inputs that are not audio.
 * The tests need ffmpeg and ffprobe on the PATH.
 */
#include "platform/audio/AudioFileMetadata.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "platform/audio/AudioFileError.h"
#include "platform/audio/testing/AudioFixtures.h"

namespace {

using audio::AudioFileErrorCode;
using audio::AudioFileMetadata;
namespace fx = audio::testing;

// A small red PNG made by ffmpeg.
std::string makeCover(const fx::TempDir& dir) {
    // A 16x16 single-frame image; the tagging tests compare the artwork byte for byte against this
    // file.
    std::string path = dir.file("cover.png");
    fx::run("ffmpeg -nostdin -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 " + fx::shellQuoted(path));
    return path;
}

// Reads the whole file as bytes; a missing file yields empty Data.
fnd::Data readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return fnd::Data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Encodes one second of the test song with `args` (codec and tags), optionally with the
// cover attached as a picture.
std::string makeSong(const fx::TempDir& dir, const std::string& name, const std::string& args,
                     const std::string& cover = {}) {
    // Renders 44100 stereo frames of the fixture signal, which is one second at 44100 Hz, as raw
    // 32-bit floats for ffmpeg to read with -f f32le.
    std::string raw = dir.file(name + ".f32");
    auto samples = fx::render(fx::songSignal, 44100, 2, 44100);
    fx::writeBytes(raw, samples.data(), samples.size() * sizeof(float));
    std::string out = dir.file(name);
    std::string cmd = "ffmpeg -nostdin -y -f f32le -ar 44100 -ac 2 -i " + fx::shellQuoted(raw);
    // With a cover, the picture becomes a second, video stream copied unchanged and flagged
    // attached_pic, which is how containers carry cover art.
    if (!cover.empty())
        cmd += " -i " + fx::shellQuoted(cover) + " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic";
    cmd += " " + args + " " + fx::shellQuoted(out);
    EXPECT_EQ(fx::run(cmd), 0) << cmd;
    // The raw input is deleted, so that only the encoded song is left in the directory.
    std::filesystem::remove(raw);
    return out;
}

// One container under test: the ffmpeg arguments that set its tags the way that container spells
// them, whether a cover is attached, and the track-number text expected back.
struct TagCase {
    const char* name;
    const char* file;
    const char* args;
    bool cover;
    const char* trackNumber;
};

class TaggedFiles : public ::testing::TestWithParam<TagCase> {};

// Each container's own tag fields arrive under the info dictionary's keys.
TEST_P(TaggedFiles, InfoDictionaryAndArtwork) {
    const TagCase& c = GetParam();
    fx::TempDir dir;
    // An empty cover path makes makeSong skip the picture input.
    std::string cover = c.cover ? makeCover(dir) : std::string();
    std::string path = makeSong(dir, c.file, c.args, cover);
    // Opens through the URL overload; the other tests use the path overload.
    auto opened = AudioFileMetadata::open(fnd::URL::fileURL(path, false));
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    const fnd::Value& info = (*opened)->infoDictionary();
    ASSERT_TRUE(info.isDictionary());
    // The title holds non-ASCII UTF-8 bytes, so the tag text must pass through unchanged.
    EXPECT_EQ(info["title"].stringValue(), "Blue Tune \xC3\xA9t\xC3\xA9") << info.description();
    EXPECT_EQ(info["artist"].stringValue(), "The Players");
    EXPECT_EQ(info["album"].stringValue(), "Practice Set");
    EXPECT_EQ(info["tempo"].stringValue(), "120");
    EXPECT_EQ(info["track number"].stringValue(), c.trackNumber);
    // The duration is read as a number from its text value, and it may differ from the one-second
    // source by up to 0.1 s.
    EXPECT_NEAR(info["approximate duration in seconds"].doubleValue(), 1.0, 0.1);
    if (c.cover) {
        ASSERT_TRUE((*opened)->albumArtwork().has_value());
        // Because the picture was stream-copied, the artwork must equal the PNG file exactly.
        EXPECT_EQ(*(*opened)->albumArtwork(), readFile(cover));
    } else {
        EXPECT_FALSE((*opened)->albumArtwork().has_value());
    }
}

// The Ogg case sets no TRACKTOTAL, so only "7" is expected, and it carries no cover.
INSTANTIATE_TEST_SUITE_P(
    Containers, TaggedFiles,
    ::testing::Values(TagCase{"mp3_id3", "tags.mp3",
                              "-c:a libmp3lame -id3v2_version 3 -metadata track=7/12 -metadata TBPM=120 "
                              "-metadata title='Blue Tune \xC3\xA9t\xC3\xA9' -metadata artist='The Players' "
                              "-metadata album='Practice Set'",
                              true, "7/12"},
                      TagCase{"m4a_itunes", "tags.m4a",
                              "-c:a aac -metadata track=7/12 -metadata tmpo=120 "
                              "-metadata title='Blue Tune \xC3\xA9t\xC3\xA9' -metadata artist='The Players' "
                              "-metadata album='Practice Set'",
                              true, "7/12"},
                      TagCase{"flac_vorbis", "tags.flac",
                              "-c:a flac -metadata TRACKNUMBER=7 -metadata TRACKTOTAL=12 -metadata BPM=120 "
                              "-metadata title='Blue Tune \xC3\xA9t\xC3\xA9' -metadata artist='The Players' "
                              "-metadata album='Practice Set'",
                              true, "7/12"},
                      TagCase{"ogg_vorbis", "tags.ogg",
                              "-c:a libvorbis -metadata TRACKNUMBER=7 -metadata BPM=120 "
                              "-metadata title='Blue Tune \xC3\xA9t\xC3\xA9' -metadata artist='The Players' "
                              "-metadata album='Practice Set'",
                              false, "7"}),
    [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

// A PCM WAVE file made with bitexact output, so the muxer's own tags stay out and the file holds
// no tags at all.
TEST(AudioFileMetadata, AFileWithoutTagsHasNoTagKeys) {
    fx::TempDir dir;
    std::string path = makeSong(dir, "plain.wav", "-c:a pcm_s16le -fflags +bitexact");
    auto opened = AudioFileMetadata::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    const fnd::Value& info = (*opened)->infoDictionary();
    for (const char* key : {"title", "artist", "album", "tempo", "track number"})
        EXPECT_FALSE(info.dictionary().contains(key)) << key << " in " << info.description();
    EXPECT_FALSE((*opened)->albumArtwork());
    // WAVE: the data chunk, 44100 frames of 4 bytes.
    EXPECT_EQ((*opened)->audioDataByteCount(), uint64_t(44100 * 4));
}

// The byte count is the sum of the audio packets, the same on every open; for MPEG-4
// the sample table gives the same sum as reading the packets.
TEST(AudioFileMetadata, AudioByteCountIsStableAndMatchesThePackets) {
    // Each song is made twice over the same cover: MP3 and M4A carry a picture stream, which must
    // not add to the audio byte count.
    fx::TempDir dir;
    std::string cover = makeCover(dir);
    // The fragmented M4A, made with empty_moov, keeps its samples in movie fragments rather than
    // in the initial movie header.
    for (auto [name, args, withCover] :
         {std::tuple{"count.mp3", "-c:a libmp3lame", true}, std::tuple{"count.m4a", "-c:a aac", true},
          std::tuple{"fragmented.m4a", "-c:a aac -movflags frag_keyframe+empty_moov -frag_duration 200000",
                     false},
          std::tuple{"count.ogg", "-c:a libvorbis", false}, std::tuple{"count.flac", "-c:a flac", false}}) {
        SCOPED_TRACE(name);
        std::string path = makeSong(dir, name, args, withCover ? cover : std::string());
        // Two independent opens of one file must report the same count.
        auto first = AudioFileMetadata::open(path);
        auto second = AudioFileMetadata::open(path);
        ASSERT_TRUE(first.ok() && second.ok());
        auto a = (*first)->audioDataByteCount();
        auto b = (*second)->audioDataByteCount();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
        // A second call on the same object must return the value kept from the first.
        EXPECT_EQ((*first)->audioDataByteCount(), a) << "kept";
        // ffprobe lists one packet size per line for the first audio stream; their sum is the
        // reference value.
        std::string sizes =
            fx::output("ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 " +
                       fx::shellQuoted(path));
        uint64_t sum = 0;
        std::istringstream lines(sizes);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) sum += std::stoull(line);
        EXPECT_EQ(*a, sum);
        // Guards against both sides agreeing on a trivially small sum.
        EXPECT_GT(*a, 1000u);
    }
}

// A 276-byte WAVE file whose INFO list claims to be 4 GB long: FFmpeg used to reserve
// (and clear) gigabytes for it; its allocations are capped now, so reading it costs
// little memory and ends in an error.
TEST(AudioFileMetadata, AHeaderClaimingGigabytesCostsNoGigabytes) {
    // A stored input under the source tree; the size check confirms that the expected file is the
    // one being read.
    const std::string path =
        LK_SOURCE_DIR "/platform/audio/corpus/AudioFileMetadata_fuzz/riff-info-claims-4gb.wav";
    ASSERT_EQ(std::filesystem::file_size(path), 276u);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto opened = AudioFileMetadata::open(path);
    // The byte count is asked for only when open succeeds, since it may read the whole file.
    if (opened.ok()) (void)(*opened)->audioDataByteCount();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is the peak resident size in KiB on Linux, so the limit is 512 MiB of growth over
    // the earlier peak.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 512 * 1024) << "peak KiB grew by that much";
}

TEST(AudioFileMetadata, RefusesWhatIsNotAnAudioFile) {
    using C = AudioFileErrorCode;
    fx::TempDir dir;
    std::string text;
    // About 11 KB of plain text with an audio file extension, so a format probe has plenty of
    // bytes to reject.
    for (int i = 0; i < 200; ++i) text += "Not audio at all, only words in a file named like a song.\n";
    fx::writeBytes(dir.file("words.mp3"), text.data(), text.size());
    fx::writeBytes(dir.file("empty.m4a"), "", 0);
    // A one-second video with no audio stream, which must be refused as having no audio track.
    fx::run(
        "ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v libx264 -preset ultrafast "
        "-pix_fmt yuv420p " +
        fx::shellQuoted(dir.file("picture.mp4")));
    struct Case {
        std::string path;
        std::vector<C> codes;
    };
    // A directory stands in for an unreadable path. The text file may be rejected either as an
    // unknown format or as one without audio, so both codes are accepted.
    std::vector<Case> cases = {{dir.file("missing.mp3"), {C::NotFound}},
                               {dir.path(), {C::NotReadable}},
                               {dir.file("empty.m4a"), {C::Empty}},
                               {dir.file("words.mp3"), {C::UnsupportedFormat, C::NoAudioTrack}},
                               {dir.file("picture.mp4"), {C::NoAudioTrack}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = AudioFileMetadata::open(c.path);
        ASSERT_FALSE(opened.ok());
        bool expected = false;
        // The test passes when the error code matches any of the listed codes.
        for (C code : c.codes) expected |= opened.error().code() == int64_t(code);
        EXPECT_TRUE(expected) << opened.error().description();
    }
    // A non-file URL must fail as well.
    auto web = AudioFileMetadata::open(*fnd::URL::parse("https://example.invalid/song.mp3"));
    EXPECT_FALSE(web.ok());
}

}  // namespace
