// Song loading end to end on the offscreen app: files of every format the cache reads
// are converted, opened and played; pasted audio from another process; the conversion's
// retry, its stale completions and the disk budget; the launch reload; and bad input,
// which never disturbs the song that plays.

#include "app/player/SongLoader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/player/AppDirectories.h"
#include "app/settings/SettingsKeys.h"
#include "app/testing/AppFixture.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/LocalizedString.h"
#include "app/views/WaveformView.h"
#include "platform/audio/AudioFileMetadata.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/foundation/StableHash.h"
#include "platform/media/ExportSession.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/testing/MusicFolderFixtures.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/SnapshotComparison.h"
#include "platform/ui/testing/SelfSpawn.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace fs = std::filesystem;
namespace fx = audio::testing;
using apptest::AppFixture;

namespace {

// Encodes `seconds` of the test signal at `rate` with ffmpeg's `args` (codec and tags).
bool makeSong(const std::string& path, double seconds, const std::string& args, int rate = 44100, int channels = 2,
              bool video = false) {
    auto samples = fx::render(fx::songSignal, rate, channels, int64_t(seconds * rate));
    return fx::encode(samples, rate, channels, args, path, video);
}

double rmsOf(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    return v.empty() ? 0 : std::sqrt(sum / double(v.size()));
}

class SongLoading : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        launch();
    }
    void TearDown() override {
        media::ExportSession::setFailureHookForTesting(nullptr);
        LarkspanViewController::setFreeSpaceSource({});
        AppFixture::TearDown();
    }

    // Loads a file as an opened file is loaded (moved into the import directory, failure
    // reasons shown) and lets the conversion finish.
    bool open(const std::string& path) {
        bool accepted = controller().loadExternalSong(fnd::URL::fileURL(path), true, std::nullopt, true);
        finishLoading();
        return accepted;
    }

    // Plays and renders a few blocks through the manual driver; the output's level.
    double playAndListen(int blocks = 12) {
        // The decoder fills the cache behind the player; on a busy machine the first blocks
        // may not be there yet, and a block not yet decoded plays as silence.
        EXPECT_TRUE(engine().cache->waitUntilDecoded(lktest::allowingForLoad(60)));
        controller().onPlay();
        audio::ManualDriver* driver = audio::ManualDriver::of(*engine().output->unit());
        std::vector<float> heard;
        for (int i = 0; i < blocks; ++i) {
            std::vector<float> block = driver->pull(1024);
            heard.insert(heard.end(), block.begin(), block.end());
        }
        return rmsOf(heard);
    }

    ui::AlertController* presentedAlert() {
        return dynamic_cast<ui::AlertController*>(controller().presentedViewController());
    }
    void dismissAlert() {
        if (controller().presentedViewController()) controller().dismissViewController(false);
        clock.runUntilIdle();
    }
    std::vector<std::string> importDirectoryEntries() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(controller().getImportDirectory()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    apptest::TempDirectory songs;
};

// ------------------------------------------------------------------ every format

struct FormatCase {
    const char* name;
    const char* extension;
    const char* args;
    int rate;
    int channels;
    bool video;
};

class SongLoadingFormats : public SongLoading, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(SongLoadingFormats, ConvertsOpensAndPlays) {
    const FormatCase& c = GetParam();
    std::string path = songs.file(std::string("Song ") + c.name + "." + c.extension);
    // Longer than the cache's shortest song (10 s; shorter ones end in silence).
    ASSERT_TRUE(makeSong(path, 10.5, c.args, c.rate, c.channels, c.video)) << c.name;

