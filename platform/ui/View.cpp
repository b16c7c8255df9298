/*
 * Implements the view tree. Geometry is stored as center, bounds and transform, and the frame is
 * derived from them: move the bounds center to the origin, apply the transform, then move to the
 * center. Setters tell animations and observers about a change before storing it and then ask the
 * application to render. Inserting or removing a subview sends will/did callbacks around the move
 * and window notifications down the subtree. Hit testing walks subviews from front to back through
 * inverted transforms. Content is drawn into a cached cairo image whose size is bounds times
 * scale; the image is dropped when draw() is not overridden. Gesture recognizers belong to one
 * view and are detached from TouchDispatcher when they are removed or the view is destroyed.
 */
#include "platform/ui/View.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {

const View* rootOf(const View* v) {
    while (v->superview()) v = v->superview();
    return v;
}

// This view's bounds coordinates to its root's bounds coordinates.
AffineTransform toRoot(const View* v) {
    AffineTransform t;
    // Each ancestor's step to its superview is composed from this view upward. The root's own step
    // is left out, so the result is in the root's bounds coordinates.
    for (; v->superview(); v = v->superview()) t = AffineTransform::concat(t, v->transformToSuperview());
    return t;
}

fnd::Value rectValue(const Rect& r) {
    fnd::Dictionary d;
    d.set("x", r.x());
    d.set("y", r.y());
    d.set("width", r.width());
    d.set("height", r.height());
    return d;
}

}  // namespace

// The layer points back at its view, and the destructor clears that pointer.
View::View() : layer_(std::make_shared<Layer>()) { layer_->view_ = this; }

View::View(const Rect& frame) : View() {
    // The frame is standardized to a non-negative size. Its center and size become the center and
    // bounds, with the bounds origin at 0,0.
    Rect f = frame.standardized();
    center_ = f.center();
    bounds_ = {0, 0, f.width(), f.height()};
}

View::~View() {
    // Subviews may still be held elsewhere, so their parent pointers are cleared. Recognizers are
    // detached from the dispatcher before they lose their view.
    for (auto& s : subviews_) s->superview_ = nullptr;
    for (auto& r : recognizers_) {
        TouchDispatcher::shared().recognizerDetached(*r);
        r->view_ = nullptr;
    }
    layer_->view_ = nullptr;
    releaseBackingStore();
}

// ---------------------------------------------------------------- geometry

Rect View::frame() const { return transformToSuperview().apply(bounds_); }

void View::setFrame(const Rect& frame) {
    Rect f = frame.standardized();
    // The early return happens only under an identity transform. With a non-identity transform the
    // frame is no longer just center plus size, so the values are always rewritten.
    if (f.center() == center_ && f.size == bounds_.size && transform_.isIdentity()) return;
    detail::willChangeAnimatable(*this, AnimatedProperty::Center);
    detail::willChangeAnimatable(*this, AnimatedProperty::Bounds);
    willChange("frame");
    center_ = f.center();
    // Only the size is taken from the frame. The bounds origin is kept, so a shifted origin
    // survives setFrame.
    setBoundsInternal({bounds_.x(), bounds_.y(), f.width(), f.height()});
    didChange("frame");
    setNeedsComposite();
}

void View::setBounds(const Rect& bounds) {
    detail::willChangeAnimatable(*this, AnimatedProperty::Bounds);
    // Frame observers are notified as well, because the frame is derived from the bounds.
    willChange("frame");
    willChange("bounds");
    setBoundsInternal(bounds.standardized());
    didChange("bounds");
    didChange("frame");
    setNeedsComposite();
}

void View::setBoundsInternal(const Rect& b) {
    Size old = bounds_.size;
    bounds_ = b;
    // Only a change of size marks display and layout and resizes the subviews. Moving the origin
    // alone does none of these.
    if (!(old == b.size)) {
        if (drawsContent_) needsDisplay_ = true;
        needsLayout_ = true;
        autoresizeSubviews(old);
    }
}

