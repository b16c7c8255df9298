/*
 * Turns raw touches into a pan gesture. Each touch event records the centroid of the current
 * touches, in window coordinates, as a timestamped sample. The recognizer moves from Possible to
 * Began once the touches travel more than kHysteresis from where they went down, then to Changed
 * on every further move. translationInView and velocityInView read origin_, last_ and the sample
 * deque, and reset clears them between gestures.
 */
#include "platform/ui/PanGestureRecognizer.h"

#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {
constexpr double kVelocityWindow = 0.1;
}

// With no touches left, the last sampled point stands in. Two touches at (0,0) and (10,20) give
// (5,10).
Point PanGestureRecognizer::centroid() const {
    Point p;
    for (auto& t : touches()) p = p + t->locationInView(nullptr);
    return touches().empty() ? last_ : p * (1.0 / touches().size());
}

void PanGestureRecognizer::sample(Point p, double t) {
    last_ = p;
    lastTime_ = t;
    // Samples are trimmed from the front while the second-oldest is older than twice the velocity
    // window, so one sample from before the window always remains. At t=1.0 with samples at 0.5,
    // 0.7 and 0.85, only 0.5 is dropped.
    samples_.push_back({p, t});
    while (samples_.size() > 2 && samples_[1].t < t - 2 * kVelocityWindow) samples_.pop_front();
}

void PanGestureRecognizer::touchesBegan(const TouchSet& touches, const Event& event) {
    // Too many touches fail the gesture only while it has not begun; after that, extra touches are
    // ignored.
    if (static_cast<int>(numberOfTouches()) > maxTouches_) {
        if (state() == State::Possible) setState(State::Failed);
        return;
    }
    if (state() == State::Possible) {
        start_ = centroid();
        samples_.clear();
        sample(start_, event.timestamp());
    }
    (void)touches;
}

void PanGestureRecognizer::touchesMoved(const TouchSet&, const Event& event) {
    Point p = centroid();
    sample(p, event.timestamp());
    if (state() == State::Possible) {
        // origin_ is the point where the threshold was crossed, not the touch-down point. With
        // touch-down at (0,0) and Began at (12,0), a later move to (50,0) reads a translation of
        // 38.
        if (static_cast<int>(numberOfTouches()) >= minTouches_ && p.distanceTo(start_) > kHysteresis) {
            origin_ = p;
            setState(State::Began);
        }
        return;
    }
    setState(State::Changed);
}

void PanGestureRecognizer::touchesEnded(const TouchSet& touches, const Event& event) {
    // The pan ends only when the lifted touches cover every remaining touch, so lifting one of two
    // fingers keeps it running. A gesture that never began fails instead of ending.
    bool allUp = touches.size() >= numberOfTouches();
    if (!allUp) return;
    Point p = touches.anyObject()->locationInView(nullptr);
    sample(p, event.timestamp());
    setState(state() == State::Possible ? State::Failed : State::Ended);
}

void PanGestureRecognizer::touchesCancelled(const TouchSet&, const Event&) { setState(State::Cancelled); }

void PanGestureRecognizer::reset() {
    samples_.clear();
    start_ = origin_ = last_ = {};
    lastTime_ = 0;
}

namespace {
// A window-coordinate vector expressed in `view`'s coordinate system.
Point vectorInView(Point v, const View* view, const View* window) {
    if (!view) return v;
    // Converting two points and subtracting removes the view's offset, leaving a pure direction
    // vector.
    Point a = view->convertPointFrom({0, 0}, window);
    Point b = view->convertPointFrom(v, window);
    return b - a;
}
Point vectorFromView(Point v, const View* view, const View* window) {
    if (!view) return v;
    Point a = view->convertPointTo({0, 0}, window);
    Point b = view->convertPointTo(v, window);
    return b - a;
}
}  // namespace

Point PanGestureRecognizer::translationInView(const View* view) const {
    if (state() == State::Possible) return {};
    const View* w = this->view() ? this->view()->window() : nullptr;
    return vectorInView(last_ - origin_, view, w);
}

void PanGestureRecognizer::setTranslation(Point translation, const View* view) {
    const View* w = this->view() ? this->view()->window() : nullptr;
    // Moves origin_ so the translation now reads the given value; passing (0,0) makes origin_
    // equal last_.
    origin_ = last_ - vectorFromView(translation, view, w);
}

Point PanGestureRecognizer::velocityInView(const View* view) const {
    if (samples_.size() < 2) return {};
    const Sample& last = samples_.back();
    // Walks back to the oldest sample no more than kVelocityWindow before the last one, stepping
    // back at least one sample. With samples at 0.0, 0.05, 0.12 and 0.15, it stops at 0.05, so dt
    // is 0.1.
    size_t i = samples_.size() - 1;
    while (i > 0 && samples_[i - 1].t >= last.t - kVelocityWindow) --i;
    if (i == samples_.size() - 1) --i;  // at least one step back
    const Sample& old = samples_[i];
    double dt = last.t - old.t;
    if (dt <= 0) return {};
    // A finger that rested before lifting has no speed.
    Point v = (last.p - old.p) * (1.0 / dt);
    // When the last two samples are more than the window apart and at the same point, the finger
    // rested, so the velocity is zero.
    if (last.t - samples_[samples_.size() - 2].t > kVelocityWindow && last.p == samples_[samples_.size() - 2].p)
        v = {};
    const View* w = this->view() ? this->view()->window() : nullptr;
    return vectorInView(v, view, w);
}

}  // namespace ui