    ASSERT_TRUE(open(path));
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), std::string("Song ") + c.name);
    EXPECT_FALSE(controller().isZerocaseShown());
    // 10.5 s at 44.1 kHz, whatever the source's rate (rounding of the rate conversion aside).
    EXPECT_NEAR(engine().cache->songFrames(), 463050, 2);
    EXPECT_EQ(engine().loopOut.load(), int64_t(engine().cache->songFrames()) * 256);
    EXPECT_EQ(screen().waveformView->duration(), int64_t(engine().cache->songFrames()) * 256);
    EXPECT_EQ(screen().navigator->duration(), engine().cache->songFrames());
    EXPECT_GT(screen().waveformView->envelopeLength(), 0);

    // The file the user opened stays where it is; the import directory keeps only the
    // song's own copy once the converted file is open.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(importDirectoryEntries(), std::vector<std::string>{fs::path(path).filename().string()});
    EXPECT_EQ(defaults().stringForKey(settings::kLastSongFilename), fs::path(path).filename().string());
    EXPECT_EQ(defaults().objectForKey(settings::kLastSongID).unsignedValue(), *controller().persistentID());
    EXPECT_EQ(controller().songLoader().hasVideo(), c.video);

    EXPECT_GT(playAndListen(), 0.05) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SongLoadingFormats,
    ::testing::Values(FormatCase{"wave16", "wav", "-c:a pcm_s16le", 44100, 2, false},
                      FormatCase{"wave24mono", "wav", "-c:a pcm_s24le", 48000, 1, false},
                      FormatCase{"flac", "flac", "-c:a flac", 48000, 2, false},
                      FormatCase{"mp3", "mp3", "-c:a libmp3lame -b:a 192k", 44100, 2, false},
                      FormatCase{"aac", "m4a", "-c:a aac -b:a 160k", 44100, 2, false},
                      FormatCase{"alac", "m4a", "-c:a alac", 44100, 2, false},
                      FormatCase{"vorbis", "ogg", "-c:a libvorbis -q:a 6", 48000, 2, false},
                      FormatCase{"opus", "opus", "-c:a libopus -b:a 160k", 48000, 2, false},
                      FormatCase{"aiff", "aiff", "-c:a pcm_s16be", 44100, 2, false},
                      FormatCase{"caf", "caf", "-c:a pcm_f32le", 48000, 2, false},
                      FormatCase{"mp4video", "mp4", "-c:a aac -b:a 160k", 48000, 2, true},
                      FormatCase{"movvideo", "mov", "-c:a aac -b:a 128k", 44100, 1, true}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ what a song says about itself

TEST_F(SongLoading, TagsDescribeTheSongAndMakeItsIdentity) {
    std::string path = songs.file("tagged.mp3");
    ASSERT_TRUE(makeSong(path, 1.5,
                         "-c:a libmp3lame -b:a 128k -metadata title=Blackbird -metadata artist=Quartet "
                         "-metadata album=Evenings -metadata TBPM=96 -metadata track=7/12"));
    defaults().setBool(settings::kShowBPM, true);
    ASSERT_TRUE(open(path));

    PlayerScreenView& s = screen();
    EXPECT_EQ(s.titleLabel->text(), "Blackbird");
    EXPECT_EQ(s.artistLabel->text(), "Quartet");
    EXPECT_EQ(s.titleLabel->accessibilityLabel(), "Blackbird");
    EXPECT_EQ(s.trackNumberLabel->text(), "7/12");
    EXPECT_EQ(s.bpmLabel->text(), "96 BPM");
    EXPECT_EQ(s.songInfoGroup->accessibilityLabel(), "Blackbird, Quartet, Evenings");
    auto info = media::NowPlayingInfoCenter::shared().nowPlayingInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "Blackbird");
    EXPECT_EQ(info->artist, "Quartet");
    EXPECT_EQ(info->albumTitle, "Evenings");

    // The identity: the audio's byte count plus the hashes of artist, title and album.
    auto meta = audio::AudioFileMetadata::open(path);
    ASSERT_TRUE(meta.ok());
    uint64_t bytes = (*meta)->audioDataByteCount().value_or(0);
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(*controller().persistentID(),
              bytes + fnd::stableHash("Quartet") + fnd::stableHash("Blackbird") + fnd::stableHash("Evenings"));

    // Without tags the title is the file's name.
    SongInfoStruct plain;
    std::string untagged = songs.file("Untitled take 3.wav");
    ASSERT_TRUE(makeSong(untagged, 0.5, "-c:a pcm_s16le"));
    controller().getSongInfo(fnd::URL::fileURL(untagged), plain);
    EXPECT_EQ(plain.title, "Untitled take 3");
    EXPECT_EQ(plain.artist, "");
    EXPECT_EQ(plain.trackNumber, 0);
    SongInfoStruct again;
    controller().getSongInfo(fnd::URL::fileURL(untagged), again);
    EXPECT_EQ(plain.persistentID, again.persistentID);
}