void View::autoresizeSubviews(Size old) {
    if (!autoresizesSubviews_) return;
    Size now = bounds_.size;
    // Splits delta among the flexible parts in proportion to their current sizes, with negative
    // sizes counted as zero, and equally when they sum to zero. Example: the width grows by 30
    // with a flexible left margin of 10 and a flexible width of 50; the left margin gains 5 and
    // the width gains 25.
    auto distribute = [](double delta, double parts[3], const bool flexible[3]) {
        double sum = 0;
        int n = 0;
        for (int i = 0; i < 3; ++i)
            if (flexible[i]) sum += std::max(parts[i], 0.0), ++n;
        if (n == 0) return;
        for (int i = 0; i < 3; ++i) {
            if (!flexible[i]) continue;
            double share = sum > 0 ? std::max(parts[i], 0.0) / sum : 1.0 / n;
            parts[i] += delta * share;
        }
    };
    // The loop runs over a copy, so changes to subviews_ made from setFrame callbacks cannot
    // disturb the iteration.
    for (auto& sub : std::vector<std::shared_ptr<View>>(subviews_)) {
        unsigned m = sub->autoresizing_;
        if (m == AutoresizingNone) continue;
        Rect f = sub->frame();
        // The three parts are left margin, width and right margin, measured against the old size.
        // When no horizontal part is flexible, x and width stay as they are.
        double h[3] = {f.x(), f.width(), old.width - f.x() - f.width()};
        bool hf[3] = {(m & FlexibleLeftMargin) != 0, (m & FlexibleWidth) != 0, (m & FlexibleRightMargin) != 0};
        distribute(now.width - old.width, h, hf);
        double v[3] = {f.y(), f.height(), old.height - f.y() - f.height()};
        bool vf[3] = {(m & FlexibleTopMargin) != 0, (m & FlexibleHeight) != 0, (m & FlexibleBottomMargin) != 0};
        distribute(now.height - old.height, v, vf);
        // Width and height are clamped to zero. The margins, which become the origin, may go
        // negative.
        sub->setFrame({h[0], v[0], std::max(h[1], 0.0), std::max(v[1], 0.0)});
    }
}

void View::setCenter(Point c) {
    if (c == center_) return;
    detail::willChangeAnimatable(*this, AnimatedProperty::Center);
    willChange("frame");
    willChange("center");
    center_ = c;
    didChange("center");
    didChange("frame");
    setNeedsComposite();
}

void View::setTransform(const AffineTransform& t) {
    if (t == transform_) return;
    detail::willChangeAnimatable(*this, AnimatedProperty::Transform);
    willChange("frame");
    transform_ = t;
    didChange("frame");
    setNeedsComposite();
}

Point View::presentationCenter() const {
    std::array<double, 6> v;
    // If an animation is running, this returns its value at the current clock time, otherwise the
    // stored value. The other presentation getters work the same way.
    if (animations_ && animations_->value(AnimatedProperty::Center, dispatch::Clock::now(), v)) return {v[0], v[1]};
    return center_;
}

Rect View::presentationBounds() const {
    std::array<double, 6> v;
    if (animations_ && animations_->value(AnimatedProperty::Bounds, dispatch::Clock::now(), v))
        return {v[0], v[1], v[2], v[3]};
    return bounds_;
}

AffineTransform View::presentationTransform() const {
    std::array<double, 6> v;
    if (animations_ && animations_->value(AnimatedProperty::Transform, dispatch::Clock::now(), v))
        return {v[0], v[1], v[2], v[3], v[4], v[5]};
    return transform_;
}

double View::presentationAlpha() const {
    std::array<double, 6> v;
    if (animations_ && animations_->value(AnimatedProperty::Alpha, dispatch::Clock::now(), v)) return v[0];
    return alpha_;
}

Color View::presentationBackgroundColor() const {
    std::array<double, 6> v;
    if (animations_ && animations_->value(AnimatedProperty::Background, dispatch::Clock::now(), v))
        return {v[0], v[1], v[2], v[3]};
    return background_;
}

Rect View::presentationFrame() const {
    Rect b = presentationBounds();
    Point c = presentationCenter();
    // The frame is built the same way as in transformToSuperview, but from the presentation
    // values.
    AffineTransform t = AffineTransform::translation(-(b.x() + b.width() / 2), -(b.y() + b.height() / 2));
    t = AffineTransform::concat(t, presentationTransform());
    t = AffineTransform::concat(t, AffineTransform::translation(c.x, c.y));
    return t.apply(b);
}

