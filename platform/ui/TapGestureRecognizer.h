#pragma once
// ui::TapGestureRecognizer — discrete: recognized when the finger has gone down and up
// `numberOfTapsRequired` times, each within 0.35 s of the previous lift, within 45 points
// of the first touch, never moving more than 10 points while down. A tap needing more
// taps is not prevented by one needing fewer (both fire on a double tap).

#include "platform/dispatch/Timer.h"
#include "platform/ui/GestureRecognizer.h"

namespace ui {

class TapGestureRecognizer : public GestureRecognizer {
public:
    static constexpr double kMaximumTapInterval = 0.35;
    static constexpr double kAllowableMovement = 10;
    static constexpr double kMaximumTapSpread = 45;

    using GestureRecognizer::GestureRecognizer;
    ~TapGestureRecognizer() override;

    int numberOfTapsRequired() const { return tapsRequired_; }
    void setNumberOfTapsRequired(int n) { tapsRequired_ = n < 1 ? 1 : n; }
    int numberOfTouchesRequired() const { return touchesRequired_; }
    void setNumberOfTouchesRequired(int n) { touchesRequired_ = n < 1 ? 1 : n; }

    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;
    void reset() override;
    bool canBePreventedBy(const GestureRecognizer& other) const override;

private:
    void fail();
    void stopTimer();
    int tapsRequired_ = 1;
    int touchesRequired_ = 1;
    int taps_ = 0;
    int down_ = 0;
    Point firstLocation_;  // window coordinates
    Point downLocation_;
    std::shared_ptr<dispatch::Timer> timer_;
};

}  // namespace ui
