/*
 * Lays out and animates one presented controller's view inside a container view that fills the
 * window. The constructor builds the view tree for the style: an optional dimming view below, then
 * either the content itself or a frame view holding it. place() positions everything for the
 * current style, with computePopover() choosing the popover's side, size and arrow tip. The shown_
 * flag decides whether place() puts full-screen content and form sheets in their visible or
 * offscreen position, so show() and hide() set it and then call place() inside an animation block.
 * The nested Chrome view draws the popover panel from the container's arrow_ and tip_, which
 * computePopover() sets.
 */
#include "platform/ui/PresentationContainerView.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Animation.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Path.h"
#include "platform/ui/TapGestureRecognizer.h"

namespace ui {

namespace {

Size clampSize(Size want, Size room) {
    // Each side is the smaller of the wanted and available sizes, floored at zero, so a negative
    // room next to a source near the edge gives zero rather than a negative size.
    return {std::max(0.0, std::min(want.width, room.width)), std::max(0.0, std::min(want.height, room.height))};
}

}  // namespace

// The popover's frame: a white rounded panel with an arrow on one side and a soft shadow.
class PresentationContainerView::Chrome : public View {
public:
    explicit Chrome(PresentationContainerView& owner) : owner_(owner) {
        // The shadow settings are fixed once here; the shadow's shape is refreshed in
        // layoutSubviews.
        layer().setShadowOpacity(0.25);
        layer().setShadowRadius(12);
        layer().setShadowOffset({0, 4});
    }
    // The arrow strip, kArrowHeight deep, is taken off the side the arrow points toward, and a
    // triangle is added whose base is clamped clear of the rounded corners, e.g. a 200-wide body
    // keeps the base centre between 26 and 174. Only the base is clamped; the tip stays at the
    // real tip position.
    Path outline() const {
        Rect b = bounds();
        Rect body = b;
        double a = kArrowHeight;
        switch (owner_.arrow_) {
            case PopoverArrowUp: body = {b.x(), b.y() + a, b.width(), b.height() - a}; break;
            case PopoverArrowDown: body = {b.x(), b.y(), b.width(), b.height() - a}; break;
            case PopoverArrowLeft: body = {b.x() + a, b.y(), b.width() - a, b.height()}; break;
            case PopoverArrowRight: body = {b.x(), b.y(), b.width() - a, b.height()}; break;
            default: break;
        }
        Path p = Path::roundedRect(body, kCornerRadius);
        if (owner_.arrow_ != PopoverArrowNone) {
            // tip_ is in the container's coordinates; it is converted into this view's.
            Point tip = convertPointFrom(owner_.tip_, &owner_);
            double h = kArrowBase / 2;
            Path arrow;
            switch (owner_.arrow_) {
                case PopoverArrowUp: {
                    double x = std::clamp(tip.x, body.minX() + kCornerRadius + h, body.maxX() - kCornerRadius - h);
                    // The base corners sit one unit inside the body, so the triangle overlaps the
                    // panel edge and joins it without a gap.
                    arrow.moveTo({x - h, body.minY() + 1});
                    arrow.lineTo({tip.x, b.minY()});
                    arrow.lineTo({x + h, body.minY() + 1});
                    break;
                }
                case PopoverArrowDown: {
                    double x = std::clamp(tip.x, body.minX() + kCornerRadius + h, body.maxX() - kCornerRadius - h);
                    arrow.moveTo({x - h, body.maxY() - 1});
                    arrow.lineTo({tip.x, b.maxY()});
                    arrow.lineTo({x + h, body.maxY() - 1});
                    break;
                }
                case PopoverArrowLeft: {
                    double y = std::clamp(tip.y, body.minY() + kCornerRadius + h, body.maxY() - kCornerRadius - h);
                    arrow.moveTo({body.minX() + 1, y - h});
                    arrow.lineTo({b.minX(), tip.y});
                    arrow.lineTo({body.minX() + 1, y + h});
                    break;
                }
                case PopoverArrowRight: {
                    double y = std::clamp(tip.y, body.minY() + kCornerRadius + h, body.maxY() - kCornerRadius - h);
                    arrow.moveTo({body.maxX() - 1, y - h});
                    arrow.lineTo({b.maxX(), tip.y});
                    arrow.lineTo({body.maxX() - 1, y + h});
                    break;
                }
                default: break;
            }
            arrow.close();
            p.addPath(arrow);
        }
        return p;
    }
    void draw(GraphicsContext& ctx, const Rect&) override {
        ctx.setFillColor(Color::white());
        // Fills the whole outline white whatever the dirty rectangle.
        ctx.fill(outline());
    }
    void layoutSubviews() override {
        // The shadow path follows the outline, arrow included; a redraw is requested because the
        // outline depends on the bounds and the arrow.
        layer().setShadowPath(outline());
        setNeedsDisplay();
    }

private:
    PresentationContainerView& owner_;
};

PresentationContainerView::PresentationContainerView(ViewController& presented, ModalPresentationStyle style,
                                                     const Rect& bounds)
    : View(bounds), presented_(presented), style_(style) {
    // The container follows the window's size.
    setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    auto content = presented_.view();
    // Only form sheets and alerts dim the window; the dim view is added first, so it lies beneath
    // the frame view.
    const bool dims = style_ == ModalPresentationStyle::FormSheet || style_ == ModalPresentationStyle::Alert;
    if (dims) {
        dim_ = std::make_shared<View>(bounds);
        dim_->setBackgroundColor(Color::black().withAlpha(kDimAlpha));
        dim_->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
        addSubview(dim_);
    }
    switch (style_) {
        case ModalPresentationStyle::FullScreen:
        case ModalPresentationStyle::OverFullScreen:
            addSubview(content);
            break;
        case ModalPresentationStyle::FormSheet:
        case ModalPresentationStyle::Alert: {
            frameView_ = std::make_shared<View>();
            frameView_->setBackgroundColor(Color::white());
            // Clipping makes the content follow the rounded corners.
            frameView_->layer().setCornerRadius(style_ == ModalPresentationStyle::Alert ? 14 : 10);
            frameView_->setClipsToBounds(true);
            frameView_->addSubview(content);
            addSubview(frameView_);
            break;
        }
        case ModalPresentationStyle::Popover: {
            frameView_ = std::make_shared<Chrome>(*this);
            // The chrome does not clip, so the content is rounded and clipped on its own to match
            // the panel.
            content->layer().setCornerRadius(kCornerRadius);
            content->setClipsToBounds(true);
            frameView_->addSubview(content);
            addSubview(frameView_);
            auto tap = std::make_shared<TapGestureRecognizer>([this](GestureRecognizer& g) {
                // Only a finished tap dismisses, and only one outside the chrome's frame; taps on
                // the panel or its arrow strip do nothing here.
                if (g.state() != GestureRecognizer::State::Ended) return;
                Point p = g.locationInView(this);
                if (frameView_ && frameView_->frame().contains(p)) return;
                presented_.dismissForPopoverTap();
            });
            // It watches for taps outside; taps inside belong to the content, untouched
            // (neither held back nor cancelled when this recognizer sees a tap).
            tap->setCancelsTouchesInView(false);
            tap->setDelaysTouchesEnded(false);
            addGestureRecognizer(tap);
            break;
        }
    }
    // Lays out once now; place() does nothing until the presented view has loaded.
    place();
}

Rect PresentationContainerView::contentFrame() const { return content_; }

void PresentationContainerView::computePopover() {
    // The popover is kept kMargin away from the container's edges.
    Rect area = bounds().insetBy(kMargin, kMargin);
    PopoverPresentation& pp = presented_.popoverPresentation();
    Size want = presented_.preferredContentSize();
    if (want.isEmpty()) want = ViewController::kPopoverSize;
    Rect source;
    if (auto sv = pp.sourceView.lock()) {
        // The source view's own bounds are used when no source rect is given; the rect goes
        // through window coordinates into this view's. With no source view, a zero-size rect at
        // the centre is used.
        Rect r = pp.sourceRect.isEmpty() ? sv->bounds() : pp.sourceRect;
        source = convertRectFrom(sv->convertRectTo(r, nullptr), nullptr);
    } else {
        source = {bounds().midX(), bounds().midY(), 0, 0};
    }
    const double a = kArrowHeight;
    struct Option {
        PopoverArrowDirection dir;
        double room;  // along the axis the popover extends
    };
    // Room for the panel on each side of the source.
    std::vector<Option> options{
        {PopoverArrowUp, area.maxY() - source.maxY() - a},
        {PopoverArrowDown, source.minY() - area.minY() - a},
        {PopoverArrowLeft, area.maxX() - source.maxX() - a},
        {PopoverArrowRight, source.minX() - area.minX() - a},
    };
    arrow_ = PopoverArrowNone;
    if (pp.permittedArrowDirections != PopoverArrowNone) {
        const Option* best = nullptr;
        // The first permitted side with enough room wins; if none has enough, the permitted side
        // with the most room is kept. E.g. wanting 400 high with 300 below and 500 above, Up falls
        // short, Down fits and is chosen.
        for (const Option& o : options) {
            if (!(pp.permittedArrowDirections & o.dir)) continue;
            double need = (o.dir == PopoverArrowUp || o.dir == PopoverArrowDown) ? want.height : want.width;
            if (o.room >= need) {
                best = &o;
                break;
            }
            if (!best || o.room > best->room) best = &o;
        }
        // An arrow is used only if its side has more than twice the corner radius of room, 26;
        // otherwise the popover is centred on the source without one.
        if (best && best->room > 2 * kCornerRadius) arrow_ = best->dir;
    }
    Rect body;
    switch (arrow_) {
        case PopoverArrowUp:
        case PopoverArrowDown: {
            // Size is limited to the area's width and the room on the chosen side; clampSize keeps
            // the width within the area, so the clamp's bounds stay in order.
            Size s = clampSize(want, {area.width(), arrow_ == PopoverArrowUp ? area.maxY() - source.maxY() - a
                                                                             : source.minY() - area.minY() - a});
            double x = std::clamp(source.midX() - s.width / 2, area.minX(), area.maxX() - s.width);
            double y = arrow_ == PopoverArrowUp ? source.maxY() + a : source.minY() - a - s.height;
            body = {x, y, s.width, s.height};
            tip_ = {source.midX(), arrow_ == PopoverArrowUp ? source.maxY() : source.minY()};
            // The frame adds the arrow strip above the body for Up and below it for Down.
            frameView_->setFrame(arrow_ == PopoverArrowUp ? Rect{x, y - a, s.width, s.height + a}
                                                          : Rect{x, y, s.width, s.height + a});
            break;
        }
        case PopoverArrowLeft:
        case PopoverArrowRight: {
            Size s = clampSize(want, {arrow_ == PopoverArrowLeft ? area.maxX() - source.maxX() - a
                                                                 : source.minX() - area.minX() - a,
                                      area.height()});
            double y = std::clamp(source.midY() - s.height / 2, area.minY(), area.maxY() - s.height);
            double x = arrow_ == PopoverArrowLeft ? source.maxX() + a : source.minX() - a - s.width;
            body = {x, y, s.width, s.height};
            tip_ = {arrow_ == PopoverArrowLeft ? source.maxX() : source.minX(), source.midY()};
            frameView_->setFrame(arrow_ == PopoverArrowLeft ? Rect{x - a, y, s.width + a, s.height}
                                                            : Rect{x, y, s.width + a, s.height});
            break;
        }
        default: {
            // Without an arrow the panel is centred on the source, kept inside the area, and the
            // tip is the source's centre.
            Size s = clampSize(want, area.size);
            double x = std::clamp(source.midX() - s.width / 2, area.minX(), area.maxX() - s.width);
            double y = std::clamp(source.midY() - s.height / 2, area.minY(), area.maxY() - s.height);
            body = {x, y, s.width, s.height};
            tip_ = source.center();
            frameView_->setFrame(body);
            break;
        }
    }
    // The chosen direction is written back to the popover presentation settings.
    pp.arrowDirection = arrow_;
    content_ = body;
    // The content frame is expressed in the frame view's coordinates, so for Up it starts
    // kArrowHeight below the frame view's top.
    if (auto v = presented_.viewIfLoaded()) v->setFrame(frameView_->convertRectFrom(body, this));
}

void PresentationContainerView::place() {
    Rect b = bounds();
    View* content = presented_.viewIfLoaded();
    // Nothing to place until the view has loaded; layoutSubviews calls place() again later.
    if (!content) return;
    switch (style_) {
        case ModalPresentationStyle::FullScreen:
        case ModalPresentationStyle::OverFullScreen:
            content_ = b;
            // Not shown means parked just below the container, where show() starts the slide.
            content->setFrame(shown_ ? b : offscreen(b));
            break;
        case ModalPresentationStyle::FormSheet:
        case ModalPresentationStyle::Alert: {
            Size want = presented_.preferredContentSize();
            if (want.isEmpty()) want = ViewController::kFormSheetSize;
            const bool slides = style_ == ModalPresentationStyle::FormSheet;
            // The sheet is kept 20 in from every edge and centred on whole points, e.g. 540 by 620
            // in 1024 by 768 lands at 242, 74.
            Size s = clampSize(want, b.insetBy(20, 20).size);
            content_ = {std::round(b.midX() - s.width / 2), std::round(b.midY() - s.height / 2), s.width, s.height};
            // Alerts never slide, so they are placed visibly even before show; the content fills
            // the frame view from its origin.
            frameView_->setFrame(shown_ || !slides ? content_ : offscreen(content_));
            content->setFrame({0, 0, s.width, s.height});
            break;
        }
        case ModalPresentationStyle::Popover:
            computePopover();
            break;
    }
}

Rect PresentationContainerView::offscreen(const Rect& shown) const {
    // Moves the rect down by the distance from its top to the container's bottom, e.g. a top at 74
    // in a container 768 high lands at 768.
    return shown.offsetBy(0, bounds().maxY() - shown.minY());
}

void PresentationContainerView::layoutSubviews() { place(); }

View* PresentationContainerView::hitTest(Point p, const Event* event) {
    View* hit = View::hitTest(p, event);
    // Everything behind a presentation is out of reach; outside a popover the tap closes it.
    if (hit == dim_.get()) return this;
    return hit;
}

void PresentationContainerView::show(bool animated, double duration, std::function<void()> done) {
    if (!animated) duration = 0;
    auto finish = [done](bool) {
        if (done) done();
    };
    // Start from where the way in begins, without animation.
    Animation::performWithoutAnimation([&] {
        shown_ = false;
        place();
        if (dim_) dim_->setAlpha(0);
        if (fades()) setAlpha(0);
        if (style_ == ModalPresentationStyle::Alert) frameView_->setTransform(AffineTransform::scale(1.1, 1.1));
    });
    // shown_ is set before the animation block, so place() inside it computes the visible frames.
    shown_ = true;
    Animation::animate(duration, [&] {
        place();
        if (dim_) dim_->setAlpha(1);
        setAlpha(1);
        if (style_ == ModalPresentationStyle::Alert) frameView_->setTransform(AffineTransform());
    }, finish, AnimationOptions{0, AnimationCurve::EaseOut});
}

void PresentationContainerView::hide(bool animated, double duration, std::function<void()> done) {
    if (!animated) duration = 0;
    shown_ = false;
    Animation::animate(duration, [&] {
        // Fading styles only fade out; the others slide back offscreen and clear the dim as they
        // go.
        if (fades()) {
            setAlpha(0);
        } else {
            place();
            if (dim_) dim_->setAlpha(0);
        }
    }, [done](bool) {
        if (done) done();
    }, AnimationOptions{0, AnimationCurve::EaseIn});
}

}  // namespace ui