// ------------------------------------------------------------------ per-song memory and the launch reload

TEST_F(SongLoading, EachSongComesBackWithItsStateAndTheLastOneAtTheNextLaunch) {
    std::string a = songs.file("first.flac"), b = songs.file("second.ogg");
    ASSERT_TRUE(makeSong(a, 12.0, "-c:a flac -metadata title=First"));
    ASSERT_TRUE(makeSong(b, 10.5, "-c:a libvorbis -metadata title=Second"));

    ASSERT_TRUE(open(a));
    uint64_t idA = *controller().persistentID();
    controller().setSpeed(75);
    controller().setPitchShift(200);
    engine().loopIn.store(int64_t(44100) * 256);
    engine().loopOut.store(int64_t(3 * 44100) * 256);
    controller().setLoopState(true);
    controller().markers()->push_back(int64_t(2 * 44100) * 256);
    engine().playPos.store(int64_t(44100 * 5 / 2) * 256);

    ASSERT_TRUE(open(b));
    EXPECT_EQ(screen().titleLabel->text(), "Second");
    EXPECT_EQ(controller().speed(), 100);
    EXPECT_EQ(controller().pitchShift(), 0);
    EXPECT_FALSE(controller().getLoopState());
    EXPECT_TRUE(controller().markers()->empty());

    ASSERT_TRUE(open(a));
    EXPECT_EQ(*controller().persistentID(), idA);
    EXPECT_EQ(controller().speed(), 75);
    EXPECT_EQ(controller().pitchShift(), 200);
    EXPECT_TRUE(controller().getLoopState());
    EXPECT_EQ(engine().loopIn.load(), int64_t(44100) * 256);
    EXPECT_EQ(engine().loopOut.load(), int64_t(3 * 44100) * 256);
    EXPECT_EQ(engine().playPos.load(), int64_t(44100 * 5 / 2) * 256);
    EXPECT_EQ(*controller().markers(), std::vector<int64_t>{int64_t(2 * 44100) * 256});
    EXPECT_FLOAT_EQ(engine().speed.load(), 0.75f);
    EXPECT_FLOAT_EQ(engine().pitchShiftCents.load(), 200.0f);

    // Quit and run again: the song comes back by its file name (its ID recomputed and
    // matching), with its state.
    engine().playPos.store(int64_t(44100 * 4) * 256);
    relaunch();
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(*controller().persistentID(), idA);
    EXPECT_EQ(screen().titleLabel->text(), "First");
    EXPECT_FALSE(controller().isZerocaseShown());
    EXPECT_EQ(engine().playPos.load(), int64_t(44100 * 4) * 256);
    EXPECT_EQ(controller().speed(), 75);
    EXPECT_TRUE(controller().getLoopState());
}

// Until a song's record has been restored the player holds the reset values, not the
// song's: a quit (or any save) in that time leaves the record as it was.
TEST_F(SongLoading, AQuitWhileASongIsStillConvertingKeepsItsRecord) {
    std::string a = songs.file("kept.flac"), b = songs.file("other.wav");
    ASSERT_TRUE(makeSong(a, 12.0, "-c:a flac -metadata title=Kept"));
    ASSERT_TRUE(makeSong(b, 10.5, "-c:a pcm_s16le -metadata title=Other"));
    ASSERT_TRUE(open(a));
    const uint64_t id = *controller().persistentID();
    controller().setSpeed(75);
    controller().setPitchShift(200);
    controller().markers()->push_back(int64_t(2 * 44100) * 256);
    const int64_t left = int64_t(44100 * 5 / 2) * 256 + 99;
    engine().playPos.store(left);
    ASSERT_TRUE(open(b));
    const fnd::Value record = defaults().objectForKey(std::to_string(id));
    ASSERT_TRUE(record.isDictionary());

    // The song is chosen again; its conversion has not ended when the app resigns.
    ASSERT_TRUE(controller().loadExternalSong(fnd::URL::fileURL(a), true, std::nullopt, true));
    ASSERT_EQ(*controller().persistentID(), id);
    ASSERT_FALSE(engine().songLoaded.load());
    controller().applicationWillResignActive();
    EXPECT_EQ(defaults().objectForKey(std::to_string(id)), record);

    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(engine().playPos.load(), left);
    EXPECT_EQ(controller().speed(), 75);
    EXPECT_EQ(controller().pitchShift(), 200);
    EXPECT_EQ(*controller().markers(), std::vector<int64_t>{int64_t(2 * 44100) * 256});
}

