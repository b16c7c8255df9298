/*
 * Binds the player screen's speed and pitch controls and keeps the shared player state, the
 * labels, the value overlay, accessibility labels and the shared engine in step. Every change goes
 * through setSpeed or setPitchShift, which clamp the value before anything else reads it. Taps
 * step by fixed amounts, long presses set held flags that autoRepeatHeldStep turns into repeated
 * steps, double taps toggle a value to zero and back, and pans on the labels change values by
 * distance. installControls must run on an instance owned by a shared_ptr, since it calls
 * shared_from_this, and before any handler can fire.
 */
#include "app/player/SpeedPitch.h"

#include <algorithm>
#include <cmath>

#include "app/player/GestureStates.h"
#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/PlayerState.h"
#include "app/player/Transport.h"
#include "app/player/ValueOverlay.h"
#include "app/player/ValueStrings.h"
#include "app/player/WeakAction.h"
#include "app/settings/SettingsKeys.h"
#include "app/views/AdjustableView.h"
#include "app/views/OnValueGestureRecognizersDelegate.h"
#include "app/views/Theme.h"
#include "engine/EngineState.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/LongPressGestureRecognizer.h"
#include "platform/ui/PanGestureRecognizer.h"
#include "platform/ui/TapGestureRecognizer.h"

void SpeedPitch::installControls() {
    PlayerScreenView& s = screenAccess_.screen();
    // shared_from_this requires the object to already be owned by a shared_ptr, so installControls
    // cannot run from a constructor.
    auto self = shared_from_this();
    auto gesture = [&](void (SpeedPitch::*method)(ui::GestureRecognizer&)) {
        return std::function<void(ui::GestureRecognizer&)>(weakAction(self, method));
    };

    // Taps step, holds repeat (driven by the screen timer).
    s.speedDownButton->addTarget(ui::TouchUpInside, weakAction(self, &SpeedPitch::onSpeedDown));
    s.speedUpButton->addTarget(ui::TouchUpInside, weakAction(self, &SpeedPitch::onSpeedUp));
    s.pitchDownButton->addTarget(ui::TouchUpInside, weakAction(self, &SpeedPitch::onPitchDown));
    s.pitchUpButton->addTarget(ui::TouchUpInside, weakAction(self, &SpeedPitch::onPitchUp));
    s.speedDownButton->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>(gesture(&SpeedPitch::onSpeedDownLongPress)));
    s.speedUpButton->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>(gesture(&SpeedPitch::onSpeedUpLongPress)));
    s.pitchDownButton->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>(gesture(&SpeedPitch::onPitchDownLongPress)));
    s.pitchUpButton->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>(gesture(&SpeedPitch::onPitchUpLongPress)));
    // Starts with no button marked held and a zero repeat count, so the timer does not step on the
    // first ticks.
    clearHeldButtons();

    // The value labels: hold shows the value, a long press resets it, a drag changes it,
    // a double tap toggles it to zero and back.
    auto speedDoubleTap = std::make_shared<ui::TapGestureRecognizer>(gesture(&SpeedPitch::onSpeedDoubleTap));
    speedDoubleTap->setNumberOfTapsRequired(2);
    s.speedLabel->addGestureRecognizer(speedDoubleTap);
    // The delegates are kept in members; the label's hold, reset and change gestures call back
    // through them.
    onSpeedRecognizersDelegate_ = OnValueGestureRecognizersDelegate::create(
        *s.speedLabel, gesture(&SpeedPitch::onSpeedHoldFinger), gesture(&SpeedPitch::onSpeedResetValue),
        gesture(&SpeedPitch::onSpeedChangeValue));
    onPitchRecognizersDelegate_ = OnValueGestureRecognizersDelegate::create(
        *s.pitchLabel, gesture(&SpeedPitch::onPitchHoldFinger), gesture(&SpeedPitch::onPitchResetValue),
        gesture(&SpeedPitch::onPitchChangeValue));
    auto pitchDoubleTap = std::make_shared<ui::TapGestureRecognizer>(gesture(&SpeedPitch::onPitchDoubleTap));
    pitchDoubleTap->setNumberOfTapsRequired(2);
    s.pitchLabel->addGestureRecognizer(pitchDoubleTap);

    s.speedLabel->setTextColor(ThemeDarkColor);
    s.pitchLabel->setTextColor(ThemeDarkColor);
}

