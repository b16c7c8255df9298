/*
 * Runs the player's transport: play, pause and stop, seeking, jumps between snap points, track
 * switches, lock-screen commands, audio-session events, and scrubbing on the waveform and the
 * navigator strip. Every change is written into the shared EngineState (playState, rate, playPos,
 * scrubTarget, scrubbing). setPlayState is the one path that changes play state, rate and the play
 * button image together, and most handlers go through it. installControls and
 * installRemoteCommandTargets call shared_from_this or weak_from_this, so they can only run once a
 * shared_ptr owns the object. Positions count 256 steps per frame at 44100 frames a second.
 */
#include "app/player/Transport.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/player/AlertSink.h"
#include "app/player/GestureStates.h"
#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/PlayerState.h"
#include "app/player/WeakAction.h"
#include "app/settings/SettingsKeys.h"
#include "app/views/KeyboardView.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/WaveformView.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/LaunchTrace.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/RemoteCommandCenter.h"
#include "platform/ui/Button.h"
#include "platform/ui/LongPressGestureRecognizer.h"
#include "platform/ui/SwipeGestureRecognizer.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/Touch.h"

namespace {

// Reads the setting again on every call, so a change in Settings applies from the next press.
bool defaultOn(const char* key) { return fnd::UserDefaults::standard().boolForKey(key); }

}  // namespace

// Removes each target recorded by installRemoteCommandTargets, so the shared command center keeps
// no handler after this object is gone.
Transport::~Transport() {
    auto& center = media::RemoteCommandCenter::shared();
    for (auto& [kind, id] : commandTargets_) center.command(kind).removeTarget(id);
}

// No highlighted images are set, so only the normal image changes between play and pause. The
// screen must already be loaded, because its buttons are dereferenced without a check.
void Transport::installControls() {
    playImageNormal_ = ui::Image::named("PlayButtonIcon");
    pauseImageNormal_ = ui::Image::named("PauseButtonIcon");
    playImageHighlighted_ = nullptr;
    pauseImageHighlighted_ = nullptr;
    updatePlayButtonImages();
    // The play button's target captures only a weak reference, so the button does not keep the
    // Transport alive.
    std::weak_ptr<Transport> weak = weak_from_this();
    std::shared_ptr<Transport> me = shared_from_this();
    PlayerScreenView& s = screenAccess_.screen();
    s.playButton->addTarget(ui::TouchUpInside, [weak](ui::Control& sender) {
        if (auto self = weak.lock()) self->onPlayPause(&sender);
    });
    // These adapt member pointers for weakAction: gesture for handlers that take the recognizer,
    // tap for handlers that take no arguments.
    auto gesture = [&](void (Transport::*method)(ui::GestureRecognizer&)) { return weakAction(me, method); };
    auto tap = [&](void (Transport::*method)()) { return weakAction(me, method); };
    // A hold seeks; a tap jumps. The hold does not cancel the button's own touches.
    auto seekButton = [&](ui::Button& button, void (Transport::*hold)(ui::GestureRecognizer&),
                          void (Transport::*jump)()) {
        auto press = std::make_shared<ui::LongPressGestureRecognizer>(gesture(hold));
        // After 0.2 s the press counts as a hold and seeking starts. Up to 100 points of drift
        // still count as a hold, so a sliding thumb keeps seeking.
        press->setMinimumPressDuration(0.2);
        press->setCancelsTouchesInView(false);
        press->setAllowableMovement(100);
        button.addGestureRecognizer(press);
        button.addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>(tap(jump)));
    };
    seekButton(*s.rewindButton, &Transport::onRewindLongPress, &Transport::onRewindTap);
    seekButton(*s.fastFwdButton, &Transport::onFastFwdLongPress, &Transport::onFastFwdTap);
    // Swiping the song group changes to the neighbouring track of the album.
    for (ui::View* view : {static_cast<ui::View*>(s.headerView.get()), static_cast<ui::View*>(s.songsButton.get())}) {
        // Each view gets one recognizer per direction, because a swipe recognizer has a single
        // direction. onSongGroupSwipe reads that direction back.
        for (unsigned direction : {unsigned(ui::SwipeLeft), unsigned(ui::SwipeRight)}) {
            auto swipe = std::make_shared<ui::SwipeGestureRecognizer>(gesture(&Transport::onSongGroupSwipe));
            swipe->setDirection(direction);
            view->addGestureRecognizer(swipe);
        }
    }
    // With no earlier skip-back press on record, the first press cannot count as a repeat.
    lastSkipBackClickTime_.reset();
}

