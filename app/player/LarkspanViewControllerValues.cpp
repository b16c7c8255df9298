// LarkspanViewController: play state, speed, pitch and audio mode, their texts, steps and
// gestures, and the overlay that shows a value while it changes.

#include <algorithm>
#include <cmath>

#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "app/settings/SettingsKeys.h"
#include "app/views/AdjustableView.h"
#include "app/views/LocalizedString.h"
#include "app/views/ShowOKAlert.h"
#include "app/views/Theme.h"
#include "app/views/ValueOverviewView.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/PanGestureRecognizer.h"

namespace {

// Speed is in percent (100 is 1.00 x) and pitch in cents (100 is one semitone). setSpeed and
// setPitchShift clamp every value to these ranges, so speed runs from -10 x to 10 x and pitch from
// -36 to 36 semitones.
constexpr int kMinSpeed = -1000, kMaxSpeed = 1000;
constexpr int kMinPitch = -3600, kMaxPitch = 3600;

// Gesture state helpers. Ended and Cancelled both count as the finger leaving, so a cancelled hold
// clears its flag just as a release does.
bool began(const ui::GestureRecognizer& r) { return r.state() == ui::GestureRecognizer::State::Began; }
bool endedOrCancelled(const ui::GestureRecognizer& r) {
    return r.state() == ui::GestureRecognizer::State::Ended || r.state() == ui::GestureRecognizer::State::Cancelled;
}

}  // namespace

// ------------------------------------------------------------------ play state

void LarkspanViewController::setPlayState(int state) {
    // Setting the same state again does nothing. Without this early return, a second play would
    // overwrite playStartPos_ and restart the output.
    if (state == m_playState) return;
    EngineState& engine = EngineState::shared();
    m_playState = state;
    engine.playState.store(PlayState(state));
    if (state != 0) {
        // Only plain play (1) records where playback began. The seek states (2, 3) leave it alone,
        // so auto-return goes back to the spot where play was last pressed.
        if (state == 1) playStartPos_ = engine.playPos.load();
        updatePlayButtonImages();
        // The idle count is cleared before the output starts. Otherwise a count left over from
        // before could stop the output again at the next idle check.
        engine.idleBlocks.store(0);
        if (engine.output) engine.output->start();
    } else {
        updatePlayButtonImages();
        // With the auto-return setting on, every stop, whether from pause, stop or an
        // interruption, jumps back to the position saved when play began.
        if (fnd::UserDefaults::standard().boolForKey(settings::kAutoReturnOnStop)) engine.playPos.store(playStartPos_);
    }
    // Rate per state: 0 stops the engine. 1 uses speed as a factor, so 80 gives 0.8. 2 and 3 keep
    // the current rate if it is already at least 2.5 x in the seek direction, and otherwise force
    // it to 2.5 x. For example, a rate of 1.0 becomes -2.5 when entering state 2, while -4.0 stays
    // -4.0.
    switch (state) {
        case 0: engine.rate.store(0.0f); break;
        case 1: engine.rate.store(float(m_speed * 0.01)); break;
        case 2: engine.rate.store(std::min(engine.rate.load(), -2.5f)); break;
        case 3: engine.rate.store(std::max(engine.rate.load(), 2.5f)); break;
        default: break;
    }
}

void LarkspanViewController::updatePlayButtonImages() {
    if (!m_playButton) return;
    // Any non-zero state shows the pause images, including the two seek states.
    bool playing = m_playState != 0;
    m_playButton->setImage(playing ? m_pauseButtonImageNormal : m_playButtonImageNormal, ui::StateNormal);
    m_playButton->setImage(playing ? m_pauseButtonImageHighlighted : m_playButtonImageHighlighted,
                           ui::StateHighlighted);
}

