#include "app/player/NowPlayingUpdates.h"

#include <cmath>

#include "app/player/LarkspanViewController.h"
#include "engine/AudioFileCache.h"
#include "engine/EngineState.h"
#include "platform/media/MprisService.h"
#include "platform/media/NowPlayingInfoCenter.h"

NowPlayingUpdates::NowPlayingUpdates(LarkspanViewController& vc) : vc_(vc) {
    observer_ = fnd::NotificationCenter::defaultCenter().addObserver(
        media::kRemoteCommandDidPerformNotification, nullptr,
        [this](const fnd::Notification&) { refreshIfStale(); });
}

NowPlayingUpdates::~NowPlayingUpdates() {
    fnd::NotificationCenter::defaultCenter().removeObserver(observer_);
}

bool NowPlayingUpdates::isStale() const {
    media::NowPlayingInfoCenter& center = media::NowPlayingInfoCenter::shared();
    std::optional<media::NowPlayingInfo> info = center.nowPlayingInfo();
    if (!info) return false;  // no song yet: the loader sets the first record
    EngineState& engine = EngineState::shared();
    if (std::fabs(double(engine.rate.load()) - info->playbackRate.value_or(0)) > 1e-4) return true;
    double elapsed = std::floor(double(engine.playPos.load()) / 256.0) / 44100.0;
    if (std::fabs(elapsed - center.currentElapsedTime()) > kPositionTolerance) return true;
    int32_t frames = engine.cache ? engine.cache->songFrames() : 0;
    return double(frames / 44100) != info->playbackDuration.value_or(0);
}

void NowPlayingUpdates::refreshIfStale() {
    if (isStale()) vc_.updateNowPlayingInfoCenter();
}
