// The settings table, the per-song record, remote controls and display switches.

#include <gtest/gtest.h>

#include <functional>

#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "app/settings/SettingsKeys.h"
#include "app/testing/AppFixture.h"
#include "app/views/KeyboardView.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/ui/Label.h"
#include "platform/ui/Switch.h"

using apptest::AppFixture;
using apptest::SongFixture;

namespace {

// One frame is 256 engine units; the saved record stores frames, so each value read back is scaled
// by this.
constexpr int64_t kFrame = 256;  // one frame in engine units

// Truncates to whole frames before scaling, so a result is always a multiple of kFrame:
// seconds(12.5) is 551250 frames, or 141120000 units.
int64_t seconds(double s) { return int64_t(s * 44100) * kFrame; }

}  // namespace

// Checks the registered defaults table against an exact list: same key count, each key present,
// and each value of the same kind and equal.
TEST(SettingsKeys, RegisteredDefaultsTable) {
    fnd::Dictionary d = settings::registeredDefaults();
    struct Row {
        const char* key;
        fnd::Value value;
    };
    const Row rows[] = {
        {"showKeyboard", false},         {"KEY_SHOW_VOLUME_CONTROL", false}, {"showVideo", true},
        {"showBPM", false},              {"showTrackNumber", false},         {"showHighPrecisionTime", true},
        {"disableIdleTimer", false},     {"audioMode", int64_t(0)},          {"useUncompressedExport", false},
        {"showDRMImport", true},         {"persistPlayPos", true},           {"persistLastSong", true},
        {"persistLoop", true},           {"persistMarkers", true},           {"persistSpeed", true},
        {"persistPitch", true},          {"playPauseOnWaveTap", true},       {"allowTrackSwitch", false},
        {"limitJumpTime", false},        {"autoEnableLoop", true},           {"autoReturnOnStop", false},
    };
    // Equal sizes mean no key beyond these 21 rows may be registered.
    EXPECT_EQ(d.size(), std::size(rows));
    for (const Row& r : rows) {
        ASSERT_TRUE(d.contains(r.key)) << r.key;
        // The kind is compared on its own so a value of the wrong kind fails even where the
        // equality check alone might let it pass.
        EXPECT_EQ(d[r.key].kind(), r.value.kind()) << r.key;
        EXPECT_EQ(d[r.key], r.value) << r.key;
    }
    // These keys must stay out of the registered table.
    for (const char* unregistered : {"firstLaunchedVersion", "lastSongID", "lastSongFilename", "showDemoImport"})
        EXPECT_FALSE(d.contains(unregistered)) << unregistered;
}

// A value stored before launch() must survive the registration that launch performs, while a key
// never stored still reads its registered default of true.
TEST_F(AppFixture, RegisteringNeverOverwritesAStoredValue) {
    defaults().setBool(settings::kPersistLoop, false);
    launch();
    EXPECT_FALSE(defaults().boolForKey(settings::kPersistLoop));
    EXPECT_TRUE(defaults().boolForKey(settings::kPersistSpeed));
}

// Each test starts with the app launched, a 120-second song open and the song's persistent ID set
// to 4242, the ID whose record store() writes under "4242".
class SongRecordTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        launch();
        songFrames = openSong(120);
        ASSERT_GT(songFrames, 0);
        controller().setPersistentID(4242);
    }
    // Shorthand for the fixture's controller.
    LarkspanViewController& vc() { return controller(); }
    // The loader's reset before it restores.
    void resetAsLoader() {
        // Puts the song back as a freshly opened one: position 0, loop over the whole song and
        // off, no markers, speed 100 and pitch 0, so restore results show only what the record
        // brought back.
        engine().playPos.store(0);
        engine().loopIn.store(0);
        engine().loopOut.store(engine().songEnd());
        engine().loopEnabled.store(false);
        vc().markers()->clear();
        vc().setSpeed(100);
        vc().setPitchShift(0);
    }
    // Writes a record straight into defaults under the fixture song's ID, bypassing saveSongInfo.
    void store(fnd::Dictionary record) { defaults().setObject("4242", std::move(record)); }
    // Frame count returned by openSong, checked positive in SetUp.
    int32_t songFrames = 0;
};