TEST_F(SongLoading, LaunchReloadLoadsNothingWhenTheFileChangedOrWent) {
    std::string a = songs.file("take.wav");
    ASSERT_TRUE(makeSong(a, 1.0, "-c:a pcm_s16le"));
    ASSERT_TRUE(open(a));
    std::string kept = controller().getImportDirectory() + "/take.wav";
    ASSERT_TRUE(fs::exists(kept));

    // Another file under the same name: its ID differs, nothing loads.
    ASSERT_TRUE(makeSong(kept, 2.0, "-c:a pcm_s16le"));
    relaunch();
    finishLoading();
    EXPECT_FALSE(engine().songLoaded.load());
    EXPECT_TRUE(controller().isZerocaseShown());

    // The caches were purged: nothing loads either.
    fs::remove(kept);
    relaunch();
    finishLoading();
    EXPECT_FALSE(engine().songLoaded.load());
    EXPECT_TRUE(controller().isZerocaseShown());

    // A launch that brings a URL does not reload the last song.
    defaults().setObject(settings::kLastSongID, fnd::Value(uint64_t(1)));
    relaunch(fnd::Dictionary{{LarkspanAppDelegate::kLaunchOptionsURLKey, "file:///nowhere.mp3"}});
    EXPECT_FALSE(engine().songLoaded.load());
}

TEST_F(SongLoading, LibrarySongLoadsByItsIDAndComesBackByItAtTheNextLaunch) {
    apptest::TempDirectory music;
    ::setenv("LARKSPAN_MUSIC_DIR", music.path().c_str(), 1);
    ASSERT_TRUE(media::testing::makeSong(music.file("Album/01 Opening.m4a"),
                                         {{"title", "Opening"}, {"album", "Album"}, {"artist", ""},
                                          {"album_artist", "The Ensemble"}, {"track", "1/9"}, {"TBPM", "120"}},
                                         true, 11.0));
    auto library = media::MediaLibrary::defaultLibrary();
    ASSERT_TRUE(library);
    ASSERT_TRUE(library->scan().ok());
    ASSERT_EQ(library->itemCount(), 1u);
    uint64_t id = library->albums().front().items.front()->persistentID;

    EXPECT_FALSE(controller().loadMediaItemFromID(std::nullopt, true));
    EXPECT_FALSE(controller().loadMediaItemFromID(0, true));
    EXPECT_FALSE(controller().loadMediaItemFromID(id + 1, true));  // unknown: no, and no alert
    EXPECT_EQ(presentedAlert(), nullptr);

    ASSERT_TRUE(controller().loadMediaItemFromID(id, true));
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(*controller().persistentID(), id);
    EXPECT_EQ(screen().titleLabel->text(), "Opening");
    EXPECT_EQ(screen().artistLabel->text(), "The Ensemble");  // the album artist stands in
    EXPECT_EQ(screen().trackNumberLabel->text(), "1/9");
    EXPECT_TRUE(media::NowPlayingInfoCenter::shared().nowPlayingInfo()->artwork);
    EXPECT_TRUE(fs::exists(music.file("Album/01 Opening.m4a")));  // the library's file is left alone
    controller().setPitchShift(-300);

    relaunch();
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(*controller().persistentID(), id);
    EXPECT_EQ(controller().pitchShift(), -300);
    EXPECT_FALSE(controller().isZerocaseShown());

    // The file gone from the library: the item has no asset and says so when asked to.
    fs::remove(music.file("Album/01 Opening.m4a"));
    EXPECT_FALSE(controller().loadMediaItemFromID(id, true));
    ui::AlertController* alert = presentedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), LocalizedString("SONG_INACCESSIBLE_TITLE"));
    dismissAlert();
    EXPECT_EQ(*controller().persistentID(), id);  // nothing changed
    ::unsetenv("LARKSPAN_MUSIC_DIR");
}

