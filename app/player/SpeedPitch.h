#pragma once
// SpeedPitch — speed (percent, -1000…1000) and pitch shift (cents, -3600…3600), the
// audio mode, their texts for the screen and for VoiceOver, the step buttons with their
// held-button repeat, the zero toggles, and the gestures on the two value labels.
//
// Setting a value clamps it, shows it, and hands it to the engine (a playing engine
// takes a new speed as its rate at once). Main thread only.

#include <memory>

namespace fnd {
struct Notification;
}
namespace ui {
class GestureRecognizer;
}
class OnValueGestureRecognizersDelegate;
class PlayerScreenAccess;
class Transport;
class ValueOverlay;
struct PlayerState;

class SpeedPitch : public std::enable_shared_from_this<SpeedPitch> {
public:
    static constexpr int kMinSpeed = -1000, kMaxSpeed = 1000;
    static constexpr int kMinPitch = -3600, kMaxPitch = 3600;

    // `screen` is where the values are shown; the overlay shows a value while it
    // changes; the transport freezes and resumes the sound for the zero-speed toggle and
    // takes VoiceOver's steps on the time.
    SpeedPitch(PlayerScreenAccess& screen, PlayerState& state, ValueOverlay& overlay, Transport& transport)
        : screenAccess_(screen), state_(state), overlay_(overlay), transport_(transport) {}

    // Wires the step buttons and the value labels' gestures.
    void installControls();

    void setSpeed(int percent);
    void setPitchShift(int cents);
    void setAudioMode(int mode);
    int getAudioMode() const;

    void updateBPMLabel();

    void onSpeedUp();
    void onSpeedDown();
    void onPitchUp();
    void onPitchDown();
    void onSpeedUpLongPress(ui::GestureRecognizer& recognizer);
    void onSpeedDownLongPress(ui::GestureRecognizer& recognizer);
    void onPitchUpLongPress(ui::GestureRecognizer& recognizer);
    void onPitchDownLongPress(ui::GestureRecognizer& recognizer);
    // Called by the screen timer: repeats the held step, one step every third tick.
    void autoRepeatHeldStep();
    int autoRepeatCount() const { return autoRepeatCount_; }
    // Forgets held buttons (a new song, a reset screen).
    void clearHeldButtons();

    void onSpeedDoubleTap(ui::GestureRecognizer& recognizer);
    void onPitchDoubleTap(ui::GestureRecognizer& recognizer);
    void onToggleZeroSpeed();
    void onToggleZeroPitch();
    void onSpeedHoldFinger(ui::GestureRecognizer& recognizer);
    void onPitchHoldFinger(ui::GestureRecognizer& recognizer);
    void onSpeedResetValue(ui::GestureRecognizer& recognizer);
    void onPitchResetValue(ui::GestureRecognizer& recognizer);
    void onSpeedChangeValue(ui::GestureRecognizer& recognizer);
    void onPitchChangeValue(ui::GestureRecognizer& recognizer);
    void receiveAccessibilityIncrement(const fnd::Notification& notification);
    void receiveAccessibilityDecrement(const fnd::Notification& notification);

private:
    void stepLongPress(ui::GestureRecognizer& recognizer, bool& held, void (SpeedPitch::*step)(), unsigned overlayType);

    PlayerScreenAccess& screenAccess_;
    PlayerState& state_;
    ValueOverlay& overlay_;
    Transport& transport_;
    bool speedDownHeld_ = false, speedUpHeld_ = false;
    bool pitchDownHeld_ = false, pitchUpHeld_ = false;
    int autoRepeatCount_ = 0;
    int speedOnBeginPan_ = 0;
    int pitchOnBeginPan_ = 0;
    int toggledFromStop_ = 0;
    std::shared_ptr<OnValueGestureRecognizersDelegate> onSpeedRecognizersDelegate_, onPitchRecognizersDelegate_;
};
