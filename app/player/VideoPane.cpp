/*
 * Owns the video player for the current song and keeps its picture at the audio position. show()
 * builds a player for an asset and registers an observer that holds the pane only weakly; sync()
 * seeks the player to the picture at the given position; a failed player clears hasVideo and tears
 * everything down through clear(). clear() runs before a new player replaces the old one, so the
 * old observer is removed from the player it was added to.
 */
#include "app/player/VideoPane.h"

#include <cmath>

#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenView.h"
#include "app/views/VideoView.h"
#include "platform/foundation/Log.h"
#include "platform/media/Asset.h"
#include "platform/media/Player.h"

VideoPane::~VideoPane() {
    if (player_ && observer_) player_->removeObserver(observer_);
}

void VideoPane::clear() {
    if (player_ && observer_) player_->removeObserver(observer_);
    observer_ = 0;
    player_.reset();
    lastSyncTime_ = -1;
    VideoView& view = *screenAccess_.screen().videoView;
    view.setPlayer(nullptr);
    view.setHidden(true);
}

void VideoPane::show(const std::shared_ptr<media::Asset>& asset) {
    clear();
    auto item = media::PlayerItem::playerItemWithAsset(asset);
    player_ = media::Player::playerWithPlayerItem(item);
    std::weak_ptr<VideoPane> weak = weak_from_this();
    observer_ = player_->addObserver([weak] {
        if (auto self = weak.lock()) self->playerChanged();
    });
    // The opening picture, before the song plays (and the first sign of a broken video).
    player_->seekToTime(media::Time::zero());
    VideoView& view = *screenAccess_.screen().videoView;
    view.setPlayer(player_);
    view.setHidden(false);
}

void VideoPane::sync(int64_t pos, int32_t timeScale, media::Time tolerance) {
    if (!state_.hasVideo || !player_) return;
    // The whole frame (pos / 256, floored) at 44.1 kHz gives the seconds; for example, pos
    // 11289600 is frame 44100, which is 1.0 s.
    double seconds = std::floor(double(pos) / 256.0) / 44100.0;
    media::Time time = media::Time::fromSeconds(seconds, timeScale);
    lastSyncTime_ = time.seconds();
    player_->seekToTime(time, tolerance, tolerance);
}

void VideoPane::playerChanged() {
    if (!player_ || player_->status() != media::Player::Status::Failed) return;
    std::optional<fnd::Error> error = player_->error();
    fnd::logf(fnd::LogLevel::Notice, "VideoPane: the video's pictures cannot be shown (%s); sound only",
              error ? error->localizedDescription().c_str() : "unknown");
    // hasVideo goes false before clear(), so every later sync returns at once until a new video
    // song sets it again.
    state_.hasVideo = false;
    clear();
}