ViewAnimations& View::ensureAnimations() {
    if (!animations_) animations_ = std::make_unique<ViewAnimations>();
    return *animations_;
}

// ---------------------------------------------------------------- appearance

void View::setHidden(bool hidden) {
    if (hidden == hidden_) return;
    willChange("hidden");
    hidden_ = hidden;
    didChange("hidden");
    setNeedsComposite();
}

void View::setAlpha(double alpha) {
    // The value is clamped before the comparison, so setAlpha(2) when alpha is already 1 changes
    // nothing.
    alpha = std::clamp(alpha, 0.0, 1.0);
    if (alpha == alpha_) return;
    detail::willChangeAnimatable(*this, AnimatedProperty::Alpha);
    willChange("alpha");
    alpha_ = alpha;
    didChange("alpha");
    setNeedsComposite();
}

void View::setBackgroundColor(Color c) {
    if (c == background_) return;
    // Unlike the other setters, this one sends no willChange/didChange, only the animation hook.
    detail::willChangeAnimatable(*this, AnimatedProperty::Background);
    background_ = c;
    setNeedsComposite();
}

Color View::tintColor() const {
    // The nearest ancestor, or this view itself, that has its own tint decides the color; system
    // blue applies when none has one.
    for (const View* v = this; v; v = v->superview_)
        if (v->tint_) return *v->tint_;
    return Color::systemBlue();
}

void View::setTintColor(std::optional<Color> c) {
    tint_ = c;
    // Tell this view and every descendant that inherits the tint.
    std::vector<View*> stack{this};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        v->tintColorDidChange();
        for (auto& s : v->subviews_)
            if (!s->tint_) stack.push_back(s.get());
    }
    setNeedsComposite();
}

void View::tintColorDidChange() {}

void View::setContentMode(ContentMode m) {
    if (m == contentMode_) return;
    contentMode_ = m;
    setNeedsComposite();
}

// Every invalidation turns into a single application-wide render request, with no per-view region.
void View::setNeedsComposite() const { Application::shared().setNeedsRender(); }

// ---------------------------------------------------------------- hierarchy

EdgeInsets View::safeAreaInsets() const {
    if (isWindow_) return static_cast<const Window*>(this)->windowSafeAreaInsets();
    return {};
}

Window* View::window() const {
    const View* r = rootOf(this);
    // Gives a window only when the root of the tree is one; a detached subtree gives null.
    return r->isWindow_ ? static_cast<Window*>(const_cast<View*>(r)) : nullptr;
}

void View::addSubview(std::shared_ptr<View> view) { attach(std::move(view), subviews_.size()); }

void View::insertSubview(std::shared_ptr<View> view, size_t index) { attach(std::move(view), index); }

void View::insertSubviewAbove(std::shared_ptr<View> view, const View* sibling) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](auto& s) { return s.get() == sibling; });
    if (it == subviews_.end()) return addSubview(std::move(view));
    // The index is taken just after the sibling. If the view already sits before the sibling,
    // removing it shifts everything down by one. Example: in [A,V,B], placing V above B takes
    // index 3, which drops to 2; after V is erased this gives [A,B,V].
    size_t index = static_cast<size_t>(it - subviews_.begin()) + 1;
    if (view->superview_ == this) {
        auto cur = std::find(subviews_.begin(), subviews_.end(), view);
        if (static_cast<size_t>(cur - subviews_.begin()) < index) --index;
    }
    attach(std::move(view), index);
}

void View::insertSubviewBelow(std::shared_ptr<View> view, const View* sibling) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](auto& s) { return s.get() == sibling; });
    // When the sibling is not a subview, the view goes to the bottom.
    if (it == subviews_.end()) return insertSubview(std::move(view), 0);
    size_t index = static_cast<size_t>(it - subviews_.begin());
    if (view->superview_ == this) {
        auto cur = std::find(subviews_.begin(), subviews_.end(), view);
        if (static_cast<size_t>(cur - subviews_.begin()) < index) --index;
    }
    attach(std::move(view), index);
}

