/*
 * Tests media::Time arithmetic and media::Asset loading against files that the ffmpeg command line
 * writes into temporary directories. Each test builds its fixture with fx::run, opens it with
 * Asset::make and checks the answers: audio timescales, video sizes and frame durations,
 * exportability, protection, unreadable inputs, each container's tag keys and artwork, and many
 * threads asking at once. The tests need an ffmpeg binary with the libx264, aac, libmp3lame, flac,
 * libvorbis and pcm encoders and the cenc encryption option.
 */
#include "platform/media/Asset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/audio/testing/AudioFixtures.h"

namespace media {
namespace {

namespace fx = audio::testing;

// Writes a single 8x8 blue frame; ffmpeg picks PNG from the .png extension, so the file's bytes
// are the cover that the artwork tests compare against.
std::string makeCover(const fx::TempDir& dir) {
    std::string path = dir.file("cover.png");
    fx::run("ffmpeg -nostdin -y -f lavfi -i color=c=blue:s=8x8 -frames:v 1 " + fx::shellQuoted(path));
    return path;
}

// One second of a tone with `args`, with the cover attached when given.
std::string makeSong(const fx::TempDir& dir, const std::string& name, const std::string& args,
                     const std::string& cover = {}) {
    // The path comes back even when ffmpeg failed; EXPECT_EQ records that failure but lets the
    // caller's own checks go on.
    std::string out = dir.file(name);
    std::string cmd = "ffmpeg -nostdin -y -f lavfi -i sine=f=440:d=1:sample_rate=44100";
    if (!cover.empty())
        cmd += " -i " + fx::shellQuoted(cover) + " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic";
    cmd += " " + args + " " + fx::shellQuoted(out);
    EXPECT_EQ(fx::run(cmd), 0) << cmd;
    return out;
}

// 1001/30000 s is 0.0333667 s; the checks below show multipliedBy keeping the value exact by
// scaling the timescale when the value alone cannot hold the result.
TEST(MediaTime, SecondsScalingAndValidity) {
    Time t = Time::make(1001, 30000);
    EXPECT_TRUE(t.isValid());
    EXPECT_NEAR(t.seconds(), 0.0333667, 1e-6);
    // Half a frame keeps its precision in a finer timescale.
    EXPECT_EQ(t.multipliedBy(0.5), Time::make(1001, 60000));
    EXPECT_EQ(Time::make(2, 50).multipliedBy(0.5), Time::make(1, 50));
    EXPECT_EQ(Time::make(1, 25).multipliedBy(0.5), Time::make(1, 50));
    EXPECT_EQ(Time::make(1, 1000000).multipliedBy(1.0 / 3.0), Time::make(1, 3000000));
    // 1/sqrt(2) fits no integer timescale, so the result is rounded at timescale 1e9 and carries
    // kHasBeenRounded.
    Time odd = Time::make(1, 1000000).multipliedBy(1.0 / std::sqrt(2.0));  // no timescale holds it
    EXPECT_TRUE(odd.flags & Time::kHasBeenRounded);
    EXPECT_EQ(odd.timescale, 1000000000);
    EXPECT_NEAR(odd.seconds(), 1e-6 / std::sqrt(2.0), 1e-9);
    // A default Time and any Time with timescale 0 are invalid, an invalid Time reads as 0
    // seconds, and multiplying it stays invalid.
    EXPECT_FALSE(Time{}.isValid());
    EXPECT_EQ(Time{}.seconds(), 0);
    EXPECT_FALSE(Time{}.multipliedBy(2).isValid());
    EXPECT_FALSE(Time::make(5, 0).isValid());
    // 2.5 s at timescale 600 is 2.5 × 600 = 1500.
    EXPECT_EQ(Time::fromSeconds(2.5, 600), Time::make(1500, 600));
}

// The sine source is one second of mono sound at 44100 Hz, so the asset lasts 44100/44100 in the
// track's own timescale, and an audio track has no frame duration.
TEST(Asset, AnAudioFileHasOneAudioTrackAndItsOwnTimescale) {
    fx::TempDir dir;
    auto asset = Asset::make(fnd::URL::fileURL(makeSong(dir, "tone.wav", "-c:a pcm_s16le"), false));
    EXPECT_TRUE(asset->isReadable());
    EXPECT_FALSE(asset->loadError());
    EXPECT_TRUE(asset->isExportable());
    EXPECT_FALSE(asset->hasProtectedContent());
    EXPECT_EQ(asset->duration(), Time::make(44100, 44100));
    ASSERT_EQ(asset->tracks(MediaType::Audio).size(), 1u);
    EXPECT_TRUE(asset->tracks(MediaType::Video).empty());
    const AssetTrack t = asset->tracks(MediaType::Audio)[0];
    EXPECT_EQ(t.kind(), MediaType::Audio);
    EXPECT_EQ(t.sampleRate(), 44100);
    EXPECT_EQ(t.channels(), 1);
    EXPECT_EQ(t.naturalTimeScale(), 44100);
    EXPECT_FALSE(t.minFrameDuration().isValid());
}

// Two seconds of 25 fps video and 1.5 s of 48 kHz AAC: the frame duration is 1/25 s, and half of
// it is 0.02 s.
TEST(Asset, AVideoHasItsTracksDurationAndFrameDuration) {
    fx::TempDir dir;
    std::string path = dir.file("clip.mp4");
    ASSERT_EQ(
        fx::run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48:rate=25:duration=2 -f lavfi -i "
                "sine=d=1.5:sample_rate=48000 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " +
                fx::shellQuoted(path)),
        0);
    auto asset = Asset::make(path);
    EXPECT_TRUE(asset->isExportable());
    auto video = asset->tracks(MediaType::Video);
    auto audio = asset->tracks(MediaType::Audio);
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0].width(), 64);
    EXPECT_EQ(video[0].height(), 48);
    EXPECT_EQ(video[0].minFrameDuration(), Time::make(1, 25));
    EXPECT_DOUBLE_EQ(video[0].nominalFrameRate(), 25);
    EXPECT_NEAR(video[0].minFrameDuration().multipliedBy(0.5).seconds(), 0.02, 1e-9);
    EXPECT_EQ(audio[0].sampleRate(), 48000);
    // The video is the longer track: the asset lasts as long, in its timescale.
    EXPECT_NEAR(asset->duration().seconds(), 2.0, 0.05);
    // The video outlasts the sound, so the asset's duration is given in the video track's
    // timescale.
    EXPECT_EQ(asset->duration().timescale, video[0].naturalTimeScale());
    EXPECT_EQ(asset->tracks().size(), 2u);
}