void LarkspanViewController::onPlayPause(const void* sender) {
    EngineState& engine = EngineState::shared();
    if (!engine.songLoaded.load()) return;
    // This reads the engine's state, not m_playState. Stopped and both seek states all lead to
    // play; only Play leads to stop.
    int next = engine.playState.load() != PlayState::Play ? 1 : 0;
    setPlayState(next);
    // Only calls whose sender is the play button count toward the tip. onTogglePlayPause passes
    // null, so it never counts.
    if (sender && sender == static_cast<const void*>(m_playButton.get())) {
        // before holds the count prior to this tap. On the 20th tap before is 19, the first value
        // above 18. Because taps alternate play and stop, that tap is also a stop, so the tip can
        // appear then.
        int before = numPlayPauseTaps++;
        if (!tipShownPlayTapOnWaveform && next == 0 && before > 18 &&
            fnd::UserDefaults::standard().boolForKey(settings::kPlayPauseOnWaveTap)) {
            ShowOKAlert("Play/Pause Shortcut",
                        "Tip: instead of tapping on the play/pause button, you can tap on the waveform to play "
                        "or pause. You can disable this behavior using the the Tap Waveform to Play/Pause "
                        "option under Settings.",
                        *this);
            // Once set, the flag keeps the tip from showing again for this controller.
            tipShownPlayTapOnWaveform = true;
        }
    }
}

void LarkspanViewController::onPlay() { setPlayState(1); }
void LarkspanViewController::onPause() { setPlayState(0); }
// Stop and pause are the same state here, so auto-return applies to both.
void LarkspanViewController::onStop() { setPlayState(0); }
void LarkspanViewController::onTogglePlayPause() { onPlayPause(nullptr); }

void LarkspanViewController::onBeginSeekingBackward() {
    // The state before seeking is remembered so that the end of the seek can return to it.
    m_prevPlayState = int(EngineState::shared().playState.load());
    setPlayState(2);
}

void LarkspanViewController::onBeginSeekingForward() {
    m_prevPlayState = int(EngineState::shared().playState.load());
    setPlayState(3);
}

void LarkspanViewController::onEndSeekingBackward() { onEndSeekingBackwardOrForward(); }
void LarkspanViewController::onEndSeekingForward() { onEndSeekingBackwardOrForward(); }

void LarkspanViewController::onEndSeekingBackwardOrForward() {
    // Ending a seek that is no longer running (for example, after an interruption stopped it)
    // changes nothing.
    if (m_playState != 2 && m_playState != 3) return;
    // Only a previous plain play resumes. Any other previous state, a seek included, ends stopped.
    setPlayState(m_prevPlayState == 1 ? 1 : 0);
}

void LarkspanViewController::audioSessionRouteChanged(const fnd::Dictionary& userInfo) {
    // The route change reason is only logged; playback and output are not touched.
    int64_t reason = userInfo[audio::Session::routeChangeReasonKey].integerValue();
    if (reason == int64_t(audio::Session::RouteChangeReason::NewDeviceAvailable))
        fnd::log(fnd::LogLevel::Notice, "Headphones plugged in?");
    else if (reason == int64_t(audio::Session::RouteChangeReason::OldDeviceUnavailable))
        fnd::log(fnd::LogLevel::Notice, "Headphones unplugged?");
}

void LarkspanViewController::audioSessionInterruption(const fnd::Dictionary& userInfo) {
    EngineState& engine = EngineState::shared();
    int64_t type = userInfo[audio::Session::interruptionTypeKey].integerValue();
    if (type == int64_t(audio::Session::InterruptionType::Began)) {
        // Playback stops first, which also sets the rate to 0. Only then are the output stopped
        // and the vocoder reset.
        setPlayState(0);
        if (engine.output) engine.output->stop();
        if (engine.vocoder) engine.vocoder->reset();
    } else if (type == int64_t(audio::Session::InterruptionType::Ended)) {
        // The output comes back; playback stays stopped.
        engine.idleBlocks.store(0);
        // The idle count is cleared before restarting, as in setPlayState, so the restarted output
        // is not stopped at once.
        if (engine.output) engine.output->start();
    }
}

