#pragma once
// media::CaptureSoundClock — when a microphone's samples were captured, on the steady clock,
// worked out from when their blocks reached the reader. A recording lines its sound up with
// its pictures by it.
//
// The last sample of a block was captured at the block's arrival at the latest, so received
// sample k was captured at about streamStart() + k / rate, where streamStart() is the
// earliest start that the arrivals allow. A reader that starts late (a busy machine), or a
// device that holds its sound back, takes what was kept in a burst: every block of the burst
// arrives at about the same moment, and each moves the estimate earlier by about its own
// length. The estimate has settled once a later block that the read had to wait for (the
// reader had caught up with the device) no longer moves it earlier by half a block or more.
//
// A caller may rely on:
// - streamStart() is never earlier than the true capture of the first sample (no block
//   arrives before it was captured), and once settled() it is later by no more than the delay
//   with which the block that settled it arrived, however late the reading began;
// - settled() never goes back to false;
// - a reader that never catches up never settles: the caller decides when to stop waiting.
// One thread at a time.

#include <cstdint>

namespace media {

class CaptureSoundClock {
  public:
    explicit CaptureSoundClock(int rate) : rate_(rate) {}

    // Whether a read asked for at `asked` that gave a block of `samples` at `rate` at
    // `arrival` had to wait for it: a quarter of the block's length, at least. A block that
    // was there at once may be one the device kept for a while; one the read waited for was
    // captured just now.
    static bool readWaited(double asked, double arrival, int64_t samples, int rate);

    // Takes a block of `n` samples (at this clock's rate) that arrived at `arrival`;
    // `waited`: its read had to wait for it.
    void take(int64_t n, double arrival, bool waited);

    int64_t received() const { return received_; }
    // The capture of the first sample (0 before any was received).
    double streamStart() const { return streamStart_; }
    bool settled() const { return settled_; }

  private:
    int rate_;
    int64_t received_ = 0;
    double streamStart_ = 0;
    bool settled_ = false;
};

}  // namespace media
