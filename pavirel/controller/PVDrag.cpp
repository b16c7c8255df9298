/*
 * Recognizes a drag by a set number of touches. When it begins can depend on distance along the
 * chosen axis, on a minimum duration, on an initial still pause, or it can fail after a time-out.
 * The touch handlers record the first, previous and last points in window coordinates, with their
 * event timestamps. Two timers, the time-out/pause timer and the recognise timer, settle decisions
 * that fall between touches. Readings convert the stored window points into the view asked about
 * when they are read, and reset clears per-gesture state but keeps the settings.
 */
#include "pavirel/controller/PVDrag.h"

#include <cmath>

#include "platform/ui/Event.h"
#include "platform/ui/Touch.h"
#include "platform/ui/View.h"

// Invalidates pending timers so neither fires after the recognizer is gone.
PVDrag::~PVDrag() {
    stopTimers();
}

// The two location arguments are ignored here and are left for subclasses. Example: with
// minimumDistance 10, a distance of 9.9 keeps waiting and 10 begins.
bool PVDrag::beginRecognisingGestureWithTouchLocation(ui::Point, ui::Point, double distance) {
    return distance >= minimumDistance_;
}

ui::Point PVDrag::fromWindow(ui::Point p, const ui::View* view) const {
    return view ? view->convertPointFrom(p, nullptr) : p;
}

// Vertical counts only the y change and horizontal only the x change, so with horizontal set a
// move from (100,100) to (100,150) measures 0. Any other direction uses the straight-line length.
double PVDrag::distanceBetween(ui::Point a, ui::Point b) const {
    switch (direction_) {
        case PVDragDirectionVertical:
            return std::fabs(a.y - b.y);
        case PVDragDirectionHorizontal:
            return std::fabs(a.x - b.x);
        default:
            return std::hypot(a.x - b.x, a.y - b.y);
    }
}

void PVDrag::stopTimers() {
    if (timeoutTimer_) timeoutTimer_->invalidate();
    if (recogniseTimer_) recogniseTimer_->invalidate();
    timeoutTimer_.reset();
    recogniseTimer_.reset();
}

// The timer captures only a weak pointer, so it never keeps the recognizer alive and does nothing
// once it is gone. shared_from_this needs the recognizer to be owned by a shared_ptr.
std::shared_ptr<dispatch::Timer> PVDrag::startTimer(double seconds, void (PVDrag::*action)()) {
    std::weak_ptr<PVDrag> weak = std::static_pointer_cast<PVDrag>(shared_from_this());
    return dispatch::Timer::schedule(seconds, false, [weak, action](dispatch::Timer&) {
        if (auto self = weak.lock()) ((*self).*action)();
    });
}

// A touch arriving after the gesture started, or a touch count other than the required one, fails
// it.
void PVDrag::touchesBegan(const ui::TouchSet& touches, const ui::Event& event) {
    if (numberOfTouches() != numberOfTouches_ || started_) {
        stopTimers();
        setState(State::Failed);
        return;
    }
    started_ = true;
    originalPoint_ = lastPoint_ = touches.anyObject()->locationInView(nullptr);
    firstTouchTime_ = lastTouchTime_ = event.timestamp();
    // With no distance, duration or pause to wait for, the gesture begins on the first touch if
    // the begin check accepts distance 0.
    if (minimumDistance_ == 0 && initialPauseDuration_ == 0 && minimumDuration_ == 0 &&
        beginRecognisingGestureWithTouchLocation(lastPoint_, lastPoint_, 0)) {
        recognized_ = true;
        setState(State::Began);
    } else if (timeoutDuration_ > 0 || initialPauseDuration_ > 0) {
        timeoutTimer_ =
            startTimer(timeoutDuration_ != 0 ? timeoutDuration_ : initialPauseDuration_, &PVDrag::timeout);
    }
}