// ------------------------------------------------------------------ speed and pitch

void LarkspanViewController::setSpeed(int percent) {
    // Clamping comes first so that the label, the overlay, the BPM and the engine all see the same
    // value. For example, 1234 becomes 1000 and shows as "10.00 x".
    m_speed = std::clamp(percent, kMinSpeed, kMaxSpeed);
    std::string text = getSpeedString(m_speed);
    m_speedLabel->setText(text);
    if (valueOverview_) {
        valueOverview_->updateValue(text);
        // One overlay object serves both types, so its title is rewritten as well, in case the
        // overlay was opened for pitch.
        valueOverview_->updateTitle(valueOverviewTitleWithType(0));
    }
    updateBPMLabel();
    m_speedGroup->setAccessibilityLabel(getVOSpeedString(m_speed, true));
    // A disabled speed-up button gives the highlight color. Otherwise speeds of zero or below take
    // the playhead color.
    if (m_speedUpButton->isEnabled())
        m_speedLabel->setTextColor(m_speed <= 0 ? ThemePlayheadColor : ThemeDarkColor);
    else
        m_speedLabel->setTextColor(ThemeHighlightColor);
    EngineState& engine = EngineState::shared();
    engine.speed.store(float(m_speed * 0.01));
    // The live rate follows a new speed only while playing. A stopped rate of 0 and a seek rate of
    // 2.5 x or more are left untouched.
    if (engine.playState.load() == PlayState::Play) engine.rate.store(engine.speed.load());
}

void LarkspanViewController::setPitchShift(int cents) {
    m_pitchShift = std::clamp(cents, kMinPitch, kMaxPitch);
    std::string text = getPitchString(m_pitchShift);
    m_pitchLabel->setText(text);
    if (valueOverview_) {
        valueOverview_->updateValue(text);
        valueOverview_->updateTitle(valueOverviewTitleWithType(1));
    }
    m_pitchGroup->setAccessibilityLabel(getVOPitchString(m_pitchShift, true));
    // The engine receives the clamped pitch as a float number of cents.
    EngineState::shared().pitchShiftCents.store(float(m_pitchShift));
}

void LarkspanViewController::setAudioMode(int mode) {
    EngineState::shared().audioMode.store(AudioMode(mode));
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    // The mode is stored both in the engine and in the defaults; synchronize writes the defaults
    // at once.
    defaults.setInteger(settings::kAudioMode, mode);
    defaults.synchronize();
}

int LarkspanViewController::getAudioMode() const { return int(EngineState::shared().audioMode.load()); }

// Two decimals of percent/100: 105 gives "1.05 x" and -50 gives "-0.50 x".
std::string LarkspanViewController::getSpeedString(int percent) const { return fnd::format("%.2f x", percent / 100.0); }

std::string LarkspanViewController::getPitchString(int cents) const {
    return fnd::format("%.2f %s", cents / 100.0, LocalizedString("PITCH_UNITS").c_str());
}

// The verbose form puts the label in front and is used for the group's accessibility label.
// Announcements use the bare value, for example "80" plus the units.
std::string LarkspanViewController::getVOSpeedString(int percent, bool verbose) const {
    std::string units = LocalizedString("VO_SPEED_UNITS_PERCENT");
    if (verbose) return fnd::format("%s, %d %s", LocalizedString("VO_SPEED_LABEL").c_str(), percent, units.c_str());
    return fnd::format("%d %s", percent, units.c_str());
}