void Transport::installRemoteCommandTargets() {
    auto& center = media::RemoteCommandCenter::shared();
    std::weak_ptr<Transport> weak = weak_from_this();
    // Enables the command and keeps the kind and target id, so the destructor can remove the
    // target.
    auto add = [&](media::RemoteCommandKind kind, media::RemoteCommand::Handler handler) {
        media::RemoteCommand& command = center.command(kind);
        command.setEnabled(true);
        commandTargets_.emplace_back(kind, command.addTarget(std::move(handler)));
    };
    add(media::RemoteCommandKind::SkipBackward, [weak](const media::RemoteCommandEvent& e) {
        auto self = weak.lock();
        return self ? self->skipBackwardEvent(e) : media::RemoteCommandStatus::CommandFailed;
    });
    add(media::RemoteCommandKind::SkipForward, [weak](const media::RemoteCommandEvent& e) {
        auto self = weak.lock();
        return self ? self->skipForwardEvent(e) : media::RemoteCommandStatus::CommandFailed;
    });
    // Play and Pause share this toggling handler, so either command flips the engine's current
    // state rather than forcing one. It reports Success even when onPlayPause returns early
    // because no song is loaded.
    auto playPause = [weak](const media::RemoteCommandEvent& e) {
        auto self = weak.lock();
        if (!self) return media::RemoteCommandStatus::CommandFailed;
        self->onPlayPause(&e);
        return media::RemoteCommandStatus::Success;
    };
    add(media::RemoteCommandKind::Pause, playPause);
    add(media::RemoteCommandKind::Play, playPause);
}

// States are 0 stop, 1 play, 2 rewind, 3 fast forward. Asking for the state already shown returns
// at once, so a rate stored in between is kept and playStartPos_ is not moved.
void Transport::setPlayState(int state) {
    const PlayerState& player = state_;
    if (state == shownPlayState_) return;
    EngineState& engine = EngineState::shared();
    shownPlayState_ = state;
    engine.playState.store(PlayState(state));
    if (state != 0) {
        if (state == 1) {
            // restartAtTheEnd may move playPos first, so the recorded start is where playback
            // really begins.
            restartAtTheEnd();
            playStartPos_ = engine.playPos.load();
            fnd::LaunchTrace::mark("playback-started");
        }
        updatePlayButtonImages();
        // The same pair, idleBlocks cleared and output started, appears wherever sound must go on:
        // end of an interruption, waveform touch, mask note.
        engine.idleBlocks.store(0);
        if (engine.output) engine.output->start();
    } else {
        updatePlayButtonImages();
        // playStartPos_ changes only on entering state 1, so rewind and fast forward do not move
        // the return point.
        if (fnd::UserDefaults::standard().boolForKey(settings::kAutoReturnOnStop)) engine.playPos.store(playStartPos_);
    }
    switch (state) {
        case 0: engine.rate.store(0.0f); break;
        // Speed in percent becomes the rate: 150 gives 1.5f.
        case 1: engine.rate.store(float(player.speed * 0.01)); break;
        // Rewind is at least 2.5 backwards but keeps a faster rate already running: 1.0 becomes
        // -2.5, and -4.0 stays. Fast forward mirrors this with +2.5.
        case 2: engine.rate.store(std::min(engine.rate.load(), -2.5f)); break;
        case 3: engine.rate.store(std::max(engine.rate.load(), 2.5f)); break;
        default: break;
    }
}

void Transport::restartAtTheEnd() {
    // Play where the song has run out (its end, or its start when it plays backwards) would
    // stop again at once: it starts over from the other end, inside the loop when one is on.
    EngineState& engine = EngineState::shared();
    if (!engine.songLoaded.load()) return;
    const int64_t end = engine.songEnd(), pos = engine.playPos.load();
    const bool loop = engine.loopEnabled.load();
    // Speed 100, playPos at the end, loop on: playback restarts at loopIn. At speed 0 neither
    // branch moves the position.
    if (state_.speed > 0 && pos >= end)
        engine.playPos.store(loop ? engine.loopIn.load() : 0);
    else if (state_.speed < 0 && pos <= 0)
        engine.playPos.store(loop ? engine.loopOut.load() : end);
}