void View::attach(std::shared_ptr<View> view, size_t index) {
    if (!view || view.get() == this) return;
    // isDescendantOf counts a view as its own descendant, and adding an ancestor would create a
    // cycle.
    if (isDescendantOf(view.get())) {
        fnd::log(fnd::LogLevel::Error, "ui::View: refusing to add an ancestor as a subview");
        return;
    }
    // Reordering sends no superview, window or subview callbacks, only a render request.
    if (view->superview_ == this) {
        // Reordering within this view.
        auto cur = std::find(subviews_.begin(), subviews_.end(), view);
        subviews_.erase(cur);
        index = std::min(index, subviews_.size());
        subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
        setNeedsComposite();
        return;
    }
    // Both windows are captured before the move, so the will and did notifications name the same
    // pair. Either may be null.
    Window* oldWindow = view->window();
    Window* newWindow = window();
    view->willMoveToSuperview(this);
    if (oldWindow != newWindow) view->notifyWindowChange(oldWindow, newWindow, false);
    if (View* old = view->superview_) {
        old->willRemoveSubview(view.get());
        auto& sv = old->subviews_;
        // The view is removed from its old parent only after the will callbacks, and it gets its
        // did callbacks only after it has been inserted here.
        sv.erase(std::remove(sv.begin(), sv.end(), view), sv.end());
        old->setNeedsLayout();
    }
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
    view->superview_ = this;
    view->didMoveToSuperview();
    if (oldWindow != newWindow) view->notifyWindowChange(oldWindow, newWindow, true);
    didAddSubview(view.get());
    setNeedsLayout();
    setNeedsComposite();
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent) return;
    // keep holds a strong reference, so erasing this view from the parent's list cannot destroy it
    // while this method is still running.
    auto keep = sharedView();
    Window* oldWindow = window();
    willMoveToSuperview(nullptr);
    if (oldWindow) notifyWindowChange(oldWindow, nullptr, false);
    parent->willRemoveSubview(this);
    auto& sv = parent->subviews_;
    sv.erase(std::remove_if(sv.begin(), sv.end(), [this](auto& s) { return s.get() == this; }), sv.end());
    superview_ = nullptr;
    parent->setNeedsLayout();
    didMoveToSuperview();
    if (oldWindow) notifyWindowChange(oldWindow, nullptr, true);
    setNeedsComposite();
}

void View::notifyWindowChange(Window* from, Window* to, bool after) {
    (void)from;
    if (after)
        didMoveToWindow();
    else
        willMoveToWindow(to);
    // Recurses over a copy, because callbacks may add or remove subviews during the walk.
    for (auto& s : std::vector<std::shared_ptr<View>>(subviews_)) s->notifyWindowChange(from, to, after);
}

void View::bringSubviewToFront(const View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](auto& s) { return s.get() == view; });
    if (it == subviews_.end()) return;
    auto keep = *it;
    subviews_.erase(it);
    // The end of the list is the front: it is drawn last and hit-tested first.
    subviews_.push_back(keep);
    setNeedsComposite();
}

void View::sendSubviewToBack(const View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](auto& s) { return s.get() == view; });
    if (it == subviews_.end()) return;
    auto keep = *it;
    subviews_.erase(it);
    subviews_.insert(subviews_.begin(), keep);
    setNeedsComposite();
}

bool View::isDescendantOf(const View* view) const {
    // The walk starts at this view, so a view counts as a descendant of itself.
    for (const View* v = this; v; v = v->superview_)
        if (v == view) return true;
    return false;
}

View* View::viewWithTag(int tag) {
    // Depth-first and pre-order: this view, then each subview's subtree from back to front. The
    // first match wins.
    if (tag_ == tag) return this;
    for (auto& s : subviews_)
        if (View* v = s->viewWithTag(tag)) return v;
    return nullptr;
}

void View::didAddSubview(View*) {}
void View::willRemoveSubview(View*) {}
void View::willMoveToSuperview(View*) {}
void View::didMoveToSuperview() {}
void View::willMoveToWindow(Window*) {}
void View::didMoveToWindow() {}

// ---------------------------------------------------------------- coordinates

AffineTransform View::transformToSuperview() const {
    // Example: with bounds {0,0,100,50}, center (200,100) and an identity transform, the bounds
    // point (0,0) goes to (-50,-25) and then to (150,75).
    AffineTransform t =
        AffineTransform::translation(-(bounds_.x() + bounds_.width() / 2), -(bounds_.y() + bounds_.height() / 2));
    t = AffineTransform::concat(t, transform_);
    return AffineTransform::concat(t, AffineTransform::translation(center_.x, center_.y));
}

