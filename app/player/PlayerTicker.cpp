/*
 * Keeps the player screen in step with the audio engine from one repeating timer. Each tick reads
 * the engine's shared state and works out the position being heard now. It redraws the waveform,
 * the overview strip and the keyboard only when what they draw from has changed. It then lets the
 * video, the output, the play button and the now-playing info catch up. A count of unchanged ticks
 * moves the timer between the full and the idle interval, and an input notification resets that
 * count. Both the timer and the observer hold only weak references, so a destroyed ticker gets no
 * further calls.
 */
#include "app/player/PlayerTicker.h"

#include <algorithm>
#include <cmath>

#include "app/player/EngineHost.h"
#include "app/player/NowPlayingUpdates.h"
#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/PlayerState.h"
#include "app/player/SongLoader.h"
#include "app/player/SpeedPitch.h"
#include "app/player/Transport.h"
#include "app/player/ValueStrings.h"
#include "app/player/VideoPane.h"
#include "app/settings/SettingsKeys.h"
#include "app/views/AdjustableView.h"
#include "app/views/KeyboardView.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/WaveformView.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Label.h"
#include "platform/ui/TouchDispatcher.h"

// Both callbacks already lock a weak pointer, but stopping them here means no further timer fires
// or notifications reach a dead object.
PlayerTicker::~PlayerTicker() {
    if (timer_) timer_->invalidate();
    if (inputObserver_) fnd::NotificationCenter::defaultCenter().removeObserver(inputObserver_);
}

// The spectrum buffers are resized on every call, but the early return means the timer and the
// input observer are set up only once.
void PlayerTicker::start(int spectrumBins) {
    spectrumMags_.assign(size_t(spectrumBins), 0.0f);
    spectrumPhaseRates_.assign(size_t(spectrumBins), 0.0f);
    if (timer_) return;
    schedule(kTimerInterval);
    // weak_from_this needs the ticker to be owned by a shared_ptr; without one the pointer is
    // empty and both callbacks do nothing.
    std::weak_ptr<PlayerTicker> weak = weak_from_this();
    inputObserver_ = fnd::NotificationCenter::defaultCenter().addObserver(
        ui::kApplicationWillReceiveInputNotification, nullptr, [weak](const fnd::Notification&) {
            auto self = weak.lock();
            if (!self) return;
            self->unchangedTicks_ = 0;
            // Reschedules only when the timer was slowed, so a stream of touches or keys does not
            // keep replacing a timer already at full rate.
            if (self->timer_ && self->interval_ != kTimerInterval) self->schedule(kTimerInterval);
        });
}

void PlayerTicker::schedule(double interval) {
    // The old timer is invalidated before the new one is made, so two timers never tick at once
    // after a change of pace.
    if (timer_) timer_->invalidate();
    interval_ = interval;
    std::weak_ptr<PlayerTicker> weak = weak_from_this();
    timer_ = dispatch::Timer::schedule(interval, true, [weak](dispatch::Timer&) {
        if (auto self = weak.lock()) self->onTimer();
    });
}

bool PlayerTicker::busy() const {
    EngineState& engine = EngineState::shared();
    if (engine.playState.load() != PlayState::Stop || engine.scrubbing.load() || engine.maskNote.load() != 0)
        return true;
    // While blocks are still decoding the envelopes keep growing, so the full rate stays on even
    // with the song stopped.
    if (engine.cache && engine.cache->decodedBlocks() < engine.cache->blockCount()) return true;
    // A held button repeats, a dragged value changes: while a finger is down.
    return ui::TouchDispatcher::shared().hasActiveTouches();
}

void PlayerTicker::onTimer() {
    if (!screenAccess_.isScreenLoaded()) return;
    PlayerScreenView& s = screenAccess_.screen();
    EngineState& engine = EngineState::shared();
    // Called on every tick, even while the song is stopped, because it also updates
    // lastSmoothedPos_, which the next tick smooths against.
    int64_t pos = getSmoothedPlayPos();
    s.timeLabel->setText(
        getTimeStringFromSamplePosition(pos, fnd::UserDefaults::standard().boolForKey(settings::kShowHighPrecisionTime)));

    c_.speedPitch.autoRepeatHeldStep();

    // The accessibility label uses the engine's raw position, not the smoothed one shown in the
    // time label.
    s.timeGroup->setAccessibilityLabel(ValueStrings::getVOTimeString(double(engine.playPos.load()), false));

    if (engine.songLoaded.load()) {
        // Only what moved is drawn again: a paused song's screen stays as it is, and the
        // app draws no frames at all while nothing changes.
        const WaveformInputs inputs = currentWaveformInputs(pos);
        // The comparison is the defaulted ==, so a change to any field triggers a redraw: the
        // smoothed position moving by one unit, a loop point, a decoded block, or a marker.
        if (inputs != lastWaveformInputs_) {
            unchangedTicks_ = 0;
            lastWaveformInputs_ = inputs;
            s.waveformView->setPlayPos(pos);
            s.waveformView->setLoopIn(inputs.loopIn);
            s.waveformView->setLoopOut(inputs.loopOut);
            s.waveformView->setLoopOn(inputs.loopOn);
            s.waveformView->setNeedsDisplay();

            // Positions are in 1/256 frame and the navigator takes whole frames: 25600 becomes
            // 100. The play position is truncated through a double, the loop points by integer
            // division.
            s.navigator->setPlayPos(int32_t(std::trunc(double(inputs.playPos) / 256.0)));
            s.navigator->setLoopIn(int32_t(inputs.loopIn / 256), int32_t(inputs.loopOut / 256), inputs.loopOn);
            s.navigator->setNeedsDisplay();
        }

        if (!s.keyboardView->isHidden() && engine.blockRendered.load() && engine.vocoder &&
            !spectrumMags_.empty()) {
            // The vocoder publishes its spectrum for other threads; copy it, never read it
            // in place while the render thread writes.
            engine.vocoder->copyMagsPhaseRates(spectrumMags_.data(), spectrumPhaseRates_.data(),
                                               int(spectrumMags_.size()));
            // Compared with the copy last shown, so a still spectrum (a paused song) does not
            // redraw the keyboard on every tick.
            if (spectrumMags_ != shownMags_ || spectrumPhaseRates_ != shownPhaseRates_) {
                unchangedTicks_ = 0;
                shownMags_ = spectrumMags_;
                shownPhaseRates_ = spectrumPhaseRates_;
                s.keyboardView->setMagsPhaseRates(spectrumMags_.data(), spectrumPhaseRates_.data());
                s.keyboardView->setNeedsDisplay();
            }
        }

        c_.videoPane.sync(pos, c_.loader.timeScale(), c_.loader.seekTolerance());
    } else {
        // The next song's first tick draws whatever it holds.
        lastWaveformInputs_ = {};
    }

    c_.engineHost.stopOutputIfIdle();
    c_.engineHost.markFirstSound();

    // The transport is re-told the engine's play state on every tick, so a stop the engine made by
    // itself reaches the play button.
    c_.transport.setPlayState(int(engine.playState.load()));

    c_.nowPlaying.refreshIfStale();

    // The pace of the next ticks.
    if (busy()) unchangedTicks_ = 0;
    if (unchangedTicks_ < kTicksBeforeIdle) {
        ++unchangedTicks_;
        if (interval_ != kTimerInterval) schedule(kTimerInterval);
    } else if (interval_ != kIdleInterval) {
        schedule(kIdleInterval);
    }
}

