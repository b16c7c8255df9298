#pragma once
// OnValueGestureRecognizersDelegate — the three gestures on a value label (speed, pitch):
// a hold that begins at touch-down (shows the value), a press of 0.6 s that resets the
// value, and a pan that changes it. A pan may run together with the hold, never with the
// reset: whichever of the two the platform asks about first, the answer is no, so a drag
// that lasts longer than 0.6 s never also resets the value.

#include <functional>
#include <memory>

#include "platform/ui/GestureRecognizer.h"

namespace ui {
class View;
class LongPressGestureRecognizer;
class PanGestureRecognizer;
}  // namespace ui

class OnValueGestureRecognizersDelegate : public ui::GestureRecognizerDelegate,
                                          public std::enable_shared_from_this<OnValueGestureRecognizersDelegate> {
public:
    using Action = std::function<void(ui::GestureRecognizer&)>;
    static constexpr double kResetPressDuration = 0.6;

    // Adds, in this order, the hold, reset and change recognizers to `attachedView`
    // (which must accept touches), each calling its action and having the new object as
    // its delegate. The caller keeps the returned object (the recognizers hold it weakly).
    static std::shared_ptr<OnValueGestureRecognizersDelegate> create(ui::View& attachedView, Action holdFinger,
                                                                     Action resetValue, Action changeValue);

    const std::shared_ptr<ui::LongPressGestureRecognizer>& holdFingerRecognizer() const { return hold_; }
    const std::shared_ptr<ui::LongPressGestureRecognizer>& resetValueRecognizer() const { return reset_; }
    const std::shared_ptr<ui::PanGestureRecognizer>& changeValueRecognizer() const { return change_; }

    bool shouldRecognizeSimultaneously(ui::GestureRecognizer& first, ui::GestureRecognizer& second) override;

private:
    std::shared_ptr<ui::LongPressGestureRecognizer> hold_, reset_;
    std::shared_ptr<ui::PanGestureRecognizer> change_;
};
