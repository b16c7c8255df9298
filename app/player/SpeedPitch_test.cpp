// Speed, pitch, their texts and gestures, the value overlay, and the play state.

#include <gtest/gtest.h>

#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "app/settings/SettingsKeys.h"
#include "app/testing/AppFixture.h"
#include "app/views/AdjustableView.h"
#include "app/views/Theme.h"
#include "app/views/ValueOverviewView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"

using apptest::AppFixture;

// SetUp launches the app, so each test starts with the player screen loaded. vc() returns the
// fixture's controller.
class ValuesTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        launch();
    }
    LarkspanViewController& vc() { return controller(); }
};

// Values outside -1000…1000 are clamped. The label shows percent / 100 with two decimals and " x".
// The engine gets the stored value × 0.01 (75 gives 0.75f). Zero and negative speeds use the
// playhead colour.
TEST_F(ValuesTest, SpeedAndPitchAreClampedAndShown) {
    struct Case {
        int set, stored;
        const char* label;
    };
    for (Case c : {Case{1200, 1000, "10.00 x"}, Case{-1200, -1000, "-10.00 x"}, Case{-5, -5, "-0.05 x"},
                   Case{0, 0, "0.00 x"}, Case{75, 75, "0.75 x"}}) {
        vc().setSpeed(c.set);
        EXPECT_EQ(vc().speed(), c.stored);
        EXPECT_EQ(screen().speedLabel->text(), c.label);
        EXPECT_FLOAT_EQ(engine().speed.load(), c.stored * 0.01f);
        EXPECT_EQ(screen().speedLabel->textColor(), c.stored <= 0 ? ThemePlayheadColor : ThemeDarkColor);
    }
    vc().setPitchShift(-5000);
    EXPECT_EQ(vc().pitchShift(), -3600);
    EXPECT_EQ(screen().pitchLabel->text(), "-36.00 st");
    vc().setPitchShift(5000);
    EXPECT_EQ(vc().pitchShift(), 3600);
}

// Speed steps go to the next multiple of five in the step direction: 103 up gives 105, 103 down
// gives 100, 100 up gives 105. They clamp at the ends: 997 up gives 1000, and 1000 up stays at
// 1000. Pitch steps 100 cents from where it stands: 150, 250, 150, 50.
TEST_F(ValuesTest, SpeedStepsSnapToFivesAndPitchStepsBySemitones) {
    struct Case {
        int from;
        bool up;
        int to;
    };
    for (Case c : {Case{103, true, 105}, Case{103, false, 100}, Case{100, true, 105}, Case{-3, true, 0},
                   Case{-3, false, -5}, Case{997, true, 1000}, Case{-998, false, -1000}, Case{1000, true, 1000}}) {
        vc().setSpeed(c.from);
        c.up ? vc().onSpeedUp() : vc().onSpeedDown();
        EXPECT_EQ(vc().speed(), c.to) << c.from << (c.up ? " up" : " down");
    }
    vc().setPitchShift(150);
    vc().onPitchUp();
    EXPECT_EQ(vc().pitchShift(), 250);
    vc().onPitchDown();
    vc().onPitchDown();
    EXPECT_EQ(vc().pitchShift(), 50);
}

// The verbose form adds a "Speed, " or "Pitch, " prefix. Whole semitones drop the decimals, and
// exactly ±1 takes the singular.
TEST_F(ValuesTest, VoiceOverTexts) {
    EXPECT_EQ(vc().getVOSpeedString(80, true), "Speed, 80 percent");
    EXPECT_EQ(vc().getVOSpeedString(80, false), "80 percent");
    struct Case {
        int cents;
        const char* verbose;
        const char* plain;
    };
    for (Case c : {Case{150, "Pitch, 1.50 semitones", "1.50 semitones"}, Case{100, "Pitch, 1 semitone", "1 semitone"},
                   Case{-100, "Pitch, -1 semitone", "-1 semitone"}, Case{0, "Pitch, 0 semitones", "0 semitones"},
                   Case{-250, "Pitch, -2.50 semitones", "-2.50 semitones"}}) {
        EXPECT_EQ(vc().getVOPitchString(c.cents, true), c.verbose);
        EXPECT_EQ(vc().getVOPitchString(c.cents, false), c.plain);
    }
    // Builds a position from seconds: frames at 44100 a second, times 256 steps per frame.
    auto at = [](double s) { return double(int64_t(s * 44100) * 256); };
    EXPECT_EQ(vc().getVOTimeString(at(90), false), "1 minute 30 seconds");
    EXPECT_EQ(vc().getVOTimeString(at(61), false), "1 minute 1 second");
    EXPECT_EQ(vc().getVOTimeString(at(3725), false), "1 hour 2 minutes 5 seconds");
    // Hours appear only when there is at least one. Minutes and seconds appear even when they are
    // 0.
    EXPECT_EQ(vc().getVOTimeString(at(7200), false), "2 hours 0 minutes 0 seconds");
}