// Without an audio track nothing can be exported, though the file itself loads.
TEST(Asset, AVideoWithoutAudioIsReadableButNotExportable) {
    fx::TempDir dir;
    std::string path = dir.file("silent.mp4");
    ASSERT_EQ(fx::run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v libx264 "
                      "-preset ultrafast -pix_fmt yuv420p " +
                      fx::shellQuoted(path)),
              0);
    auto asset = Asset::make(path);
    EXPECT_TRUE(asset->isReadable());
    EXPECT_FALSE(asset->isExportable());
    EXPECT_EQ(asset->tracks(MediaType::Video).size(), 1u);
}

// Audio that starts long after the video (hundreds of video packets first) is found.
TEST(Asset, AudioBehindManyVideoPacketsIsFound) {
    // -itsoffset 35 delays the sound by 35 s, so about 25 × 35 = 875 video packets come before the
    // first audio packet; exportability needs that first audio packet to be read.
    fx::TempDir dir;
    std::string path = dir.file("late.mkv");
    ASSERT_EQ(
        fx::run(
            "ffmpeg -nostdin -y -f lavfi -i testsrc=size=32x24:rate=25:duration=40 -itsoffset 35 -f lavfi "
            "-i sine=d=2:sample_rate=44100 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a flac " +
            fx::shellQuoted(path)),
        0);
    auto asset = Asset::make(path);
    EXPECT_TRUE(asset->isExportable());
    EXPECT_EQ(asset->tracks(MediaType::Audio).size(), 1u);
}

