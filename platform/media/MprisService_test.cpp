/*
 * Drives the MPRIS service end to end over a test session bus. A fixture publishes the player
 * under a test name with a known record, app-like targets and a recording delegate. A
 * SessionBusClient then reads properties, calls methods and collects signals as the desktop would.
 * Targets and the delegate log what reached the app, so each test compares the bus's replies with
 * the effect on the centres. Time runs on a VirtualClock, so the position moves only when a test
 * advances it. A separate headless test checks start() against an unreachable and an absent bus,
 * and that the centres go on working.
 */
#include "platform/media/MprisService.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"
#include "platform/media/NowPlayingInfoCenter.h"
#include "platform/media/OutputGain.h"
#include "platform/media/RemoteCommandCenter.h"
#include "platform/media/testing/SessionBusClient.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationDelegate.h"
#include "platform/ui/BitmapContext.h"

namespace media {
namespace {

using testing::SessionBusClient;

// The name start() is expected to take for kTestName: the MPRIS prefix plus that last element.
constexpr const char* kTestName = "lkmediatest";
constexpr const char* kTestBusName = "org.mpris.MediaPlayer2.lkmediatest";

// Stands for the app: records the remote-control events that reach it.
class MediaKeyRecorder : public ui::ApplicationDelegate {
  public:
    // events keeps arrivals in order, so tests compare back() with the latest command.
    void remoteControlReceived(const ui::Event& event) override {
        events.push_back(event.remoteControlCommand());
    }
    std::vector<ui::RemoteControlCommand> events;
};

// Each helper takes the reference given and releases it, returning a marker ("", false or -1) for
// null, so a missing value fails the comparison instead of crashing.
std::string busString(GVariant* v) {
    std::string s = v ? g_variant_get_string(v, nullptr) : "";
    if (v) g_variant_unref(v);
    return s;
}
bool busBool(GVariant* v) {
    bool b = v && g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    return b;
}
int64_t busInt64(GVariant* v) {
    int64_t x = v ? g_variant_get_int64(v) : -1;
    if (v) g_variant_unref(v);
    return x;
}
double busDouble(GVariant* v) {
    double x = v ? g_variant_get_double(v) : -1;
    if (v) g_variant_unref(v);
    return x;
}

// An 8×8 red picture at scale 1, small enough that the test can check its width once the service
// has written it out.
ui::ImagePtr mprisArtworkImage() {
    ui::BitmapContext ctx(ui::Size{8, 8}, 1);
    ctx.setFillColor(ui::Color::red());
    ctx.fillRect({0, 0, 8, 8});
    return ctx.makeImage();
}

// Each test starts with the player published under kTestName, a paused 180-second record at 0 s
// with artwork, output gain 1 and a client addressed to the owned name.
class MprisBus : public ::testing::Test {
  protected:
    void SetUp() override {
        LK_REQUIRE_TEST_SESSION_BUS();
        // A per-process directory becomes the sandbox root, so the artwork the service caches
        // stays out of real caches and is removed in TearDown.
        sandbox = std::filesystem::temp_directory_path() / ("lk-mpris-" + std::to_string(::getpid()));
        std::filesystem::create_directories(sandbox);
        fnd::FileManager::setSandboxRoot(sandbox.string());
        // Reset before installAppTargets so the centre holds only this fixture's targets.
        RemoteCommandCenter::shared().reset();
        OutputGain::setValue(1);
        delegate = std::make_shared<MediaKeyRecorder>();
        ui::Application::shared().setDelegate(delegate);
        ui::Application::shared().beginReceivingRemoteControlEvents();
        installAppTargets();
        NowPlayingInfo info;
        info.title = "Blackbird";
        info.artist = "Quartet";
        info.albumTitle = "Evenings";
        info.artwork = std::make_shared<Artwork>(mprisArtworkImage());
        info.elapsedPlaybackTime = 0;
        info.playbackDuration = 180;
        // Rate 0 makes the record paused, which the tests read as "Paused".
        info.playbackRate = 0;
        NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
        MprisService::Options options;
        options.name = kTestName;
        options.identity = "Larkspan Test";
        ASSERT_TRUE(MprisService::shared().start(options));
        // start() only begins connecting; the name is owned later on the main loop, so the loop is
        // pumped until isPublished().
        ASSERT_TRUE(testing::pumpMainLoopUntil([] { return MprisService::shared().isPublished(); }));
        // Built after publishing because the client needs the name actually owned.
        client = std::make_unique<SessionBusClient>(MprisService::shared().busName());
    }

