/*
 * Recognizes a discrete swipe by comparing each move with the first touch's window position and
 * accepting the first allowed direction that is long enough and straight enough. A one-shot timer
 * started on touch-down fails the gesture if it is still possible when time runs out. Lifting,
 * cancelling, too many fingers, or a long enough move in a direction that is not allowed fail it
 * too. Every path that ends the gesture stops the timer, and so do `reset` and the destructor.
 */
#include "platform/ui/SwipeGestureRecognizer.h"

#include <cmath>

namespace ui {

SwipeGestureRecognizer::~SwipeGestureRecognizer() { stopTimer(); }

void SwipeGestureRecognizer::stopTimer() {
    // Invalidating stops a pending fire; dropping the pointer lets a later touch-down schedule a
    // new timer.
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void SwipeGestureRecognizer::touchesBegan(const TouchSet& touches, const Event&) {
    if (state() != State::Possible) return;
    if (static_cast<int>(numberOfTouches()) > touchesRequired_) {
        stopTimer();
        return setState(State::Failed);
    }
    // Each touch-down moves the start point, measured in window coordinates.
    start_ = touches.anyObject()->locationInView(nullptr);
    // Only the first touch-down of a gesture starts the clock, so extra fingers do not extend the
    // time allowed.
    if (timer_) return;
    // The timer captures only a weak reference, so it neither keeps the recognizer alive nor
    // touches it once it is gone.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    timer_ = dispatch::Timer::schedule(kMaximumDuration, false, [weak](dispatch::Timer&) {
        if (auto self = std::static_pointer_cast<SwipeGestureRecognizer>(weak.lock())) {
            self->timer_.reset();
            if (self->state() == State::Possible) self->setState(State::Failed);
        }
    });
}

void SwipeGestureRecognizer::touchesMoved(const TouchSet& touches, const Event&) {
    if (state() != State::Possible) return;
    Point d = touches.anyObject()->locationInView(nullptr) - start_;
    struct Axis {
        unsigned bit;
        double along, across;
    } axes[4] = {{SwipeRight, d.x, std::fabs(d.y)},
                 {SwipeLeft, -d.x, std::fabs(d.y)},
                 {SwipeUp, -d.y, std::fabs(d.x)},
                 {SwipeDown, d.y, std::fabs(d.x)}};
    for (const Axis& a : axes) {
        if (!(direction_ & a.bit)) continue;
        // Directions are tried in the order right, left, up, down; the first allowed one that
        // qualifies ends the gesture at once.
        if (a.along >= kMinimumDistance && a.across <= a.along * 0.5) {
            stopTimer();
            return setState(State::Ended);
        }
    }
    // Travelled a swipe's distance, but not in a direction this recognizer allows.
    if (std::fmax(std::fabs(d.x), std::fabs(d.y)) >= kMinimumDistance) {
        stopTimer();
        setState(State::Failed);
    }
}

void SwipeGestureRecognizer::touchesEnded(const TouchSet&, const Event&) {
    stopTimer();
    // A finger that lifts before any direction qualified fails the gesture.
    if (state() == State::Possible) setState(State::Failed);
}

void SwipeGestureRecognizer::touchesCancelled(const TouchSet&, const Event&) {
    stopTimer();
    setState(State::Failed);
}

void SwipeGestureRecognizer::reset() { stopTimer(); }

}  // namespace ui
