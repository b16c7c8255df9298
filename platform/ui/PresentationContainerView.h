#pragma once
// ui::PresentationContainerView — the layer of a window that holds one presented
// controller's view: full screen, over full screen, a form sheet or an alert centred over a
// dimmed window, or a popover with an arrow pointing at its source. It fills the window and
// follows its size; show() and hide() animate the way in and out (slide up for full screen
// and sheets, fade for popovers and alerts). A tap outside a popover asks the presented
// controller to close it. Used by ViewController; main thread only.

#include <functional>
#include <memory>

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace ui {

class PresentationContainerView : public View {
public:
    static constexpr double kDimAlpha = 0.4;
    static constexpr double kArrowHeight = 13;
    static constexpr double kArrowBase = 26;
    static constexpr double kCornerRadius = 13;
    static constexpr double kMargin = 10;

    PresentationContainerView(ViewController& presented, ModalPresentationStyle style, const Rect& bounds);

    ModalPresentationStyle style() const { return style_; }
    // The frame of the presented view when shown, in this view's coordinates.
    Rect contentFrame() const;
    // The popover's arrow direction (after layout); PopoverArrowNone without an arrow.
    PopoverArrowDirection arrowDirection() const { return arrow_; }
    // Where the arrow's tip is (popovers).
    Point arrowTip() const { return tip_; }

    void show(bool animated, double duration, std::function<void()> done);
    void hide(bool animated, double duration, std::function<void()> done);

    void layoutSubviews() override;
    View* hitTest(Point p, const Event* event) override;

private:
    class Chrome;
    void place();
    void computePopover();
    Rect offscreen(const Rect& shown) const;
    bool fades() const { return style_ == ModalPresentationStyle::Popover || style_ == ModalPresentationStyle::Alert; }

    ViewController& presented_;
    ModalPresentationStyle style_;
    std::shared_ptr<View> dim_;
    std::shared_ptr<View> frameView_;  // sheet, alert or popover chrome; holds the content
    bool shown_ = false;
    Rect content_;  // in this view's coordinates
    PopoverArrowDirection arrow_ = PopoverArrowNone;
    Point tip_;
};

}  // namespace ui