// ------------------------------------------------------------------ opened URLs and pasted audio

TEST_F(SongLoading, OpenedFileURLGoesToTheLoader) {
    std::string path = songs.file("Opened ß song.mp3");
    ASSERT_TRUE(makeSong(path, 1.0, "-c:a libmp3lame"));
    EXPECT_TRUE(delegate->openURL(ui::Application::shared(), fnd::URL::fileURL(path).absoluteString(), {}));
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Opened ß song");
}

// Pasted audio is described by the paste's title and artist unless the file carries its
// own; it comes back at the next launch with its state like any other song.
TEST_F(SongLoading, PastedTitleAndArtistGiveWayToTheFilesTagsAndAPasteComesBackAtTheNextLaunch) {
    std::string tagged = songs.file("tagged.m4a"), bare = songs.file("bare.wav");
    ASSERT_TRUE(makeSong(tagged, 10.5, "-c:a aac -metadata title=Own -metadata artist=Band"));
    ASSERT_TRUE(makeSong(bare, 10.5, "-c:a pcm_s16le"));
    auto bytesOf = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return fnd::Data((std::istreambuf_iterator<char>(in)), {});
    };
    const fnd::Dictionary metadata{{"title", "Pasted"}, {"artist", "Someone"}};

    controller().loadSongFromData(bytesOf(tagged), metadata);
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Own");
    EXPECT_EQ(screen().artistLabel->text(), "Band");

    controller().loadSongFromData(bytesOf(bare), metadata);
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Pasted");
    EXPECT_EQ(screen().artistLabel->text(), "Someone");
    const uint64_t id = *controller().persistentID();
    controller().setSpeed(80);
    const int64_t left = apptest::positionAt(4.25) + 3;
    engine().playPos.store(left);

    relaunch();
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(*controller().persistentID(), id);
    EXPECT_EQ(screen().titleLabel->text(), "Pasted");
    EXPECT_EQ(controller().speed(), 80);
    EXPECT_EQ(engine().playPos.load(), left);
    EXPECT_FALSE(controller().isZerocaseShown());
}

TEST(SongLoadingChild, PasteAudio) {
    const char* song = std::getenv("LK_CHILD_PASTE_SONG");
    if (!song) GTEST_SKIP() << "runs as a child process only";
    std::ifstream in(song, std::ios::binary);
    fnd::Data bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(ui::Pasteboard::general().setData(bytes, LarkspanAppDelegate::kPasteboardType));
}

TEST_F(SongLoading, PasteURLLoadsTheAudioAnotherProcessPasted) {
    lktest::TempDir runtime;
    ui::Pasteboard::setStorageDirectory(runtime.path() + "/larkspan/pasteboards");
    std::string song = songs.file("pasted.m4a");
    ASSERT_TRUE(makeSong(song, 1.5, "-c:a aac -b:a 128k"));
    pid_t pid = lktest::spawnSelf("SongLoadingChild.PasteAudio",
                                  {{"XDG_RUNTIME_DIR", runtime.path()}, {"LK_CHILD_PASTE_SONG", song}});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(lktest::waitExit(pid), 0);

    delegate->openURL(ui::Application::shared(),
                      "Larkspan-1.0.soundpaste:?title=Caf%C3%A9%20Tune&artist=The%20Band&title=Later%20Title", {});
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Later Title");  // a later item of the same name wins
    EXPECT_EQ(screen().artistLabel->text(), "The Band");
    EXPECT_EQ(defaults().stringForKey(settings::kLastSongFilename), "paste.m4a");
    EXPECT_GT(playAndListen(), 0.05);

    // Malformed parameters (a bad escape, a bare name, an empty name) still load the audio.
    delegate->openURL(ui::Application::shared(), "LarkspanLite-1.0.soundpaste:?title=%E0%A4&artist&=x&%%", {});
    finishLoading();
    EXPECT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(presentedAlert(), nullptr);
    ui::Pasteboard::setStorageDirectory("");
}