// Does nothing until the screen is loaded. Rewind and fast forward also show the pause image,
// because any state other than 0 counts as playing.
void Transport::updatePlayButtonImages() {
    if (!screenAccess_.isScreenLoaded()) return;
    ui::Button& button = *screenAccess_.screen().playButton;
    bool playing = shownPlayState_ != 0;
    button.setImage(playing ? pauseImageNormal_ : playImageNormal_, ui::StateNormal);
    button.setImage(playing ? pauseImageHighlighted_ : playImageHighlighted_, ui::StateHighlighted);
}

void Transport::onPlayPause(const void* sender) {
    EngineState& engine = EngineState::shared();
    if (!engine.songLoaded.load()) return;
    // Anything but Play, including rewinding or fast forwarding, becomes play. Play becomes stop.
    int next = engine.playState.load() != PlayState::Play ? 1 : 0;
    setPlayState(next);
    // Only taps on the on-screen button count toward the tip. Lock-screen commands pass their
    // event and waveform taps pass nullptr.
    if (sender && sender == static_cast<const void*>(screenAccess_.screen().playButton.get())) {
        int before = numPlayPauseTaps_++;
        // The tip can show only on a pause, from the 20th counted tap on (the counter was at least
        // 19 before this one), once, and only while tap-to-play on the waveform is enabled.
        if (!tipShownPlayTapOnWaveform_ && next == 0 && before > 18 &&
            fnd::UserDefaults::standard().boolForKey(settings::kPlayPauseOnWaveTap)) {
            alerts_.showTip("Play/Pause Shortcut",
                            "Tip: instead of tapping on the play/pause button, you can tap on the waveform to play "
                            "or pause. You can disable this behavior using the the Tap Waveform to Play/Pause "
                            "option under Settings.");
            tipShownPlayTapOnWaveform_ = true;
        }
    }
}

void Transport::onPlay() { setPlayState(1); }
void Transport::onPause() { setPlayState(0); }
void Transport::onStop() { setPlayState(0); }
void Transport::onTogglePlayPause() { onPlayPause(nullptr); }

void Transport::onBeginSeekingBackward() {
    // Saves the state before seeking, so ending the seek can return to playing or to stopped.
    state_.prevPlayState = int(EngineState::shared().playState.load());
    setPlayState(2);
}

void Transport::onBeginSeekingForward() {
    state_.prevPlayState = int(EngineState::shared().playState.load());
    setPlayState(3);
}

void Transport::onEndSeekingBackward() { onEndSeekingBackwardOrForward(); }
void Transport::onEndSeekingForward() { onEndSeekingBackwardOrForward(); }

void Transport::onEndSeekingBackwardOrForward() {
    const PlayState now = EngineState::shared().playState.load();
    // A stray end event after the seek has already stopped does nothing. Any saved state other
    // than play returns to stopped.
    if (now != PlayState::Rewind && now != PlayState::FastForward) return;
    setPlayState(state_.prevPlayState == 1 ? 1 : 0);
}

void Transport::onTimeUp() {
    EngineState& engine = EngineState::shared();
    double length = engine.cache ? double(engine.cache->songFrames()) : 0.0;
    // Moves a tenth of the song: on a 200 s song, 20 s forward, clamped to the end. With no cache
    // the length is 0 and the position stays.
    int64_t target = int64_t(double(engine.playPos.load()) + 0.1 * length * 256.0);
    engine.playPos.store(std::min(engine.songEnd(), target));
}

void Transport::onTimeDown() {
    EngineState& engine = EngineState::shared();
    double length = engine.cache ? double(engine.cache->songFrames()) : 0.0;
    // The backward step clamps at the start, position 0.
    int64_t target = int64_t(double(engine.playPos.load()) - 0.1 * length * 256.0);
    engine.playPos.store(std::max<int64_t>(0, target));
}

void Transport::remoteControlReceivedWithNotification(const fnd::Notification& notification) {
    // Both end-of-seek subtypes share one handler. Unknown subtypes are only logged.
    switch (notification.userInfo[kEventSubtypeKey].integerValue()) {
        case 100: onPlay(); break;
        case 101: onPause(); break;
        case 102: onStop(); break;
        case 103: onTogglePlayPause(); break;
        case 104: onNextTrack(); break;
        case 105: onPreviousTrack(); break;
        case 106: onBeginSeekingBackward(); break;
        case 107: onEndSeekingBackwardOrForward(); break;
        case 108: onBeginSeekingForward(); break;
        case 109: onEndSeekingBackwardOrForward(); break;
        default: fnd::log(fnd::LogLevel::Notice, "Unknown remote control event subtype"); break;
    }
}