void SpeedPitch::setSpeed(int percent) {
    PlayerState& state = state_;
    PlayerScreenView& s = screenAccess_.screen();
    // Clamped first, so the label, overlay, BPM label, accessibility label and engine all see the
    // same in-range value.
    state.speed = std::clamp(percent, kMinSpeed, kMaxSpeed);
    std::string text = ValueStrings::getSpeedString(state.speed);
    s.speedLabel->setText(text);
    overlay_.update(0, text);
    updateBPMLabel();
    s.speedGroup->setAccessibilityLabel(ValueStrings::getVOSpeedString(state.speed, true));
    // Only while the up button is enabled does the colour track the value, with the playhead
    // colour at speed 0 or below; otherwise the label shows the highlight colour.
    if (s.speedUpButton->isEnabled())
        s.speedLabel->setTextColor(state.speed <= 0 ? ThemePlayheadColor : ThemeDarkColor);
    else
        s.speedLabel->setTextColor(ThemeHighlightColor);
    EngineState& engine = EngineState::shared();
    // The engine takes a fraction: 75 % is stored as 0.75.
    engine.speed.store(float(state.speed * 0.01));
    // The rate follows only in the Play state, so stop and the seeking states keep the rate they
    // set.
    if (engine.playState.load() == PlayState::Play) engine.rate.store(engine.speed.load());
}

void SpeedPitch::setPitchShift(int cents) {
    PlayerState& state = state_;
    PlayerScreenView& s = screenAccess_.screen();
    state.pitchShift = std::clamp(cents, kMinPitch, kMaxPitch);
    std::string text = ValueStrings::getPitchString(state.pitchShift);
    s.pitchLabel->setText(text);
    overlay_.update(1, text);
    s.pitchGroup->setAccessibilityLabel(ValueStrings::getVOPitchString(state.pitchShift, true));
    // The engine takes the clamped value in cents, as a float.
    EngineState::shared().pitchShiftCents.store(float(state.pitchShift));
}

void SpeedPitch::setAudioMode(int mode) {
    EngineState::shared().audioMode.store(AudioMode(mode));
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    // The mode is written to defaults and synchronized, so it is the mode applied at the next
    // launch; getAudioMode reads the engine, not defaults.
    defaults.setInteger(settings::kAudioMode, mode);
    defaults.synchronize();
}

int SpeedPitch::getAudioMode() const { return int(EngineState::shared().audioMode.load()); }

void SpeedPitch::updateBPMLabel() {
    const PlayerState& state = state_;
    // The shown BPM is the original scaled by speed and rounded: 120 at 75 % gives 90. An original
    // of 0 shows "-".
    std::string value = state.originalBPM != 0
                            ? fnd::format("%d", int(std::round(float(state.originalBPM) * float(state.speed) / 100.0f)))
                            : std::string("-");
    screenAccess_.screen().bpmLabel->setText(value + " BPM");
}

void SpeedPitch::onSpeedUp() {
    // Moves to the next multiple of 5 above: 72 becomes 75, and 75 becomes 80.
    setSpeed(std::min(kMaxSpeed, int(std::floor(state_.speed / 5.0) + 1) * 5));
    overlay_.showValueOverviewWithType(0, true);
}

void SpeedPitch::onSpeedDown() {
    // Moves to the next multiple of 5 below: 72 becomes 70, and 70 becomes 65.
    setSpeed(std::max(kMinSpeed, int(std::ceil(state_.speed / 5.0) - 1) * 5));
    overlay_.showValueOverviewWithType(0, true);
}

void SpeedPitch::onPitchUp() {
    // One step is 100 cents; setPitchShift clamps the result.
    setPitchShift(state_.pitchShift + 100);
    overlay_.showValueOverviewWithType(1, true);
}

void SpeedPitch::onPitchDown() {
    setPitchShift(state_.pitchShift - 100);
    overlay_.showValueOverviewWithType(1, true);
}

// When the press begins, one step runs at once and the held flag is set; ending or cancelling
// clears the flag. Any other state is ignored.
void SpeedPitch::stepLongPress(ui::GestureRecognizer& recognizer, bool& held, void (SpeedPitch::*step)(),
                               unsigned overlayType) {
    if (gestureBegan(recognizer)) {
        (this->*step)();
        held = true;
        // Resetting the shared count makes the first repeat land three ticks after the press.
        autoRepeatCount_ = 0;
        overlay_.showValueOverviewWithType(overlayType, true);
    } else if (gestureEndedOrCancelled(recognizer)) {
        held = false;
    }
}

