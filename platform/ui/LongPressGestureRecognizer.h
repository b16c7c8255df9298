#pragma once
// ui::LongPressGestureRecognizer — continuous: begins once the finger has been down for
// `minimumPressDuration` (0 begins at touch-down) without moving more than
// `allowableMovement` points; then reports Changed on moves and Ended on lift. Moving too
// far or lifting before it began fails it.

#include "platform/dispatch/Timer.h"
#include "platform/ui/GestureRecognizer.h"

namespace ui {

class LongPressGestureRecognizer : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    ~LongPressGestureRecognizer() override;

    double minimumPressDuration() const { return minimumDuration_; }
    void setMinimumPressDuration(double s) { minimumDuration_ = s < 0 ? 0 : s; }
    double allowableMovement() const { return allowableMovement_; }
    void setAllowableMovement(double points) { allowableMovement_ = points; }
    int numberOfTouchesRequired() const { return touchesRequired_; }
    void setNumberOfTouchesRequired(int n) { touchesRequired_ = n < 1 ? 1 : n; }

    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;
    void reset() override;

private:
    void stopTimer();
    double minimumDuration_ = 0.5;
    double allowableMovement_ = 10;
    int touchesRequired_ = 1;
    Point start_;  // window coordinates
    std::shared_ptr<dispatch::Timer> timer_;
};

}  // namespace ui
