#pragma once
// PVDrag — a one-finger drag recognizer whose start can wait for a distance (along one axis
// or in any direction), a duration, an initial pause, or fail after a time-out, and which
// reports its offset and velocity in any view.
//
// What a caller may rely on:
// - With every setting at its default the drag begins at the first touch.
// - Another number of touches than `numberOfTouches` fails it, at the start or later.
// - Offsets and velocities are window-coordinate differences converted into the view
//   asked about (none: window coordinates). The velocity is the last step's, in points per
//   second; it reads zero before two samples, when the finger rested more than 0.05 s before
//   lifting, and when the last step took no time (equal or earlier timestamps), never an
//   infinite or undefined value.
// - Times are the touches' timestamps (dispatch clock seconds), so a virtual clock drives it.
// Main thread only.

#include <memory>

#include "platform/dispatch/Timer.h"
#include "platform/ui/GestureRecognizer.h"

enum PVDragDirection : int32_t {
    PVDragDirectionAny = 0,
    PVDragDirectionVertical = 1,
    PVDragDirectionHorizontal = 2,
};

class PVDrag : public ui::GestureRecognizer {
  public:
    static constexpr double kInitialPauseSlop = 5;      // points a resting finger may move
    static constexpr double kVelocityRestLimit = 0.05;  // seconds still before lifting

    PVDrag() = default;
    explicit PVDrag(Action action) : ui::GestureRecognizer(std::move(action)) {}
    ~PVDrag() override;

    uint64_t requiredNumberOfTouches() const { return numberOfTouches_; }
    void setRequiredNumberOfTouches(uint64_t n) { numberOfTouches_ = n; }
    PVDragDirection direction() const { return direction_; }
    void setDirection(PVDragDirection d) { direction_ = d; }
    double minimumDistance() const { return minimumDistance_; }
    void setMinimumDistance(double d) { minimumDistance_ = d; }
    double minimumDuration() const { return minimumDuration_; }
    void setMinimumDuration(double d) { minimumDuration_ = d; }
    double initialPauseDuration() const { return initialPauseDuration_; }
    void setInitialPauseDuration(double d) { initialPauseDuration_ = d; }
    double timeoutDuration() const { return timeoutDuration_; }
    void setTimeoutDuration(double d) { timeoutDuration_ = d; }
    bool offsetFromRecognizedPosition() const { return offsetFromRecognized_; }
    void setOffsetFromRecognizedPosition(bool on) { offsetFromRecognized_ = on; }

    // Whether the movement so far may begin the gesture. Default: `distance` reached
    // `minimumDistance`.
    virtual bool beginRecognisingGestureWithTouchLocation(ui::Point location, ui::Point original,
                                                          double distance);

    ui::Size offsetInView(const ui::View* view) const;
    ui::Size velocityInView(const ui::View* view) const;
    ui::Point firstTouchLocationInView(const ui::View* view) const;
    ui::Point locationInView(const ui::View* view) const override;

    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) override;
    void reset() override;

    // Timer actions.
    void timeout();
    void recogniseTimeout();

  private:
    ui::Point fromWindow(ui::Point p, const ui::View* view) const;
    double distanceBetween(ui::Point a, ui::Point b) const;
    void stopTimers();
    std::shared_ptr<dispatch::Timer> startTimer(double seconds, void (PVDrag::*action)());

    uint64_t numberOfTouches_ = 1;
    PVDragDirection direction_ = PVDragDirectionAny;
    double minimumDistance_ = 0, minimumDuration_ = 0, initialPauseDuration_ = 0, timeoutDuration_ = 0;
    bool offsetFromRecognized_ = false;

    bool started_ = false, recognized_ = false;
    ui::Point originalPoint_, lastPoint_, previousPoint_;  // window coordinates
    double firstTouchTime_ = 0, previousTouchTime_ = 0, lastTouchTime_ = 0;
    std::shared_ptr<dispatch::Timer> timeoutTimer_, recogniseTimer_;
};