// A save writes every field: positions as doubles in frames, the date, speed, pitch in cents, and
// markers in the order they were set rather than sorted.
TEST_F(SongRecordTest, SaveWritesEveryField) {
    engine().playPos.store(seconds(12.5));
    engine().loopIn.store(seconds(10));
    // 128 units is half of kFrame, so loopOut is saved as 882000.5 frames, not rounded to a whole
    // frame.
    engine().loopOut.store(seconds(20) + 128);  // half a frame
    engine().loopEnabled.store(true);
    vc().setSpeed(75);
    vc().setPitchShift(-250);
    vc().markers()->assign({seconds(30), seconds(3)});
    vc().saveSongInfo();

    auto record = defaults().dictionaryForKey("4242");
    ASSERT_TRUE(record.has_value());
    const fnd::Dictionary& r = *record;
    EXPECT_TRUE(r["date"].isDate());
    // The date must equal the clock's current date, so a save stamps the time of saving.
    EXPECT_EQ(r["date"].date(), dispatch::Clock::date());
    EXPECT_TRUE(r["playPos"].kind() == fnd::Value::Kind::Double);
    EXPECT_EQ(r["playPos"].doubleValue(), 12.5 * 44100);
    EXPECT_EQ(r["loopEnabled"], fnd::Value(true));
    EXPECT_EQ(r["loopIn"].doubleValue(), 10.0 * 44100);
    EXPECT_EQ(r["loopOut"].doubleValue(), 20.0 * 44100 + 0.5);
    EXPECT_EQ(r["speed"].integerValue(), 75);
    EXPECT_EQ(r["pitchShiftCents"].integerValue(), -250);
    ASSERT_EQ(r["markers"].count(), 2u);
    EXPECT_EQ(r["markers"][size_t(0)].doubleValue(), 30.0 * 44100);
    EXPECT_EQ(r["markers"][size_t(1)].doubleValue(), 3.0 * 44100);
    // Pitch is written only under the cents key, never under the older semitone key.
    EXPECT_FALSE(r.contains("pitchShift"));
}

// A save followed by a loader reset and a restore must give back each value exactly, in engine
// units.
TEST_F(SongRecordTest, SaveAndRestoreRoundTrip) {
    engine().playPos.store(seconds(12.5));
    engine().loopIn.store(seconds(10));
    engine().loopOut.store(seconds(20));
    engine().loopEnabled.store(true);
    vc().setSpeed(75);
    vc().setPitchShift(-250);
    vc().markers()->assign({seconds(30), seconds(3)});
    vc().saveSongInfo();

    // Without this reset the values would still be set from before the save, and the restore would
    // prove nothing.
    resetAsLoader();
    vc().restoreSongInfo();
    EXPECT_EQ(engine().playPos.load(), seconds(12.5));
    EXPECT_EQ(engine().loopIn.load(), seconds(10));
    EXPECT_EQ(engine().loopOut.load(), seconds(20));
    EXPECT_TRUE(engine().loopEnabled.load());
    EXPECT_EQ(vc().speed(), 75);
    EXPECT_EQ(vc().pitchShift(), -250);
    EXPECT_EQ(*vc().markers(), (std::vector<int64_t>{seconds(30), seconds(3)}));
}

TEST_F(SongRecordTest, NothingIsSavedOrRestoredWithoutASong) {
    // Both a missing ID and an ID of 0 count as having no song.
    for (std::optional<uint64_t> id : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
        vc().setPersistentID(id);
        size_t before = defaults().persistentDomain().size();
        vc().saveSongInfo();
        // The defaults domain keeps its size, so the save wrote no record at all.
        EXPECT_EQ(defaults().persistentDomain().size(), before);
        // A record sits under "4242", but the current ID is not 4242, so the restore below must
        // leave the loader's position alone.
        store({{"playPos", 1000.0}});
        resetAsLoader();
        vc().restoreSongInfo();
        EXPECT_EQ(engine().playPos.load(), 0);
    }
    // An ID with no stored record also leaves every loader default in place, including the loop
    // end at songEnd.
    vc().setPersistentID(777);  // a song without a record
    vc().restoreSongInfo();
    EXPECT_EQ(engine().playPos.load(), 0);
    EXPECT_EQ(engine().loopOut.load(), engine().songEnd());
}

