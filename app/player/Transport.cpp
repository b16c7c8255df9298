#include "app/player/Transport.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/PlayerState.h"
#include "app/settings/SettingsKeys.h"
#include "app/views/ShowOKAlert.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/audio/Session.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/RemoteCommandCenter.h"
#include "platform/ui/Button.h"

namespace {

// Seconds to the engine's 1/256 frame, truncated; values the engine cannot hold (a
// remote's interval is outside input) are brought into range.
int64_t positionFromSeconds(double seconds) {
    double units = seconds * 44100.0 * 256.0;
    if (std::isnan(units)) return 0;
    if (units >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (units <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return int64_t(units);
}

}  // namespace

Transport::~Transport() {
    auto& center = media::RemoteCommandCenter::shared();
    for (auto& [kind, id] : commandTargets_) center.command(kind).removeTarget(id);
}

void Transport::installControls() {
    playImageNormal_ = ui::Image::named("PlayButtonIcon");
    pauseImageNormal_ = ui::Image::named("PauseButtonIcon");
    playImageHighlighted_ = nullptr;
    pauseImageHighlighted_ = nullptr;
    updatePlayButtonImages();
    std::weak_ptr<Transport> weak = weak_from_this();
    vc_.screen().playButton->addTarget(ui::TouchUpInside, [weak](ui::Control& sender) {
        if (auto self = weak.lock()) self->onPlayPause(&sender);
    });
}

void Transport::installRemoteCommandTargets() {
    auto& center = media::RemoteCommandCenter::shared();
    std::weak_ptr<Transport> weak = weak_from_this();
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
    auto playPause = [weak](const media::RemoteCommandEvent& e) {
        auto self = weak.lock();
        if (!self) return media::RemoteCommandStatus::CommandFailed;
        self->onPlayPause(&e);
        return media::RemoteCommandStatus::Success;
    };
    add(media::RemoteCommandKind::Pause, playPause);
    add(media::RemoteCommandKind::Play, playPause);
}

void Transport::setPlayState(int state) {
    PlayerState& player = vc_.state();
    if (state == player.playState) return;
    EngineState& engine = EngineState::shared();
    player.playState = state;
    engine.playState.store(PlayState(state));
    if (state != 0) {
        if (state == 1) playStartPos_ = engine.playPos.load();
        updatePlayButtonImages();
        engine.idleBlocks.store(0);
        if (engine.output) engine.output->start();
    } else {
        updatePlayButtonImages();
        if (fnd::UserDefaults::standard().boolForKey(settings::kAutoReturnOnStop)) engine.playPos.store(playStartPos_);
    }
    switch (state) {
        case 0: engine.rate.store(0.0f); break;
        case 1: engine.rate.store(float(player.speed * 0.01)); break;
        case 2: engine.rate.store(std::min(engine.rate.load(), -2.5f)); break;
        case 3: engine.rate.store(std::max(engine.rate.load(), 2.5f)); break;
        default: break;
    }
}

void Transport::updatePlayButtonImages() {
    if (!vc_.isViewLoaded()) return;
    ui::Button& button = *vc_.screen().playButton;
    bool playing = vc_.state().playState != 0;
    button.setImage(playing ? pauseImageNormal_ : playImageNormal_, ui::StateNormal);
    button.setImage(playing ? pauseImageHighlighted_ : playImageHighlighted_, ui::StateHighlighted);
}

void Transport::onPlayPause(const void* sender) {
    EngineState& engine = EngineState::shared();
    if (!engine.songLoaded.load()) return;
    int next = engine.playState.load() != PlayState::Play ? 1 : 0;
    setPlayState(next);
    if (sender && sender == static_cast<const void*>(vc_.screen().playButton.get())) {
        int before = numPlayPauseTaps_++;
        if (!tipShownPlayTapOnWaveform_ && next == 0 && before > 18 &&
            fnd::UserDefaults::standard().boolForKey(settings::kPlayPauseOnWaveTap)) {
            ShowOKAlert("Play/Pause Shortcut",
                        "Tip: instead of tapping on the play/pause button, you can tap on the waveform to play "
                        "or pause. You can disable this behavior using the the Tap Waveform to Play/Pause "
                        "option under Settings.",
                        vc_);
            tipShownPlayTapOnWaveform_ = true;
        }
    }
}

void Transport::onPlay() { setPlayState(1); }
void Transport::onPause() { setPlayState(0); }
void Transport::onStop() { setPlayState(0); }
void Transport::onTogglePlayPause() { onPlayPause(nullptr); }

void Transport::onBeginSeekingBackward() {
    vc_.state().prevPlayState = int(EngineState::shared().playState.load());
    setPlayState(2);
}

void Transport::onBeginSeekingForward() {
    vc_.state().prevPlayState = int(EngineState::shared().playState.load());
    setPlayState(3);
}

void Transport::onEndSeekingBackward() { onEndSeekingBackwardOrForward(); }
void Transport::onEndSeekingForward() { onEndSeekingBackwardOrForward(); }

void Transport::onEndSeekingBackwardOrForward() {
    const PlayerState& player = vc_.state();
    if (player.playState != 2 && player.playState != 3) return;
    setPlayState(player.prevPlayState == 1 ? 1 : 0);
}

void Transport::onTimeUp() {
    EngineState& engine = EngineState::shared();
    double length = engine.cache ? double(engine.cache->songFrames()) : 0.0;
    int64_t target = int64_t(double(engine.playPos.load()) + 0.1 * length * 256.0);
    engine.playPos.store(std::min(engine.songEnd(), target));
}

void Transport::onTimeDown() {
    EngineState& engine = EngineState::shared();
    double length = engine.cache ? double(engine.cache->songFrames()) : 0.0;
    int64_t target = int64_t(double(engine.playPos.load()) - 0.1 * length * 256.0);
    engine.playPos.store(std::max<int64_t>(0, target));
}

void Transport::remoteControlReceivedWithNotification(const fnd::Notification& notification) {
    switch (notification.userInfo[kEventSubtypeKey].integerValue()) {
        case 100: onPlay(); break;
        case 101: onPause(); break;
        case 102: onStop(); break;
        case 103: onTogglePlayPause(); break;
        case 104:
        case 105:
            // Next and previous track jump between snap points and album tracks; they come
            // with the transport's jumps and the music library.
            break;
        case 106: onBeginSeekingBackward(); break;
        case 107: onEndSeekingBackwardOrForward(); break;
        case 108: onBeginSeekingForward(); break;
        case 109: onEndSeekingBackwardOrForward(); break;
        default: fnd::log(fnd::LogLevel::Notice, "Unknown remote control event subtype"); break;
    }
}

media::RemoteCommandStatus Transport::skipBackwardEvent(const media::RemoteCommandEvent& event) {
    EngineState& engine = EngineState::shared();
    int64_t step = positionFromSeconds(event.interval);
    engine.playPos.store(std::max<int64_t>(0, engine.playPos.load() - step));
    return media::RemoteCommandStatus::Success;
}

media::RemoteCommandStatus Transport::skipForwardEvent(const media::RemoteCommandEvent& event) {
    EngineState& engine = EngineState::shared();
    int64_t step = positionFromSeconds(event.interval);
    int64_t pos = engine.playPos.load();
    int64_t end = engine.songEnd();
    engine.playPos.store(step > end - pos ? end : pos + step);
    return media::RemoteCommandStatus::Success;
}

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
