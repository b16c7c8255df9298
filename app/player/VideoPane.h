#pragma once
// VideoPane — the picture of a video song, in step with the sound. The song loader hands
// it the song's asset when the song has a video track (and "showVideo" is on); the pane
// makes a player for it and shows itself. The screen's 1/30-second timer then asks the
// player, every tick, for the picture at the audio's smoothed position, so the picture
// follows whatever the sound does: slowed down, sped up, backwards, scrubbed. The player
// has no clock of its own.
//
// A caller may rely on:
// - a song without video, or a new song, leaves the pane hidden and without a player;
// - a video whose pictures do not decode hides the pane as soon as the player says so;
//   the song's sound plays on;
// - the pane's two sizes are switched by its own button (LarkspanViewController's
//   videoViewChangeSizeMode animates the change).
//
// Main thread only.

#include <cstdint>
#include <memory>

#include "platform/media/Time.h"

namespace media {
class Asset;
class Player;
}  // namespace media
class PlayerScreenAccess;
struct PlayerState;

class VideoPane : public std::enable_shared_from_this<VideoPane> {
  public:
    VideoPane(PlayerScreenAccess& screen, PlayerState& state) : screenAccess_(screen), state_(state) {}
    ~VideoPane();

    // No video: the pane hidden, its player dropped.
    void clear();
    // A video song: a player for `asset`, asked first for the opening picture; the pane shown.
    void show(const std::shared_ptr<media::Asset>& asset);
    // The timer's step: the picture at `pos` (1/256 frame at 44.1 kHz), within
    // `tolerance` either side, in `timeScale` units.
    void sync(int64_t pos, int32_t timeScale, media::Time tolerance);

    const std::shared_ptr<media::Player>& player() const { return player_; }
    // The time the last sync asked the player for, in seconds (-1: none yet).
    double lastSyncTime() const { return lastSyncTime_; }

  private:
    void playerChanged();

    PlayerScreenAccess& screenAccess_;
    PlayerState& state_;
    std::shared_ptr<media::Player> player_;
    int observer_ = 0;
    double lastSyncTime_ = -1;
};