media::RemoteCommandStatus Transport::skipBackwardEvent(const media::RemoteCommandEvent& event) {
    EngineState& engine = EngineState::shared();
    // The interval in seconds becomes frames at kSampleRate, then a position: 15 s gives 661500
    // frames before positionFromFrames.
    int64_t step = EngineState::positionFromFrames(event.interval * double(EngineState::kSampleRate));
    engine.playPos.store(std::max<int64_t>(0, engine.playPos.load() - step));
    return media::RemoteCommandStatus::Success;
}

media::RemoteCommandStatus Transport::skipForwardEvent(const media::RemoteCommandEvent& event) {
    EngineState& engine = EngineState::shared();
    int64_t step = EngineState::positionFromFrames(event.interval * double(EngineState::kSampleRate));
    int64_t pos = engine.playPos.load();
    int64_t end = engine.songEnd();
    // Comparing the step with the distance left avoids computing pos + step past the end. A step
    // that reaches beyond the end lands exactly on it.
    engine.playPos.store(step > end - pos ? end : pos + step);
    return media::RemoteCommandStatus::Success;
}

// Only logs. Play state and output are left as they are.
void Transport::audioSessionRouteChanged(const fnd::Dictionary& userInfo) {
    int64_t reason = userInfo[audio::Session::routeChangeReasonKey].integerValue();
    if (reason == int64_t(audio::Session::RouteChangeReason::NewDeviceAvailable))
        fnd::log(fnd::LogLevel::Notice, "Headphones plugged in?");
    else if (reason == int64_t(audio::Session::RouteChangeReason::OldDeviceUnavailable))
        fnd::log(fnd::LogLevel::Notice, "Headphones unplugged?");
}

void Transport::audioSessionInterruption(const fnd::Dictionary& userInfo) {
    EngineState& engine = EngineState::shared();
    int64_t type = userInfo[audio::Session::interruptionTypeKey].integerValue();
    if (type == int64_t(audio::Session::InterruptionType::Began)) {
        setPlayState(0);
        if (engine.output) engine.output->stop();
        if (engine.vocoder) engine.vocoder->reset();
    } else if (type == int64_t(audio::Session::InterruptionType::Ended)) {
        // The output comes back; playback stays stopped.
        engine.idleBlocks.store(0);
        if (engine.output) engine.output->start();
    }
}

// ------------------------------------------------------------------ jumps

int64_t Transport::getPrevSnapPoint(int64_t pos) const {
    const EngineState& engine = EngineState::shared();
    const int64_t loopIn = engine.loopIn.load(), loopOut = engine.loopOut.load();
    // Returns the largest snap point strictly before pos: the start, loopIn (only when above 0),
    // loopOut, or a marker. Example: pos 500, loopIn 200, loopOut 800, markers 100 and 300 give
    // 300.
    int64_t best = 0;
    if (loopIn > 0 && loopIn < pos) best = loopIn;
    if (loopOut < pos && loopOut > best) best = loopOut;
    for (int64_t m : *state_.markers)
        if (double(m) < double(pos) && double(m) > double(best)) best = m;
    return best;
}

int64_t Transport::getNextSnapPoint(int64_t pos) const {
    const EngineState& engine = EngineState::shared();
    const int64_t loopIn = engine.loopIn.load(), loopOut = engine.loopOut.load(), end = engine.songEnd();
    // Returns the smallest snap point strictly after pos, with songEnd as the fallback. Example:
    // pos 500, loopOut 800, markers 600 and 900 give 600.
    int64_t best = end;
    if (pos < loopIn && loopIn < end) best = loopIn;
    if (pos < loopOut && loopOut < best) best = loopOut;
    for (int64_t m : *state_.markers)
        if (double(m) > double(pos) && double(m) < double(best)) best = m;
    return best;
}