std::string LarkspanViewController::getVOPitchString(int cents, bool verbose) const {
    std::string prefix = verbose ? fnd::format("%s, ", LocalizedString("VO_PITCH_LABEL").c_str()) : std::string();
    // Only exactly +100 or -100 cents take the singular unit; 0 and every other value take the
    // plural.
    std::string unit = LocalizedString(std::abs(cents) == 100 ? "VO_PITCH_UNITS_SEMITONE_SINGULAR"
                                                              : "VO_PITCH_UNITS_SEMITONE_PLURAL");
    // Pitch that is not a whole number of semitones gets two decimals: 150 gives "1.50", while 300
    // gives "3".
    if (cents % 100 != 0) return prefix + fnd::format("%.2f %s", cents / 100.0, unit.c_str());
    return prefix + fnd::format("%d %s", cents / 100, unit.c_str());
}

std::string LarkspanViewController::getVOTimeString(double position, bool) const {
    // Positions count 1/256 of a frame at 44100 Hz; h is hundredths of a second. For 83.5 s, h is
    // 8350: 0 hours, 8350/6000 = 1 minute, and 8350/100 % 60 = 23 seconds, giving "1 minute 23
    // seconds".
    int64_t h = int64_t(std::trunc(position / 256.0 * 100.0 / 44100.0));
    int64_t hours = h / 360000, minutes = h / 6000 % 60, seconds = h / 100 % 60;
    const char* minuteWord = minutes == 1 ? "minute" : "minutes";
    const char* secondWord = seconds == 1 ? "second" : "seconds";
    if (hours < 1) return fnd::format("%d %s %d %s", int(minutes), minuteWord, int(seconds), secondWord);
    return fnd::format("%d %s %d %s %d %s", int(hours), hours == 1 ? "hour" : "hours", int(minutes), minuteWord,
                       int(seconds), secondWord);
}

void LarkspanViewController::updateBPMLabel() {
    // The shown BPM scales with speed: 120 BPM at 80 % gives round(96.0) = 96. A BPM of 0 shows "-
    // BPM".
    std::string value = m_originalBPM != 0
                            ? fnd::format("%d", int(std::round(float(m_originalBPM) * float(m_speed) / 100.0f)))
                            : std::string("-");
    m_bpmLabel->setText(value + " BPM");
}

void LarkspanViewController::updateTrackNumber(int64_t track, int64_t trackCount, int64_t disc, int64_t discCount) {
    // A zero track or count shows "-". The disc part is added only for a positive disc out of more
    // than one: track 3 of 12 on disc 1 of 2 gives "3/12 (1/2)".
    std::string t = track != 0 ? fnd::format("%ld", long(track)) : "-";
    std::string c = trackCount != 0 ? fnd::format("%ld", long(trackCount)) : "-";
    std::string text = t + "/" + c;
    if (disc > 0 && discCount > 1) text += fnd::format(" (%ld/%ld)", long(disc), long(discCount));
    m_trackNumberLabel->setText(text);
}

void LarkspanViewController::onSpeedUp() {
    // This snaps to the next multiple of 5 above the current speed. For 103, floor(20.6) + 1 = 21,
    // giving 105; for 105, 22 × 5 gives 110; for -3, floor(-0.6) + 1 = 0, giving 0.
    setSpeed(std::min(kMaxSpeed, int(std::floor(m_speed / 5.0) + 1) * 5));
    showValueOverviewWithType(0, true);
}

void LarkspanViewController::onSpeedDown() {
    // This snaps to the next multiple of 5 below the current speed. For 103, ceil(20.6) - 1 = 20,
    // giving 100; for 100, 19 × 5 gives 95.
    setSpeed(std::max(kMinSpeed, int(std::ceil(m_speed / 5.0) - 1) * 5));
    showValueOverviewWithType(0, true);
}

void LarkspanViewController::onPitchUp() {
    // Pitch steps are relative, so a pitch off the semitone grid stays off it: 150 becomes 250.
    // setPitchShift applies the ±3600 limit.
    setPitchShift(m_pitchShift + 100);
    showValueOverviewWithType(1, true);
}

void LarkspanViewController::onPitchDown() {
    setPitchShift(m_pitchShift - 100);
    showValueOverviewWithType(1, true);
}