// The older "pitchShift" key holds semitones and is read as 100 cents each; when both keys are
// present "pitchShiftCents" wins.
TEST_F(SongRecordTest, LegacyPitchInSemitones) {
    struct Case {
        fnd::Dictionary record;
        int expectCents;
    };
    // The 900-semitone case is 90000 cents and ends at 3600, so restored pitch is clamped to the
    // same range setPitchShift uses.
    const Case cases[] = {
        {{{"pitchShift", int64_t(3)}}, 300},
        {{{"pitchShift", int64_t(-2)}, {"pitchShiftCents", int64_t(150)}}, 150},
        {{{"pitchShiftCents", int64_t(-40)}}, -40},
        {{{"pitchShift", int64_t(900)}}, 3600},  // an absurd old value stays within range
        {{{"speed", int64_t(90)}}, 0},            // no pitch at all: unchanged
    };
    for (const Case& c : cases) {
        resetAsLoader();
        store(c.record);
        vc().restoreSongInfo();
        EXPECT_EQ(vc().pitchShift(), c.expectCents) << fnd::Value(c.record).description();
    }
}

// Saved loop bounds are clamped to [0, songEnd], and an out point before the in point is raised to
// the in point.
TEST_F(SongRecordTest, LoopIsBroughtInsideTheSong) {
    const int64_t end = engine().songEnd();
    // The song's end in engine units is its frame count times kFrame, the upper bound each case
    // below is clamped to.
    ASSERT_EQ(end, int64_t(songFrames) * kFrame);
    struct Case {
        double in, out;
        int64_t expectIn, expectOut;
    };
    const Case cases[] = {
        {-500.0, songFrames + 10000.0, 0, end},           // before the start, past the end
        {5000.0, 1000.0, 5000 * kFrame, 5000 * kFrame},   // out before in: out follows in
        {songFrames + 1.0, songFrames + 2.0, end, end},   // both past the end
        {100.0, 200.0, 100 * kFrame, 200 * kFrame},       // inside: unchanged
    };
    for (const Case& c : cases) {
        resetAsLoader();
        store({{"loopEnabled", true}, {"loopIn", c.in}, {"loopOut", c.out}});
        vc().restoreSongInfo();
        EXPECT_EQ(engine().loopIn.load(), c.expectIn) << c.in;
        EXPECT_EQ(engine().loopOut.load(), c.expectOut) << c.out;
        EXPECT_TRUE(engine().loopEnabled.load());
    }
}