// The first file's AAC packets are encrypted with the cenc-aes-ctr scheme; the second file has the
// same codec without encryption, so only the encryption differs between the two outcomes.
TEST(Asset, EncryptedAudioIsProtectedAndNotExportable) {
    fx::TempDir dir;
    std::string path =
        makeSong(dir, "locked.m4a",
                 "-c:a aac -encryption_scheme cenc-aes-ctr -encryption_key "
                 "76a6c65c5ea762046bd749a2e632ccbb -encryption_kid a7e61c373e219033c21091fa607bf3b8");
    auto asset = Asset::make(path);
    EXPECT_TRUE(asset->isReadable());
    EXPECT_TRUE(asset->hasProtectedContent());
    EXPECT_FALSE(asset->isExportable());
    auto plain = Asset::make(makeSong(dir, "open.m4a", "-c:a aac"));
    EXPECT_FALSE(plain->hasProtectedContent());
    EXPECT_TRUE(plain->isExportable());
}

// Whatever is not a media file gives an unreadable asset, never a crash.
TEST(Asset, WhatIsNotAMediaFileIsUnreadable) {
    fx::TempDir dir;
    std::string text;
    // Two hundred lines of about 55 bytes, roughly eleven kilobytes of text, named .mp3 but not in
    // any container format.
    for (int i = 0; i < 200; ++i) text += "Words, only words, in a file that calls itself a song.\n";
    fx::writeBytes(dir.file("words.mp3"), text.data(), text.size());
    fx::writeBytes(dir.file("empty.m4a"), "", 0);
    std::string cut = makeSong(dir, "cut.m4a", "-c:a aac");
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);  // the index is at the end
    // The cases are a missing file, a directory, a zero-byte file, text, a truncated m4a and a
    // non-file URL; each must give the full set of empty answers below.
    std::vector<fnd::URL> urls = {fnd::URL::fileURL(dir.file("missing.wav"), false),
                                  fnd::URL::fileURL(dir.path(), true),
                                  fnd::URL::fileURL(dir.file("empty.m4a"), false),
                                  fnd::URL::fileURL(dir.file("words.mp3"), false),
                                  fnd::URL::fileURL(cut, false),
                                  *fnd::URL::parse("https://example.invalid/song.mp3")};
    for (const fnd::URL& url : urls) {
        // Names the URL of the failing case in each failure message.
        SCOPED_TRACE(url.string());
        auto asset = Asset::make(url);
        EXPECT_FALSE(asset->isReadable());
        ASSERT_TRUE(asset->loadError());
        EXPECT_FALSE(asset->loadError()->localizedDescription().empty());
        EXPECT_FALSE(asset->isExportable());
        EXPECT_FALSE(asset->hasProtectedContent());
        EXPECT_FALSE(asset->duration().isValid());
        EXPECT_TRUE(asset->tracks().empty());
        EXPECT_TRUE(asset->commonMetadata().empty());
    }
}

// keySpace and titleKey are the key space and own title key expected for that container; cover is
// false for the ogg and wav cases, which get no attached picture.
struct MetadataCase {
    const char* name;
    const char* file;
    const char* args;
    bool cover;
    const char* keySpace;
    const char* titleKey;
};

class CommonMetadata : public ::testing::TestWithParam<MetadataCase> {};