    void TearDown() override {
        // Undoes SetUp roughly in reverse: the client goes first, then the service leaves the bus,
        // then the record and the centre are cleared.
        client.reset();
        MprisService::shared().stop();
        NowPlayingInfoCenter::shared().setNowPlayingInfo(std::nullopt);
        RemoteCommandCenter::shared().reset();
        ui::Application::shared().endReceivingRemoteControlEvents();
        ui::Application::shared().setDelegate(nullptr);
        fnd::FileManager::setSandboxRoot("");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(sandbox, ec);
    }

    // What the app registers: play and pause toggling, skips by their interval. Each event
    // is recorded as "<command> <interval>", and the record follows as the app's does.
    void installAppTargets() {
        auto& center = RemoteCommandCenter::shared();
        // Play and pause share one target that freezes the position where it has run to and flips
        // the rate between 0 and 1, so a pause keeps the time played.
        auto toggle = [this](const RemoteCommandEvent& e) {
            performed.push_back(remoteCommandName(e.command));
            auto info = NowPlayingInfoCenter::shared().nowPlayingInfo();
            info->elapsedPlaybackTime = NowPlayingInfoCenter::shared().currentElapsedTime();
            info->playbackRate = info->playbackRate.value_or(0) != 0 ? 0.0 : 1.0;
            NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
            return RemoteCommandStatus::Success;
        };
        center.playCommand().addTarget(toggle);
        center.pauseCommand().addTarget(toggle);
        // The interval is in seconds; the record moves by it from the running position, clamped to
        // [0, duration], so a skip back by 5 from 1 s lands on 0.
        auto skip = [this](const RemoteCommandEvent& e) {
            performed.push_back(std::string(remoteCommandName(e.command)) + " " + std::to_string(e.interval));
            auto info = NowPlayingInfoCenter::shared().nowPlayingInfo();
            double step = e.command == RemoteCommandKind::SkipForward ? e.interval : -e.interval;
            info->elapsedPlaybackTime = std::clamp(NowPlayingInfoCenter::shared().currentElapsedTime() + step,
                                                   0.0, *info->playbackDuration);
            NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
            return RemoteCommandStatus::Success;
        };
        center.skipForwardCommand().addTarget(skip);
        center.skipBackwardCommand().addTarget(skip);
    }