void Transport::onPreviousTrack() {
    EngineState& engine = EngineState::shared();
    if (!engine.songLoaded.load()) return;
    // The monotonic clock, and no previous press until there is one: a repeat needs two
    // presses that really happened within the interval.
    const double now = dispatch::Clock::now();
    const int64_t pos = engine.playPos.load();
    const bool limit = defaultOn(settings::kLimitJumpTime);
    const bool playing = engine.playState.load() == PlayState::Play;
    int64_t target = getPrevSnapPoint(pos);
    // With the limit on, one press never jumps back more than kJumpLimit.
    if (limit) target = std::max(target, pos - kJumpLimit);
    // A repeat is a second press within kRepeatPressInterval, while playing forward, with the
    // target less than 1 s behind. It then skips one snap point further, so a press just past a
    // marker does not land on that marker again.
    const bool repeat = lastSkipBackClickTime_ && now - *lastSkipBackClickTime_ < kRepeatPressInterval && playing &&
                        engine.speed.load() > 0 && double(pos - target) / 256.0 / 44100.0 < 1.0;
    // The track changes when the press comes at the very start, or when a repeat's target is the
    // start.
    if (defaultOn(settings::kAllowTrackSwitch) && (pos == 0 || (target == 0 && repeat))) {
        lastSkipBackClickTime_.reset();
        switchTrack(true);
    } else {
        if (repeat) {
            target = getPrevSnapPoint(target);
            if (limit) target = std::max(target, pos - kJumpLimit);
        }
        // With the loop on and playing, a landing on loopIn is moved one step earlier when playing
        // backwards.
        if (engine.loopEnabled.load() && target == engine.loopIn.load() && playing)
            engine.playPos.store(state_.speed < 0 ? target - 1 : target);
        else
            engine.playPos.store(target);
        // After a jump, a playing song runs at its set speed again, replacing any seek or scrub
        // rate. A song that is not playing gets rate 0.
        engine.rate.store(playing ? float(state_.speed * 0.01) : 0.0f);
        // The press time is recorded only for a jump inside the song; a track switch clears it
        // instead.
        lastSkipBackClickTime_ = now;
    }
    clearSpectrum();
}

void Transport::onNextTrack() {
    EngineState& engine = EngineState::shared();
    if (!engine.songLoaded.load()) return;
    const int64_t pos = engine.playPos.load();
    const bool playing = engine.playState.load() == PlayState::Play;
    int64_t target = getNextSnapPoint(pos);
    // The limit applies before the end test, so a limited jump that stops short of the end stays
    // in the song. Forward jumps have no repeat rule.
    if (defaultOn(settings::kLimitJumpTime) && pos + kJumpLimit < target) target = pos + kJumpLimit;
    if (defaultOn(settings::kAllowTrackSwitch) && target == engine.songEnd()) {
        switchTrack(false);
    } else {
        if (engine.loopEnabled.load() && target == engine.loopOut.load() && playing)
            engine.playPos.store(state_.speed > 0 ? target + 1 : target);
        else
            engine.playPos.store(target);
        engine.rate.store(playing ? float(state_.speed * 0.01) : 0.0f);
    }
    clearSpectrum();
}

void Transport::switchTrack(bool reverse) {
    // Asks for the neighbouring item of the current song. An id of 0 or an unset callback leaves
    // everything unchanged.
    uint64_t id = nextMediaItem_ ? nextMediaItem_(state_.persistentID, reverse) : 0;
    if (id != 0 && loadLibrarySong_) loadLibrarySong_(id);
}

void Transport::clearSpectrum() {
    if (!screenAccess_.isScreenLoaded()) return;
    KeyboardView& keyboard = *screenAccess_.screen().keyboardView;
    // Drops the keyboard's spectrum data and redraws it, so no spectrum from the old position
    // remains after a jump.
    keyboard.setMagsPhaseRates(nullptr, nullptr);
    keyboard.setNeedsDisplay();
}

void Transport::onSongGroupSwipe(ui::GestureRecognizer& recognizer) {
    // Acts only on a recognized swipe with a song loaded. It marks the swipe tip as shown. Left
    // goes to the next track, right to the previous one.
    if (!EngineState::shared().songLoaded.load() || recognizer.state() != ui::GestureRecognizer::Recognized) return;
    auto* swipe = dynamic_cast<ui::SwipeGestureRecognizer*>(&recognizer);
    if (!swipe) return;
    state_.tipShownSwipeTrackChange = true;
    if (swipe->direction() == ui::SwipeLeft)
        switchTrack(false);
    else if (swipe->direction() == ui::SwipeRight)
        switchTrack(true);
}

void Transport::onRewindTap() { onPreviousTrack(); }
void Transport::onFastFwdTap() { onNextTrack(); }

// A hold starts rewinding when it begins and returns to the saved state when the finger lifts or
// the gesture is cancelled.
void Transport::onRewindLongPress(ui::GestureRecognizer& recognizer) {
    if (gestureBegan(recognizer))
        onBeginSeekingBackward();
    else if (gestureEndedOrCancelled(recognizer))
        onEndSeekingBackward();
}

