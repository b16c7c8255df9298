#pragma once
// ui::View — a rectangle in the view tree: geometry (frame, bounds, centre, transform),
// appearance (hidden, alpha, background, clipping, layer properties), subviews, hit
// testing, custom drawing, layout, gesture recognizers, touches and accessibility.
//
// Geometry: `center` is in the superview's coordinates, `bounds` in the view's own; the
// transform turns about the centre. `frame` is derived (the bounding box of the
// transformed bounds in the superview) and setting it moves the centre and sizes the bounds.
//
// Drawing: a subclass overrides draw(); the result is kept and drawn again only after
// setNeedsDisplay() (or a size change). Layout: layoutSubviews() runs before the next frame
// after setNeedsLayout(), a size change or a new subview.
//
// Views are made with std::make_shared and owned by their superview. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/AffineTransform.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Responder.h"

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

class Window;
class GestureRecognizer;
class GraphicsContext;
struct ViewAnimations;

enum class ContentMode {
    ScaleToFill, ScaleAspectFit, ScaleAspectFill, Redraw, Center, Top, Bottom, Left, Right,
    TopLeft, TopRight, BottomLeft, BottomRight
};

// Autoresizing: how a view follows its superview's size changes.
enum Autoresizing : unsigned {
    AutoresizingNone = 0,
    FlexibleLeftMargin = 1,
    FlexibleWidth = 2,
    FlexibleRightMargin = 4,
    FlexibleTopMargin = 8,
    FlexibleHeight = 16,
    FlexibleBottomMargin = 32,
};

class View : public Responder {
public:
    View();
    explicit View(const Rect& frame);
    ~View() override;

    std::shared_ptr<View> sharedView() { return std::static_pointer_cast<View>(shared_from_this()); }

    // --- geometry
    Rect frame() const;
    virtual void setFrame(const Rect& frame);
    Rect bounds() const { return bounds_; }
    virtual void setBounds(const Rect& bounds);
    Point center() const { return center_; }
    void setCenter(Point c);
    AffineTransform transform() const { return transform_; }
    void setTransform(const AffineTransform& t);

    // What is on screen while an animation runs (the model values otherwise).
    Point presentationCenter() const;
    Rect presentationBounds() const;
    AffineTransform presentationTransform() const;
    double presentationAlpha() const;
    Color presentationBackgroundColor() const;
    Rect presentationFrame() const;

