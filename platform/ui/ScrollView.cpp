/*
 * Scrolls by moving the view's own bounds origin: drag, flick coast, animated setContentOffset and
 * mouse wheel all end in setBounds, which re-places the indicators and tells the delegate.
 * Coasting and the offset animation share one repeating ticker, driven by a step function that
 * returns false to stop it. Starting any new movement stops the old ticker first. A pan recognizer
 * asks dragShouldBegin whether a drag may start, while a second recognizer holds touches back from
 * content for kContentTouchDelay so the pan can claim them first. The two indicator views are
 * subviews kept above the content.
 */
#include "platform/ui/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/Clock.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Control.h"

namespace ui {

namespace {

// Indicator geometry in points: a 3-point bar inset 3 points from the edges, never shorter than 36
// points unless the track itself is shorter.
constexpr double kIndicatorThickness = 3;
constexpr double kIndicatorMargin = 3;
constexpr double kMinimumIndicatorLength = 36;
// Period of the ticker timer. The steps themselves use measured elapsed time, not this value.
constexpr double kTick = 1.0 / 60;

// The drag: a pan that asks its scroll view before it begins.
class ScrollPan : public PanGestureRecognizer {
public:
    explicit ScrollPan(ScrollView* owner) : owner_(owner) {}
    // Refusing to begin leaves the touch with the content.
    bool shouldBegin() override { return owner_->dragShouldBegin(); }

private:
    ScrollView* owner_;
};

// Holds a touch back from the content for a moment, so a drag can claim it first. It
// never recognizes; failing (after the delay, or when the finger lifts) releases the touch.
class ContentTouchDelay : public GestureRecognizer {
public:
    // Touch-began events are withheld from the view until this recognizer fails. Ended events are
    // not withheld, and the view's touches are not cancelled, so once it fails the content sees a
    // normal touch sequence.
    ContentTouchDelay() {
        setDelaysTouchesBegan(true);
        setDelaysTouchesEnded(false);
        setCancelsTouchesInView(false);
    }
    // Invalidates a pending timer so it never fires after the recognizer is gone.
    ~ContentTouchDelay() override { stop(); }
    void touchesBegan(const TouchSet&, const Event&) override {
        // A second finger while the delay runs does not restart it; the delay counts from the
        // first touch.
        if (timer_) return;
        // The timer holds only a weak reference, so it does not keep the recognizer alive.
        std::weak_ptr<fnd::Object> weak = weak_from_this();
        timer_ = dispatch::Timer::schedule(ScrollView::kContentTouchDelay, false, [weak](dispatch::Timer&) {
            if (auto self = std::static_pointer_cast<ContentTouchDelay>(weak.lock())) {
                self->timer_.reset();
                self->setState(State::Failed);
            }
        });
    }
    // Lifting the finger before the delay ends fails at once, which releases the withheld began
    // event, so a quick tap still reaches the content.
    void touchesEnded(const TouchSet&, const Event&) override {
        stop();
        setState(State::Failed);
    }
    void touchesCancelled(const TouchSet&, const Event&) override {
        stop();
        setState(State::Failed);
    }
    void reset() override { stop(); }
    // It claims no power to block other recognizers, so the pan can still begin while the delay is
    // running.
    bool canPrevent(const GestureRecognizer&) const override { return false; }

private:
    void stop() {
        if (timer_) timer_->invalidate();
        timer_.reset();
    }
    std::shared_ptr<dispatch::Timer> timer_;
};

}  // namespace

ScrollView::ScrollView() : ScrollView(Rect{}) {}

ScrollView::ScrollView(const Rect& frame) : View(frame) {
    // Content beyond the bounds would otherwise draw outside the scroll view.
    setClipsToBounds(true);
    pan_ = std::make_shared<ScrollPan>(this);
    pan_->addAction([this](GestureRecognizer& g) { handlePan(static_cast<PanGestureRecognizer&>(g)); });
    addGestureRecognizer(pan_);
    delay_ = std::make_shared<ContentTouchDelay>();
    addGestureRecognizer(delay_);
    // Indicators start invisible and ignore touches, so hit testing goes to the content beneath
    // them.
    for (auto* indicator : {&hIndicator_, &vIndicator_}) {
        *indicator = std::make_shared<View>();
        (*indicator)->setBackgroundColor(Color::black().withAlpha(0.35));
        (*indicator)->layer().setCornerRadius(kIndicatorThickness / 2);
        (*indicator)->setAlpha(0);
        (*indicator)->setUserInteractionEnabled(false);
        addSubview(*indicator);
    }
}

// A running ticker holds only a weak reference, but it is invalidated here so it stops firing.
ScrollView::~ScrollView() { stopTicker(); }

void ScrollView::setContentSize(Size s) {
    if (s == contentSize_) return;
    contentSize_ = s;
    setNeedsLayout();
}

void ScrollView::setContentInset(EdgeInsets e) {
    inset_ = e;
    setNeedsLayout();
}

Point ScrollView::minimumContentOffset() const { return {-inset_.left, -inset_.top}; }

// The largest offset shows the far edge of the content plus its right or bottom inset, and it
// never goes below the minimum. Example: content height 1200, bounds height 400, bottom inset 20
// and top inset 0 give a y range of 0…820. Content of height 300 gives max = min = 0, so that axis
// cannot scroll.
Point ScrollView::maximumContentOffset() const {
    Point lo = minimumContentOffset();
    return {std::max(lo.x, contentSize_.width + inset_.right - bounds().width()),
            std::max(lo.y, contentSize_.height + inset_.bottom - bounds().height())};
}

Point ScrollView::clamp(Point p) const {
    Point lo = minimumContentOffset(), hi = maximumContentOffset();
    return {std::clamp(p.x, lo.x, hi.x), std::clamp(p.y, lo.y, hi.y)};
}

// An axis scrolls only when its offset range is non-empty; this gates drag, wheel and indicator
// display per axis.
bool ScrollView::canScrollX() const { return maximumContentOffset().x > minimumContentOffset().x; }
bool ScrollView::canScrollY() const { return maximumContentOffset().y > minimumContentOffset().y; }

void ScrollView::setScrollEnabled(bool on) {
    scrollEnabled_ = on;
    pan_->setEnabled(on);
}

void ScrollView::setDelaysContentTouches(bool on) {
    delaysContentTouches_ = on;
    delay_->setEnabled(on);
}

// A drag may take the touch from any view that is not a Control; a touch on a Control stays with
// the control.
bool ScrollView::touchesShouldCancelInContentView(View* view) { return dynamic_cast<Control*>(view) == nullptr; }

// Size-only changes neither re-place the indicators here nor call didScroll; only a change of
// origin (the content offset) does.
void ScrollView::setBounds(const Rect& b) {
    Point old = bounds().origin;
    View::setBounds(b);
    if (!(old == bounds().origin)) {
        placeIndicators();
        if (auto d = delegate()) d->didScroll(*this);
    }
}

void ScrollView::setContentOffset(Point offset, bool animated) {
    // Any coast or earlier animation stops first, so only one ticker moves the offset at a time.
    stopTicker();
    decelerating_ = false;
    // The target is clamped before both paths, so an out-of-range request ends at the nearest
    // edge.
    offset = clamp(offset);
    Rect b = bounds();
    if (!animated) {
        setBounds({offset, b.size});
        return;
    }
    Point from = b.origin;
    double start = dispatch::Clock::now();
    constexpr double kDuration = 0.3;
    animating_ = true;
    showIndicators(true, 0);
    startTicker([this, from, offset, start](double) {
        // Eases the elapsed fraction of 0.3 s and interpolates each axis from the starting offset.
        // For example, an eased value of 0.5 on the way from y 0 to y 200 gives y 100.
        double f = Animation::ease(AnimationCurve::EaseInOut, (dispatch::Clock::now() - start) / kDuration);
        setBounds({{from.x + (offset.x - from.x) * f, from.y + (offset.y - from.y) * f}, bounds().size});
        // Keeps ticking until the eased value reaches 1, then fades the indicators after 0.2 s and
        // notifies the delegate.
        if (f < 1) return true;
        animating_ = false;
        showIndicators(false, 0.2);
        if (auto d = delegate()) d->didEndScrollingAnimation(*this);
        return false;
    });
}

bool ScrollView::dragShouldBegin() {
    if (!scrollEnabled_ || (!canScrollX() && !canScrollY())) return false;
    // Content that already has the touch keeps it unless it may be taken over.
    bool contentHasTouch = !delaysContentTouches_ || delay_->state() != GestureRecognizer::State::Possible;
    // When the delay recognizer has failed or is off, the content already has its touch. A touch
    // that began inside a descendant can then be taken only if both canCancelContentTouches and
    // touchesShouldCancelInContentView allow it; a touch on the scroll view itself is always
    // available.
    if (contentHasTouch && !pan_->touches().empty()) {
        View* v = pan_->touches().front()->view();
        if (v && v != this && v->isDescendantOf(this))
            if (!canCancelContentTouches_ || !touchesShouldCancelInContentView(v)) return false;
    }
    return true;
}

void ScrollView::handlePan(PanGestureRecognizer& pan) {
    using S = GestureRecognizer::State;
    switch (pan.state()) {
        case S::Began:
            stopTicker();
            // A drag interrupts any coast or animation and records the starting offset, since
            // later translations are measured from there.
            decelerating_ = animating_ = false;
            dragging_ = true;
            dragStart_ = contentOffset();
            showIndicators(true, 0);
            if (auto d = delegate()) d->willBeginDragging(*this);
            // Falls through so that the translation already reported when the drag begins is
            // applied at once.
            [[fallthrough]];
        case S::Changed: {
            Point t = pan.translationInView(this);
            // The offset moves opposite to the finger: dragging 30 points down from offset y 100
            // gives y 70. An axis that cannot scroll keeps its current offset.
            Point target{canScrollX() ? dragStart_.x - t.x : contentOffset().x,
                         canScrollY() ? dragStart_.y - t.y : contentOffset().y};
            setBounds({clamp(target), bounds().size});
            break;
        }
        case S::Ended:
        case S::Cancelled: {
            dragging_ = false;
            // A cancelled drag gets zero velocity and so never coasts.
            Point v = pan.state() == S::Ended ? pan.velocityInView(this) : Point{};
            // The content coasts opposite to the finger's motion in offset terms.
            Point speed{canScrollX() ? -v.x : 0, canScrollY() ? -v.y : 0};
            // A flick must exceed 50 points per second overall to coast; slower releases just fade
            // the indicators.
            bool coast = std::hypot(speed.x, speed.y) > 50;
            if (auto d = delegate()) d->didEndDragging(*this, coast);
            if (!coast) {
                showIndicators(false, 0.3);
                break;
            }
            decelerating_ = true;
            // The velocity lives in a shared object so that each tick can decay it in place.
            auto velocity = std::make_shared<Point>(speed);
            startTicker([this, velocity](double dt) {
                // The rate is per millisecond, so the decay compounds over dt: one 1/60 s step
                // multiplies the speed by 0.998^16.67 ≈ 0.967.
                double decay = std::pow(kDecelerationRate, dt * 1000);
                *velocity = *velocity * decay;
                Point before = contentOffset();
                Point next = clamp({before.x + velocity->x * dt, before.y + velocity->y * dt});
                setBounds({next, bounds().size});
                // When clamping changed an axis, the content hit an edge, so that axis stops
                // coasting while the other may continue.
                if (next.x != before.x + velocity->x * dt) velocity->x = 0;  // stopped by an edge
                if (next.y != before.y + velocity->y * dt) velocity->y = 0;
                // Coasting ends once the combined speed falls to 5 points per second or below; the
                // indicators then fade and the delegate is told.
                if (std::hypot(velocity->x, velocity->y) > 5) return true;
                decelerating_ = false;
                showIndicators(false, 0.3);
                if (auto d = delegate()) d->didEndDecelerating(*this);
                return false;
            });
            break;
        }
        default: break;
    }
}

void ScrollView::startTicker(std::function<bool(double)> step) {
    stopTicker();
    // Resetting the tick time makes the first step's dt run from this start, not from an earlier
    // ticker.
    lastTick_ = dispatch::Clock::now();
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // A repeating timer with a weak reference: once the view is gone, the next firing invalidates
    // the timer.
    ticker_ = dispatch::Timer::schedule(kTick, true, [weak, step](dispatch::Timer& t) {
        auto self = std::static_pointer_cast<ScrollView>(weak.lock());
        if (!self) return t.invalidate();
        double now = dispatch::Clock::now();
        // dt is the measured time since the previous firing, so a late firing moves the content by
        // the right amount. It is never negative.
        double dt = std::max(now - self->lastTick_, 0.0);
        self->lastTick_ = now;
        if (!step(dt)) {
            t.invalidate();
            // The step may itself have started a new ticker, for example through a delegate
            // callback. Only the timer that just ended is dropped.
            if (self->ticker_.get() == &t) self->ticker_.reset();
        }
    });
}

void ScrollView::stopTicker() {
    if (ticker_) ticker_->invalidate();
    ticker_.reset();
}

bool ScrollView::scrollWheel(double dx, double dy) {
    // Wheel deltas add directly to the offset, and a disabled scroll view does not claim the
    // event.
    if (!scrollEnabled_) return false;
    Point before = contentOffset();
    Point next = clamp({before.x + (canScrollX() ? dx : 0), before.y + (canScrollY() ? dy : 0)});
    // At an edge nothing moves, but the event is still reported as handled when either axis can
    // scroll.
    if (next == before) return canScrollX() || canScrollY();  // at an edge: still ours
    // Wheel scrolling stops a coast in progress.
    stopTicker();
    decelerating_ = false;
    setBounds({next, bounds().size});
    flashScrollIndicators();
    return true;
}

void ScrollView::flashScrollIndicators() {
    // Shows at once, then starts the fade after a 0.6 s delay.
    showIndicators(true, 0);
    showIndicators(false, 0.6);
}

// Indicators are placed first so they appear in the right spot. Showing is immediate, while hiding
// fades over 0.25 s after fadeDelay; each indicator shows only if it is enabled and its axis can
// scroll.
void ScrollView::showIndicators(bool visible, double fadeDelay) {
    placeIndicators();
    auto apply = [this, visible] {
        hIndicator_->setAlpha(visible && showsH_ && canScrollX() ? 1 : 0);
        vIndicator_->setAlpha(visible && showsV_ && canScrollY() ? 1 : 0);
    };
    if (visible)
        Animation::performWithoutAnimation(apply);
    else
        Animation::animate(0.25, apply, {}, {fadeDelay, AnimationCurve::EaseOut});
}

// Indicators are subviews in content coordinates, so their frames add the bounds origin to stay
// pinned to the visible area as the content moves.
void ScrollView::placeIndicators() {
    Rect b = bounds();
    Point lo = minimumContentOffset(), hi = maximumContentOffset();
    Animation::performWithoutAnimation([&] {
        if (canScrollY()) {
            double track = b.height() - 2 * kIndicatorMargin;
            // The length is the visible share of the content along the track. Example: bounds
            // height 400 and content 1200 give a track of 394 and a length of 394 × 400 / 1200 ≈
            // 131. The 1.0 floor avoids dividing by zero.
            double len = std::max(kMinimumIndicatorLength, track * b.height() / std::max(contentSize_.height, 1.0));
            len = std::min(len, track);
            // f is how far through the offset range the view is; canScrollY guarantees hi.y > lo.y
            // here. At offset 400 of 0…800, f = 0.5 puts the bar about 131 points along its free
            // travel of about 263.
            double f = (b.y() - lo.y) / (hi.y - lo.y);
            vIndicator_->setFrame({b.maxX() - kIndicatorMargin - kIndicatorThickness,
                                   b.y() + kIndicatorMargin + (track - len) * std::clamp(f, 0.0, 1.0),
                                   kIndicatorThickness, len});
        }
        if (canScrollX()) {
            double track = b.width() - 2 * kIndicatorMargin;
            double len = std::max(kMinimumIndicatorLength, track * b.width() / std::max(contentSize_.width, 1.0));
            len = std::min(len, track);
            double f = (b.x() - lo.x) / (hi.x - lo.x);
            hIndicator_->setFrame({b.x() + kIndicatorMargin + (track - len) * std::clamp(f, 0.0, 1.0),
                                   b.maxY() - kIndicatorMargin - kIndicatorThickness, len, kIndicatorThickness});
        }
    });
}

// Layout runs after size, content size or inset changes, so the indicators follow them.
void ScrollView::layoutSubviews() { placeIndicators(); }

void ScrollView::didAddSubview(View* subview) {
    // Indicators stay above the content.
    if (subview != hIndicator_.get() && subview != vIndicator_.get() && hIndicator_ && vIndicator_) {
        // A new content subview would cover the indicators, so both are moved back to the front.
        // The checks skip the indicators themselves and the time before both exist.
        bringSubviewToFront(hIndicator_.get());
        bringSubviewToFront(vIndicator_.get());
    }
}

}  // namespace ui