void SpeedPitch::onSpeedUpLongPress(ui::GestureRecognizer& r) { stepLongPress(r, speedUpHeld_, &SpeedPitch::onSpeedUp, 0); }
void SpeedPitch::onSpeedDownLongPress(ui::GestureRecognizer& r) {
    stepLongPress(r, speedDownHeld_, &SpeedPitch::onSpeedDown, 0);
}
void SpeedPitch::onPitchUpLongPress(ui::GestureRecognizer& r) { stepLongPress(r, pitchUpHeld_, &SpeedPitch::onPitchUp, 1); }
void SpeedPitch::onPitchDownLongPress(ui::GestureRecognizer& r) {
    stepLongPress(r, pitchDownHeld_, &SpeedPitch::onPitchDown, 1);
}

// Acts only for the first held button in this order and steps on every third call, so holding two
// buttons never steps both.
void SpeedPitch::autoRepeatHeldStep() {
    struct Held {
        bool held;
        void (SpeedPitch::*step)();
    };
    const Held order[] = {
        {speedDownHeld_, &SpeedPitch::onSpeedDown},
        {speedUpHeld_, &SpeedPitch::onSpeedUp},
        {pitchDownHeld_, &SpeedPitch::onPitchDown},
        {pitchUpHeld_, &SpeedPitch::onPitchUp},
    };
    for (const Held& h : order) {
        if (!h.held) continue;
        // The count is shared across buttons and reset when a press begins or when held buttons
        // are cleared.
        ++autoRepeatCount_;
        if (autoRepeatCount_ % 3 == 0) (this->*h.step)();
        return;
    }
}

void SpeedPitch::clearHeldButtons() {
    autoRepeatCount_ = 0;
    speedDownHeld_ = speedUpHeld_ = pitchDownHeld_ = pitchUpHeld_ = false;
}

void SpeedPitch::onSpeedDoubleTap(ui::GestureRecognizer&) {
    onToggleZeroSpeed();
    overlay_.showValueOverviewWithType(0, true);
}

void SpeedPitch::onPitchDoubleTap(ui::GestureRecognizer&) {
    onToggleZeroPitch();
    overlay_.showValueOverviewWithType(1, true);
}

void SpeedPitch::onToggleZeroSpeed() {
    EngineState& engine = EngineState::shared();
    // Nothing happens until a song is loaded.
    if (!engine.songLoaded.load()) return;
    PlayerState& state = state_;
    if (state.speed != 0) {
        // The speed before zeroing and the play state at that moment are remembered for the way
        // back.
        state.oldSpeed = state.speed;
        toggledFromStop_ = int(engine.playState.load());
        setSpeed(0);
        transport_.setPlayState(1);  // the sound freezes at the position
    } else {
        // A remembered speed of 0 falls back to 100 % so the toggle never stays silent.
        setSpeed(state.oldSpeed != 0 ? state.oldSpeed : 100);
        state.oldSpeed = 0;
        // Stops again only if playback started stopped when speed was zeroed and is still playing.
        if (engine.playState.load() == PlayState::Play && toggledFromStop_ == 0) transport_.setPlayState(0);
        toggledFromStop_ = 0;
    }
}

void SpeedPitch::onToggleZeroPitch() {
    if (!EngineState::shared().songLoaded.load()) return;
    PlayerState& state = state_;
    if (state.pitchShift != 0) {
        state.oldPitchShift = state.pitchShift;
        setPitchShift(0);
    } else {
        // Unlike speed, a remembered 0 restores 0, so a second toggle with nothing stored changes
        // nothing.
        setPitchShift(state.oldPitchShift);
        state.oldPitchShift = 0;
    }
}

void SpeedPitch::onSpeedHoldFinger(ui::GestureRecognizer& r) {
    // Only the start of the hold shows the overlay; later states do nothing.
    if (gestureBegan(r)) overlay_.showValueOverviewWithType(0, true);
}

void SpeedPitch::onPitchHoldFinger(ui::GestureRecognizer& r) {
    if (gestureBegan(r)) overlay_.showValueOverviewWithType(1, true);
}

void SpeedPitch::onSpeedResetValue(ui::GestureRecognizer& r) {
    if (!EngineState::shared().songLoaded.load()) return;
    // Reset happens when the press begins; when it ends, the new speed is announced for
    // accessibility.
    if (gestureBegan(r)) {
        setSpeed(100);
        overlay_.showValueOverviewWithType(0, true);
    } else if (r.state() == ui::GestureRecognizer::State::Ended) {
        ui::Accessibility::postAnnouncement(ValueStrings::getVOSpeedString(state_.speed, false));
    }
}

