#pragma once
// ui::ScrollView — shows a movable part of content larger than itself. The content
// offset is the bounds' origin; subviews are the content. A drag (its pan recognizer)
// moves the content and lets it coast after a flick, slowing down like the platform's
// (rate 0.998 per millisecond); the mouse wheel scrolls it too. Offsets stay within the
// content (plus insets): no rubber-banding. It clips to its bounds and shows thin
// indicators while it moves.
//
// Touches on content: with delaysContentTouches (default) content sees a touch only after
// 0.15 s without the drag starting; a drag that starts earlier takes the touch. Once
// content has the touch, a drag may still take it over if canCancelContentTouches and
// touchesShouldCancelInContentView(view) agree — by default not from controls, so a drag
// that starts on a button does not scroll. Main thread only.

#include <memory>

#include "platform/dispatch/Timer.h"
#include "platform/ui/PanGestureRecognizer.h"
#include "platform/ui/View.h"

namespace ui {

class ScrollView;

class ScrollViewDelegate {
public:
    virtual ~ScrollViewDelegate() = default;
    virtual void didScroll(ScrollView&) {}
    virtual void willBeginDragging(ScrollView&) {}
    virtual void didEndDragging(ScrollView&, bool /*willDecelerate*/) {}
    virtual void didEndDecelerating(ScrollView&) {}
    virtual void didEndScrollingAnimation(ScrollView&) {}
};

class ScrollView : public View {
public:
    static constexpr double kDecelerationRate = 0.998;  // per millisecond
    static constexpr double kContentTouchDelay = 0.15;

    ScrollView();
    explicit ScrollView(const Rect& frame);
    ~ScrollView() override;

    Size contentSize() const { return contentSize_; }
    void setContentSize(Size s);
    Point contentOffset() const { return bounds().origin; }
    void setContentOffset(Point offset, bool animated = false);
    EdgeInsets contentInset() const { return inset_; }
    void setContentInset(EdgeInsets e);
    Point minimumContentOffset() const;
    Point maximumContentOffset() const;

    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool on);
    bool showsHorizontalScrollIndicator() const { return showsH_; }
    void setShowsHorizontalScrollIndicator(bool on) { showsH_ = on; }
    bool showsVerticalScrollIndicator() const { return showsV_; }
    void setShowsVerticalScrollIndicator(bool on) { showsV_ = on; }
    // Shows the indicators briefly.
    void flashScrollIndicators();
    bool delaysContentTouches() const { return delaysContentTouches_; }
    void setDelaysContentTouches(bool on);
    bool canCancelContentTouches() const { return canCancelContentTouches_; }
    void setCanCancelContentTouches(bool on) { canCancelContentTouches_ = on; }
    // Whether a drag may take over a touch that content already has. Default: not from controls.
    virtual bool touchesShouldCancelInContentView(View* view);

    PanGestureRecognizer& panGestureRecognizer() { return *pan_; }
    std::shared_ptr<ScrollViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ScrollViewDelegate> d) { delegate_ = std::move(d); }
    bool isDragging() const { return dragging_; }
    bool isDecelerating() const { return decelerating_; }

    void setBounds(const Rect& bounds) override;
    void layoutSubviews() override;
    void didAddSubview(View* subview) override;
    bool scrollWheel(double dx, double dy) override;

    // Asked by the drag recognizer before it begins.
    bool dragShouldBegin();

private:
    void handlePan(PanGestureRecognizer& pan);
    Point clamp(Point p) const;
    bool canScrollX() const;
    bool canScrollY() const;
    void startTicker(std::function<bool(double dt)> step);
    void stopTicker();
    void showIndicators(bool visible, double fadeDelay);
    void placeIndicators();

    Size contentSize_;
    EdgeInsets inset_;
    bool scrollEnabled_ = true, showsH_ = true, showsV_ = true;
    bool delaysContentTouches_ = true, canCancelContentTouches_ = true;
    bool dragging_ = false, decelerating_ = false, animating_ = false;
    Point dragStart_;
    std::shared_ptr<PanGestureRecognizer> pan_;
    std::shared_ptr<GestureRecognizer> delay_;
    std::weak_ptr<ScrollViewDelegate> delegate_;
    std::shared_ptr<View> hIndicator_, vIndicator_;
    std::shared_ptr<dispatch::Timer> ticker_;
    double lastTick_ = 0;
};

}  // namespace ui
