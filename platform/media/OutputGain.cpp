/*
 * Keeps the gain in one lock-free atomic float shared by all threads; setValue clamps, swaps and
 * notifies.
 */
#include "platform/media/OutputGain.h"

#include <atomic>
#include <cmath>

#include "platform/foundation/NotificationCenter.h"

namespace media {

namespace {
std::atomic<float> gValue{1.0f};
static_assert(std::atomic<float>::is_always_lock_free, "the render thread reads the gain without locking");
}  // namespace

float OutputGain::value() { return gValue.load(std::memory_order_relaxed); }

void OutputGain::setValue(float gain) {
    if (!(gain > 0)) gain = 0;  // also NaN
    if (gain > 1) gain = 1;
    // exchange returns the previous value in the same atomic step, so only a setter that actually
    // changed the value posts.
    float old = gValue.exchange(gain, std::memory_order_relaxed);
    if (old == gain) return;
    fnd::NotificationCenter::defaultCenter().post(kOutputGainDidChangeNotification, nullptr,
                                                  fnd::Dictionary{{"value", static_cast<double>(gain)}});
}

}  // namespace media