void LarkspanViewController::onTimeUp() {
    EngineState& engine = EngineState::shared();
    // A step is a tenth of the song's frames, scaled by 256 into position units. With no cache the
    // length is 0 and the position does not move.
    double length = engine.cache ? double(engine.cache->songFrames()) : 0.0;
    int64_t target = int64_t(double(engine.playPos.load()) + 0.1 * length * 256.0);
    // Stepping forward is capped at the song's end.
    engine.playPos.store(std::min(engine.songEnd(), target));
}

void LarkspanViewController::onTimeDown() {
    EngineState& engine = EngineState::shared();
    double length = engine.cache ? double(engine.cache->songFrames()) : 0.0;
    int64_t target = int64_t(double(engine.playPos.load()) - 0.1 * length * 256.0);
    // Stepping back is capped at position 0.
    engine.playPos.store(std::max<int64_t>(0, target));
}

void LarkspanViewController::stepLongPress(ui::GestureRecognizer& recognizer, bool& held,
                                           void (LarkspanViewController::*step)(), unsigned overlayType) {
    // Only Began performs a step here. The held flag then stays set until Ended or Cancelled, and
    // m_autoRepeatCount starts again from 0 for each hold.
    if (began(recognizer)) {
        (this->*step)();
        held = true;
        m_autoRepeatCount = 0;
        // The step methods already show the overlay, so this call reschedules its one-second hide.
        showValueOverviewWithType(overlayType, true);
    } else if (endedOrCancelled(recognizer)) {
        held = false;
    }
}

void LarkspanViewController::onSpeedUpLongPress(ui::GestureRecognizer& r) {
    stepLongPress(r, m_speedUpLongPress, &LarkspanViewController::onSpeedUp, 0);
}

void LarkspanViewController::onSpeedDownLongPress(ui::GestureRecognizer& r) {
    stepLongPress(r, m_speedDownLongPress, &LarkspanViewController::onSpeedDown, 0);
}

void LarkspanViewController::onPitchUpLongPress(ui::GestureRecognizer& r) {
    stepLongPress(r, m_pitchUpLongPress, &LarkspanViewController::onPitchUp, 1);
}

void LarkspanViewController::onPitchDownLongPress(ui::GestureRecognizer& r) {
    stepLongPress(r, m_pitchDownLongPress, &LarkspanViewController::onPitchDown, 1);
}

void LarkspanViewController::onSpeedDoubleTap(ui::GestureRecognizer&) {
    // A double tap toggles between zero and the remembered value; the toggle does nothing when no
    // song is loaded.
    onToggleZeroSpeed();
    showValueOverviewWithType(0, true);
}

void LarkspanViewController::onPitchDoubleTap(ui::GestureRecognizer&) {
    onToggleZeroPitch();
    showValueOverviewWithType(1, true);
}

void LarkspanViewController::onToggleZeroSpeed() {
    EngineState& engine = EngineState::shared();
    if (!engine.songLoaded.load()) return;
    if (m_speed != 0) {
        m_oldSpeed = m_speed;
        // The whole play state is kept, but it is only ever compared with 0, stopped.
        toggledFromStop = m_playState;
        setSpeed(0);
        setPlayState(1);  // the sound freezes at the position
    } else {
        // With no remembered speed, the toggle back goes to 100 (1.00 x).
        setSpeed(m_oldSpeed != 0 ? m_oldSpeed : 100);
        m_oldSpeed = 0;
        // If the sound was stopped before speed went to zero, playback stops again; if it was
        // playing, it keeps playing at the restored speed.
        if (engine.playState.load() == PlayState::Play && toggledFromStop == 0) setPlayState(0);
        toggledFromStop = 0;
    }
}