// The edges of opened URLs: a paste URL without query items loads the audio with nothing
// but the file to describe it; a paste scheme in other letters is not the paste protocol
// (it is taken for a file, which is not there); a URL that comes before the player screen
// exists is ignored, and still answered yes.
TEST_F(SongLoading, OpenedURLEdgesPasteWithoutItemsSchemeInOtherLettersAndNoScreenYet) {
    lktest::TempDir runtime;
    ui::Pasteboard::setStorageDirectory(runtime.path() + "/larkspan/pasteboards");
    std::string song = songs.file("untitled.wav");
    ASSERT_TRUE(makeSong(song, 10.5, "-c:a pcm_s16le"));
    std::ifstream in(song, std::ios::binary);
    ASSERT_TRUE(ui::Pasteboard::general()
                    .setData(fnd::Data((std::istreambuf_iterator<char>(in)), {}), LarkspanAppDelegate::kPasteboardType)
                    .ok());

    EXPECT_TRUE(delegate->openURL(ui::Application::shared(), "Larkspan-1.0.soundpaste:", {}));
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "paste");  // the file's name: no title came with it
    EXPECT_EQ(screen().artistLabel->text(), "");
    const uint64_t id = *controller().persistentID();

    EXPECT_TRUE(delegate->openURL(ui::Application::shared(), "larkspan-1.0.soundpaste:?title=Lower", {}));
    finishLoading();
    clock.advance(0.5);  // the alert's presentation ends
    ui::AlertController* alert = presentedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), LocalizedString("SONG_CANT_BE_LOADED_TITLE"));
    dismissAlert();
    clock.advance(0.5);
    ASSERT_EQ(presentedAlert(), nullptr);
    EXPECT_EQ(*controller().persistentID(), id);
    EXPECT_EQ(screen().titleLabel->text(), "paste");

    auto early = std::make_shared<LarkspanAppDelegate>();
    ASSERT_EQ(early->viewController(), nullptr);
    EXPECT_TRUE(early->openURL(ui::Application::shared(), fnd::URL::fileURL(song).absoluteString(), {}));
    EXPECT_TRUE(early->openURL(ui::Application::shared(), "Larkspan-1.0.soundpaste:?title=Early", {}));
    finishLoading();
    EXPECT_EQ(*controller().persistentID(), id);
    EXPECT_EQ(screen().titleLabel->text(), "paste");
    clock.advance(0.5);
    EXPECT_EQ(presentedAlert(), nullptr);

    ASSERT_TRUE(ui::Pasteboard::general().clear().ok());
    ui::Pasteboard::setStorageDirectory("");
}

// ------------------------------------------------------------------ the conversion

TEST_F(SongLoading, FailedPassthroughIsRetriedOnceAsAAC) {
    std::vector<media::Preset> asked;
    media::ExportSession::setFailureHookForTesting([&asked](media::Preset preset) -> std::optional<fnd::Error> {
        asked.push_back(preset);
        if (preset == media::Preset::Passthrough) return fnd::Error("test", 1, "passthrough refused");
        return std::nullopt;
    });
    std::string path = songs.file("retry.flac");
    ASSERT_TRUE(makeSong(path, 1.0, "-c:a flac"));
    ASSERT_TRUE(open(path));
    EXPECT_EQ(asked, (std::vector<media::Preset>{media::Preset::Passthrough, media::Preset::AppleM4A}));
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(controller().songLoader().exportSession()->preset(), media::Preset::AppleM4A);
    EXPECT_GT(playAndListen(), 0.05);
}

