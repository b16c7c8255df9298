#pragma once
// ui::PanGestureRecognizer — continuous: begins when the finger has moved more than
// 10 points from where it went down; translation counts from the point where it began.
// Velocity (points per second) is taken over the last 0.1 s of movement, and reads zero
// when the finger rested longer than that before lifting.

#include <deque>

#include "platform/ui/GestureRecognizer.h"

namespace ui {

class PanGestureRecognizer : public GestureRecognizer {
public:
    static constexpr double kHysteresis = 10;

    using GestureRecognizer::GestureRecognizer;

    // Translation since the gesture began, in `view`'s coordinate system (nullptr: window).
    Point translationInView(const View* view) const;
    // Makes the current translation read `translation` (in `view`'s system).
    void setTranslation(Point translation, const View* view);
    Point velocityInView(const View* view) const;

    int minimumNumberOfTouches() const { return minTouches_; }
    void setMinimumNumberOfTouches(int n) { minTouches_ = n < 1 ? 1 : n; }
    int maximumNumberOfTouches() const { return maxTouches_; }
    void setMaximumNumberOfTouches(int n) { maxTouches_ = n; }

    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;
    void reset() override;

private:
    Point centroid() const;  // window coordinates
    void sample(Point p, double t);
    int minTouches_ = 1;
    int maxTouches_ = 1 << 30;
    Point start_;   // where the finger went down
    Point origin_;  // translation origin (window coordinates)
    Point last_;
    double lastTime_ = 0;
    struct Sample {
        Point p;
        double t;
    };
    std::deque<Sample> samples_;
};

}  // namespace ui