    // --- appearance
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);
    Color backgroundColor() const { return background_; }
    void setBackgroundColor(Color c);
    bool clipsToBounds() const { return layer_->masksToBounds(); }
    void setClipsToBounds(bool on) { layer_->setMasksToBounds(on); }
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool o) { opaque_ = o; }
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }
    // Own tint, else the nearest ancestor's, else the system blue.
    Color tintColor() const;
    void setTintColor(std::optional<Color> c);
    virtual void tintColorDidChange();
    ContentMode contentMode() const { return contentMode_; }
    void setContentMode(ContentMode m);
    Layer& layer() { return *layer_; }
    const Layer& layer() const { return *layer_; }

    // --- hierarchy
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    // The window at the root of this view's tree, or nullptr.
    Window* window() const;
    void addSubview(std::shared_ptr<View> view);
    void insertSubview(std::shared_ptr<View> view, size_t index);
    void insertSubviewAbove(std::shared_ptr<View> view, const View* sibling);
    void insertSubviewBelow(std::shared_ptr<View> view, const View* sibling);
    void removeFromSuperview();
    void bringSubviewToFront(const View* view);
    void sendSubviewToBack(const View* view);
    bool isDescendantOf(const View* view) const;  // true for the view itself
    View* viewWithTag(int tag);
    virtual void didAddSubview(View* subview);
    virtual void willRemoveSubview(View* subview);
    virtual void willMoveToSuperview(View* newSuperview);
    virtual void didMoveToSuperview();
    virtual void willMoveToWindow(Window* newWindow);
    virtual void didMoveToWindow();

    // --- coordinates (nullptr: the window's coordinates)
    Point convertPointTo(Point p, const View* to) const;
    Point convertPointFrom(Point p, const View* from) const;
    Rect convertRectTo(const Rect& r, const View* to) const;
    Rect convertRectFrom(const Rect& r, const View* from) const;
    // Insets of the screen area hidden by hardware or system bars. A desktop window has
    // none: zero everywhere, except that a window answers what a test set on it
    // (Window::setSafeAreaInsets).
    EdgeInsets safeAreaInsets() const;
    // Bounds coordinates of this view to its superview's bounds coordinates.
    AffineTransform transformToSuperview() const;
    // This view's coordinates to screen coordinates (through its window).
    AffineTransform transformToScreen() const;

    // --- hit testing (points in this view's bounds coordinates)
    // The deepest visible, interactive descendant containing the point, front-most first;
    // nullptr when the point is outside the bounds (pointInside) or the view is hidden,
    // transparent (alpha < 0.01) or not interactive. Parts of subviews that stick out of
    // their superview's bounds are therefore never hit.
    virtual View* hitTest(Point p, const Event* event);
    virtual bool pointInside(Point p, const Event* event) const;
    bool isUserInteractionEnabled() const { return userInteraction_; }
    void setUserInteractionEnabled(bool on) { userInteraction_ = on; }

    // --- drawing
    void setNeedsDisplay();
    void setNeedsDisplay(const Rect& rect);
    bool needsDisplay() const { return needsDisplay_; }
    // Draws the view's content in its bounds coordinates; the context is also current.
    // The default draws nothing (the background colour is drawn by the compositor).
    virtual void draw(GraphicsContext& ctx, const Rect& dirty);

    // --- layout
    void setNeedsLayout();
    bool needsLayout() const { return needsLayout_; }
    // Lays out this view and its subtree now if any of it needs layout.
    void layoutIfNeeded();
    virtual void layoutSubviews();
    virtual Size sizeThatFits(Size size) const;
    void sizeToFit();
    unsigned autoresizingMask() const { return autoresizing_; }
    void setAutoresizingMask(unsigned mask) { autoresizing_ = mask; }
    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }

    // --- gestures
    void addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer);
    void removeGestureRecognizer(GestureRecognizer* recognizer);
    const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return recognizers_; }
    // Asked before a recognizer attached to this view or an ancestor begins. Default true.
    virtual bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer);

    // --- responder chain
    Responder* nextResponder() const override;
    // The object that manages this view (a screen controller): next in the chain before
    // the superview. Not owned.
    void setController(std::weak_ptr<Responder> controller) { controller_ = std::move(controller); }
    std::shared_ptr<Responder> controller() const { return controller_.lock(); }
    // The mouse wheel over this view: content offset change in points (positive dy shows
    // what is further down). True when handled; otherwise it goes to the superview.
    virtual bool scrollWheel(double dx, double dy);

    // --- accessibility (stored for assistive technology and for tests)
    bool isAccessibilityElement() const { return axElement_; }
    void setIsAccessibilityElement(bool on) { axElement_ = on; }
    // Controls and labels answer their text when no label was set.
    virtual std::string accessibilityLabel() const { return axLabel_; }
    void setAccessibilityLabel(std::string s) { axLabel_ = std::move(s); }
    virtual std::string accessibilityHint() const { return axHint_; }
    void setAccessibilityHint(std::string s) { axHint_ = std::move(s); }
    virtual std::string accessibilityValue() const { return axValue_; }
    void setAccessibilityValue(std::string s) { axValue_ = std::move(s); }
    // A mask of AccessibilityTrait bits (Accessibility.h).
    virtual uint64_t accessibilityTraits() const { return axTraits_; }
    void setAccessibilityTraits(uint64_t traits) { axTraits_ = traits; }
    const std::string& accessibilityIdentifier() const { return axIdentifier_; }
    void setAccessibilityIdentifier(std::string s) { axIdentifier_ = std::move(s); }
    bool shouldGroupAccessibilityChildren() const { return axGroups_; }
    void setShouldGroupAccessibilityChildren(bool on) { axGroups_ = on; }
    bool accessibilityElementsHidden() const { return axHidden_; }
    void setAccessibilityElementsHidden(bool on) { axHidden_ = on; }
    virtual void accessibilityIncrement() {}
    virtual void accessibilityDecrement() {}
    // Default: a tap at the view's centre. Returns whether it did anything.
    virtual bool accessibilityActivate();

    // --- key-value coding: "frame", "bounds", "center", "hidden", "alpha" are observable.
    fnd::Value valueForKey(const std::string& key) const override;

    // --- for the compositor
    // Content drawn straight onto the screen every frame, above the background and below
    // the cached draw() content (for views whose content is an image or the backdrop).
    virtual void renderContent(GraphicsContext& ctx);
    cairo_surface_t* backingStore() const { return backing_; }
    double backingScale() const { return backingScale_; }
    bool drawsContent() const { return drawsContent_; }
    // Redraws the backing store when needed (at `scale` device pixels per point).
    void displayIfNeeded(double scale);
    ViewAnimations* animations() const { return animations_.get(); }
    ViewAnimations& ensureAnimations();

protected:
    // Marks the screen for compositing again (geometry or appearance changed).
    void setNeedsComposite() const;

private:
    friend class Window;
    void setBoundsInternal(const Rect& b);
    void autoresizeSubviews(Size oldSize);
    void attach(std::shared_ptr<View> view, size_t index);
    void notifyWindowChange(Window* from, Window* to, bool after);
    void releaseBackingStore();

    Point center_;
    Rect bounds_;
    AffineTransform transform_;
    bool hidden_ = false;
    double alpha_ = 1;
    Color background_ = Color::clear();
    bool opaque_ = false;
    int tag_ = 0;
    std::optional<Color> tint_;
    ContentMode contentMode_ = ContentMode::ScaleToFill;
    std::shared_ptr<Layer> layer_;

    bool isWindow_ = false;
    View* superview_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<Responder> controller_;

    bool userInteraction_ = true;
    bool needsDisplay_ = true;
    bool needsLayout_ = true;
    unsigned autoresizing_ = AutoresizingNone;
    bool autoresizesSubviews_ = true;

    std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;

    bool axElement_ = false;
    bool axGroups_ = false;
    bool axHidden_ = false;
    std::string axLabel_, axHint_, axValue_, axIdentifier_;
    uint64_t axTraits_ = 0;

    cairo_surface_t* backing_ = nullptr;
    double backingScale_ = 0;
    bool drawsContent_ = true;  // until draw() shows otherwise
    bool defaultDrawCalled_ = false;
    std::unique_ptr<ViewAnimations> animations_;
};

}  // namespace ui