TEST_F(SongLoading, ConversionThatFailsTwiceSaysWhyAndBringsThePreviousSongBack) {
    std::string good = songs.file("good.wav"), bad = songs.file("bad.wav");
    ASSERT_TRUE(makeSong(good, 2.0, "-c:a pcm_s16le -metadata title=Good"));
    ASSERT_TRUE(makeSong(bad, 1.0, "-c:a pcm_s16le -metadata title=Bad"));
    ASSERT_TRUE(open(good));
    uint64_t goodID = *controller().persistentID();

    // The bad song's two conversions fail; the ones after them work.
    std::atomic<int> failures{2};
    media::ExportSession::setFailureHookForTesting([&failures](media::Preset) -> std::optional<fnd::Error> {
        if (failures-- > 0) return fnd::Error("test", 7, "disk on fire");
        return std::nullopt;
    });
    EXPECT_TRUE(open(bad));  // accepted: the conversion fails later
    ui::AlertController* alert = presentedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Load failed");
    EXPECT_NE(alert->message().find("AVAssetExportSessionStatusFailed: "), std::string::npos);
    EXPECT_NE(alert->message().find("disk on fire"), std::string::npos);
    dismissAlert();

    // The song that played before is back.
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(*controller().persistentID(), goodID);
    EXPECT_EQ(screen().titleLabel->text(), "Good");
    EXPECT_EQ(defaults().stringForKey(settings::kLastSongFilename), "good.wav");

    // When even the previous song fails to come back, the screen ends empty: no loop of
    // one song bringing back the other.
    media::ExportSession::setFailureHookForTesting(
        [](media::Preset) -> std::optional<fnd::Error> { return fnd::Error("test", 7, "disk on fire"); });
    EXPECT_TRUE(open(bad));
    dismissAlert();
    finishLoading();
    dismissAlert();
    EXPECT_FALSE(engine().songLoaded.load());
    EXPECT_FALSE(controller().songLoader().exportSession());
    EXPECT_TRUE(controller().isZerocaseShown());
    EXPECT_EQ(screen().titleLabel->text(), "Import File");
}

TEST_F(SongLoading, AStaleConversionNeverReplacesTheNewerLoad) {
    std::string a = songs.file("older.wav"), b = songs.file("newer.wav");
    ASSERT_TRUE(makeSong(a, 11.0, "-c:a pcm_s16le -metadata title=Older"));
    ASSERT_TRUE(makeSong(b, 12.0, "-c:a pcm_s16le -metadata title=Newer"));

    // The first conversion finishes, but its completion is still queued for the main
    // thread when the second load starts.
    ASSERT_TRUE(controller().loadExternalSong(fnd::URL::fileURL(a), true, std::nullopt, true));
    auto older = controller().songLoader().exportSession();
    while (older->status() == media::ExportStatus::Exporting || older->status() == media::ExportStatus::Waiting ||
           older->status() == media::ExportStatus::Unknown)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(controller().loadExternalSong(fnd::URL::fileURL(b), true, std::nullopt, true));
    auto newer = controller().songLoader().exportSession();
    ASSERT_NE(older, newer);

    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Newer");
    EXPECT_EQ(engine().cache->songFrames(), 12 * 44100);
    EXPECT_EQ(controller().songLoader().exportSession(), newer);
    EXPECT_EQ(newer->status(), media::ExportStatus::Completed);

    // Its completion arriving again, late, changes nothing either.
    controller().songLoader().onExportComplete(older, std::nullopt);
    EXPECT_EQ(screen().titleLabel->text(), "Newer");
    EXPECT_EQ(engine().cache->songFrames(), 12 * 44100);
}

TEST_F(SongLoading, DiskBudgetRefusalShowsWhyAndTheEmptyScreen) {
    std::string path = songs.file("big.wav");
    ASSERT_TRUE(makeSong(path, 1.0, "-c:a pcm_s16le -metadata title=Big"));
    struct Case {
        uint64_t free;
        bool loads;
    };
    // 20 MiB stay free; a song needs room for 441,001 frames at 4 bytes.
    for (Case c : {Case{20971520, false}, Case{20971520 + 4 * 441000, false}, Case{20971520 + 4 * 441001, true}}) {
        SCOPED_TRACE(c.free);
        LarkspanViewController::setFreeSpaceSource([c] { return fnd::Result<uint64_t>(c.free); });
        open(path);
        EXPECT_EQ(engine().songLoaded.load(), c.loads);
        if (!c.loads) {
            ui::AlertController* alert = presentedAlert();
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->title(), LocalizedString("DISK_SPACE_WARNING_TITLE"));
            EXPECT_TRUE(controller().isZerocaseShown());
            EXPECT_EQ(screen().titleLabel->text(), "Import File");
            EXPECT_FALSE(controller().persistentID().has_value());
            dismissAlert();
        }
    }
    // A file system that cannot tell its free space limits nothing (3 hours at most).
    LarkspanViewController::setFreeSpaceSource([] { return fnd::Result<uint64_t>(fnd::Error("test", 2, "no statfs")); });
    EXPECT_TRUE(open(path));
    EXPECT_TRUE(engine().songLoaded.load());
}

