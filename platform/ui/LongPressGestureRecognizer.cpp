/*
 * Runs the long-press state machine from touch callbacks. touchesBegan starts a one-shot timer
 * once the required number of fingers are down, and the timer moves Possible to Began. Moving too
 * far or lifting early fails the gesture. The timer lives in timer_ and is stopped on failure,
 * lift, cancel, reset and destruction, so a late fire cannot change state.
 */
#include "platform/ui/LongPressGestureRecognizer.h"

namespace ui {

LongPressGestureRecognizer::~LongPressGestureRecognizer() { stopTimer(); }

void LongPressGestureRecognizer::stopTimer() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void LongPressGestureRecognizer::touchesBegan(const TouchSet& touches, const Event&) {
    if (state() != State::Possible) return;
    int n = static_cast<int>(numberOfTouches());
    // More fingers than required fails at once; fewer only records the start point and waits for
    // the rest.
    if (n > touchesRequired_) {
        stopTimer();
        return setState(State::Failed);
    }
    start_ = touches.anyObject()->locationInView(nullptr);
    if (n < touchesRequired_) return;
    if (minimumDuration_ <= 0) return setState(State::Began);
    // The timer holds a weak reference, so it does not keep the recognizer alive.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    timer_ = dispatch::Timer::schedule(minimumDuration_, false, [weak](dispatch::Timer&) {
        if (auto self = std::static_pointer_cast<LongPressGestureRecognizer>(weak.lock())) {
            self->timer_.reset();
            if (self->state() == State::Possible) self->setState(State::Began);
        }
    });
}

void LongPressGestureRecognizer::touchesMoved(const TouchSet& touches, const Event&) {
    if (state() == State::Possible) {
        if (touches.anyObject()->locationInView(nullptr).distanceTo(start_) > allowableMovement_) {
            stopTimer();
            setState(State::Failed);
        }
        return;
    }
    setState(State::Changed);
}

void LongPressGestureRecognizer::touchesEnded(const TouchSet&, const Event&) {
    stopTimer();
    // A lift before Began fails the gesture; a lift after it ends the gesture.
    setState(state() == State::Possible ? State::Failed : State::Ended);
}

void LongPressGestureRecognizer::touchesCancelled(const TouchSet&, const Event&) {
    stopTimer();
    setState(State::Cancelled);
}

void LongPressGestureRecognizer::reset() { stopTimer(); }

}  // namespace ui
