// The desktop's media display and controls with a loaded song: the now-playing record
// follows the engine, and on a session bus (MPRIS) the desktop reads the song and its
// state and drives the transport through the app's own handlers.

#include "app/player/NowPlayingUpdates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/testing/AppFixture.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/media/MprisService.h"
#include "platform/media/NowPlayingInfoCenter.h"
#include "platform/media/RemoteCommandCenter.h"
#include "platform/media/testing/SessionBusClient.h"

using apptest::AppFixture;

namespace {

// The same scale as the engine's positions: 256 units a frame at 44100 frames a second.
constexpr int64_t kUnitsPerSecond = 44100 * 256;

// SetUp launches the app, so every test starts with a live controller and engine.
class DesktopMediaDisplay : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        launch();
    }

    // A tagged song of `seconds`, loaded as an opened file is.
    void loadSong(double seconds) {
        std::string path = songs.file("Etude.m4a");
        // seconds * 44100 frames of stereo audio at 44100 Hz, encoded as AAC carrying the title,
        // artist and album tags the tests read back.
        auto samples = audio::testing::render(audio::testing::songSignal, 44100, 2, int64_t(seconds * 44100));
        ASSERT_TRUE(audio::testing::encode(
            samples, 44100, 2,
            "-c:a aac -b:a 128k -metadata title=Etude -metadata artist=Trio -metadata album=Studies", path));
        // An ASSERT in this void helper returns from the helper only; the calling test goes on and
        // fails on its own later checks.
        ASSERT_TRUE(controller().loadExternalSong(fnd::URL::fileURL(path), true, std::nullopt, true));
        finishLoading();
        ASSERT_TRUE(engine().songLoaded.load());
        // The loader sets the record before the song is open (no length yet); the timer
        // brings the length.
        tick();
        tick();
    }

    // The record as published, or nullopt before any has been set.
    std::optional<media::NowPlayingInfo> record() {
        return media::NowPlayingInfoCenter::shared().nowPlayingInfo();
    }

    apptest::TempDirectory songs;
};

TEST_F(DesktopMediaDisplay, RecordFollowsTheEngine) {
    loadSong(30);
    // (the length came with the first tick after the song opened)
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->title, "Etude");
    EXPECT_EQ(record()->playbackDuration, 30.0);
    EXPECT_EQ(record()->playbackRate, 0.0);
    NowPlayingUpdates& updates = controller().nowPlayingUpdates();
    // After loading and two ticks the record matches the engine, so there is nothing to refresh.
    EXPECT_FALSE(updates.isStale());

    controller().onPlay();
    // onPlay has changed the engine's rate while the record still says 0, so it is stale until the
    // timer runs.
    EXPECT_TRUE(updates.isStale());
    tick();
    tick();
    EXPECT_EQ(record()->playbackRate, 1.0) << "the timer brings the record in line";
    EXPECT_FALSE(updates.isStale());

    // Playing on at the record's own rate is not a change; a jump is.
    engine().playPos.store(
        int64_t(media::NowPlayingInfoCenter::shared().currentElapsedTime() * kUnitsPerSecond));
    EXPECT_FALSE(updates.isStale());
    engine().playPos.store(12 * kUnitsPerSecond);
    EXPECT_TRUE(updates.isStale());
    updates.refreshIfStale();
    // 12 s is a whole number of frames, so the refreshed elapsed time is exactly 12.0.
    EXPECT_DOUBLE_EQ(*record()->elapsedPlaybackTime, 12.0);

    controller().setSpeed(50);
    updates.refreshIfStale();
    EXPECT_FLOAT_EQ(float(*record()->playbackRate), 0.5f);
    controller().onPause();
    updates.refreshIfStale();
    EXPECT_EQ(record()->playbackRate, 0.0);
    EXPECT_FALSE(updates.isStale());
}