void LarkspanViewController::onToggleZeroPitch() {
    if (!EngineState::shared().songLoaded.load()) return;
    if (m_pitchShift != 0) {
        m_oldPitchShift = m_pitchShift;
        setPitchShift(0);
    } else {
        // With nothing remembered, this sets 0 again, so a double tap at pitch 0 changes nothing.
        setPitchShift(m_oldPitchShift);
        m_oldPitchShift = 0;
    }
}

void LarkspanViewController::onSpeedHoldFinger(ui::GestureRecognizer& r) {
    // A hold only shows the current value; it hides after a second.
    if (began(r)) showValueOverviewWithType(0, true);
}

void LarkspanViewController::onPitchHoldFinger(ui::GestureRecognizer& r) {
    if (began(r)) showValueOverviewWithType(1, true);
}

void LarkspanViewController::onSpeedResetValue(ui::GestureRecognizer& r) {
    if (!EngineState::shared().songLoaded.load()) return;
    if (began(r)) {
        setSpeed(100);
        showValueOverviewWithType(0, true);
    } else if (r.state() == ui::GestureRecognizer::State::Ended) {
        // On release, the reset speed is announced for VoiceOver.
        ui::Accessibility::postAnnouncement(getVOSpeedString(m_speed, false));
    }
}

void LarkspanViewController::onPitchResetValue(ui::GestureRecognizer& r) {
    if (!EngineState::shared().songLoaded.load()) return;
    if (began(r)) {
        setPitchShift(0);
        showValueOverviewWithType(1, true);
    }
}

void LarkspanViewController::onSpeedChangeValue(ui::GestureRecognizer& r) {
    if (!EngineState::shared().songLoaded.load()) return;
    auto& pan = static_cast<ui::PanGestureRecognizer&>(r);
    if (began(r)) {
        // The starting value is saved because the pan translation is measured from where the drag
        // began, not from the last change.
        m_speedOnBeginPan = m_speed;
        // Auto-hide is off while dragging, so the overlay stays up for the whole drag.
        showValueOverviewWithType(0, false);
    } else if (r.state() == ui::GestureRecognizer::State::Changed) {
        // Five points of travel per percent.
        setSpeed(int(std::trunc(pan.translationInView(r.view()).x / 5.0 + m_speedOnBeginPan)));
    } else {
        // Only Ended hides the overlay. Any other final state just announces the value.
        if (r.state() == ui::GestureRecognizer::State::Ended) hideValueOverview();
        ui::Accessibility::postAnnouncement(getVOSpeedString(m_speed, false));
    }
}

void LarkspanViewController::onPitchChangeValue(ui::GestureRecognizer& r) {
    if (!EngineState::shared().songLoaded.load()) return;
    auto& pan = static_cast<ui::PanGestureRecognizer&>(r);
    if (began(r)) {
        m_pitchOnBeginPan = m_pitchShift;
        showValueOverviewWithType(1, false);
    } else if (r.state() == ui::GestureRecognizer::State::Changed) {
        // Five points of travel per cent.
        setPitchShift(int(std::trunc(pan.translationInView(r.view()).x / 5.0 + m_pitchOnBeginPan)));
    } else {
        if (r.state() == ui::GestureRecognizer::State::Ended) hideValueOverview();
        // Whatever the final state, the overlay is removed and released here.
        if (valueOverview_) valueOverview_->removeFromSuperview();
        valueOverview_.reset();
    }
}

void LarkspanViewController::receiveAccessibilityIncrement(const fnd::Notification& n) {
    fnd::log(fnd::LogLevel::Notice, "receiveAccessibilityIncrement");
    // The notification's object tells which adjustable group VoiceOver changed. The new value is
    // announced after the step.
    if (n.object == m_speedGroup.get()) {
        onSpeedUp();
        ui::Accessibility::postAnnouncement(getVOSpeedString(m_speed, false));
    } else if (n.object == m_pitchGroup.get()) {
        onPitchUp();
        ui::Accessibility::postAnnouncement(getVOPitchString(m_pitchShift, false));
    } else if (n.object == m_timeGroup.get()) {
        fnd::log(fnd::LogLevel::Notice, "receiveAccessibilityIncrement m_timeGroup");
        onTimeUp();
        // The time group steps by a tenth of the song, and the position after the step is
        // announced as minutes and seconds.
        ui::Accessibility::postAnnouncement(getVOTimeString(double(EngineState::shared().playPos.load()), false));
    }
}

