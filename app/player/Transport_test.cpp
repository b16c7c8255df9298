// Touches on the waveform, the overview strip and the keyboard; the audio session's
// route changes and interruptions; the space bar and remote-control events.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/Transport.h"
#include "app/settings/SettingsKeys.h"
#include "app/testing/AppFixture.h"
#include "app/views/KeyboardView.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/WaveformView.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/InputSimulator.h"

using apptest::AppFixture;
using apptest::onScreen;
using apptest::positionAt;

namespace {



}  // namespace

// Fixture for the touch tests: a loaded song with the keyboard shown, laid out before any touch so
// each view has its final bounds for the onScreen conversions.
class ViewTouches : public apptest::SongFixture {
protected:
    // Showing the keyboard comes before layoutIfNeeded so the keyboard view gets its frame, and
    // the tick lets the fixture's screen timer run once before a test touches anything.
    void SetUp() override {
        SongFixture::SetUp();
        controller().showKeyboard(true);
        screen().layoutIfNeeded();
        tick();
    }

    WaveformView& waveform() { return *screen().waveformView; }
    LarkspanNavigator& strip() { return *screen().navigator; }
    KeyboardView& keyboard() { return *screen().keyboardView; }
};

// Only a short tap in the upper part of the waveform with the setting on starts playback; a tap 20
// points above the bottom falls in the excluded bottom 40 points, and a 0.3 s hold no longer
// counts as quick.
TEST_F(ViewTouches, QuickTapOnTheWaveformTogglesPlay) {
    struct Case {
        const char* what;
        double y;        // from the waveform's top
        double hold;     // seconds down
        bool setting;    // "playPauseOnWaveTap"
        int stateAfter;  // starting stopped
    };
    const double h = 0;  // filled in below
    (void)h;
    const double height = waveform().bounds().height();
    const Case cases[] = {
        {"quick tap in the middle", height / 2, 0.05, true, 1},
        {"tap in the bottom 40 points", height - 20, 0.05, true, 0},
        {"tap held 0.3 s", height / 2, 0.3, true, 0},
        {"setting off", height / 2, 0.05, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts stopped with the rate at 0, so an earlier case that started playback
        // cannot decide the next one's outcome.
        controller().setPlayState(0);
        engine().rate.store(0);
        // Each case writes the setting itself, so the "setting off" case does not leak into the
        // cases before it when the order changes.
        defaults().setBool(settings::kPlayPauseOnWaveTap, c.setting);
        input.tap(onScreen(waveform(), {waveform().bounds().width() / 2, c.y}), c.hold);
        input.settle();
        EXPECT_EQ(int(engine().playState.load()), c.stateAfter);
        // No tap, quick or held, may leave the engine scrubbing after the touch ends.
        EXPECT_FALSE(engine().scrubbing.load());
    }
    // A second quick tap while playing pauses.
    defaults().setBool(settings::kPlayPauseOnWaveTap, true);
    // Starting playing with the setting on, the same quick tap in the middle pauses, so the tap
    // toggles rather than only starting.
    controller().setPlayState(1);
    input.tap(onScreen(waveform(), {100, height / 2}));
    input.settle();
    EXPECT_EQ(engine().playState.load(), PlayState::Stop);
}

// The scrub target starts at the position under the finger and follows the offset from the
// touch-down point, not from the previous move, at 441 frames per point and 256 units per frame.
TEST_F(ViewTouches, DraggingTheWaveformScrubs) {
    engine().playPos.store(positionAt(30));
    const double y = waveform().bounds().height() / 2;
    ui::Point from = onScreen(waveform(), {300, y});
    input.touchDown(from);
    EXPECT_TRUE(engine().scrubbing.load());
    EXPECT_EQ(engine().scrubTarget.load(), positionAt(30));
    // Example: 100 points right gives positionAt(30) - 100 * 441 * 256, i.e. the song moves under
    // the finger, so the target goes back.
    input.touchMove({from.x + 100, from.y});
    // 100 points to the right: 100 bins of 441 frames back.
    EXPECT_EQ(engine().scrubTarget.load(), positionAt(30) - int64_t(100) * 441 * 256);
    // Moving to 50 points left of the start reverses the sign: +50 * 441 * 256 from the touch-down
    // position.
    input.touchMove({from.x - 50, from.y});
    EXPECT_EQ(engine().scrubTarget.load(), positionAt(30) + int64_t(50) * 441 * 256);
    input.touchUp({from.x - 50, from.y});
    EXPECT_FALSE(engine().scrubbing.load());
    EXPECT_EQ(engine().playState.load(), PlayState::Stop);  // a drag is not a tap

    // A slow drag while playing resumes at the full speed.
    controller().setPlayState(1);
    input.touchDown(from);
    // The rate is forced low after touch-down, since touch-down itself sets the rate; the test
    // then checks that lifting the finger while playing restores 1.0.
    engine().rate.store(0.1f);
    input.touchUp({from.x + 40, from.y});
    EXPECT_FLOAT_EQ(engine().rate.load(), 1.0f);
}

// At 441 frames per point and 44100 frames per second, one second spans 100 points, so loop points
// one second either side of the playhead sit 100 points from the middle, and a marker half a
// second ahead 50 points.
TEST_F(ViewTouches, FlagsInTheTopStripResetLoopPointsAndRemoveMarkers) {
    engine().playPos.store(positionAt(30));
    engine().loopIn.store(positionAt(29));   // 100 points left of the playhead
    engine().loopOut.store(positionAt(31));  // 100 points right
    controller().markers()->push_back(positionAt(30.5));
    // The waveform draws its flags from what the screen timer last handed it, so each change of
    // loop points or markers needs a wait before its flag can be hit.
    input.wait(0.1);  // the screen timer hands the view the position and the loop
    const double mid = waveform().bounds().width() / 2;
    // The A flag hangs left of its line, B right of it; the marker's flag left.
    input.tap(onScreen(waveform(), {mid - 100 - 6, 12}));
    EXPECT_EQ(engine().loopIn.load(), 0);
    // B's flag hangs right of its line; tapping it resets the loop-out to the song's end.
    input.tap(onScreen(waveform(), {mid + 100 + 6, 12}));
    EXPECT_EQ(engine().loopOut.load(), engine().songEnd());
    input.wait(0.1);  // the screen timer hands the view the position and the loop
    // The marker's flag hangs left of its line, 50 - 6 points right of the middle; a tap removes
    // the marker.
    input.tap(onScreen(waveform(), {mid + 50 - 6, 12}));
    EXPECT_TRUE(controller().markers()->empty());
    // A marker exactly at A hangs its flag right of the line, clear of A's own flag.
    engine().loopIn.store(positionAt(29));
    controller().markers()->push_back(positionAt(29));
    input.wait(0.1);
    // With a marker on A, the tap 22 points right of the line hits the marker's flag, so only the
    // marker goes and the loop-in stays.
    input.tap(onScreen(waveform(), {mid - 100 + 22, 12}));
    EXPECT_TRUE(controller().markers()->empty());
    EXPECT_EQ(engine().loopIn.load(), positionAt(29));
    // A touch there that hits nothing does nothing, and never scrubs.
    input.touchDown(onScreen(waveform(), {mid + 300, 12}));
    EXPECT_FALSE(engine().scrubbing.load());
    input.touchUp(onScreen(waveform(), {mid + 300, 12}));
}

// Taps within 12 points of either edge clamp to the song's start or end; the middle is compared
// within a millionth of the song because the strip maps x to position in single precision.
TEST_F(ViewTouches, OverviewStripJumpsAndDrags) {
    const double w = strip().bounds().width(), y = strip().bounds().height() * 0.3;
    struct Case {
        double x;
        int64_t pos;
    };
    const int64_t end = engine().songEnd();
    for (Case c : {Case{0, 0}, Case{12, 0}, Case{w - 12, end}, Case{w, end}}) {
        input.tap(onScreen(strip(), {c.x, y}));
        EXPECT_EQ(engine().playPos.load(), c.pos) << c.x;
    }
    // The middle is half the song (in single precision).
    input.tap(onScreen(strip(), {w / 2, y}));
    EXPECT_NEAR(double(engine().playPos.load()), double(end) / 2, double(end) * 1e-6);

    // A drag follows the finger; while playing the rate returns to the speed.
    controller().setPlayState(1);
    engine().rate.store(0.3f);
    // Touching down while playing brings the rate back from 0.3 to 1.0; the move into the lower
    // area still follows the finger because the touch began in the upper part.
    input.touchDown(onScreen(strip(), {w / 4, y}));
    EXPECT_FLOAT_EQ(engine().rate.load(), 1.0f);
    int64_t first = engine().playPos.load();
    input.touchMove(onScreen(strip(), {w * 3 / 4, strip().bounds().height() * 0.9}));
    EXPECT_GT(engine().playPos.load(), first);
    input.touchUp(onScreen(strip(), {w * 3 / 4, y}));
    // Lifting the finger after the drag keeps playback going.
    EXPECT_EQ(engine().playState.load(), PlayState::Play);

    // A touch beginning in the lower 30% never moves the position.
    engine().playPos.store(positionAt(5));
    // A touch that begins at 90% of the height is outside the upper 70%, so even moving up into it
    // later never moves the position.
    input.drag(onScreen(strip(), {w / 2, strip().bounds().height() * 0.9}), onScreen(strip(), {w / 3, y}));
    EXPECT_EQ(engine().playPos.load(), positionAt(5));
}

// A drag posts began, then moved, and exactly one ended; the strip's touch position ends within
// half a point of where the drag stopped.
TEST_F(ViewTouches, OverviewStripPostsItsNotifications) {
    std::vector<std::string> posted;
    auto& center = fnd::NotificationCenter::defaultCenter();
    std::vector<fnd::NotificationCenter::Token> tokens;
    for (const char* name : {kNavigatorTouchesBeganNotification, kNavigatorTouchesMovedNotification,
                             kNavigatorTouchesEndedNotification})
        tokens.push_back(center.addObserver(name, nullptr, [&](const fnd::Notification& n) {
            posted.push_back(n.name);
        }));
    const double y = strip().bounds().height() * 0.3;
    input.drag(onScreen(strip(), {100, y}), onScreen(strip(), {200, y}), 0.2, 2);
    ASSERT_GE(posted.size(), 3u);
    EXPECT_EQ(posted.front(), kNavigatorTouchesBeganNotification);
    EXPECT_EQ(posted[1], kNavigatorTouchesMovedNotification);
    EXPECT_EQ(posted.back(), kNavigatorTouchesEndedNotification);
    EXPECT_EQ(std::count(posted.begin(), posted.end(), std::string(kNavigatorTouchesEndedNotification)), 1);
    EXPECT_NEAR(strip().getTouchPos().x, 200, 0.5);
    for (auto& t : tokens) center.removeObserver(t);
}

TEST_F(ViewTouches, TheStripsTrackedTouchDoesNotKeepTheScreenAlive) {
    // A touch refers to its view and window; the strip keeps the one it tracks only
    // weakly, so a screen closed after a drag goes away with everything on it.
    const double y = strip().bounds().height() * 0.3;
    // The drag first gives the strip a touch to track, the one whose reference the test checks
    // for.
    input.drag(onScreen(strip(), {100, y}), onScreen(strip(), {200, y}));
    std::weak_ptr<LarkspanNavigator> weakStrip = screen().navigator;
    std::weak_ptr<LarkspanViewController> weakScreen = delegate->viewController();
    closeApp(false);
    EXPECT_TRUE(weakStrip.expired());
    EXPECT_TRUE(weakScreen.expired());
}

TEST_F(ViewTouches, KeyboardHoldsTheReferenceNote) {
    // The keyboard is 73 equal keys whose leftmost is MIDI 24, so A4 (69) is key 45 and its middle
    // is keyW * 45 + keyW / 2; y at 90% of the height.
    const double keyW = keyboard().bounds().width() / 73, y = keyboard().bounds().height() * 0.9;
    // Middle of the key for A4 (MIDI 69).
    ui::Point a4 = onScreen(keyboard(), {keyW * (69 - 24) + keyW / 2, y});
    input.touchDown(a4);
    EXPECT_EQ(engine().maskNote.load(), 69);
    EXPECT_EQ(keyboard().activeNote(), 69);
    EXPECT_EQ(engine().idleBlocks.load(), 0);
    // Moving 0.3 of a key stays on A4; two keys right reaches MIDI 71, so the held note follows
    // the finger key by key.
    input.touchMove({a4.x + keyW * 0.3, a4.y});  // within the key
    EXPECT_EQ(engine().maskNote.load(), 69);
    input.touchMove({a4.x + keyW * 2, a4.y});  // B4
    EXPECT_EQ(engine().maskNote.load(), 71);
    input.touchUp({a4.x + keyW * 2, a4.y});
    // Lifting the finger sets the note back to 0, which silences the reference tone.
    EXPECT_EQ(engine().maskNote.load(), 0);
    EXPECT_EQ(keyboard().activeNote(), 0);
}

// Route changes in either direction only write the log and leave playback running; an interruption
// stops both playback and the output, and its end restarts only the output.
TEST_F(ViewTouches, RouteChangesOnlyLogAndInterruptionsStopUntilTheyEnd) {
    fnd::LogCapture log;
    controller().setPlayState(1);
    audio::Session::shared().postRouteChange(audio::Session::RouteChangeReason::OldDeviceUnavailable);
    EXPECT_TRUE(log.contains("Headphones unplugged?"));
    audio::Session::shared().postRouteChange(audio::Session::RouteChangeReason::NewDeviceAvailable);
    EXPECT_TRUE(log.contains("Headphones plugged in?"));
    EXPECT_EQ(engine().playState.load(), PlayState::Play);

    audio::Session::shared().postInterruption(audio::Session::InterruptionType::Began);
    EXPECT_EQ(engine().playState.load(), PlayState::Stop);
    EXPECT_EQ(controller().playState(), 0);
    EXPECT_FALSE(engine().output->isRunning());
    audio::Session::shared().postInterruption(audio::Session::InterruptionType::Ended);
    EXPECT_TRUE(engine().output->isRunning());
    // The output runs again after the interruption, but the play state stays stopped.
    EXPECT_EQ(engine().playState.load(), PlayState::Stop);  // playback does not resume
}

TEST_F(ViewTouches, SpaceBarAndMediaKeysArriveAsRemoteControlEvents) {
    // What the keys post; each screen alive in the process reacts to the notification.
    std::vector<int64_t> subtypes;
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto token = center.addObserver(kRemoteControlReceivedNotification, nullptr, [&](const fnd::Notification& n) {
        subtypes.push_back(n.userInfo[kEventSubtypeKey].integerValue());
    });
    // The space bar and the media play/pause key post the same subtype (103), so both toggle; the
    // observer is removed before the comparison.
    for (ui::Key key : {ui::Key::Space, ui::Key::MediaPlayPause, ui::Key::MediaNext, ui::Key::MediaPrevious,
                        ui::Key::MediaPlay, ui::Key::MediaPause, ui::Key::MediaStop})
        input.key(key);
    center.removeObserver(token);
    EXPECT_EQ(subtypes, (std::vector<int64_t>{103, 103, 104, 105, 100, 101, 102}));
}

TEST_F(ViewTouches, RemoteControlEventsDriveTheTransport) {
    controller().markers()->push_back(positionAt(10));
    struct Case {
        int64_t subtype;
        double posBefore;
        int stateBefore;
        int stateAfter;
        double posAfter;  // < 0: unchanged
    };
    // Traced examples: 104 at 5 s moves to the next snap point, the marker at 10 s; 105 at 12 s
    // moves to the previous one, that same marker; 106 while playing gives state 2, 108 while
    // stopped gives 3.
    const Case cases[] = {
        {100, 5, 0, 1, -1}, {101, 5, 1, 0, -1}, {102, 5, 1, 0, -1}, {103, 5, 0, 1, -1},
        {103, 5, 1, 0, -1}, {104, 5, 0, 0, 10}, {105, 12, 0, 0, 10}, {106, 5, 1, 2, -1},
        {108, 5, 0, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype);
        controller().setPlayState(c.stateBefore);
        engine().playPos.store(positionAt(c.posBefore));
        fnd::Notification n;
        n.name = kRemoteControlReceivedNotification;
        n.userInfo.set(kEventSubtypeKey, c.subtype);
        controller().remoteControlReceivedWithNotification(n);
        EXPECT_EQ(int(engine().playState.load()), c.stateAfter);
        EXPECT_EQ(engine().playPos.load(), positionAt(c.posAfter < 0 ? c.posBefore : c.posAfter));
        // Half a second is well past kRepeatPressInterval (0.2 s), so no press counts as a second
        // press of previous.
        input.wait(0.5);  // clear of the double-press window
    }
    // The end of a seek returns to the state before it.
    controller().setPlayState(1);
    // A begin subtype followed at once by the next subtype ends the seek, and the state returns to
    // playing as before the seek.
    for (int64_t begin : {106, 108}) {
        fnd::Notification n;
        n.name = kRemoteControlReceivedNotification;
        n.userInfo.set(kEventSubtypeKey, begin);
        controller().remoteControlReceivedWithNotification(n);
        n.userInfo.set(kEventSubtypeKey, begin + 1);
        controller().remoteControlReceivedWithNotification(n);
        EXPECT_EQ(engine().playState.load(), PlayState::Play);
    }
}

TEST_F(ViewTouches, SwipingTheSongGroupAsksForTheNeighbouringTrack) {
    std::vector<bool> asked;
    // The source always answers 0, no track, so the test sees only which direction each swipe
    // asked for, not a track change.
    controller().transport().setNextMediaItemSource([&](std::optional<uint64_t>, bool reverse) {
        asked.push_back(reverse);
        return uint64_t(0);
    });
    ui::Point c = ui::InputSimulator::centerOf(*screen().headerView);
    // A swipe left asks for the next track (reverse false), a swipe right for the previous one
    // (reverse true).
    input.drag(c, {c.x - 120, c.y}, 0.15, 5);
    input.drag(c, {c.x + 120, c.y}, 0.15, 5);
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    EXPECT_TRUE(controller().tipShownSwipeTrackChangeFlag());
}

// Play at a run-out end jumps: forwards at the end to 0, or to the loop-in with the loop on;
// backwards at 0 to the end; in the middle the position stays. The second tap pauses.
TEST_F(ViewTouches, PlayAtTheEndStartsOverFromTheTop) {
    struct Case {
        const char* what;
        int speed;
        bool loop;
        std::function<int64_t(EngineState&)> from, to;
    };
    const std::vector<Case> cases = {
        {"forwards at the end", 100, false, [](EngineState& e) { return e.songEnd(); },
         [](EngineState&) { return int64_t(0); }},
        {"forwards at the end, loop on", 70, true, [](EngineState& e) { return e.songEnd(); },
         [](EngineState& e) { return e.loopIn.load(); }},
        {"backwards at the start", -100, false, [](EngineState&) { return int64_t(0); },
         [](EngineState& e) { return e.songEnd(); }},
        {"forwards in the middle plays on", 100, false, [](EngineState&) { return positionAt(30); },
         [](EngineState&) { return positionAt(30); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineState& e = engine();
        controller().setSpeed(c.speed);
        // The loop points are stored before setLoopState, so turning the loop on sees them.
        e.loopIn.store(positionAt(10));
        e.loopOut.store(positionAt(20));
        controller().setLoopState(c.loop);
        e.playPos.store(c.from(e));
        input.tap(*screen().playButton);
        EXPECT_EQ(controller().playState(), 1);
        EXPECT_EQ(e.playPos.load(), c.to(e));
        input.tap(*screen().playButton);
        EXPECT_EQ(controller().playState(), 0);
    }
}