// Each persist switch off blocks only its own field; every other field of the same record still
// comes back.
TEST_F(SongRecordTest, PersistSwitchesDecideWhatComesBack) {
    const fnd::Dictionary record = {
        {"playPos", 44100.0},  {"loopEnabled", true},        {"loopIn", 100.0},
        {"loopOut", 200.0},    {"speed", int64_t(50)},       {"pitchShiftCents", int64_t(300)},
        {"markers", fnd::Value::array({1000.0, 2000.0})},
    };
    struct Case {
        const char* switchOff;
        bool pos, speed, pitch, loop, markers;
    };
    const Case cases[] = {
        {nullptr, true, true, true, true, true},
        {"persistPlayPos", false, true, true, true, true},
        {"persistSpeed", true, false, true, true, true},
        {"persistPitch", true, true, false, true, true},
        {"persistLoop", true, true, true, false, true},
        {"persistMarkers", true, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switchOff ? c.switchOff : "all on");
        // Removing a key makes it fall back to its registered default, so every switch is on again
        // before each case.
        for (const char* key : {"persistPlayPos", "persistSpeed", "persistPitch", "persistLoop", "persistMarkers"})
            defaults().removeObject(key);
        // The nullptr case turns nothing off, so all fields come back.
        if (c.switchOff) defaults().setBool(c.switchOff, false);
        resetAsLoader();
        // This marker is overwritten when markers are restored and kept only when the markers
        // switch is off.
        vc().markers()->assign({7 * kFrame});
        store(record);
        vc().restoreSongInfo();
        // 44100.0 frames in the record becomes 44100 * kFrame in the engine.
        EXPECT_EQ(engine().playPos.load(), c.pos ? 44100 * kFrame : 0);
        EXPECT_EQ(vc().speed(), c.speed ? 50 : 100);
        EXPECT_EQ(vc().pitchShift(), c.pitch ? 300 : 0);
        EXPECT_EQ(engine().loopEnabled.load(), c.loop);
        EXPECT_EQ(engine().loopIn.load(), c.loop ? 100 * kFrame : 0);
        // Not restored, the default loop (the whole song) is still bounded to it.
        EXPECT_EQ(engine().loopOut.load(), c.loop ? 200 * kFrame : engine().songEnd());
        if (c.markers)
            EXPECT_EQ(*vc().markers(), (std::vector<int64_t>{1000 * kFrame, 2000 * kFrame}));
        else
            EXPECT_EQ(*vc().markers(), (std::vector<int64_t>{7 * kFrame}));
    }
}

// The markers switch is on by default, so restoring a record without markers still replaces the
// list, here with an empty one.
TEST_F(SongRecordTest, MarkersSwitchEmptiesTheListEvenWithoutSavedMarkers) {
    vc().markers()->assign({7 * kFrame});
    store({{"speed", int64_t(100)}});
    vc().restoreSongInfo();
    EXPECT_TRUE(vc().markers()->empty());
}

// speed and playPos are absent, so the loader's 100 and 0 stay, while pitch from the same record
// is still restored.
TEST_F(SongRecordTest, ARecordWithoutSpeedOrPositionRestoresTheDefaults) {
    // An incomplete record (written by hand, or damaged) must not silence the song with a
    // speed of 0 or move it: the loader's start and 100 % stay.
    store({{"loopEnabled", false}, {"pitchShiftCents", int64_t(200)}});
    resetAsLoader();
    vc().restoreSongInfo();
    EXPECT_EQ(vc().speed(), 100);
    EXPECT_EQ(engine().playPos.load(), 0);
    EXPECT_EQ(vc().pitchShift(), 200);
}

// Out-of-range values are clamped rather than overflowing: positions saturate at INT64_MAX or 0,
// speed stops at 1000.
TEST_F(SongRecordTest, HostileValuesStayInRange) {
    store({{"playPos", 1e300},
           {"speed", int64_t(1) << 40},
           {"loopEnabled", true},
           {"loopIn", -1e300},
           {"loopOut", std::nan("")},
           {"markers", fnd::Value::array({1e300, "text"})}});
    resetAsLoader();
    vc().restoreSongInfo();
    EXPECT_EQ(engine().playPos.load(), INT64_MAX);
    EXPECT_EQ(vc().speed(), 1000);
    // loopIn of -1e300 becomes 0, and a NaN loopOut ends at 0 too, never before the in point.
    EXPECT_EQ(engine().loopIn.load(), 0);
    EXPECT_EQ(engine().loopOut.load(), 0);
    // A huge marker saturates to INT64_MAX, and a non-number marker is read as 0 instead of being
    // dropped.
    EXPECT_EQ(*vc().markers(), (std::vector<int64_t>{INT64_MAX, 0}));
}

// With persistSpeed off the restore keeps the loader's 100, and the next save overwrites the
// stored 60 with it.
TEST_F(SongRecordTest, SpeedOffStillWritesTheResetSpeed) {
    vc().setSpeed(60);
    vc().saveSongInfo();
    defaults().setBool(settings::kPersistSpeed, false);
    resetAsLoader();
    vc().restoreSongInfo();
    vc().saveSongInfo();  // as the loader does right after opening
    EXPECT_EQ((*defaults().dictionaryForKey("4242"))["speed"].integerValue(), 100);
}

