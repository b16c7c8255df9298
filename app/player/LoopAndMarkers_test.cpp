// The loop and marker buttons, the seek buttons and the step buttons, driven by injected
// touches on the offscreen player screen and checked against the engine's state.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/player/LarkspanViewController.h"
#include "app/player/LoopAndMarkers.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/Transport.h"
#include "app/settings/SettingsKeys.h"
#include "app/testing/AppFixture.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Label.h"

using apptest::AppFixture;
using apptest::onScreen;
using apptest::positionAt;

namespace {

// One second in engine position units, 44100 frames a second times 256 units a frame, so 15 *
// kSecond below is a jump of exactly 15 seconds.
constexpr int64_t kSecond = 44100 * 256;

// The gestures perform() can inject; each one maps to a single InputSimulator call on the button's
// centre.
enum class Gesture { Tap, DoubleTap, Hold };
// The six player-screen buttons that button() resolves.
enum class Control { Loop, A, B, Mark, Rewind, FastFwd };

// A loop given in seconds as a test writes it; an out below 0 stands for the song's end and is
// turned into songEnd() both in setLoop and in the expectations, never stored as -1.
struct Loop {
    double in, out;
    bool on;
};

}  // namespace

class PlayerControls : public apptest::SongFixture {
protected:
    // Resolves a Control to the live button on the current screen, so a test never holds a button
    // across screens; a value outside the enum falls through to the loop button.
    ui::Button& button(Control c) {
        PlayerScreenView& s = screen();
        switch (c) {
            case Control::Loop: return *s.loopButton;
            case Control::A: return *s.loopAButton;
            case Control::B: return *s.loopBButton;
            case Control::Mark: return *s.markButton;
            case Control::Rewind: return *s.rewindButton;
            case Control::FastFwd: return *s.fastFwdButton;
        }
        return *s.loopButton;
    }

    // Touches the button at its centre, so the touch lands on the button whatever its size; the
    // hold lasts 1.2 s.
    void perform(Control c, Gesture g) {
        ui::Point p = ui::InputSimulator::centerOf(button(c));
        switch (g) {
            case Gesture::Tap: input.tap(p); break;
            case Gesture::DoubleTap: input.doubleTap(p); break;
            case Gesture::Hold: input.pressAndHold(p, 1.2); break;
        }
        input.wait(0.5);  // every recognizer has settled
    }

    // Writes the loop bounds straight into the engine's atomics, but sends the on/off through the
    // controller rather than the engine's flag, because the table test checks the loop button's
    // selection as well as loopEnabled.
    void setLoop(Loop l) {
        engine().loopIn.store(positionAt(l.in));
        // An out below 0 becomes songEnd(): {0, -1, false} is the whole song with the loop off.
        engine().loopOut.store(l.out < 0 ? engine().songEnd() : positionAt(l.out));
        controller().setLoopState(l.on);
    }

};