void LarkspanViewController::receiveAccessibilityDecrement(const fnd::Notification& n) {
    fnd::log(fnd::LogLevel::Notice, "receiveAccessibilityDecrement");
    if (n.object == m_speedGroup.get()) {
        onSpeedDown();
        ui::Accessibility::postAnnouncement(getVOSpeedString(m_speed, false));
    } else if (n.object == m_pitchGroup.get()) {
        onPitchDown();
        ui::Accessibility::postAnnouncement(getVOPitchString(m_pitchShift, false));
    } else if (n.object == m_timeGroup.get()) {
        fnd::log(fnd::LogLevel::Notice, "receiveAccessibilityDecrement m_timeGroup");
        onTimeDown();
        ui::Accessibility::postAnnouncement(getVOTimeString(double(EngineState::shared().playPos.load()), false));
    }
}

// ------------------------------------------------------------------ the value overlay

void LarkspanViewController::showValueOverviewWithType(unsigned type, bool autohide) {
    // An overlay that is already up keeps its title and value here; setSpeed and setPitchShift
    // refresh them. Its pending hide is cancelled.
    if (valueOverview_) {
        invalidateHideOverviewValueTimer();
    } else {
        valueOverview_ = ValueOverviewView::overviewWithTitle(valueOverviewTitleWithType(type),
                                                              valueOverviewValueWithType(type));
        // A new overlay is centered in the screen's bounds.
        ui::Rect b = screen_->bounds();
        valueOverview_->setCenter({b.midX(), b.midY()});
        screen_->addSubview(valueOverview_);
    }
    // Without autohide, no timer is left running, so the overlay stays until hideValueOverview is
    // called.
    if (autohide) scheduleHideOverviewValueTimer();
}

void LarkspanViewController::hideValueOverview() {
    // With neither an overlay nor a timer there is nothing to do.
    if (!valueOverview_ && !hideValueOverviewTimer_) return;
    if (valueOverview_) valueOverview_->removeFromSuperview();
    valueOverview_.reset();
    invalidateHideOverviewValueTimer();
}

std::string LarkspanViewController::valueOverviewTitleWithType(unsigned type) const {
    // Type 0 is speed; any other type is pitch.
    return type == 0 ? "Speed" : "Pitch";
}

std::string LarkspanViewController::valueOverviewValueWithType(unsigned type) const {
    return type == 0 ? getSpeedString(m_speed) : getPitchString(m_pitchShift);
}

void LarkspanViewController::scheduleHideOverviewValueTimer() {
    // Any earlier timer is dropped first, so only the latest step's second counts.
    invalidateHideOverviewValueTimer();
    // The handler holds only a weak reference, so the timer does not keep the controller alive. If
    // the controller is gone when the timer fires, nothing happens.
    auto weak = weakSelf();
    hideValueOverviewTimer_ = dispatch::Timer::schedule(1.0, false, [weak](dispatch::Timer&) {
        auto self = weak.lock();
        if (!self) return;
        // hideValueOverview resets hideValueOverviewTimer_. This copy keeps the timer that is
        // running this handler alive until the handler returns.
        auto keepAlive = self->hideValueOverviewTimer_;  // this handler's own timer
        self->hideValueOverview();
    });
}

void LarkspanViewController::invalidateHideOverviewValueTimer() {
    // The timer is invalidated before it is released, so a timer still held elsewhere cannot fire.
    if (hideValueOverviewTimer_) hideValueOverviewTimer_->invalidate();
    hideValueOverviewTimer_.reset();
}