    // The player's position runs on this clock and moves only when a test calls advance.
    dispatch::VirtualClock clock;
    std::filesystem::path sandbox;
    std::shared_ptr<MediaKeyRecorder> delegate;
    std::unique_ptr<SessionBusClient> client;
    std::vector<std::string> performed;
};

// Reads the fixture's record through the bus: status, metadata, identity, capabilities, rate,
// volume and then a running position.
TEST_F(MprisBus, DesktopReadsWhatPlays) {
    EXPECT_EQ(MprisService::shared().busName(), kTestBusName);
    EXPECT_EQ(client->playbackStatus(), "Paused");

    GVariant* metadata = client->playerProperty("Metadata");
    ASSERT_TRUE(metadata);
    auto entry = [&](const char* key, const GVariantType* type) {
        return g_variant_lookup_value(metadata, key, type);
    };
    EXPECT_EQ(busString(entry("mpris:trackid", G_VARIANT_TYPE_OBJECT_PATH)),
              MprisService::shared().trackId());
    EXPECT_EQ(busString(entry("xesam:title", G_VARIANT_TYPE_STRING)), "Blackbird");
    EXPECT_EQ(busString(entry("xesam:album", G_VARIANT_TYPE_STRING)), "Evenings");
    // mpris:length is in microseconds: 180 s becomes 180,000,000.
    EXPECT_EQ(busInt64(entry("mpris:length", G_VARIANT_TYPE_INT64)), 180'000'000);
    GVariant* artists = entry("xesam:artist", G_VARIANT_TYPE("as"));
    ASSERT_TRUE(artists);
    ASSERT_EQ(g_variant_n_children(artists), 1u);
    GVariant* first = g_variant_get_child_value(artists, 0);
    EXPECT_EQ(busString(first), "Quartet");
    // first was released by busString; artists holds its own reference.
    g_variant_unref(artists);
    std::string art = busString(entry("mpris:artUrl", G_VARIANT_TYPE_STRING));
    g_variant_unref(metadata);
    // The artwork is exported as a file URL whose path lies under the sandbox's caches directory.
    ASSERT_EQ(art.rfind("file://", 0), 0u) << art;
    std::string artPath = fnd::URL::parse(art)->path();
    EXPECT_EQ(artPath.rfind(fnd::FileManager::defaultManager().cachesDirectory(), 0), 0u)
        << "in the sandbox's caches";
    auto png = ui::Image::fromFile(artPath);
    ASSERT_TRUE(png.ok()) << "the artwork is a picture the desktop can read";
    EXPECT_EQ((*png)->size().width, 8);

    EXPECT_EQ(busString(client->get("org.mpris.MediaPlayer2", "Identity").first()), "Larkspan Test");
    // A running app (the fixture's delegate stands for it) can be raised and quit; a bare
    // service cannot.
    EXPECT_TRUE(busBool(client->get("org.mpris.MediaPlayer2", "CanQuit").first()));
    EXPECT_TRUE(busBool(client->get("org.mpris.MediaPlayer2", "CanRaise").first()));
    // With no delegate there is no running app to raise or quit, so both flags turn false and
    // Raise is refused as not possible.
    ui::Application::shared().setDelegate(nullptr);
    EXPECT_FALSE(busBool(client->get("org.mpris.MediaPlayer2", "CanQuit").first()));
    EXPECT_FALSE(busBool(client->get("org.mpris.MediaPlayer2", "CanRaise").first()));
    EXPECT_EQ(client->call("org.mpris.MediaPlayer2", "Raise").errorName, kMprisErrorNotPossible);
    ui::Application::shared().setDelegate(delegate);
    for (const char* can : {"CanPlay", "CanPause", "CanSeek", "CanGoNext", "CanGoPrevious", "CanControl"})
        EXPECT_TRUE(busBool(client->playerProperty(can))) << can;
    EXPECT_DOUBLE_EQ(busDouble(client->playerProperty("Rate")), 1.0);
    EXPECT_DOUBLE_EQ(busDouble(client->playerProperty("Volume")), 1.0);

    // The position runs on from the record at its rate.
    auto info = NowPlayingInfoCenter::shared().nowPlayingInfo();
    // Worked example: 10 s at rate 0.5, then 4 s on the clock, gives 10 + 4 × 0.5 = 12 s, Position
    // 12,000,000 µs; the non-zero rate also makes the status Playing.
    info->elapsedPlaybackTime = 10;
    info->playbackRate = 0.5;
    NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
    clock.advance(4);
    EXPECT_EQ(busInt64(client->playerProperty("Position")), 12'000'000);
    EXPECT_EQ(client->playbackStatus(), "Playing");
    EXPECT_DOUBLE_EQ(busDouble(client->playerProperty("Rate")), 0.5);
}

// Sends each MPRIS command through the bus and checks, after every step, what the targets
// recorded, the last remote-control event and the status.
TEST_F(MprisBus, CommandsReachTheTargetsInOrder) {
    // Table: method, arguments, what the app saw afterwards (cumulative), status after.
    struct Step {
        const char* method;
        std::function<GVariant*()> args;
        std::vector<std::string> performed;
        ui::RemoteControlCommand remote;  // the remote-control event the app got, if any
        const char* status;
    };
    // Steps without arguments send no body.
    auto none = [] { return static_cast<GVariant*>(nullptr); };
    std::vector<Step> steps = {
        {"PlayPause", none, {"play"}, ui::RemoteControlCommand::None, "Playing"},
        {"Play", none, {"play"}, ui::RemoteControlCommand::None, "Playing"},  // already playing: no effect
        {"Seek",
         [] { return g_variant_new("(x)", gint64(5'000'000)); },
         {"play", "skipForward 5.000000"},
         ui::RemoteControlCommand::None,
         "Playing"},
        {"Seek",
         [] { return g_variant_new("(x)", gint64(-2'500'000)); },
         {"play", "skipForward 5.000000", "skipBackward 2.500000"},
         ui::RemoteControlCommand::None,
         "Playing"},
        {"Next",
         none,
         {"play", "skipForward 5.000000", "skipBackward 2.500000"},
         ui::RemoteControlCommand::NextTrack,
         "Playing"},
        {"PlayPause",
         none,
         {"play", "skipForward 5.000000", "skipBackward 2.500000", "pause"},
         ui::RemoteControlCommand::NextTrack,
         "Paused"},
        {"Pause",
         none,
         {"play", "skipForward 5.000000", "skipBackward 2.500000", "pause"},
         ui::RemoteControlCommand::NextTrack,
         "Paused"},  // already paused: no effect
        {"Stop",
         none,
         {"play", "skipForward 5.000000", "skipBackward 2.500000", "pause"},
         ui::RemoteControlCommand::Stop,
         "Paused"},
        {"Previous",
         none,
         {"play", "skipForward 5.000000", "skipBackward 2.500000", "pause"},
         ui::RemoteControlCommand::PreviousTrack,
         "Paused"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.method);
        // step.args() is called per step, so each call gets a fresh variant.
        auto r = client->player(step.method, step.args());
        EXPECT_TRUE(r.ok()) << r.errorName << ": " << r.errorMessage;
        EXPECT_EQ(performed, step.performed);
        if (step.remote != ui::RemoteControlCommand::None) {
            ASSERT_FALSE(delegate->events.empty());
            EXPECT_EQ(delegate->events.back(), step.remote);
        }
        EXPECT_EQ(client->playbackStatus(), step.status);
    }
    EXPECT_EQ(delegate->events.size(), 3u)
        << "Next, Stop and Previous have no targets: they come as media keys do";
    // Traced from SetUp: play at 0 s, seek +5 to 5, seek −2.5 to 2.5, then pause; the clock never
    // advanced, so the pause holds 2.5.
    EXPECT_NEAR(NowPlayingInfoCenter::shared().currentElapsedTime(), 2.5, 1e-9);

    // SetPosition moves to the place asked, through the same skips.
    std::string track = MprisService::shared().trackId();
    // 40,000,000 µs is 40 s; from 2.5 s the player has to move +37.5 s, and the position is
    // expected within a microsecond of 40.
    auto r = client->player("SetPosition", g_variant_new("(ox)", track.c_str(), gint64(40'000'000)));
    EXPECT_TRUE(r.ok()) << r.errorMessage;
    EXPECT_NEAR(NowPlayingInfoCenter::shared().currentElapsedTime(), 40, 1e-6);
    r = client->player("SetPosition", g_variant_new("(ox)", track.c_str(), gint64(0)));
    EXPECT_TRUE(r.ok()) << r.errorMessage;
    // Setting 0 must land on 0.0 exactly, with nothing left over from the microsecond conversion.
    EXPECT_DOUBLE_EQ(NowPlayingInfoCenter::shared().currentElapsedTime(), 0) << "exactly the start";
}

// Checks what the service signals: PropertiesChanged for status, metadata, volume and
// capabilities, and Seeked only for a real jump.
TEST_F(MprisBus, ChangesAreSignalled) {
    // Reading the signals once and clearing them leaves only what this test causes.
    client->signals();
    client->clearSignals();
    auto r = client->player("PlayPause");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(busString(client->lastChanged("PlaybackStatus")), "Playing") << "signalled before the reply";

    // A jump in the record is a seek; playing on is not.
    client->clearSignals();
    // Worked trace: PlayPause started the record at 0 s, rate 1, so after 1 s it has run to 1 s;
    // 1.05 counts as playing on, 100 is a jump, so exactly one Seeked carrying 100,000,000 µs is
    // expected.
    clock.advance(1);
    auto info = NowPlayingInfoCenter::shared().nowPlayingInfo();
    info->elapsedPlaybackTime = 1.05;
    NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
    info->elapsedPlaybackTime = 100;
    NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
    // Gives the main loop a turn so the signals emitted above reach the client before they are
    // counted.
    testing::pumpMainLoopUntil([] { return true; });
    int seeked = 0;
    for (auto& s : client->signals())
        if (s.name == "Seeked") {
            ++seeked;
            gint64 pos = 0;
            g_variant_get(s.parameters, "(x)", &pos);
            EXPECT_EQ(pos, 100'000'000);
        }
    EXPECT_EQ(seeked, 1);

    // A new song is a new track.
    std::string before = MprisService::shared().trackId();
    // Only the title changes, yet the track id must differ and the new metadata be signalled.
    info->title = "Another";
    NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
    EXPECT_NE(MprisService::shared().trackId(), before);
    GVariant* metadata = client->lastChanged("Metadata");
    ASSERT_TRUE(metadata);
    EXPECT_EQ(busString(g_variant_lookup_value(metadata, "xesam:title", G_VARIANT_TYPE_STRING)), "Another");
    g_variant_unref(metadata);

    // Volume follows the output gain both ways; the record playing on meanwhile is no seek.
    client->clearSignals();
    // Three seconds of playing at rate 1 pass before the gain changes; no Seeked may come of them.
    clock.advance(3);
    OutputGain::setValue(0.25f);
    EXPECT_DOUBLE_EQ(busDouble(client->lastChanged("Volume")), 0.25);
    for (auto& s : client->signals()) EXPECT_NE(s.name, "Seeked");
    // A bus write of Volume sets the output gain, the other direction of the same link.
    EXPECT_TRUE(client->set("Volume", g_variant_new_double(0.5)).ok());
    EXPECT_FLOAT_EQ(OutputGain::value(), 0.5f);

    // No record: stopped, nothing to play.
    NowPlayingInfoCenter::shared().setNowPlayingInfo(std::nullopt);
    EXPECT_EQ(busString(client->lastChanged("PlaybackStatus")), "Stopped");
    EXPECT_FALSE(busBool(client->playerProperty("CanPlay")));
    EXPECT_EQ(MprisService::shared().trackId(), kMprisNoTrack);
}

// A disabled command loses its capability on the bus and its method answers NotPossible without
// reaching the app; a failing target is answered Failed.
TEST_F(MprisBus, DisabledCommandIsNotPossibleAndDoesNothing) {
    client->signals();
    client->clearSignals();
    auto& center = RemoteCommandCenter::shared();
    center.nextTrackCommand().setEnabled(false);
    EXPECT_FALSE(busBool(client->lastChanged("CanGoNext"))) << "the desktop hears of it";
    EXPECT_FALSE(busBool(client->playerProperty("CanGoNext")));
    auto r = client->player("Next");
    EXPECT_EQ(r.errorName, kMprisErrorNotPossible);
    EXPECT_TRUE(delegate->events.empty());

    // CanSeek follows the skip-forward command; Seek then reaches no target and leaves the
    // position as it was.
    center.skipForwardCommand().setEnabled(false);
    EXPECT_FALSE(busBool(client->playerProperty("CanSeek")));
    double before = NowPlayingInfoCenter::shared().currentElapsedTime();
    r = client->player("Seek", g_variant_new("(x)", gint64(1'000'000)));
    EXPECT_EQ(r.errorName, kMprisErrorNotPossible);
    EXPECT_TRUE(performed.empty());
    EXPECT_DOUBLE_EQ(NowPlayingInfoCenter::shared().currentElapsedTime(), before);

    center.playCommand().setEnabled(false);
    EXPECT_FALSE(busBool(client->playerProperty("CanPlay")));
    // The record is paused, so PlayPause needs play; with play disabled it is refused and the
    // status stays Paused.
    EXPECT_EQ(client->player("PlayPause").errorName, kMprisErrorNotPossible);
    EXPECT_EQ(client->playbackStatus(), "Paused");

    // A target that fails is reported as a failure.
    center.pauseCommand().removeAllTargets();
    center.pauseCommand().addTarget(
        [](const RemoteCommandEvent&) { return RemoteCommandStatus::CommandFailed; });
    // Set playing first, since Pause on a paused record has no effect and would never reach the
    // failing target.
    auto info = NowPlayingInfoCenter::shared().nowPlayingInfo();
    info->playbackRate = 1;
    NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
    EXPECT_EQ(client->player("Pause").errorName, kMprisErrorFailed);
}

// Sends malformed, out-of-range and unsupported calls and checks each error name; afterwards
// nothing has reached the app.
TEST_F(MprisBus, MalformedCallsGetErrors) {
    std::string track = MprisService::shared().trackId();
    struct Case {
        const char* name;
        const char* interface;
        const char* method;
        std::function<GVariant*()> args;
        const char* error;
    };
    const char* player = "org.mpris.MediaPlayer2.Player";
    const char* props = "org.freedesktop.DBus.Properties";
    // Offsets at both ends of gint64 are expected to be refused as invalid arguments.
    const gint64 huge = std::numeric_limits<gint64>::max();
    const gint64 hugeBack = std::numeric_limits<gint64>::min();
    // The track is 180 s long, so 181,000,000 µs lies past its end; any path other than the
    // current trackId, the no-track path included, is refused like a bad position.
    std::vector<Case> cases = {
        {"seek with a string", player, "Seek", [] { return g_variant_new("(s)", "5"); },
         kMprisErrorInvalidArgs},
        {"seek without offset", player, "Seek", [] { return static_cast<GVariant*>(nullptr); },
         kMprisErrorInvalidArgs},
        {"seek with a 32-bit offset", player, "Seek", [] { return g_variant_new("(i)", 5); },
         kMprisErrorInvalidArgs},
        {"huge seek", player, "Seek", [=] { return g_variant_new("(x)", huge); }, kMprisErrorInvalidArgs},
        {"huge seek back", player, "Seek", [=] { return g_variant_new("(x)", hugeBack); },
         kMprisErrorInvalidArgs},
        {"set position of an unknown track", player, "SetPosition",
         [] { return g_variant_new("(ox)", "/org/larkspan/track/999", gint64(1)); }, kMprisErrorInvalidArgs},
        {"set position of no track", player, "SetPosition",
         [] { return g_variant_new("(ox)", "/org/mpris/MediaPlayer2/TrackList/NoTrack", gint64(1)); },
         kMprisErrorInvalidArgs},
        {"set position before the start", player, "SetPosition",
         [=] { return g_variant_new("(ox)", track.c_str(), gint64(-1)); }, kMprisErrorInvalidArgs},
        {"set position beyond the end", player, "SetPosition",
         [=] { return g_variant_new("(ox)", track.c_str(), gint64(181'000'000)); }, kMprisErrorInvalidArgs},
        {"set position with a string id", player, "SetPosition",
         [=] { return g_variant_new("(sx)", track.c_str(), gint64(1)); }, kMprisErrorInvalidArgs},
        {"set position with swapped arguments", player, "SetPosition",
         [=] { return g_variant_new("(xo)", gint64(1), track.c_str()); }, kMprisErrorInvalidArgs},
        {"play with an argument", player, "Play", [] { return g_variant_new("(b)", TRUE); },
         kMprisErrorInvalidArgs},
        {"open a uri", player, "OpenUri", [] { return g_variant_new("(s)", "file:///etc/passwd"); },
         kMprisErrorNotPossible},
        {"unknown method", player, "Explode", [] { return static_cast<GVariant*>(nullptr); },
         "org.freedesktop.DBus.Error.UnknownMethod"},
        {"rate as a string", props, "Set",
         [=] { return g_variant_new("(ssv)", player, "Rate", g_variant_new_string("2")); },
         kMprisErrorInvalidArgs},
        {"rate not a number", props, "Set",
         [=] { return g_variant_new("(ssv)", player, "Rate", g_variant_new_double(std::nan(""))); },
         kMprisErrorInvalidArgs},
        {"rate out of range", props, "Set",
         [=] { return g_variant_new("(ssv)", player, "Rate", g_variant_new_double(40)); },
         kMprisErrorInvalidArgs},
        {"volume as a boolean", props, "Set",
         [=] { return g_variant_new("(ssv)", player, "Volume", g_variant_new_boolean(TRUE)); },
         kMprisErrorInvalidArgs},
        {"write a read-only property", props, "Set",
         [=] { return g_variant_new("(ssv)", player, "PlaybackStatus", g_variant_new_string("Playing")); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"read an unknown property", props, "Get", [=] { return g_variant_new("(ss)", player, "Lyrics"); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = client->call(c.interface, c.method, c.args());
        EXPECT_EQ(r.errorName, c.error) << r.errorMessage;
    }
    EXPECT_TRUE(performed.empty()) << "no malformed call reached the app";
    EXPECT_TRUE(delegate->events.empty());
    EXPECT_EQ(client->playbackStatus(), "Paused") << "and the player still answers";
}

TEST_F(MprisBus, SecondPlayerTakesItsOwnName) {
    // Another process holds this player's plain name: the player takes the instance name.
    MprisService::shared().stop();
    // After stop() the plain name must be free for the client to take.
    ASSERT_FALSE(client->hasOwner(kTestBusName));
    // The client asks the bus daemon for the plain name itself, so a connection other than the
    // service's holds it.
    GVariant* r = g_dbus_connection_call_sync(client->connection(), "org.freedesktop.DBus",
                                              "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", kTestBusName, 4u), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_TRUE(r);
    g_variant_unref(r);
    MprisService::Options options;
    options.name = kTestName;
    ASSERT_TRUE(MprisService::shared().start(options));
    ASSERT_TRUE(testing::pumpMainLoopUntil([] { return MprisService::shared().isPublished(); }));
    // Worked example: with pid 4242 the expected name is
    // org.mpris.MediaPlayer2.lkmediatest.instance4242.
    std::string expected = std::string(kTestBusName) + ".instance" + std::to_string(::getpid());
    EXPECT_EQ(MprisService::shared().busName(), expected);
    // The client follows the player to its instance name and reads it there.
    client->setDestination(expected);
    EXPECT_EQ(client->playbackStatus(), "Paused");
}

// start() deletes cached artwork whose name carries the pid of an ended process and leaves other
// files alone.
TEST_F(MprisBus, PicturesOfEndedPlayersAreSweptAway) {
    MprisService::shared().stop();
    std::string dir = fnd::FileManager::defaultManager().cachesDirectory() + "/NowPlaying";
    std::filesystem::create_directories(dir);
    // The child exits at once and is reaped, so its pid belongs to no running process.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    std::string stale = dir + "/artwork-3-" + std::to_string(gone) + ".png";
    std::string alive = dir + "/artwork-3-1.png";  // pid 1 is running
    std::string other = dir + "/notes.txt";
    // Each file gets one byte so it exists before start().
    for (const std::string& f : {stale, alive, other}) std::ofstream(f) << "x";
    MprisService::Options options;
    options.name = kTestName;
    // The checks follow start() with no loop pumped, so the sweep happens inside start().
    ASSERT_TRUE(MprisService::shared().start(options));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(alive));
    EXPECT_TRUE(std::filesystem::exists(other));
}

// Without a bus the centres go on in-process, and the desktop's blindness is said once.
TEST(MprisHeadless, CentresWorkWithoutABusAndSayItOnce) {
    // Captures log lines so the test can count how often the headless message appears.
    fnd::LogCapture logs;
    MprisService::Options options;
    // An address nothing listens on, so the background connection fails and logs.
    options.address = "unix:path=/nonexistent/larkspan-test-bus";
    options.name = kTestName;
    ASSERT_TRUE(MprisService::shared().start(options)) << "the address is only tried in the background";
    // Pumped until the message appears, within a limit of 20; the result is checked only after the
    // environment is restored.
    bool failed = testing::pumpMainLoopUntil(
        [&] { return logs.count("the desktop's media controls cannot see the player") > 0; }, 20);
    MprisService::shared().stop();
    EXPECT_EQ(logs.count("the desktop's media controls cannot see the player"), 1u);

    // No bus at all: start() says so at once, and the line is not repeated.
    std::string savedBus =
        std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    // Both variables are saved and unset so start() finds no session bus and returns false at
    // once.
    std::string savedRuntime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_FALSE(MprisService::shared().start());
    // Restored right after the call so the rest of the process sees the bus again.
    if (!savedBus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
    if (!savedRuntime.empty()) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    EXPECT_TRUE(failed);
    EXPECT_EQ(logs.count("the desktop's media controls cannot see the player"), 1u) << "once per process";
    EXPECT_FALSE(MprisService::shared().isPublished());

    // The centres work as before.
    RemoteCommandCenter::shared().reset();
    int played = 0;
    RemoteCommandCenter::shared().playCommand().addTarget([&](const RemoteCommandEvent&) {
        ++played;
        return RemoteCommandStatus::Success;
    });
    EXPECT_EQ(RemoteCommandCenter::shared().send(RemoteCommandKind::Play), RemoteCommandStatus::Success);
    EXPECT_EQ(played, 1);
    RemoteCommandCenter::shared().reset();
}

}  // namespace
}  // namespace media