// Each case starts from state written directly (loop, markers, position, play state), performs one
// gesture and then checks the loop bounds, the enabled flag, the loop button's selection and the
// marker list in order.
TEST_F(PlayerControls, LoopAndMarkerButtonsByTouch) {
    // Song of 60 s. A loop end of -1 stands for the song's end.
    struct Case {
        const char* what;
        Control control;
        Gesture gesture;
        double pos;
        bool playing;
        Loop before;
        std::vector<double> markersBefore;
        Loop after;
        std::vector<double> markersAfter;
    };
    // Double taps on A and B keep the length last set by a single tap: 2–8 is 6 s, so A at 20
    // gives 20–26 and B at 30 gives 24–30, while A at 57 is held at the song's end and B at 3 is
    // held at 0. A loop double tap at 25 between the markers 10, 20, 30 and 40 takes 20 and 30. A
    // marker at exactly 20 counts as the lower bound.
    const Case cases[] = {
        {"loop tap switches on", Control::Loop, Gesture::Tap, 5, false, {2, 8, false}, {}, {2, 8, true}, {}},
        {"loop tap switches off", Control::Loop, Gesture::Tap, 5, false, {2, 8, true}, {}, {2, 8, false}, {}},
        {"loop double tap: between the markers around", Control::Loop, Gesture::DoubleTap, 25, false,
         {0, -1, false}, {10, 20, 30, 40}, {20, 30, true}, {10, 20, 30, 40}},
        {"loop double tap: a marker exactly at the position counts", Control::Loop, Gesture::DoubleTap, 20, false,
         {0, -1, false}, {10, 20, 30}, {20, 30, true}, {10, 20, 30}},
        {"loop hold clears to the whole song, off", Control::Loop, Gesture::Hold, 5, false, {2, 8, true}, {},
         {0, -1, false}, {}},
        {"A sets the start", Control::A, Gesture::Tap, 5, false, {2, 8, false}, {}, {5, 8, true}, {}},
        {"A past the end moves the end to the next snap point", Control::A, Gesture::Tap, 12, false, {2, 8, false},
         {15}, {12, 15, true}, {15}},
        {"A on the end while stopped moves the end", Control::A, Gesture::Tap, 8, false, {2, 8, false}, {},
         {8, -1, true}, {}},
        {"A on the end while playing keeps the end", Control::A, Gesture::Tap, 8, true, {2, 8, true}, {}, {8, 8, true},
         {}},
        {"A double tap keeps the length from the new start", Control::A, Gesture::DoubleTap, 20, false,
         {2, 8, false}, {}, {20, 26, true}, {}},
        {"A double tap never passes the song's end", Control::A, Gesture::DoubleTap, 57, false, {2, 8, false}, {},
         {57, -1, true}, {}},
        {"A hold resets the start", Control::A, Gesture::Hold, 5, false, {2, 8, true}, {}, {0, 8, true}, {}},
        {"B sets the end", Control::B, Gesture::Tap, 6, false, {2, 8, false}, {}, {2, 6, true}, {}},
        {"B before the start moves the start to the previous snap point", Control::B, Gesture::Tap, 3, false,
         {5, 8, false}, {1}, {1, 3, true}, {1}},
        {"B double tap keeps the length from the new end", Control::B, Gesture::DoubleTap, 30, false, {2, 8, false},
         {}, {24, 30, true}, {}},
        {"B double tap never goes below 0", Control::B, Gesture::DoubleTap, 3, false, {2, 8, false}, {},
         {0, 3, true}, {}},
        {"B hold resets the end", Control::B, Gesture::Hold, 5, false, {2, 8, true}, {}, {2, -1, true}, {}},
        {"mark adds a marker", Control::Mark, Gesture::Tap, 5, false, {0, -1, false}, {10}, {0, -1, false}, {10, 5}},
        {"mark 0.1 s after a marker moves it", Control::Mark, Gesture::Tap, 10.1, false, {0, -1, false}, {10, 20},
         {0, -1, false}, {20, 10.1}},
        {"mark exactly on a marker removes it", Control::Mark, Gesture::Tap, 20, false, {0, -1, false}, {10, 20},
         {0, -1, false}, {10}},
        {"mark hold removes every marker", Control::Mark, Gesture::Hold, 5, false, {0, -1, false}, {10, 20},
         {0, -1, false}, {}},
    };
    // Every case sets up all the state it reads, so no case depends on the one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setLoop(c.before);
        // markers() hands out the controller's own list, which the test clears and fills in place;
        // without the clear, markers from the previous case would stay.
        controller().markers()->clear();
        for (double m : c.markersBefore) controller().markers()->push_back(positionAt(m));
        // The position is written into the engine before the play state is set, so the gesture
        // acts on this position.
        engine().playPos.store(positionAt(c.pos));
        controller().setPlayState(c.playing ? 1 : 0);
        perform(c.control, c.gesture);
        EXPECT_EQ(engine().loopIn.load(), positionAt(c.after.in));
        // As in setLoop, an expected out below 0 resolves to songEnd().
        EXPECT_EQ(engine().loopOut.load(), c.after.out < 0 ? engine().songEnd() : positionAt(c.after.out));
        EXPECT_EQ(engine().loopEnabled.load(), c.after.on);
        // The button's selection must agree with the engine's flag after every gesture, not only
        // after Loop taps.
        EXPECT_EQ(screen().loopButton->isSelected(), c.after.on);
        std::vector<int64_t> expected;
        for (double m : c.markersAfter) expected.push_back(positionAt(m));
        // The whole list is compared in order. New markers are appended, so "mark adds a marker"
        // expects {10, 5}. A marker that moves is removed and its new position appended, so a tap
        // at 10.1 turns {10, 20} into {20, 10.1}.
        EXPECT_EQ(*controller().markers(), expected);
        // Stops play after each case; otherwise the "A on the end while playing" case would leave
        // the next case starting while playing.
        controller().setPlayState(0);
    }
}

