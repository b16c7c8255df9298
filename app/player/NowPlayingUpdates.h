#pragma once
// NowPlayingUpdates — keeps the now-playing record (updateNowPlayingInfoCenter) in step
// with the engine for the desktop's media display. The song loader sets the record when a
// song comes; this sets it again whenever the engine has moved away from what the record
// says — the play state or rate changed, the position jumped — checked on every timer
// tick, and at once after a command came in from the desktop's media controls.
//
// Main thread only.

#include "platform/foundation/NotificationCenter.h"

class LarkspanViewController;

class NowPlayingUpdates {
  public:
    // Farther than this from where the record has run to, the record is set again.
    static constexpr double kPositionTolerance = 0.1;

    explicit NowPlayingUpdates(LarkspanViewController& vc);
    ~NowPlayingUpdates();
    NowPlayingUpdates(const NowPlayingUpdates&) = delete;
    NowPlayingUpdates& operator=(const NowPlayingUpdates&) = delete;

    // True when there is a record and the engine no longer matches it.
    bool isStale() const;
    void refreshIfStale();

  private:
    LarkspanViewController& vc_;
    fnd::NotificationCenter::Token observer_;
};
