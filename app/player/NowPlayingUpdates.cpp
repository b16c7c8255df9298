/*
 * Keeps the desktop's now-playing record in step with the engine. updateNowPlayingInfoCenter
 * builds a record from the PlayerState's description and the engine's position, length and rate.
 * isStale compares the published record with the engine, and refreshIfStale rebuilds it only when
 * they differ. The constructor subscribes refreshIfStale to the remote-command notification and
 * the destructor unsubscribes, so an object must not be copied while it holds that token.
 */
#include "app/player/NowPlayingUpdates.h"

#include <cmath>
#include <memory>

#include "app/player/PlayerState.h"
#include "engine/AudioFileCache.h"
#include "engine/EngineState.h"
#include "platform/media/Artwork.h"
#include "platform/media/MprisPlayer.h"
#include "platform/media/NowPlayingInfoCenter.h"

namespace {

// The record's position: whole frames, in seconds.
double nowPlayingUpdatesElapsed(const EngineState& engine) {
    // Drops the units below one frame but keeps part-seconds: 3 s plus 100 units is
    // floor(132300.39) = 132300 frames, 3.0 s, and 22050 frames is 0.5 s.
    return std::floor(double(engine.playPos.load()) / 256.0) / 44100.0;
}

// The record's length: whole seconds of the song (0 without one).
double nowPlayingUpdatesDuration(const EngineState& engine) {
    // Without a file cache the length is 0 frames, so the record's length is 0.
    int32_t frames = engine.cache ? engine.cache->songFrames() : 0;
    // Integer division truncates to whole seconds: 1,345,050 frames (30.5 s) gives 30.
    return double(frames / 44100);
}

}  // namespace

NowPlayingUpdates::NowPlayingUpdates(const PlayerState& state) : state_(state) {
    observer_ = fnd::NotificationCenter::defaultCenter().addObserver(
        media::kRemoteCommandDidPerformNotification, nullptr,
        [this](const fnd::Notification&) { refreshIfStale(); });
}

NowPlayingUpdates::~NowPlayingUpdates() {
    fnd::NotificationCenter::defaultCenter().removeObserver(observer_);
}

void NowPlayingUpdates::updateNowPlayingInfoCenter() {
    EngineState& engine = EngineState::shared();
    media::NowPlayingInfo info;
    // Empty strings leave their fields unset, so the record carries no empty title, artist or
    // album.
    if (!state_.title.empty()) info.title = state_.title;
    if (!state_.artist.empty()) info.artist = state_.artist;
    if (!state_.album.empty()) info.albumTitle = state_.album;
    if (state_.artwork) info.artwork = std::make_shared<media::Artwork>(state_.artwork);
    info.elapsedPlaybackTime = nowPlayingUpdatesElapsed(engine);
    info.playbackDuration = nowPlayingUpdatesDuration(engine);
    info.playbackRate = engine.rate.load();
    media::NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
}

bool NowPlayingUpdates::isStale() const {
    media::NowPlayingInfoCenter& center = media::NowPlayingInfoCenter::shared();
    std::optional<media::NowPlayingInfo> info = center.nowPlayingInfo();
    if (!info) return false;  // no song yet: the loader sets the first record
    EngineState& engine = EngineState::shared();
    // A missing rate counts as 0; any rate difference above 1e-4 makes the record stale.
    if (std::fabs(double(engine.rate.load()) - info->playbackRate.value_or(0)) > 1e-4) return true;
    // Compares with where the record has run to at its own rate since it was set, not with its
    // stored elapsed time, so play going on at the recorded rate stays fresh while a jump of more
    // than 0.1 s does not.
    if (std::fabs(nowPlayingUpdatesElapsed(engine) - center.currentElapsedTime()) > kPositionTolerance)
        return true;
    // Exact comparison is enough because both sides are whole seconds. A record set before the
    // song had a length reads 0 and stays stale until the cache reports the song.
    return nowPlayingUpdatesDuration(engine) != info->playbackDuration.value_or(0);
}

void NowPlayingUpdates::refreshIfStale() {
    if (isStale()) updateNowPlayingInfoCenter();
}