void PVDrag::touchesMoved(const ui::TouchSet& touches, const ui::Event& event) {
    if (numberOfTouches() != numberOfTouches_) {
        stopTimers();
        setState(State::Failed);
        return;
    }
    const ui::Touch* touch = touches.anyObject();
    if (!touch) return;
    // The distance is measured in the recognizer's view, while the stored points stay in window
    // coordinates.
    const ui::Point here = touch->locationInView(view());
    const ui::Point first = fromWindow(originalPoint_, view());
    const double distance = distanceBetween(here, first);

    // Shifting last into previous keeps one step of history for velocityInView.
    previousPoint_ = lastPoint_;
    previousTouchTime_ = lastTouchTime_;
    lastPoint_ = touch->locationInView(nullptr);
    lastTouchTime_ = event.timestamp();

    if (recognized_) {
        setState(State::Changed);
    } else if (initialPauseDuration_ > 0) {
        if (distance > kInitialPauseSlop) {
            stopTimers();
            setState(State::Failed);
        }
    } else if (beginRecognisingGestureWithTouchLocation(lastPoint_, first, distance)) {
        // Rebasing the origin here makes offsets count from where recognition happened, not from
        // touch-down.
        if (offsetFromRecognized_) {
            previousPoint_ = originalPoint_ = lastPoint_;
            previousTouchTime_ = lastTouchTime_;
        }
        if (timeoutTimer_) timeoutTimer_->invalidate();
        timeoutTimer_.reset();
        // Example: with minimumDuration 0.3 and enough distance 0.1 s after touch-down, a 0.2 s
        // recognise timer starts. Later moves leave a running timer alone.
        const double waited = lastTouchTime_ - firstTouchTime_;
        if (minimumDuration_ == 0 || waited >= minimumDuration_) {
            if (recogniseTimer_) recogniseTimer_->invalidate();
            recogniseTimer_.reset();
            recognized_ = true;
            setState(State::Began);
        } else if (!recogniseTimer_) {
            recogniseTimer_ = startTimer(minimumDuration_ - waited, &PVDrag::recogniseTimeout);
        }
    }
}

void PVDrag::touchesEnded(const ui::TouchSet&, const ui::Event& event) {
    stopTimers();
    if (recognized_) {
        // A finger that rested longer than kVelocityRestLimit before lifting zeroes
        // previousTouchTime_, which makes velocityInView read zero.
        if (event.timestamp() - lastTouchTime_ > kVelocityRestLimit) previousTouchTime_ = 0;
        setState(State::Ended);
    } else {
        setState(State::Cancelled);
    }
}

void PVDrag::touchesCancelled(const ui::TouchSet&, const ui::Event&) {
    stopTimers();
    setState(State::Cancelled);
}

void PVDrag::timeout() {
    timeoutTimer_.reset();
    // Reaching the time-out before recognition fails the gesture.
    if (timeoutDuration_ > 0) {
        setState(State::Failed);
    } else if (initialPauseDuration_ > 0 && minimumDistance_ == 0 &&
               beginRecognisingGestureWithTouchLocation(lastPoint_, lastPoint_, 0)) {
        // A completed pause begins the gesture only when no minimum distance is required.
        recognized_ = true;
        setState(State::Began);
    }
}

void PVDrag::recogniseTimeout() {
    recogniseTimer_.reset();
    recognized_ = true;
    setState(State::Began);
}

// Settings keep their values; originalPoint_ and firstTouchTime_ are overwritten by the next
// touchesBegan.
void PVDrag::reset() {
    stopTimers();
    started_ = false;
    previousTouchTime_ = lastTouchTime_ = 0;
    lastPoint_ = previousPoint_ = {};
    recognized_ = false;
}

// Both points are converted before subtracting, so the offset is in the asked view's coordinates.
// Example: (100,100) to (120,100) gives (20,0).
ui::Size PVDrag::offsetInView(const ui::View* view) const {
    const ui::Point a = fromWindow(originalPoint_, view), b = fromWindow(lastPoint_, view);
    return {b.x - a.x, b.y - a.y};
}

ui::Size PVDrag::velocityInView(const ui::View* view) const {
    // Zero marks no earlier sample, or a rest before lifting.
    if (previousTouchTime_ == 0) return {0, 0};
    const double dt = lastTouchTime_ - previousTouchTime_;
    // A step that took no time (or went back in time) has no meaningful speed.
    if (!(dt > 0)) return {0, 0};
    const ui::Point a = fromWindow(previousPoint_, view), b = fromWindow(lastPoint_, view);
    // Example: 10 points in 0.1 s gives 100 points per second.
    return {(b.x - a.x) / dt, (b.y - a.y) / dt};
}

ui::Point PVDrag::firstTouchLocationInView(const ui::View* view) const {
    return fromWindow(originalPoint_, view);
}

ui::Point PVDrag::locationInView(const ui::View* view) const {
    return fromWindow(lastPoint_, view);
}