// With kAutoEnableLoop off, A and B still set the bounds to 4 and 6 s but leave the loop off. The
// table test runs with the fixture's defaults, where the same taps switch the loop on.
TEST_F(PlayerControls, AutoEnableOffLeavesTheLoopOff) {
    defaults().setBool(settings::kAutoEnableLoop, false);
    setLoop({2, 8, false});
    engine().playPos.store(positionAt(4));
    perform(Control::A, Gesture::Tap);
    engine().playPos.store(positionAt(6));
    perform(Control::B, Gesture::Tap);
    EXPECT_EQ(engine().loopIn.load(), positionAt(4));
    EXPECT_EQ(engine().loopOut.load(), positionAt(6));
    EXPECT_FALSE(engine().loopEnabled.load());
}

// With songLoaded false, the taps and holds on Loop, A and B, the Mark tap, and the loop double
// tap and cancel leave the loop at 2–8, off, with its one marker. Only the A double tap still
// acts.
TEST_F(PlayerControls, WithoutASongOnlyTheDoubleTapsOfAAndBAct) {
    setLoop({2, 8, false});
    controller().markers()->push_back(positionAt(3));
    engine().songLoaded.store(false);
    engine().playPos.store(positionAt(5));
    // Six gestures in all, a tap and a hold on each of the three loop buttons.
    for (Control c : {Control::Loop, Control::A, Control::B})
        for (Gesture g : {Gesture::Tap, Gesture::Hold}) perform(c, g);
    perform(Control::Mark, Gesture::Tap);
    // Called on the controller directly rather than by touch, so these handlers are checked even
    // without a gesture.
    controller().onLoopDoubleTap();
    controller().onLoopCancel();
    EXPECT_EQ(engine().loopIn.load(), positionAt(2));
    EXPECT_EQ(engine().loopOut.load(), positionAt(8));
    EXPECT_FALSE(engine().loopEnabled.load());
    EXPECT_EQ(controller().markers()->size(), 1u);
    // The double taps act on the length recorded by the last single tap (none here: 0).
    controller().onLoopADoubleTap();
    // The end becomes start plus the recorded length: 2 s + 0 = 2 s, the same as loopIn.
    EXPECT_EQ(engine().loopOut.load(), positionAt(2));
    // Sets the song back as loaded, so the fixture ends with a song as it began.
    engine().songLoaded.store(true);
}

// The first tap plays at rate 1 and the second stops at rate 0, so odd taps start play and even
// taps stop it.
TEST_F(PlayerControls, PlayButtonTogglesAndOffersTheWaveformTipOnce) {
    ui::Point play = ui::InputSimulator::centerOf(*screen().playButton);
    input.tap(play);
    EXPECT_EQ(engine().playState.load(), PlayState::Play);
    EXPECT_FLOAT_EQ(engine().rate.load(), 1.0f);
    input.tap(play);
    EXPECT_EQ(engine().playState.load(), PlayState::Stop);
    EXPECT_FLOAT_EQ(engine().rate.load(), 0.0f);
    // From the 20th tap on, a tap that stops offers the waveform shortcut, once.
    int alerts = 0;
    // Taps 3 to 24 continue the count. Tap 20 is the first stopping tap from the 20th on; taps 22
    // and 24 also stop but must not offer the tip again.
    for (int tap = 3; tap <= 24; ++tap) {
        input.tap(play);
        input.wait(0.5);
        // The offer shows as an AlertController presented by the player's controller. It is
        // dismissed without animation and followed by a wait before the next tap.
        if (dynamic_cast<ui::AlertController*>(controller().presentedViewController())) {
            ++alerts;
            EXPECT_EQ(tap, 20);
            controller().dismissViewController(false);
            input.wait(0.5);
        }
    }
    EXPECT_EQ(alerts, 1);
}