// The desktop, on a private session bus.
class DesktopMediaControls : public DesktopMediaDisplay {
  protected:
    void SetUp() override {
        // Runs before the base SetUp, so the check comes before the app is launched.
        LK_REQUIRE_TEST_SESSION_BUS();
        DesktopMediaDisplay::SetUp();
        media::MprisService::Options options;
        options.name = "lkapptest";
        ASSERT_TRUE(media::MprisService::shared().start(options));
        // Waits until the service is on the bus before the client connects to its name.
        ASSERT_TRUE(
            media::testing::pumpMainLoopUntil([] { return media::MprisService::shared().isPublished(); }));
        client = std::make_unique<media::testing::SessionBusClient>(media::MprisService::shared().busName());
        auto& nc = fnd::NotificationCenter::defaultCenter();
        // Both observers append to handled in the order events arrive: command names from remote
        // commands, and remote-control events by their subtype number.
        observers.push_back(nc.addObserver(
            media::kRemoteCommandDidPerformNotification, nullptr,
            [this](const fnd::Notification& n) { handled.push_back(n.userInfo["command"].stringValue()); }));
        observers.push_back(
            nc.addObserver(kRemoteControlReceivedNotification, nullptr, [this](const fnd::Notification& n) {
                handled.push_back("remote control " +
                                  std::to_string(n.userInfo[kEventSubtypeKey].integerValue()));
            }));
    }
    void TearDown() override {
        // Undone in reverse: the observers go first, the client before the service stops, and the
        // app last.
        for (auto& t : observers) fnd::NotificationCenter::defaultCenter().removeObserver(t);
        client.reset();
        media::MprisService::shared().stop();
        DesktopMediaDisplay::TearDown();
    }

    // Reads one Metadata entry as text: a string as it is, the first element of a string array, or
    // an int64 in decimal; any other type, or no entry, gives an empty string. Each variant
    // obtained is unreferenced.
    std::string metadataString(const char* key) {
        GVariant* m = client->playerProperty("Metadata");
        GVariant* v = m ? g_variant_lookup_value(m, key, nullptr) : nullptr;
        std::string s;
        if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) s = g_variant_get_string(v, nullptr);
        if (v && g_variant_is_of_type(v, G_VARIANT_TYPE("as")) && g_variant_n_children(v) > 0) {
            GVariant* first = g_variant_get_child_value(v, 0);
            s = g_variant_get_string(first, nullptr);
            g_variant_unref(first);
        }
        if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) s = std::to_string(g_variant_get_int64(v));
        if (v) g_variant_unref(v);
        if (m) g_variant_unref(m);
        return s;
    }

    std::unique_ptr<media::testing::SessionBusClient> client;
    std::vector<fnd::NotificationCenter::Token> observers;
    std::vector<std::string> handled;
};

TEST_F(DesktopMediaControls, DesktopReadsAndDrivesTheLoadedSong) {
    loadSong(30);
    EXPECT_EQ(metadataString("xesam:title"), "Etude");
    EXPECT_EQ(metadataString("xesam:artist"), "Trio");
    EXPECT_EQ(metadataString("xesam:album"), "Studies");
    // The length in microseconds: 30 s is 30,000,000.
    EXPECT_EQ(metadataString("mpris:length"), "30000000");
    EXPECT_EQ(client->playbackStatus(), "Paused");

    // Play/pause from the desktop: the app's play target toggles the transport.
    auto r = client->player("PlayPause");
    ASSERT_TRUE(r.ok()) << r.errorMessage;
    EXPECT_EQ(engine().playState.load(), PlayState::Play);
    EXPECT_FLOAT_EQ(engine().rate.load(), 1.0f);
    EXPECT_EQ(client->playbackStatus(), "Playing") << "the record follows at once";

    // Seek forward 3 s: the app's skip-forward target moves the engine's position.
    int64_t before = engine().playPos.load();
    // 3,000,000 µs is 3 s, so the engine must move by exactly 3 * kUnitsPerSecond.
    r = client->player("Seek", g_variant_new("(x)", gint64(3'000'000)));
    ASSERT_TRUE(r.ok()) << r.errorMessage;
    EXPECT_EQ(engine().playPos.load(), before + 3 * kUnitsPerSecond);
    GVariant* position = client->playerProperty("Position");
    ASSERT_TRUE(position);
    // Position is published in microseconds; a tolerance of 1 allows for rounding in the
    // conversion.
    EXPECT_NEAR(double(g_variant_get_int64(position)),
                double(before + 3 * kUnitsPerSecond) / kUnitsPerSecond * 1e6, 1);
    g_variant_unref(position);

    // Next has no command target: it reaches the transport as the next-track remote
    // control, as the media key does.
    r = client->player("Next");
    ASSERT_TRUE(r.ok()) << r.errorMessage;

    r = client->player("PlayPause");
    ASSERT_TRUE(r.ok()) << r.errorMessage;
    EXPECT_EQ(engine().playState.load(), PlayState::Stop);
    EXPECT_EQ(engine().rate.load(), 0.0f);
    EXPECT_EQ(client->playbackStatus(), "Paused");

    // Next shows up twice, first as the remote-control event and then as the nextTrack command,
    // between the seek and the pause.
    EXPECT_EQ(handled,
              (std::vector<std::string>{"play", "skipForward", "remote control 104", "nextTrack", "pause"}));
}