AffineTransform View::transformToScreen() const {
    const View* root = rootOf(this);
    // The root's own placement, such as a window's center and transform, is added on top of the
    // in-tree chain.
    return AffineTransform::concat(toRoot(this), root->transformToSuperview());
}

Point View::convertPointTo(Point p, const View* to) const {
    const View* rootA = rootOf(this);
    if (!to) return toRoot(this).apply(p);
    const View* rootB = rootOf(to);
    // With a shared root, the point goes up to the root and back down through the inverse; with
    // different roots it passes through screen coordinates. With no target view, the result is in
    // the root's bounds coordinates rather than screen coordinates.
    if (rootA == rootB) return toRoot(to).inverted().apply(toRoot(this).apply(p));
    return to->transformToScreen().inverted().apply(transformToScreen().apply(p));
}

Point View::convertPointFrom(Point p, const View* from) const {
    if (!from) return toRoot(this).inverted().apply(p);
    return from->convertPointTo(p, this);
}

Rect View::convertRectTo(const Rect& r, const View* to) const {
    const View* rootA = rootOf(this);
    AffineTransform t;
    // The cases follow convertPointTo. The result is the rect that the transformed rect yields,
    // through the transform's apply.
    if (!to)
        t = toRoot(this);
    else if (rootA == rootOf(to))
        t = AffineTransform::concat(toRoot(this), toRoot(to).inverted());
    else
        t = AffineTransform::concat(transformToScreen(), to->transformToScreen().inverted());
    return t.apply(r);
}

Rect View::convertRectFrom(const Rect& r, const View* from) const {
    if (!from) return toRoot(this).inverted().apply(r);
    return from->convertRectTo(r, this);
}

// ---------------------------------------------------------------- hit testing

View* View::hitTest(Point p, const Event* event) {
    // A hidden view, a view with interaction off or a view with alpha below 0.01 hits nothing, and
    // neither does its whole subtree.
    if (hidden_ || !userInteraction_ || alpha_ < 0.01) return nullptr;
    // A point outside the bounds is not passed to subviews, even ones that extend beyond those
    // bounds.
    if (!pointInside(p, event)) return nullptr;
    // The last subview is tried first because it is frontmost. Each subview receives the point in
    // its own bounds coordinates.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        View* sub = it->get();
        Point q = sub->transformToSuperview().inverted().apply(p);
        if (View* hit = sub->hitTest(q, event)) return hit;
    }
    return this;
}

bool View::pointInside(Point p, const Event*) const { return bounds_.contains(p); }

// ---------------------------------------------------------------- drawing

void View::setNeedsDisplay() {
    if (!drawsContent_) return;
    needsDisplay_ = true;
    setNeedsComposite();
}

// The rect is ignored; the whole view is redrawn.
void View::setNeedsDisplay(const Rect&) { setNeedsDisplay(); }

// The base draw only records that it ran. displayIfNeeded uses this to stop drawing views that do
// not override draw.
void View::draw(GraphicsContext&, const Rect&) { defaultDrawCalled_ = true; }

void View::renderContent(GraphicsContext&) {}

void View::releaseBackingStore() {
    if (backing_) cairo_surface_destroy(backing_);
    backing_ = nullptr;
    backingScale_ = 0;
}