// ------------------------------------------------------------------ remote controls

TEST_F(AppFixture, RemoteControlEventsReachTheScreenAsOneNotificationEach) {
    // Each remote event must post exactly one notification, and the screen's handler acts on it:
    // subtype 100 plays (state 1), 101 pauses (state 0).
    launch();
    int posted = 0;
    int64_t subtype = 0;
    // The observer counts posts and remembers the last subtype from the notification's userInfo.
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kRemoteControlReceivedNotification, nullptr, [&](const fnd::Notification& n) {
            ++posted;
            subtype = n.userInfo[kEventSubtypeKey].integerValue();
        });
    ui::Application::shared().sendRemoteControl(ui::RemoteControlCommand::Play);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(subtype, 100);
    EXPECT_EQ(controller().playState(), 1);
    ui::Application::shared().sendRemoteControl(ui::RemoteControlCommand::Pause);
    EXPECT_EQ(posted, 2);
    EXPECT_EQ(subtype, 101);
    EXPECT_EQ(controller().playState(), 0);
    // Other kinds of event post nothing.
    delegate->remoteControlReceived(ui::Event(ui::Event::Type::Touches, 0));
    EXPECT_EQ(posted, 2);
    // Removed before the test returns, because the block captures locals by reference.
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

// Posts the notification directly, skipping the delegate, to drive each subtype the screen
// handles.
TEST_F(AppFixture, RemoteControlSubtypes) {
    launch();
    auto send = [&](int64_t subtype) {
        fnd::Dictionary info;
        info.set(kEventSubtypeKey, subtype);
        fnd::NotificationCenter::defaultCenter().post(kRemoteControlReceivedNotification, nullptr, info);
    };
    send(100);
    EXPECT_EQ(controller().playState(), 1);
    // Seeking keeps its own play states (2 backward, 3 forward) and an engine rate of at least 2.5
    // in magnitude.
    send(106);  // begin seeking backward from play
    EXPECT_EQ(controller().playState(), 2);
    EXPECT_LE(engine().rate.load(), -2.5f);
    send(107);  // end: back to play
    EXPECT_EQ(controller().playState(), 1);
    send(108);
    EXPECT_EQ(controller().playState(), 3);
    EXPECT_GE(engine().rate.load(), 2.5f);
    send(109);
    EXPECT_EQ(controller().playState(), 1);
    send(102);
    EXPECT_EQ(controller().playState(), 0);
    // Either end subtype ends either seek, and the state goes back to the one seeking started
    // from, here stop.
    send(108);
    send(107);  // either end of seeking ends it; it began from stop
    EXPECT_EQ(controller().playState(), 0);
    fnd::LogCapture log;
    // An unknown subtype changes nothing and is logged.
    send(42);
    EXPECT_TRUE(log.contains("Unknown remote control event subtype"));
}

// Skip commands move by their interval in seconds and are clamped to the song.
TEST_F(AppFixture, SkipCommandsStopAtTheSongsEdges) {
    launch();
    ASSERT_GT(openSong(20), 0);
    auto& center = media::RemoteCommandCenter::shared();
    const int64_t end = engine().songEnd();
    engine().playPos.store(seconds(5));
    media::RemoteCommandEvent back;
    back.command = media::RemoteCommandKind::SkipBackward;
    back.interval = 15;
    // From 5 s a 15 s skip back stops at 0.
    EXPECT_EQ(center.send(back), media::RemoteCommandStatus::Success);
    EXPECT_EQ(engine().playPos.load(), 0);
    media::RemoteCommandEvent fwd;
    fwd.command = media::RemoteCommandKind::SkipForward;
    fwd.interval = 15;
    center.send(fwd);
    EXPECT_EQ(engine().playPos.load(), seconds(15));
    // From 2 s before the end, a 15 s skip forward stops at the end.
    engine().playPos.store(end - seconds(2));
    center.send(fwd);
    EXPECT_EQ(engine().playPos.load(), end);
}