TEST_F(DesktopMediaControls, DisabledCommandIsNotPossibleAndChangesNothing) {
    loadSong(10);
    auto& center = media::RemoteCommandCenter::shared();
    // With both skip commands disabled, CanSeek is false, Seek and SetPosition are refused as not
    // possible, no command is handled and the position stays.
    center.skipForwardCommand().setEnabled(false);
    center.skipBackwardCommand().setEnabled(false);
    GVariant* canSeek = client->playerProperty("CanSeek");
    ASSERT_TRUE(canSeek);
    EXPECT_FALSE(g_variant_get_boolean(canSeek));
    g_variant_unref(canSeek);

    int64_t before = engine().playPos.load();
    auto r = client->player("Seek", g_variant_new("(x)", gint64(2'000'000)));
    EXPECT_EQ(r.errorName, media::kMprisErrorNotPossible);
    // SetPosition carries the service's current track id, so the refusal comes from the disabled
    // commands and not from a mismatched track.
    r = client->player("SetPosition", g_variant_new("(ox)", media::MprisService::shared().trackId().c_str(),
                                                    gint64(5'000'000)));
    EXPECT_EQ(r.errorName, media::kMprisErrorNotPossible);
    EXPECT_EQ(engine().playPos.load(), before);
    EXPECT_TRUE(handled.empty());

    // The rest still works.
    ASSERT_TRUE(client->player("PlayPause").ok());
    EXPECT_EQ(engine().playState.load(), PlayState::Play);
}

}  // namespace

namespace {

// Takes over the variant and unreferences it; null or a non-boolean reads as false.
bool nowPlayingUpdatesBool(GVariant* v) {
    bool b = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    return b;
}

TEST_F(DesktopMediaControls, RaiseBringsThePlayerForwardAndQuitEndsItAsClosingTheWindowDoes) {
    loadSong(10);
    // Both capabilities must be published as true before Raise and Quit are tried.
    EXPECT_TRUE(nowPlayingUpdatesBool(client->get(media::kMprisRootInterface, "CanRaise").first()));
    EXPECT_TRUE(nowPlayingUpdatesBool(client->get(media::kMprisRootInterface, "CanQuit").first()));

    ui::Application& app = ui::Application::shared();
    app.setState(ui::Application::State::Background);  // minimised, behind other windows
    ASSERT_TRUE(client->call(media::kMprisRootInterface, "Raise").ok());
    // Raise must bring the app from background to active without ending it.
    EXPECT_EQ(app.state(), ui::Application::State::Active);
    EXPECT_FALSE(app.isTerminating());

    ASSERT_TRUE(client->call(media::kMprisRootInterface, "Quit").ok());
    // Termination is awaited by pumping the main loop, since it need not be done when Quit
    // returns.
    EXPECT_TRUE(media::testing::pumpMainLoopUntil([&] { return app.isTerminating(); }));
}

}  // namespace