// The label reads "- BPM" until an original tempo is set, then shows original × speed / 100: 120 ×
// 0.75 gives 90.
TEST_F(ValuesTest, TempoAndTrackLabels) {
    EXPECT_EQ(screen().bpmLabel->text(), "- BPM");
    vc().setOriginalBPM(120);
    vc().setSpeed(75);
    EXPECT_EQ(screen().bpmLabel->text(), "90 BPM");
    vc().setOriginalBPM(99);
    vc().setSpeed(50);  // 49.5 rounds away from zero
    EXPECT_EQ(screen().bpmLabel->text(), "50 BPM");
    // Track 0 gives "-/-". The parenthesised pair appears for 2, 2 but not for 0, 0, and not when
    // the track is 0.
    vc().updateTrackNumber(7, 12, 0, 0);
    EXPECT_EQ(screen().trackNumberLabel->text(), "7/12");
    vc().updateTrackNumber(0, 0, 1, 1);
    EXPECT_EQ(screen().trackNumberLabel->text(), "-/-");
    vc().updateTrackNumber(3, 10, 2, 2);
    EXPECT_EQ(screen().trackNumberLabel->text(), "3/10 (2/2)");
}

// One overlay view serves both values. A second change reuses the same view and restarts its
// timer, so it is still shown 1.2 s after the first change and gone 1.1 s after the last.
TEST_F(ValuesTest, OverlayIsSharedBetweenSpeedAndPitchAndHidesAfterASecond) {
    vc().onSpeedUp();
    auto overlay = vc().valueOverview();
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->titleLabel().text(), "Speed");
    EXPECT_EQ(overlay->valueLabel().text(), "1.05 x");
    EXPECT_EQ(overlay->superview(), &screen());
    EXPECT_EQ(overlay->center(), screen().bounds().center());
    clock.advance(0.6);
    vc().onPitchUp();
    EXPECT_EQ(vc().valueOverview(), overlay);
    EXPECT_EQ(overlay->titleLabel().text(), "Pitch");
    EXPECT_EQ(overlay->valueLabel().text(), "1.00 st");
    clock.advance(0.6);  // 1.2 s after the first change, 0.6 s after the last
    EXPECT_NE(vc().valueOverview(), nullptr);
    clock.advance(0.5);
    EXPECT_EQ(vc().valueOverview(), nullptr);
    EXPECT_EQ(overlay->superview(), nullptr);
}

// Each group changes only its own value: speed 100 becomes 105, pitch 0 becomes -100. The two
// announcements use the plain texts, in that order.
TEST_F(ValuesTest, AccessibilityAdjustsTheGroupThatAsked) {
    screen().speedGroup->accessibilityIncrement();
    EXPECT_EQ(vc().speed(), 105);
    screen().pitchGroup->accessibilityDecrement();
    EXPECT_EQ(vc().pitchShift(), -100);
    const auto& said = ui::Accessibility::announcements();
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[said.size() - 2], "105 percent");
    EXPECT_EQ(said.back(), "-1 semitone");
}

// With no song loaded the toggle does nothing and the default 100 stays. With a song, the first
// toggle keeps 80 and plays at 0. The second toggle restores 80 and stops again, because playback
// was stopped before.
TEST_F(ValuesTest, ToggleZeroSpeedNeedsASongAndFreezesTheSound) {
    vc().onToggleZeroSpeed();
    EXPECT_EQ(vc().speed(), 100);  // no song: nothing
    ASSERT_GT(openSong(20), 0);
    vc().setSpeed(80);
    vc().onToggleZeroSpeed();
    EXPECT_EQ(vc().speed(), 0);
    EXPECT_EQ(vc().playState(), 1);  // playing at speed 0
    vc().onToggleZeroSpeed();
    EXPECT_EQ(vc().speed(), 80);
    EXPECT_EQ(vc().playState(), 0);  // it was stopped before
}

// Play sets the rate to speed / 100 (150 gives 1.5). Repeating the same state keeps a rate stored
// in between. Rewind forces at least -2.5 backwards, and stop sets 0.
TEST_F(ValuesTest, PlayStateSetsTheRateAtOnce) {
    ASSERT_GT(openSong(20), 0);
    vc().setSpeed(150);
    vc().setPlayState(1);
    EXPECT_FLOAT_EQ(engine().rate.load(), 1.5f);
    EXPECT_EQ(screen().playButton->image(), ui::Image::named("PauseButtonIcon"));
    engine().rate.store(1.0f);
    vc().setPlayState(1);  // unchanged state: no rate jump
    EXPECT_FLOAT_EQ(engine().rate.load(), 1.0f);
    vc().setPlayState(2);
    EXPECT_FLOAT_EQ(engine().rate.load(), -2.5f);
    vc().setPlayState(0);
    EXPECT_FLOAT_EQ(engine().rate.load(), 0.0f);
    EXPECT_EQ(screen().playButton->image(), ui::Image::named("PlayButtonIcon"));
}

// With auto-return on, stopping puts the position back to where the last play began, not where
// playback had reached.
TEST_F(ValuesTest, AutoReturnOnStopGoesBackToWherePlayBegan) {
    ASSERT_GT(openSong(20), 0);
    defaults().setBool(settings::kAutoReturnOnStop, true);
    engine().playPos.store(1000 * 256);
    vc().setPlayState(1);
    engine().playPos.store(50000 * 256);
    vc().setPlayState(0);
    EXPECT_EQ(engine().playPos.load(), 1000 * 256);
}

// The mode reaches both the engine and the user defaults. A separate UserDefaults instance reads
// back 2.
TEST_F(ValuesTest, AudioModeIsAppliedAndStored) {
    vc().setAudioMode(2);
    EXPECT_EQ(vc().getAudioMode(), 2);
    EXPECT_EQ(engine().audioMode.load(), AudioMode::MonoRight);
    fnd::UserDefaults other;
    EXPECT_EQ(other.integerForKey(settings::kAudioMode), 2);
}