// The shared command center's play and pause commands report success and set play state 1 and 0.
TEST_F(AppFixture, RemotePlayAndPauseCommandsTogglePlayback) {
    launch();
    ASSERT_GT(openSong(20), 0);
    auto& center = media::RemoteCommandCenter::shared();
    EXPECT_EQ(center.send(media::RemoteCommandKind::Play), media::RemoteCommandStatus::Success);
    EXPECT_EQ(controller().playState(), 1);
    EXPECT_EQ(center.send(media::RemoteCommandKind::Pause), media::RemoteCommandStatus::Success);
    EXPECT_EQ(controller().playState(), 0);
}

// ------------------------------------------------------------------ display switches

TEST_F(AppFixture, KeyboardSwitchShowsTheKeyboardAndAsksForTheSpectrum) {
    launch();
    screen().layoutIfNeeded();
    // The waveform card's height with the keyboard hidden, used as the baseline below.
    double cardHeight = screen().waveformContainer->frame().height();
    EXPECT_TRUE(screen().keyboardView->isHidden());
    EXPECT_FALSE(engine().vocoder->analysisWanted());
    // Showing the keyboard also turns on the vocoder's analysis, shrinks the waveform card and
    // places the 130-point pad clear of both the card and the control bar.
    controller().showKeyboard(true);
    screen().layoutIfNeeded();
    EXPECT_FALSE(screen().keyboardView->isHidden());
    EXPECT_EQ(screen().keyboardView->frame().height(), 130);  // a pad
    EXPECT_TRUE(engine().vocoder->analysisWanted());
    EXPECT_LT(screen().waveformContainer->frame().height(), cardHeight);
    EXPECT_FALSE(screen().keyboardView->frame().intersects(screen().waveformContainer->frame()));
    EXPECT_FALSE(screen().keyboardView->frame().intersects(screen().controlBar->frame()));
    // Hiding it reverses each of these, restoring the card's exact height.
    controller().showKeyboard(false);
    screen().layoutIfNeeded();
    EXPECT_TRUE(screen().keyboardView->isHidden());
    EXPECT_FALSE(engine().vocoder->analysisWanted());
    EXPECT_EQ(screen().waveformContainer->frame().height(), cardHeight);
}

// Display switches stored before launch must be applied during launch.
TEST_F(AppFixture, StoredDisplaySwitchesApplyAtLaunch) {
    defaults().setBool(settings::kShowKeyboard, true);
    defaults().setBool(settings::kShowBPM, true);
    defaults().setBool(settings::kShowTrackNumber, true);
    defaults().setBool(settings::kShowVolumeControl, true);
    defaults().setInteger(settings::kAudioMode, 3);
    launch();
    EXPECT_FALSE(screen().keyboardView->isHidden());
    EXPECT_FALSE(screen().bpmLabel->isHidden());
    // No song is open, so the BPM label shows "-" in place of a number.
    EXPECT_EQ(screen().bpmLabel->text(), "- BPM");
    EXPECT_FALSE(screen().trackNumberLabel->isHidden());
    EXPECT_FALSE(screen().volumeControlContainer->isHidden());
    EXPECT_EQ(screen().volumeControlContainer->frame().height(), 32);
    // Stored audio mode 3 reaches the engine as LeftMinusRight.
    EXPECT_EQ(engine().audioMode.load(), AudioMode::LeftMinusRight);
}

