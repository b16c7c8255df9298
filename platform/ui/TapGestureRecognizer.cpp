/*
 * Counts finger-down and finger-up cycles and reports Ended once the required number of taps is
 * complete. It reports Failed on too many touches, too much movement, a tap too far from the first
 * one, a cancellation or a timeout. down_ holds the fingers now down and taps_ the completed
 * lifts. Between taps, a one-shot timer fails the gesture if the next touch does not begin within
 * kMaximumTapInterval. reset clears both counts and the timer before the next gesture.
 */
#include "platform/ui/TapGestureRecognizer.h"

namespace ui {

TapGestureRecognizer::~TapGestureRecognizer() { stopTimer(); }

void TapGestureRecognizer::stopTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void TapGestureRecognizer::fail() {
    stopTimer();
    setState(State::Failed);
}

void TapGestureRecognizer::touchesBegan(const TouchSet& touches, const Event&) {
    // No fingers down while taps are already counted means the recognizer was waiting between
    // taps; the new touch stops the give-up timer.
    if (down_ == 0 && taps_ > 0) stopTimer();  // the next tap arrived in time
    down_ += static_cast<int>(touches.size());
    Point p = touches.anyObject()->locationInView(nullptr);
    if (taps_ == 0) {
        firstLocation_ = p;
    } else if (p.distanceTo(firstLocation_) > kMaximumTapSpread) {
        return fail();
    }
    downLocation_ = p;
    if (down_ > touchesRequired_) fail();
}

void TapGestureRecognizer::touchesMoved(const TouchSet& touches, const Event&) {
    if (touches.anyObject()->locationInView(nullptr).distanceTo(downLocation_) > kAllowableMovement) fail();
}

void TapGestureRecognizer::touchesEnded(const TouchSet& touches, const Event&) {
    if (touches.anyObject()->locationInView(nullptr).distanceTo(downLocation_) > kAllowableMovement)
        return fail();
    down_ -= static_cast<int>(touches.size());
    // Other fingers are still down, so the tap is not complete yet.
    if (down_ > 0) return;
    down_ = 0;
    ++taps_;
    if (taps_ >= tapsRequired_) {
        stopTimer();
        setState(State::Ended);
        return;
    }
    // Wait for the next tap; give up when it does not come in time.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    timer_ = dispatch::Timer::schedule(kMaximumTapInterval, false, [weak](dispatch::Timer&) {
        if (auto self = std::static_pointer_cast<TapGestureRecognizer>(weak.lock())) {
            self->timer_.reset();
            self->setState(State::Failed);
        }
    });
}

void TapGestureRecognizer::touchesCancelled(const TouchSet&, const Event&) { fail(); }

void TapGestureRecognizer::reset() {
    stopTimer();
    taps_ = 0;
    down_ = 0;
}

bool TapGestureRecognizer::canBePreventedBy(const GestureRecognizer& other) const {
    // A tap that needs more taps keeps waiting when one needing fewer is recognized.
    if (auto* tap = dynamic_cast<const TapGestureRecognizer*>(&other))
        if (tap->numberOfTapsRequired() < tapsRequired_) return false;
    return true;
}

}  // namespace ui