PlayerTicker::WaveformInputs PlayerTicker::currentWaveformInputs(int64_t pos) const {
    EngineState& engine = EngineState::shared();
    WaveformInputs in;
    in.valid = true;
    in.smoothedPos = pos;
    in.playPos = engine.playPos.load();
    in.loopIn = engine.loopIn.load();
    in.loopOut = engine.loopOut.load();
    in.loopOn = engine.loopEnabled.load();
    if (engine.cache) {
        // The envelopes fill in as the song decodes.
        in.decodedBlocks = engine.cache->decodedBlocks();
        in.songFrames = engine.cache->songFrames();
    }
    if (const auto& markers = c_.state.markers) {
        in.markerCount = markers->size();
        // A positional hash (sum × 31 + marker). Together with the count, it usually changes when
        // a marker is added, removed or moved, without keeping a copy of the list.
        for (int64_t m : *markers) in.markerSum = in.markerSum * 31 + uint64_t(m);
    }
    return in;
}

int64_t PlayerTicker::getSmoothedPlayPos() {
    EngineState& engine = EngineState::shared();
    const int64_t playPos = engine.playPos.load();
    const float rate = engine.rate.load();
    const int32_t framesLeft = engine.output ? engine.output->framesLeft() : 0;
    // The engine's position runs a block ahead of the sound: step back by what is unheard.
    float p = std::trunc(float(playPos) - rate * float(framesLeft) * 256.0f);
    const bool playing = engine.playState.load() == PlayState::Play && !engine.scrubbing.load();
    // Just after the engine wrapped round the loop, the unheard frames are the loop's
    // other end: what plays is there, not outside the loop.
    const int64_t in = engine.loopIn.load(), out = engine.loopOut.load();
    // Only a loop that is on, not empty, and holds the engine's position is wrapped into. A
    // position outside such a loop, or a stopped or scrubbed song, is left as computed.
    const bool looping = playing && engine.loopEnabled.load() && in < out && playPos >= in && playPos <= out;
    if (looping) {
        const double length = double(out - in);
        // Example: in 1000, out 5000 (length 4000). A p of 800 lies 200 below in, so it becomes
        // 5000 − 200 = 4800; a p of 5300 becomes 1000 + 300 = 1300.
        if (double(p) < double(in))
            p = float(double(out) - std::fmod(double(in) - double(p), length));
        else if (double(p) > double(out))
            p = float(double(in) + std::fmod(double(p) - double(out), length));
    }
    // Smooths only while playing and when the last result lies within half a second of the engine:
    // 0.5 × 44100 × 256 = 5,644,800 units. A seek or a wrap further away is taken at once, not
    // eased.
    if (playing && std::abs(double(lastSmoothedPos_ - playPos)) / 256.0 / 44100.0 < 0.5)
        p = std::trunc(0.7f * p + 0.3f * float(lastSmoothedPos_));
    lastSmoothedPos_ = int64_t(p);
    // A float holds a long song's position to a few frames only: keep its rounding inside.
    if (looping) lastSmoothedPos_ = std::clamp(lastSmoothedPos_, in, out);
    return lastSmoothedPos_;
}

std::string PlayerTicker::getTimeStringFromSamplePosition(int64_t pos, bool highPrecision) {
    // 441 frames are a hundredth of a second at 44100 per second. Example: 65 s is 65 × 44100 ×
    // 256, so h = 6500, giving "01:05" (and ".00" on request). From h = 360000, one hour, "hh:" is
    // prepended.
    int64_t h = int64_t(std::floor(double(pos) / 256.0)) / 441;  // hundredths of a second
    std::string text;
    if (h >= 360000) text = fnd::format("%02d:", int(h / 360000));
    text += fnd::format("%02d:%02d", int(h / 6000 % 60), int(h / 100 % 60));
    if (highPrecision) text += fnd::format(".%02d", int(h % 100));
    return text;
}