// ------------------------------------------------------------------ bad input

TEST_F(SongLoading, BadInputIsRefusedWithAnAlertWhileTheSongPlaysOn) {
    std::string good = songs.file("good.mp3");
    ASSERT_TRUE(makeSong(good, 11.0, "-c:a libmp3lame -metadata title=Playing"));
    ASSERT_TRUE(open(good));
    const int32_t frames = engine().cache->songFrames();
    uint64_t id = *controller().persistentID();
    controller().setSpeed(80);
    controller().onPlay();
    controller().saveSongInfo();
    fnd::Value record = defaults().objectForKey(std::to_string(id));

    auto write = [&](const std::string& name, const std::string& bytes) {
        std::string p = songs.file(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    };
    std::string random(4096, '\0');
    for (size_t i = 0; i < random.size(); ++i) random[i] = char((i * 2654435761u) >> 13);
    std::string noAudio = songs.file("picture only.mp4");
    ASSERT_EQ(fx::run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v libx264 " +
                      fx::shellQuoted(noAudio)),
              0);
    fs::create_directories(songs.file("a folder.mp3"));

    struct Case {
        const char* what;
        std::string url;
    };
    const Case cases[] = {
        {"corrupt", fnd::URL::fileURL(write("corrupt.mp3", random)).absoluteString()},
        {"zero length", fnd::URL::fileURL(write("empty.wav", "")).absoluteString()},
        {"directory", fnd::URL::fileURL(songs.file("a folder.mp3")).absoluteString()},
        {"text as mp3", fnd::URL::fileURL(write("notes.mp3", "these are my notes, not a song\n")).absoluteString()},
        {"no audio", fnd::URL::fileURL(noAudio).absoluteString()},
        {"vanished", fnd::URL::fileURL(songs.file("gone.mp3")).absoluteString()},
        {"paste without audio", "Larkspan-1.0.soundpaste:?title=%ZZ&artist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "paste without audio") {
            ASSERT_TRUE(ui::Pasteboard::general().setString("text only"));
        }
        EXPECT_TRUE(delegate->openURL(ui::Application::shared(), c.url, {}));
        finishLoading();
        ui::AlertController* alert = presentedAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), LocalizedString("SONG_CANT_BE_LOADED_TITLE"));
        dismissAlert();
        // The song plays on, as it was.
        EXPECT_TRUE(engine().songLoaded.load());
        EXPECT_EQ(controller().playState(), 1);
        EXPECT_EQ(*controller().persistentID(), id);
        EXPECT_EQ(screen().titleLabel->text(), "Playing");
        EXPECT_EQ(controller().speed(), 80);
        EXPECT_EQ(engine().cache->songFrames(), frames);
        EXPECT_EQ(defaults().objectForKey(std::to_string(id)), record);
        EXPECT_EQ(defaults().stringForKey(settings::kLastSongFilename), "good.mp3");
    }
}

}  // namespace

namespace {

// The player screen with a song: title and artist, the waveform around the playhead and
// the whole song in the overview strip (docs/player-song.png; LK_UPDATE_SNAPSHOTS=1
// rewrites it).
TEST_F(SongLoading, PlayerScreenWithASongLooksAsDocumented) {
    std::string path = songs.file("screen.flac");
    ASSERT_TRUE(makeSong(path, 40.0, "-c:a flac -metadata title=Summertime -metadata 'artist=Practice Band'"));
    ASSERT_TRUE(open(path));
    ASSERT_TRUE(engine().cache->waitUntilDecoded(lktest::allowingForLoad(60)));
    engine().playPos.store(int64_t(12 * 44100) * 256);
    controller().setSpeed(85);
    controller().setPitchShift(-200);
    clock.advance(1.5);  // the overlay has gone; a few timer ticks drew the playhead
    ui::ImagePtr shot = ui::Application::shared().screenshot();
    ASSERT_EQ(shot->pixelWidth(), 1024);
    ui::SnapshotTolerance tolerance;
    tolerance.maxFractionOver = 0.02;
    fnd::Status st = ui::SnapshotComparison::check(*shot, std::string(LK_SOURCE_DIR) + "/docs/player-song.png", tolerance);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().localizedDescription());
}

}  // namespace