// The candidates are the markers, pushed out of order as 15, 30 and 5 so the lookup cannot rely on
// a sorted list, the loop bounds 10 and 20, and 0 and the song's end at the outer limits.
TEST_F(PlayerControls, SnapPoints) {
    setLoop({10, 20, true});
    for (double m : {15.0, 30.0, 5.0}) controller().markers()->push_back(positionAt(m));
    const int64_t end = engine().songEnd();
    struct Case {
        double pos;
        int64_t prev, next;
    };
    // Both searches skip a candidate equal to the position. At 15 the marker at 15 is passed over,
    // so previous is 10 and next is 20. At 12 the candidates below are 0, 5 and 10, giving 10. At
    // 45 and at 60 nothing lies ahead but the end.
    for (Case c : {Case{0, 0, positionAt(5)}, Case{5, 0, positionAt(10)}, Case{12, positionAt(10), positionAt(15)}, Case{15, positionAt(10), positionAt(20)},
                   Case{25, positionAt(20), positionAt(30)}, Case{45, positionAt(30), end}, Case{60, positionAt(30), end}}) {
        EXPECT_EQ(controller().getPrevSnapPoint(positionAt(c.pos)), c.prev) << c.pos;
        EXPECT_EQ(controller().getNextSnapPoint(positionAt(c.pos)), c.next) << c.pos;
    }
    // A loop start at 0 is not a candidate of its own; nothing below gives 0.
    setLoop({0, 50, false});
    controller().markers()->clear();
    EXPECT_EQ(controller().getPrevSnapPoint(positionAt(40)), 0);
    EXPECT_EQ(controller().getNextSnapPoint(positionAt(50)), end);
}