void Transport::onFastFwdLongPress(ui::GestureRecognizer& recognizer) {
    if (!EngineState::shared().songLoaded.load()) return;
    if (gestureBegan(recognizer))
        onBeginSeekingForward();
    else if (gestureEndedOrCancelled(recognizer))
        onEndSeekingForward();
}

// ------------------------------------------------------------------ touches on the views

void Transport::updateWaveformTouch(const ui::Touch& touch) {
    // Any touch also clears idleBlocks and starts the output, so the scrub can be heard while
    // stopped.
    EngineState& engine = EngineState::shared();
    WaveformView& waveform = *screenAccess_.screen().waveformView;
    const ui::Point p = touch.locationInView(&waveform);
    engine.idleBlocks.store(0);
    if (engine.output) engine.output->start();
    switch (touch.phase()) {
        case ui::Touch::Phase::Began:
            // Records where the touch started and the rate at that moment. The scrub target begins
            // at the current position, so a touch that does not move holds the sound still.
            scrubStartX_ = p.x;
            scrubStartPos_ = engine.playPos.load();
            scrubStartRate_ = engine.rate.load();
            scrubStartTime_ = touch.timestamp();
            engine.scrubTarget.store(scrubStartPos_);
            engine.scrubbing.store(true);
            break;
        case ui::Touch::Phase::Moved:
            // One point to the right moves the target one bin (441 frames) back: the
            // waveform follows the finger.
            if (engine.scrubbing.load())
                engine.scrubTarget.store(scrubStartPos_ - int64_t(std::trunc((p.x - scrubStartX_) * 441.0 * 256.0)));
            break;
        default:
            // On the end or cancel of a scrub, a short tap (under 0.25 s, under 10 points of
            // movement, above the bottom 40 points) stops the rate. It toggles play/pause if it
            // started while stopped or playing and the setting is on.
            if (!engine.scrubbing.load()) break;
            if (touch.timestamp() - scrubStartTime_ < 0.25 && std::abs(p.x - scrubStartX_) < 10 &&
                p.y < waveform.bounds().height() - 40) {
                engine.rate.store(0.0f);
                if ((scrubStartRate_ == 0.0f || engine.playState.load() == PlayState::Play) &&
                    defaultOn(settings::kPlayPauseOnWaveTap)) {
                    onPlayPause(nullptr);
                    // Once the waveform tap has been used, the play button tip is never shown.
                    tipShownPlayTapOnWaveform_ = true;
                }
            }
            // Resume at full speed after a slow drag.
            if (std::abs(engine.rate.load()) <= 0.2f && engine.playState.load() == PlayState::Play)
                engine.rate.store(engine.speed.load());
            // Clearing scrubbing hands playback back to playPos and rate.
            engine.scrubbing.store(false);
            break;
    }
}

// While playing, touching the strip restores the set speed. Otherwise setPlayState(0) ensures a
// stop, and returns early if already stopped. The first touch then jumps like a move.
void Transport::larkspanNavigatorTouchesBegan() {
    EngineState& engine = EngineState::shared();
    if (!engine.songLoaded.load()) return;
    if (engine.playState.load() == PlayState::Play)
        engine.rate.store(engine.speed.load());
    else
        setPlayState(0);
    larkspanNavigatorTouchesMoved();
}

void Transport::larkspanNavigatorTouchesMoved() {
    EngineState& engine = EngineState::shared();
    if (!engine.songLoaded.load()) return;
    const LarkspanNavigator& strip = *screenAccess_.screen().navigator;
    const double x = strip.getTouchPos().x, w = strip.frame().width();
    if (!(w > 24)) return;  // no room between the margins: nowhere to jump to
    // A 12-point margin at each side: its inner edges are the song's start and end.
    const float f = std::clamp(float((x - 12) / (w - 24)), 0.0f, 1.0f);
    const double frames = engine.cache ? double(engine.cache->songFrames()) : 0.0;
    // Scales the song's frames by 256 to get a position, clamped to songEnd below.
    const float p = std::max(std::trunc(f * float(frames * 256.0)), 0.0f);
    engine.playPos.store(std::min(engine.songEnd(), int64_t(p)));
}

// Stores the note and redraws the keyboard. A note above 0 also clears idleBlocks and starts the
// output, as starting playback does; zero or below only redraws.
void Transport::setMaskNote(int note) {
    EngineState& engine = EngineState::shared();
    engine.maskNote.store(note);
    screenAccess_.screen().keyboardView->setNeedsDisplay();
    if (note > 0) {
        engine.idleBlocks.store(0);
        if (engine.output) engine.output->start();
    }
}