void SpeedPitch::onPitchResetValue(ui::GestureRecognizer& r) {
    if (!EngineState::shared().songLoaded.load()) return;
    // Pitch reset makes no announcement, unlike speed.
    if (gestureBegan(r)) {
        setPitchShift(0);
        overlay_.showValueOverviewWithType(1, true);
    }
}

void SpeedPitch::onSpeedChangeValue(ui::GestureRecognizer& r) {
    if (!EngineState::shared().songLoaded.load()) return;
    // Assumes the recognizer is the pan gesture the delegate was created with.
    auto& pan = static_cast<ui::PanGestureRecognizer&>(r);
    if (gestureBegan(r)) {
        // The value when the drag began; each change is measured from it, not from the last step.
        speedOnBeginPan_ = state_.speed;
        overlay_.showValueOverviewWithType(0, false);
    } else if (r.state() == ui::GestureRecognizer::State::Changed) {
        // Five points of travel per percent.
        setSpeed(int(std::trunc(pan.translationInView(r.view()).x / 5.0 + speedOnBeginPan_)));
    } else {
        // Any state other than began or changed announces the speed, but only Ended hides the
        // overlay.
        if (r.state() == ui::GestureRecognizer::State::Ended) overlay_.hideValueOverview();
        ui::Accessibility::postAnnouncement(ValueStrings::getVOSpeedString(state_.speed, false));
    }
}

void SpeedPitch::onPitchChangeValue(ui::GestureRecognizer& r) {
    if (!EngineState::shared().songLoaded.load()) return;
    auto& pan = static_cast<ui::PanGestureRecognizer&>(r);
    if (gestureBegan(r)) {
        // Dragging 52 points right from 0 gives trunc(10.4), so 10 cents.
        pitchOnBeginPan_ = state_.pitchShift;
        overlay_.showValueOverviewWithType(1, false);
    } else if (r.state() == ui::GestureRecognizer::State::Changed) {
        // Five points of travel per cent.
        setPitchShift(int(std::trunc(pan.translationInView(r.view()).x / 5.0 + pitchOnBeginPan_)));
    } else {
        if (r.state() == ui::GestureRecognizer::State::Ended) overlay_.hideValueOverview();
        // Runs for every state other than began or changed, after Ended has hidden the overlay.
        overlay_.discard();
    }
}

// Dispatches on which group posted the notification: speed, pitch or time. Each steps up once and
// announces the new value; another object only produces the log line.
void SpeedPitch::receiveAccessibilityIncrement(const fnd::Notification& n) {
    fnd::log(fnd::LogLevel::Notice, "receiveAccessibilityIncrement");
    PlayerScreenView& s = screenAccess_.screen();
    if (n.object == s.speedGroup.get()) {
        onSpeedUp();
        ui::Accessibility::postAnnouncement(ValueStrings::getVOSpeedString(state_.speed, false));
    } else if (n.object == s.pitchGroup.get()) {
        onPitchUp();
        ui::Accessibility::postAnnouncement(ValueStrings::getVOPitchString(state_.pitchShift, false));
    } else if (n.object == s.timeGroup.get()) {
        fnd::log(fnd::LogLevel::Notice, "receiveAccessibilityIncrement m_timeGroup");
        transport_.onTimeUp();
        ui::Accessibility::postAnnouncement(ValueStrings::getVOTimeString(double(EngineState::shared().playPos.load()), false));
    }
}

// Same as the increment handler, stepping down instead.
void SpeedPitch::receiveAccessibilityDecrement(const fnd::Notification& n) {
    fnd::log(fnd::LogLevel::Notice, "receiveAccessibilityDecrement");
    PlayerScreenView& s = screenAccess_.screen();
    if (n.object == s.speedGroup.get()) {
        onSpeedDown();
        ui::Accessibility::postAnnouncement(ValueStrings::getVOSpeedString(state_.speed, false));
    } else if (n.object == s.pitchGroup.get()) {
        onPitchDown();
        ui::Accessibility::postAnnouncement(ValueStrings::getVOPitchString(state_.pitchShift, false));
    } else if (n.object == s.timeGroup.get()) {
        fnd::log(fnd::LogLevel::Notice, "receiveAccessibilityDecrement m_timeGroup");
        transport_.onTimeDown();
        ui::Accessibility::postAnnouncement(ValueStrings::getVOTimeString(double(EngineState::shared().playPos.load()), false));
    }
}
