#include "platform/media/CaptureSoundClock.h"

namespace media {

bool CaptureSoundClock::readWaited(double asked, double arrival, int64_t samples, int rate) {
    return rate > 0 && arrival - asked >= 0.25 * double(samples) / rate;
}

void CaptureSoundClock::take(int64_t n, double arrival, bool waited) {
    if (n <= 0) return;
    received_ += n;
    const double start = arrival - double(received_) / rate_;
    // A block taken in a burst moves the estimate earlier by about its length; one that the
    // read caught up with moves it by no more than the scheduling delay of its arrival.
    if (received_ > n && waited && streamStart_ - start < 0.5 * double(n) / rate_) settled_ = true;
    if (received_ == n || start < streamStart_) streamStart_ = start;
}

}  // namespace media
