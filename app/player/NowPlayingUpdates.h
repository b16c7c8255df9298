#pragma once
// NowPlayingUpdates — the now-playing record the desktop's media display shows, and
// keeping it in step with the engine. The song loader sets the record when a song comes
// (updateNowPlayingInfoCenter); this sets it again whenever the engine has moved away
// from what the record says — the play state or rate changed, the position jumped —
// checked on every timer tick, and at once after a command came in from the desktop's
// media controls.
//
// Main thread only.

#include "platform/foundation/NotificationCenter.h"

struct PlayerState;

class NowPlayingUpdates {
  public:
    // Farther than this from where the record has run to, the record is set again.
    static constexpr double kPositionTolerance = 0.1;

    // `state` gives the song's title, artist, album and artwork.
    explicit NowPlayingUpdates(const PlayerState& state);
    ~NowPlayingUpdates();
    NowPlayingUpdates(const NowPlayingUpdates&) = delete;
    NowPlayingUpdates& operator=(const NowPlayingUpdates&) = delete;

    // Sets the record from the song's description and the engine: the position (whole
    // frames), the song's length (whole seconds) and the rate.
    void updateNowPlayingInfoCenter();
    // True when there is a record and the engine no longer matches it.
    bool isStale() const;
    void refreshIfStale();

  private:
    const PlayerState& state_;
    fnd::NotificationCenter::Token observer_;
};