// The engine's switches on the player screen, flipped by touch: each reaches the render
// path's next block, and neither is stored (both are on again at the next launch).
TEST_F(SongFixture, EngineSwitchesOnTheScreenDriveTheRenderAndComeBackOnAtLaunch) {
    PlayerScreenView& s = screen();
    EXPECT_EQ(s.transientLockTitle->text(), "Transient lock");
    EXPECT_EQ(s.autoBypassTitle->text(), "Auto bypass");
    EXPECT_EQ(s.transientLockSwitch->accessibilityLabel(), "Transient lock");
    EXPECT_EQ(s.autoBypassSwitch->accessibilityLabel(), "Auto bypass");
    ASSERT_TRUE(s.transientLockSwitch->isOn());
    ASSERT_TRUE(s.autoBypassSwitch->isOn());

    EngineState& e = engine();
    // The manual driver lets the test render by pulling blocks itself.
    audio::ManualDriver* driver = audio::ManualDriver::of(*e.output->unit());
    ASSERT_NE(driver, nullptr);
    controller().onPlay();
    ASSERT_EQ(e.playState.load(), PlayState::Play);
    // At normal speed and pitch the engine passes the sound through once enough blocks
    // qualified, and keeps attacks sharp.
    auto render = [&](int blocks) {
        for (int i = 0; i < blocks; ++i) driver->pull(EngineState::kBlockFrames);
    };
    // A few blocks past kBypassAfterBlocks, enough for bypass to engage at normal speed and pitch.
    render(EngineState::kBypassAfterBlocks + 4);
    EXPECT_TRUE(e.bypassEngaged.load());
    EXPECT_TRUE(e.vocoder->transientLock());

    // Each flip taps one switch, then checks that the switch changed, the engine flag followed it,
    // the handler logged the new state, and after more blocks the render path matches the switch.
    struct Flip {
        const char* name;
        ui::Switch& control;
        const char* logLine;
        std::function<bool()> engineFlag;
        std::function<bool()> renderEffect;  // what the next block does with the flag
    };
    // The order matters: both switches go off one at a time, then back on, so each check starts
    // from a known state.
    const Flip flips[] = {
        {"auto bypass off", *s.autoBypassSwitch, "onAutoBypassChange OFF", [&] { return e.useAutoBypass.load(); },
         [&] { return e.bypassEngaged.load(); }},
        {"transient lock off", *s.transientLockSwitch, "onTransientLockChange OFF",
         [&] { return e.useTransientLock.load(); }, [&] { return e.vocoder->transientLock(); }},
        {"auto bypass on", *s.autoBypassSwitch, "onAutoBypassChange ON", [&] { return e.useAutoBypass.load(); },
         [&] { return e.bypassEngaged.load(); }},
        {"transient lock on", *s.transientLockSwitch, "onTransientLockChange ON",
         [&] { return e.useTransientLock.load(); }, [&] { return e.vocoder->transientLock(); }},
    };
    for (const Flip& f : flips) {
        SCOPED_TRACE(f.name);
        fnd::LogCapture log;
        const bool before = f.control.isOn();
        input.tap(f.control);
        EXPECT_NE(f.control.isOn(), before);
        EXPECT_EQ(f.engineFlag(), f.control.isOn());
        EXPECT_TRUE(log.contains(f.logLine));
        render(EngineState::kBypassAfterBlocks + 4);
        EXPECT_EQ(f.renderEffect(), f.control.isOn());
    }

    // Off at quit, on again at the next launch, on screen and in the engine.
    input.tap(*s.autoBypassSwitch);
    input.tap(*s.transientLockSwitch);
    ASSERT_FALSE(e.useAutoBypass.load());
    ASSERT_FALSE(e.useTransientLock.load());
    // Neither switch is stored, so after relaunch both are on again, on screen and in the engine.
    relaunch();
    EXPECT_TRUE(screen().autoBypassSwitch->isOn());
    EXPECT_TRUE(screen().transientLockSwitch->isOn());
    EXPECT_TRUE(e.useAutoBypass.load());
    EXPECT_TRUE(e.useTransientLock.load());
}

// Calling the handlers directly with a standalone switch shows that each sets its engine flag from
// isOn and logs ON or OFF.
TEST_F(AppFixture, EngineSwitchesLogTheirState) {
    launch();
    ui::Switch sw;
    fnd::LogCapture log;
    sw.setOn(false);
    controller().onTransientLockChange(sw);
    EXPECT_FALSE(engine().useTransientLock.load());
    EXPECT_TRUE(log.contains("onTransientLockChange OFF"));
    sw.setOn(true);
    controller().onAutoBypassChange(sw);
    EXPECT_TRUE(engine().useAutoBypass.load());
    EXPECT_TRUE(log.contains("onAutoBypassChange ON"));
}
