#pragma once
// ui::SwipeGestureRecognizer — discrete: recognized when the finger travels at least
// 50 points in one of the allowed directions within 0.5 s of touching down, staying
// within half that distance of a straight line. It fails when time runs out, when it
// travels as far in a direction it does not allow, or when the finger lifts first.

#include "platform/dispatch/Timer.h"
#include "platform/ui/GestureRecognizer.h"

namespace ui {

// The platform's numbering: right 1, left 2, up 4, down 8.
enum SwipeDirection : unsigned { SwipeRight = 1, SwipeLeft = 2, SwipeUp = 4, SwipeDown = 8 };

class SwipeGestureRecognizer : public GestureRecognizer {
public:
    static constexpr double kMinimumDistance = 50;
    static constexpr double kMaximumDuration = 0.5;

    using GestureRecognizer::GestureRecognizer;
    ~SwipeGestureRecognizer() override;

    unsigned direction() const { return direction_; }
    void setDirection(unsigned mask) { direction_ = mask; }
    int numberOfTouchesRequired() const { return touchesRequired_; }
    void setNumberOfTouchesRequired(int n) { touchesRequired_ = n < 1 ? 1 : n; }

    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;
    void reset() override;

private:
    void stopTimer();
    unsigned direction_ = SwipeRight;
    int touchesRequired_ = 1;
    Point start_;
    std::shared_ptr<dispatch::Timer> timer_;
};

}  // namespace ui
