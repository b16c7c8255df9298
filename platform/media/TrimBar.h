#pragma once
// media::TrimBar — the strip under a recorded take on which the user keeps a part of it: a
// track for the whole take with two yellow handles, the start and the end of the part
// kept, dragged by touch. Sends ValueChanged while a handle moves.
//
// A caller may rely on: 0 <= start() < end() <= duration(), the two at least kMinimumSpan
// apart (or the whole take when it is shorter); a touch takes the handle nearer to it; a
// new duration keeps the whole take. Main thread only.

#include "platform/ui/Control.h"

namespace media {

class TrimBar : public ui::Control {
  public:
    static constexpr double kHeight = 44;
    static constexpr double kHandleWidth = 16;
    static constexpr double kMinimumSpan = 0.5;  // seconds

    TrimBar();

    double duration() const { return duration_; }
    double start() const { return start_; }
    double end() const { return end_; }
    // The whole take is kept.
    void setDuration(double seconds);
    void setRange(double start, double end);
    bool isTrimmed() const { return start_ > 0 || end_ < duration_; }

    // Where a time lies on the track, in the bar's coordinates (the handles' inner edges).
    double xForTime(double seconds) const;
    double timeForX(double x) const;

    void layoutSubviews() override;
    bool beginTracking(const ui::Touch& touch, const ui::Event& event) override;
    bool continueTracking(const ui::Touch& touch, const ui::Event& event) override;
    void endTracking(const ui::Touch& touch, const ui::Event& event) override;

  private:
    enum class Handle { None, Start, End };
    double minimumSpan() const;

    double duration_ = 0, start_ = 0, end_ = 0;
    Handle tracking_ = Handle::None;
    std::shared_ptr<ui::View> track_, band_, startHandle_, endHandle_;
};

}  // namespace media