TEST_F(PlayerControls, SeekButtonsJumpAndSeekByTouch) {
    // Tap: previous/next snap point; hold: rewind or fast forward, back to the state
    // before on release.
    struct Case {
        const char* what;
        Control control;
        double pos;
        bool playing;
        std::vector<double> markers;
        double expectedPos;  // < 0: the song's end
    };
    const Case cases[] = {
        {"rewind tap: last snap point before", Control::Rewind, 25, false, {10, 20, 30}, 20},
        {"fast forward tap: next snap point", Control::FastFwd, 25, false, {10, 20, 30}, 30},
        {"fast forward with nothing ahead: the end", Control::FastFwd, 45, false, {10}, -1},
        {"rewind with nothing behind: the start", Control::Rewind, 5, false, {10}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A whole-song loop that is off, so only the markers and the song's ends decide each jump.
        setLoop({0, -1, false});
        controller().markers()->clear();
        for (double m : c.markers) controller().markers()->push_back(positionAt(m));
        engine().playPos.store(positionAt(c.pos));
        controller().setPlayState(c.playing ? 1 : 0);
        perform(c.control, Gesture::Tap);
        // As in the cases' comment, an expected position below 0 resolves to songEnd().
        EXPECT_EQ(engine().playPos.load(), c.expectedPos < 0 ? engine().songEnd() : positionAt(c.expectedPos));
        input.wait(0.5);  // clear of the double-press window
    }

    // The hold part runs once stopped and once playing. Each release must restore the controller's
    // play state from before the hold: 0 or 1.
    for (bool playing : {false, true}) {
        controller().setPlayState(playing ? 1 : 0);
        engine().rate.store(playing ? 1.0f : 0.0f);
        ui::Point p = ui::InputSimulator::centerOf(*screen().rewindButton);
        input.touchDown(p);
        // After 0.3 s held, the engine is rewinding at rate -2.5 or faster; fast forward below
        // expects 2.5 or more.
        input.wait(0.3);
        EXPECT_EQ(engine().playState.load(), PlayState::Rewind);
        EXPECT_LE(engine().rate.load(), -2.5f);
        input.touchUp(p);
        // Lets the release be handled in full before the play state is read.
        input.settle();
        EXPECT_EQ(controller().playState(), playing ? 1 : 0);
        p = ui::InputSimulator::centerOf(*screen().fastFwdButton);
        input.touchDown(p);
        input.wait(0.3);
        EXPECT_EQ(engine().playState.load(), PlayState::FastForward);
        EXPECT_GE(engine().rate.load(), 2.5f);
        input.touchUp(p);
        input.settle();
        EXPECT_EQ(controller().playState(), playing ? 1 : 0);
    }
}

// Markers at 10 and 20, playing at 25. The first press jumps to 20. A second press 0.1 s later
// goes on to 10 even though play moved on to 20.5. A press 0.3 s later is a plain jump back to 20.
TEST_F(PlayerControls, PreviousPressedAgainQuicklyGoesOneSnapPointFurther) {
    for (double m : {10.0, 20.0}) controller().markers()->push_back(positionAt(m));
    controller().setPlayState(1);
    engine().playPos.store(positionAt(25));
    controller().onPreviousTrack();
    EXPECT_EQ(engine().playPos.load(), positionAt(20));
    engine().playPos.store(positionAt(20.5));  // played on a little
    // clock is the fixture's clock, so the gap between presses is exactly 0.1 s whatever the
    // machine's speed.
    clock.advance(0.1);
    controller().onPreviousTrack();
    EXPECT_EQ(engine().playPos.load(), positionAt(10));  // one further: the press was a repeat
    // Slower than 0.2 s: a plain jump to the last snap point.
    engine().playPos.store(positionAt(20.5));
    clock.advance(0.3);
    controller().onPreviousTrack();
    EXPECT_EQ(engine().playPos.load(), positionAt(20));
}

TEST_F(PlayerControls, TheFirstPressAfterLaunchIsNeverARepeat) {
    // The previous press is "none", not a time: whatever the clock reads, the first press
    // (and the first after a track switch) jumps once.
    controller().markers()->push_back(positionAt(10));
    controller().markers()->push_back(positionAt(20));
    controller().setPlayState(1);
    engine().playPos.store(positionAt(20.5));
    // No press came before this one, so whatever the clock reads it is not a repeat: from 20.5 it
    // lands on 20, not 10.
    controller().onPreviousTrack();
    EXPECT_EQ(engine().playPos.load(), positionAt(20));
}

TEST_F(PlayerControls, TrackSwitchAtTheEndsAsksForTheNeighbouringTrack) {
    std::vector<bool> asked;
    // Stands in for the track source: it records each request's reverse flag and answers 0, so
    // nothing is loaded and the position stays where it was.
    controller().transport().setNextMediaItemSource([&](std::optional<uint64_t>, bool reverse) {
        asked.push_back(reverse);
        return uint64_t(0);  // no neighbour: nothing is loaded
    });
    defaults().setBool(settings::kAllowTrackSwitch, true);
    engine().playPos.store(0);
    // At position 0 previous asks for the track before (reverse true); at 45 next asks for the
    // track after (reverse false).
    controller().onPreviousTrack();
    engine().playPos.store(positionAt(45));
    controller().onNextTrack();
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
    EXPECT_EQ(engine().playPos.load(), positionAt(45));
    // Without the switch, the same presses only move within the song.
    asked.clear();
    defaults().setBool(settings::kAllowTrackSwitch, false);
    // With switching off, the same next press from 45 goes to the song's end and asks nothing.
    controller().onNextTrack();
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(engine().playPos.load(), engine().songEnd());
}

// With kLimitJumpTime on, a jump goes at most 15 s in each direction: from 40 back to 25 and from
// 10 forward to 25, compared to the unit.
TEST_F(PlayerControls, JumpsAreLimitedTo15Seconds) {
    defaults().setBool(settings::kLimitJumpTime, true);
    engine().playPos.store(positionAt(40));
    controller().onPreviousTrack();
    EXPECT_EQ(engine().playPos.load(), positionAt(40) - 15 * kSecond);
    engine().playPos.store(positionAt(10));
    controller().onNextTrack();
    EXPECT_EQ(engine().playPos.load(), positionAt(10) + 15 * kSecond);
}

// Loop 10–20 on and playing at 15. Next lands one unit past B; previous lands on A at 10, and play
// goes on at rate 1.
TEST_F(PlayerControls, JumpOntoTheLoopWhilePlayingLandsInsideIt) {
    setLoop({10, 20, true});
    controller().setPlayState(1);
    engine().playPos.store(positionAt(15));
    controller().onNextTrack();
    EXPECT_EQ(engine().playPos.load(), positionAt(20) + 1);  // just past B: the engine wraps to A
    engine().playPos.store(positionAt(15));
    // As in the seek test, the wait keeps this press clear of the double-press window.
    input.wait(0.5);
    controller().onPreviousTrack();
    EXPECT_EQ(engine().playPos.load(), positionAt(10));
    EXPECT_FLOAT_EQ(engine().rate.load(), 1.0f);
}

// A tap steps speed to the next multiple of 5 (103 up to 105, down to 100) and pitch by 100 from
// its current value (150 up to 250, down to 50). The engine gets the speed times 0.01 and the
// pitch in cents.
TEST_F(PlayerControls, StepButtonsTapAndRepeatWhileHeld) {
    struct Case {
        const char* what;
        // A pointer to member, so one loop body can reach each of the four buttons on the live
        // screen.
        std::shared_ptr<ui::Button> PlayerScreenView::*button;
        int speedBefore, pitchBefore;
        int speedAfterTap, pitchAfterTap;
        int speedStep, pitchStep;  // per repeat while held
    };
    const Case cases[] = {
        {"speed up", &PlayerScreenView::speedUpButton, 103, 0, 105, 0, 5, 0},
        {"speed down", &PlayerScreenView::speedDownButton, 103, 0, 100, 0, -5, 0},
        {"pitch up", &PlayerScreenView::pitchUpButton, 100, 150, 100, 250, 0, 100},
        {"pitch down", &PlayerScreenView::pitchDownButton, 100, 150, 100, 50, 0, -100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller().setSpeed(c.speedBefore);
        controller().setPitchShift(c.pitchBefore);
        ui::Point p = ui::InputSimulator::centerOf(*(screen().*c.button));
        input.tap(p);
        input.wait(0.5);
        EXPECT_EQ(controller().speed(), c.speedAfterTap);
        EXPECT_EQ(controller().pitchShift(), c.pitchAfterTap);
        EXPECT_FLOAT_EQ(engine().speed.load(), c.speedAfterTap * 0.01f);
        EXPECT_FLOAT_EQ(engine().pitchShiftCents.load(), float(c.pitchAfterTap));
        EXPECT_NE(controller().valueOverview(), nullptr);  // the overlay shows the value

        // Held: one step when the press is recognized, then one every 0.1 s.
        input.touchDown(p);
        // Just past the 0.5 s at which the press is recognized, when exactly one step must have
        // been taken.
        input.wait(0.5 + 0.001);
        int speedAtPress = controller().speed(), pitchAtPress = controller().pitchShift();
        EXPECT_EQ(speedAtPress, c.speedAfterTap + c.speedStep);
        EXPECT_EQ(pitchAtPress, c.pitchAfterTap + c.pitchStep);
        // Held 1 s more at one step each 0.1 s makes about 10 repeats; the 9 to 11 window allows
        // for where the timer falls against the wait.
        input.wait(1.0);
        input.touchUp(p);
        input.settle();
        // The repeats are the change since the press divided by the case's step, taken from
        // whichever of the two steps is not 0.
        int repeats = c.speedStep ? (controller().speed() - speedAtPress) / c.speedStep
                                  : (controller().pitchShift() - pitchAtPress) / c.pitchStep;
        EXPECT_GE(repeats, 9);
        EXPECT_LE(repeats, 11);
        int speedAtRelease = controller().speed(), pitchAtRelease = controller().pitchShift();
        // A further second after release must bring no step, so the repeat stops when the touch
        // ends.
        input.wait(1.0);
        EXPECT_EQ(controller().speed(), speedAtRelease);  // released: no more steps
        EXPECT_EQ(controller().pitchShift(), pitchAtRelease);
    }
}

// A double tap on a value label swaps it with 0 and remembers it: speed 80 goes to 0 and back to
// 80, pitch -300 to 0 and back.
TEST_F(PlayerControls, ValueLabelDoubleTapsToggleZero) {
    controller().setSpeed(80);
    ui::Point speed = ui::InputSimulator::centerOf(*screen().speedLabel);
    input.doubleTap(speed);
    input.wait(0.5);
    // Stopped before: plays at speed 0, a frozen sound at the position.
    EXPECT_EQ(controller().speed(), 0);
    EXPECT_EQ(engine().playState.load(), PlayState::Play);
    EXPECT_FLOAT_EQ(engine().speed.load(), 0.0f);
    input.doubleTap(speed);
    input.wait(0.5);
    // The second double tap brings back 80 and, since the player was stopped before the first,
    // stops play again.
    EXPECT_EQ(controller().speed(), 80);
    EXPECT_EQ(engine().playState.load(), PlayState::Stop);

    controller().setPitchShift(-300);
    ui::Point pitch = ui::InputSimulator::centerOf(*screen().pitchLabel);
    input.doubleTap(pitch);
    input.wait(0.5);
    EXPECT_EQ(controller().pitchShift(), 0);
    EXPECT_FLOAT_EQ(engine().pitchShiftCents.load(), 0.0f);
    input.doubleTap(pitch);
    input.wait(0.5);
    EXPECT_EQ(controller().pitchShift(), -300);
}

TEST_F(PlayerControls, ValueLabelsResetByHoldAndChangeByDrag) {
    struct Case {
        const char* what;
        bool speed;      // the speed label, else the pitch label
        int before;
        bool hold;       // hold 1 s, else drag
        double dx;       // the drag's travel in 10 moves; the pan counts from its first move
                         // past 10 points, then 5 points a step
        int after;
    };
    const Case cases[] = {
        {"speed hold resets to 100 %", true, 70, true, 0, 100},
        {"pitch hold resets to 0", false, -300, true, 0, 0},
        {"speed drag right", true, 100, false, 100, 116},  // (100 - 20) / 5
        {"speed drag left", true, 100, false, -150, 73},   // (-150 + 15) / 5
        {"pitch drag right", false, 0, false, 250, 45},    // (250 - 25) / 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.speed ? controller().setSpeed(c.before) : controller().setPitchShift(c.before);
        ui::Point p = ui::InputSimulator::centerOf(c.speed ? *screen().speedLabel : *screen().pitchLabel);
        if (c.hold)
            input.pressAndHold(p, 1.0);
        else
            input.drag(p, {p.x + c.dx, p.y}, 0.3, 10, 0.05);
        input.wait(0.5);
        EXPECT_EQ(c.speed ? controller().speed() : controller().pitchShift(), c.after);
        // Both are compared as value / 100, so one expectation fits both: speed 116 gives engine
        // speed 1.16, and pitch 45 gives 45 cents, that is 0.45.
        EXPECT_FLOAT_EQ(c.speed ? engine().speed.load() : engine().pitchShiftCents.load() / 100.0f,
                        c.after / 100.0f);
    }
}

TEST_F(PlayerControls, AudioModesReachTheEngineAndTheDefaults) {
    // Each mode must reach the engine's atomic, the controller's getter and the stored default
    // under kAudioMode; the loop ends on mode 0.
    for (int mode : {1, 2, 3, 4, 0}) {
        controller().setAudioMode(mode);
        EXPECT_EQ(int(engine().audioMode.load()), mode);
        EXPECT_EQ(controller().getAudioMode(), mode);
        EXPECT_EQ(defaults().integerForKey(settings::kAudioMode), mode);
    }
}