void View::displayIfNeeded(double scale) {
    if (!drawsContent_) return;
    // A redraw happens when the view is marked, when there is no backing image, or when the scale
    // has changed.
    if (!needsDisplay_ && backing_ && backingScale_ == scale) return;
    // The pixel size rounds up, and the 1e-9 stops an exact product from gaining an extra pixel.
    // For example, 100.5 points at scale 2 give 201 pixels, and 100 points at scale 1.5 give 150.
    int pw = static_cast<int>(std::ceil(bounds_.width() * scale - 1e-9));
    int ph = static_cast<int>(std::ceil(bounds_.height() * scale - 1e-9));
    // An empty size, or more than 16384 pixels on a side, means no backing image; the view then
    // counts as displayed.
    if (pw <= 0 || ph <= 0 || pw > 16384 || ph > 16384) {
        releaseBackingStore();
        needsDisplay_ = false;
        return;
    }
    // A surface of the same pixel size is reused after being cleared to transparent; otherwise a
    // new ARGB32 surface is created.
    if (!backing_ || cairo_image_surface_get_width(backing_) != pw ||
        cairo_image_surface_get_height(backing_) != ph) {
        releaseBackingStore();
        backing_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
    } else {
        cairo_t* clear = cairo_create(backing_);
        cairo_set_operator(clear, CAIRO_OPERATOR_CLEAR);
        cairo_paint(clear);
        cairo_destroy(clear);
    }
    backingScale_ = scale;
    needsDisplay_ = false;
    cairo_t* cr = cairo_create(backing_);
    // Scaling first, then translating by the negated origin, lets draw() work in bounds
    // coordinates, with the bounds origin landing on pixel 0,0.
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, -bounds_.x(), -bounds_.y());
    {
        GraphicsContext ctx(cr, scale);
        cairo_destroy(cr);  // the context holds its own reference
        GraphicsContext::CurrentScope scope(ctx);
        defaultDrawCalled_ = false;
        draw(ctx, bounds_);
    }
    // When draw() is not overridden, the view stops drawing content for good and its backing image
    // is freed.
    if (defaultDrawCalled_) {
        drawsContent_ = false;
        releaseBackingStore();
    }
}

// ---------------------------------------------------------------- layout

void View::setNeedsLayout() {
    if (needsLayout_) return;
    needsLayout_ = true;
    setNeedsComposite();
}

void View::layoutIfNeeded() {
    if (needsLayout_) {
        // The flag is cleared before layoutSubviews runs, so a setNeedsLayout call from inside it
        // marks the view again for the next pass. Subviews are laid out after their parent, over a
        // copy of the list.
        needsLayout_ = false;
        layoutSubviews();
    }
    for (auto& s : std::vector<std::shared_ptr<View>>(subviews_)) s->layoutIfNeeded();
}

void View::layoutSubviews() {}

Size View::sizeThatFits(Size) const { return bounds_.size; }

void View::sizeToFit() {
    Rect f = frame();
    // The base sizeThatFits returns the current bounds size. The frame origin is kept, and only
    // the size can change.
    Size s = sizeThatFits(f.size);
    setFrame({f.x(), f.y(), s.width, s.height});
}

// ---------------------------------------------------------------- gestures

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer) {
    // Adding a recognizer to its current view does nothing. A recognizer attached to another view
    // is first removed there, which also detaches it from the dispatcher.
    if (!recognizer || recognizer->view_ == this) return;
    if (recognizer->view_) recognizer->view_->removeGestureRecognizer(recognizer.get());
    recognizer->view_ = this;
    recognizers_.push_back(std::move(recognizer));
}

void View::removeGestureRecognizer(GestureRecognizer* recognizer) {
    auto it = std::find_if(recognizers_.begin(), recognizers_.end(),
                           [&](auto& r) { return r.get() == recognizer; });
    if (it == recognizers_.end()) return;
    // keep holds the recognizer alive while the dispatcher is told about the detach.
    auto keep = *it;
    recognizers_.erase(it);
    TouchDispatcher::shared().recognizerDetached(*keep);
    keep->view_ = nullptr;
}

bool View::gestureRecognizerShouldBegin(GestureRecognizer&) { return true; }

// ---------------------------------------------------------------- responder chain, accessibility

Responder* View::nextResponder() const {
    // A live controller comes before the superview in the responder chain.
    if (auto c = controller_.lock()) return c.get();
    return superview_;
}

bool View::scrollWheel(double, double) { return false; }

bool View::accessibilityActivate() {
    if (!window()) return false;
    // The tap lands on the center of the bounds, converted to the root window's coordinates.
    Point c{bounds_.midX(), bounds_.midY()};
    return TouchDispatcher::shared().syntheticTap(*window(), convertPointTo(c, nullptr));
}

fnd::Value View::valueForKey(const std::string& key) const {
    if (key == "frame") return rectValue(frame());
    if (key == "bounds") return rectValue(bounds_);
    if (key == "center") {
        fnd::Dictionary d;
        d.set("x", center_.x);
        d.set("y", center_.y);
        return d;
    }
    if (key == "hidden") return hidden_;
    if (key == "alpha") return alpha_;
    return Responder::valueForKey(key);
}

}  // namespace ui