// Tags come with their common keys, in their container's key space under its own keys;
// the cover is an artwork item whose value and data value are the picture's bytes.
TEST_P(CommonMetadata, KeysKeySpacesAndArtwork) {
    const MetadataCase& c = GetParam();
    fx::TempDir dir;
    std::string cover = c.cover ? makeCover(dir) : std::string();
    std::string path =
        makeSong(dir, c.file,
                 std::string(c.args) +
                     " -metadata title='Night Study' -metadata artist='Quartet' -metadata album='Etudes'",
                 cover);
    auto asset = Asset::make(path);
    std::vector<MetadataItem> items = asset->commonMetadata();
    // Answers an item only when exactly one matches, so a duplicated tag fails the assertion just
    // as a missing one does.
    auto one = [&](const char* commonKey) -> std::optional<MetadataItem> {
        auto found = MetadataItem::itemsFromArray(items, commonKey, keyspace::common);
        if (found.size() != 1) return std::nullopt;
        return found[0];
    };
    auto title = one(commonkey::title);
    ASSERT_TRUE(title);
    EXPECT_EQ(title->stringValue(), "Night Study");
    EXPECT_EQ(title->keySpace, c.keySpace);
    EXPECT_EQ(title->key, c.titleKey);
    ASSERT_TRUE(one(commonkey::artist));
    EXPECT_EQ(one(commonkey::artist)->stringValue(), "Quartet");
    ASSERT_TRUE(one(commonkey::albumName));
    EXPECT_EQ(one(commonkey::albumName)->stringValue(), "Etudes");
    // The container-space filter finds the same item by its own key.
    EXPECT_EQ(MetadataItem::itemsFromArray(items, c.titleKey, c.keySpace).size(), 1u);
    // The same key asked for under keyspace::other finds nothing, so the filter matches the key
    // space as well as the key.
    EXPECT_TRUE(MetadataItem::itemsFromArray(items, c.titleKey, keyspace::other).empty());

    auto art = MetadataItem::itemsFromArray(items, commonkey::artwork, keyspace::common);
    if (c.cover) {
        ASSERT_EQ(art.size(), 1u);
        // The whole cover file is read; because makeSong copies the picture stream, both dataValue
        // and value must equal its bytes exactly.
        std::ifstream f(cover, std::ios::binary);
        fnd::Data png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(art[0].dataValue, png);
        EXPECT_EQ(art[0].value.data(), png);
        EXPECT_EQ(art[0].keySpace, c.keySpace);
    } else {
        EXPECT_TRUE(art.empty());
    }
    // Every common item is also among all the tags.
    EXPECT_GE(asset->metadata().size(), items.size());
}

// The lambda names each instance after its container, such as
// CommonMetadata/KeysKeySpacesAndArtwork/flac.
INSTANTIATE_TEST_SUITE_P(
    Containers, CommonMetadata,
    ::testing::Values(MetadataCase{"mp3", "t.mp3", "-c:a libmp3lame", true, "id3 ", "TIT2"},
                      MetadataCase{"m4a", "t.m4a", "-c:a aac", true, "itsk", "\xC2\xA9nam"},
                      MetadataCase{"flac", "t.flac", "-c:a flac", true, "vorb", "TITLE"},
                      MetadataCase{"ogg", "t.ogg", "-c:a libvorbis", false, "vorb", "TITLE"},
                      MetadataCase{"wav", "t.wav", "-c:a pcm_s16le", false, "riff", "INAM"}),
    [](const ::testing::TestParamInfo<MetadataCase>& info) { return std::string(info.param.name); });

// Eight threads race to make the first request, which triggers the one load; each must see the
// same loaded answers: exportable, with the title as the only tag that has a common key.
TEST(Asset, IsSafeToAskFromManyThreadsAtOnce) {
    fx::TempDir dir;
    auto asset = Asset::make(makeSong(dir, "tone.flac", "-c:a flac -metadata title=Shared"));
    std::vector<std::thread> threads;
    std::atomic<int> exportable{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (asset->isExportable() && asset->commonMetadata().size() == 1) ++exportable;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(exportable.load(), 8);
}

}  // namespace
}  // namespace media
