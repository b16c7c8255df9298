/*
 * Wraps a cairo context and keeps a stack of extra per-save state beside cairo's own (fill and
 * stroke colors, alpha, shadow, clip mask, image smoothing); save() and restore() move both stacks
 * together. Drawing calls go through paint(), which draws straight to the target when there is
 * neither mask nor shadow, and otherwise renders into cairo groups to composite a blurred shadow
 * beneath the drawing and apply an A8 coverage mask in device space. Convenience calls such as
 * fillRect, fill(Path) and drawImage wrap themselves in PathKeeper so the caller's current path
 * survives. A thread-local stack, pushed and popped by CurrentScope, tells current() which context
 * is in use.
 */
#include "platform/ui/GraphicsContext.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/Blur.h"

namespace ui {

// A clip mask in the target's device space: coverage pixels and where their (0, 0) lies.
struct GraphicsContext::Mask {
    // Owned by this struct and destroyed with it; states copied by save() point to the same Mask.
    cairo_surface_t* surface = nullptr;
    // Device-pixel position of the surface's top-left corner.
    int x = 0, y = 0;
    ~Mask() {
        if (surface) cairo_surface_destroy(surface);
    }
};

namespace {

// Per thread; back() is the current context.
thread_local std::vector<GraphicsContext*> currentStack;

// Values outside the enum fall back to ordinary source-over drawing.
cairo_operator_t toCairo(BlendMode m) {
    switch (m) {
        case BlendMode::Normal: return CAIRO_OPERATOR_OVER;
        case BlendMode::Multiply: return CAIRO_OPERATOR_MULTIPLY;
        case BlendMode::Screen: return CAIRO_OPERATOR_SCREEN;
        case BlendMode::Overlay: return CAIRO_OPERATOR_OVERLAY;
        case BlendMode::Darken: return CAIRO_OPERATOR_DARKEN;
        case BlendMode::Lighten: return CAIRO_OPERATOR_LIGHTEN;
        case BlendMode::Clear: return CAIRO_OPERATOR_CLEAR;
        case BlendMode::Copy: return CAIRO_OPERATOR_SOURCE;
        case BlendMode::SourceIn: return CAIRO_OPERATOR_IN;
        case BlendMode::SourceOut: return CAIRO_OPERATOR_OUT;
        case BlendMode::SourceAtop: return CAIRO_OPERATOR_ATOP;
        case BlendMode::DestinationOver: return CAIRO_OPERATOR_DEST_OVER;
        case BlendMode::DestinationIn: return CAIRO_OPERATOR_DEST_IN;
        case BlendMode::DestinationOut: return CAIRO_OPERATOR_DEST_OUT;
        case BlendMode::Xor: return CAIRO_OPERATOR_XOR;
        case BlendMode::PlusLighter: return CAIRO_OPERATOR_ADD;
    }
    return CAIRO_OPERATOR_OVER;
}

// Keeps the current path across a convenience call that needs the path for itself.
class PathKeeper {
public:
    // The path is copied under the identity matrix so its points are in device space, which lets
    // the destructor put it back exactly even if the wrapped call changed the transform; the
    // context then starts the call with an empty path.
    explicit PathKeeper(cairo_t* cr) : cr_(cr) {
        if (cairo_has_current_point(cr)) {
            cairo_save(cr);
            cairo_identity_matrix(cr);  // copy in device space
            saved_ = cairo_copy_path(cr);
            cairo_restore(cr);
        }
        cairo_new_path(cr);
    }
    // Whatever path the wrapped call left is dropped before the saved one is re-appended.
    ~PathKeeper() {
        cairo_new_path(cr_);
        if (saved_) {
            cairo_save(cr_);
            cairo_identity_matrix(cr_);
            cairo_append_path(cr_, saved_);
            cairo_restore(cr_);
            cairo_path_destroy(saved_);
        }
    }

private:
    cairo_t* cr_;
    cairo_path_t* saved_ = nullptr;
};

}  // namespace

// Takes its own cairo reference, released in the destructor; a non-positive scale becomes 1, and
// the base state entry is created here so state() always has one.
GraphicsContext::GraphicsContext(cairo_t* cr, double deviceScale)
    : cr_(cairo_reference(cr)), deviceScale_(deviceScale > 0 ? deviceScale : 1) {
    states_.emplace_back();
}

// Removes itself from any depth of the stack, not only the top.
GraphicsContext::~GraphicsContext() {
    // A context destroyed while current would leave a dangling pointer on the stack.
    auto it = std::find(currentStack.begin(), currentStack.end(), this);
    if (it != currentStack.end()) currentStack.erase(it);
    cairo_destroy(cr_);
}

GraphicsContext* GraphicsContext::current() { return currentStack.empty() ? nullptr : currentStack.back(); }

GraphicsContext::CurrentScope::CurrentScope(GraphicsContext& ctx) { currentStack.push_back(&ctx); }
// Pops the top, not necessarily its own context, so scopes must nest.
GraphicsContext::CurrentScope::~CurrentScope() {
    if (!currentStack.empty()) currentStack.pop_back();
}

void GraphicsContext::save() {
    cairo_save(cr_);
    // Copies the top entry so changes after save are undone by restore.
    states_.push_back(states_.back());
}

void GraphicsContext::restore() {
    // The base entry is never popped, which keeps states_ in step with cairo's save stack.
    if (states_.size() <= 1) return;  // unbalanced restore: ignored, like the platform
    cairo_restore(cr_);
    states_.pop_back();
}

void GraphicsContext::setLineWidth(double w) { cairo_set_line_width(cr_, w); }
double GraphicsContext::lineWidth() const { return cairo_get_line_width(cr_); }

void GraphicsContext::setLineCap(LineCap cap) {
    cairo_set_line_cap(cr_, cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                            : cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                     : CAIRO_LINE_CAP_BUTT);
}

void GraphicsContext::setLineJoin(LineJoin join) {
    cairo_set_line_join(cr_, join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                             : join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                       : CAIRO_LINE_JOIN_MITER);
}

void GraphicsContext::setMiterLimit(double limit) { cairo_set_miter_limit(cr_, limit); }

void GraphicsContext::setLineDash(double phase, const std::vector<double>& lengths) {
    // An empty list turns dashing off in cairo.
    cairo_set_dash(cr_, lengths.data(), static_cast<int>(lengths.size()), phase);
}

void GraphicsContext::setAntialias(bool on) {
    cairo_set_antialias(cr_, on ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

void GraphicsContext::setBlendMode(BlendMode mode) { cairo_set_operator(cr_, toCairo(mode)); }

void GraphicsContext::setShadow(Size offset, double blur, Color color) {
    // A clear color removes the shadow; a negative blur is clamped to 0.
    if (color.isClear())
        state().shadow.reset();
    else
        state().shadow = State::Shadow{offset, std::max(blur, 0.0), color};
}

void GraphicsContext::translate(double dx, double dy) { cairo_translate(cr_, dx, dy); }
void GraphicsContext::scale(double sx, double sy) { cairo_scale(cr_, sx, sy); }
void GraphicsContext::rotate(double angle) { cairo_rotate(cr_, angle); }

void GraphicsContext::concat(const AffineTransform& t) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    cairo_transform(cr_, &m);
}

AffineTransform GraphicsContext::ctm() const {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    // cairo's xx, yx, xy, yy, x0, y0 map to a, b, c, d, tx, ty.
    AffineTransform t{m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
    // Report in points: take the device scale back out.
    return AffineTransform::concat(t, AffineTransform::scale(1 / deviceScale_, 1 / deviceScale_));
}

void GraphicsContext::beginPath() { cairo_new_path(cr_); }
void GraphicsContext::moveTo(Point p) { cairo_move_to(cr_, p.x, p.y); }
void GraphicsContext::lineTo(Point p) {
    // With no current point, lineTo acts as moveTo.
    if (cairo_has_current_point(cr_))
        cairo_line_to(cr_, p.x, p.y);
    else
        cairo_move_to(cr_, p.x, p.y);
}
void GraphicsContext::curveTo(Point c1, Point c2, Point end) {
    // With no current point, the curve starts from its first control point.
    if (!cairo_has_current_point(cr_)) cairo_move_to(cr_, c1.x, c1.y);
    cairo_curve_to(cr_, c1.x, c1.y, c2.x, c2.y, end.x, end.y);
}
// The quadratic is built in a Path starting at the current point (or at the control point), and
// the last element's three points are replayed as a cubic.
void GraphicsContext::quadCurveTo(Point control, Point end) {
    Path p;
    double x = 0, y = 0;
    if (cairo_has_current_point(cr_)) cairo_get_current_point(cr_, &x, &y);
    else x = control.x, y = control.y;
    p.moveTo({x, y});
    p.quadCurveTo(control, end);
    const auto& e = p.elements().back();
    curveTo(e.p[0], e.p[1], e.p[2]);
}

// With a current point, the arc is built from it and its elements after the leading move are
// replayed, so it continues the current subpath; only Line and Curve elements are replayed.
void GraphicsContext::addArc(Point center, double radius, double start, double end, bool clockwise) {
    Path p;
    if (cairo_has_current_point(cr_)) {
        double x, y;
        cairo_get_current_point(cr_, &x, &y);
        p.moveTo({x, y});
        p.addArc(center, radius, start, end, clockwise);
        // Skip the leading move: the arc continues the current subpath.
        for (size_t i = 1; i < p.elements().size(); ++i) {
            const auto& e = p.elements()[i];
            if (e.op == Path::Op::Line) cairo_line_to(cr_, e.p[0].x, e.p[0].y);
            else if (e.op == Path::Op::Curve)
                cairo_curve_to(cr_, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
        }
        return;
    }
    // With no current point the arc is appended with its own starting move.
    p.addArc(center, radius, start, end, clockwise);
    p.appendTo(cr_);
}

void GraphicsContext::addRect(const Rect& r) { cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height()); }
void GraphicsContext::addRoundedRect(const Rect& r, double radius) { Path::roundedRect(r, radius).appendTo(cr_); }
void GraphicsContext::addEllipse(const Rect& r) { Path::ellipse(r).appendTo(cr_); }
void GraphicsContext::addPath(const Path& path) { path.appendTo(cr_); }
void GraphicsContext::closePath() {
    // Ignored when there is no path to close.
    if (cairo_has_current_point(cr_)) cairo_close_path(cr_);
}
bool GraphicsContext::isPathEmpty() const { return !cairo_has_current_point(cr_); }

// The color's alpha is scaled by the state alpha: 0.5 with a state alpha of 0.4 draws at 0.2.
void GraphicsContext::setSource(Color c) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a * state().alpha); }

// The mask group is pushed first so both shadow and drawing end up masked; the shadow is painted
// from the drawn group, then the group itself is painted over it, leaving the shadow beneath the
// shape. Offset and blur are converted to device pixels, with the blur passed halved.
template <typename F>
void GraphicsContext::paint(F&& draw) {
    State& s = state();
    bool masked = s.mask != nullptr;
    bool shadowed = s.shadow.has_value();
    if (!masked && !shadowed) {
        draw();
        return;
    }
    if (masked) cairo_push_group(cr_);
    if (shadowed) {
        cairo_push_group(cr_);
        draw();
        cairo_pattern_t* group = cairo_pop_group(cr_);
        const Color& c = s.shadow->color;
        detail::paintShadow(cr_, group, s.shadow->offset.width * deviceScale_,
                            s.shadow->offset.height * deviceScale_, s.shadow->blur * deviceScale_ / 2, c.r, c.g,
                            c.b, c.a * s.alpha);
        cairo_set_source(cr_, group);
        cairo_paint(cr_);
        cairo_pattern_destroy(group);
    } else {
        draw();
    }
    if (masked) {
        cairo_pattern_t* group = cairo_pop_group(cr_);
        cairo_set_source(cr_, group);
        // The mask surface and its x, y are in device space, so the identity matrix places it
        // correctly.
        cairo_save(cr_);
        cairo_identity_matrix(cr_);
        cairo_mask_surface(cr_, s.mask->surface, s.mask->x, s.mask->y);
        cairo_restore(cr_);
        cairo_pattern_destroy(group);
    }
}

// With a mask or shadow, the path is copied out and replayed inside the callback so it is filled
// within paint()'s groups; either way cairo_fill consumes the path.
void GraphicsContext::fillPath(FillRule rule) {
    cairo_set_fill_rule(cr_, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    if (state().mask || state().shadow) {
        cairo_path_t* path = cairo_copy_path(cr_);
        cairo_new_path(cr_);
        paint([&] {
            cairo_append_path(cr_, path);
            setSource(state().fill);
            cairo_fill(cr_);
        });
        cairo_path_destroy(path);
        return;
    }
    setSource(state().fill);
    cairo_fill(cr_);
}

// Same as fillPath but with the stroke color; no fill rule is set.
void GraphicsContext::strokePath() {
    if (state().mask || state().shadow) {
        cairo_path_t* path = cairo_copy_path(cr_);
        cairo_new_path(cr_);
        paint([&] {
            cairo_append_path(cr_, path);
            setSource(state().stroke);
            cairo_stroke(cr_);
        });
        cairo_path_destroy(path);
        return;
    }
    setSource(state().stroke);
    cairo_stroke(cr_);
}

// Always goes through paint(); fill_preserve keeps the path for the stroke that follows.
void GraphicsContext::fillAndStrokePath(FillRule rule) {
    cairo_set_fill_rule(cr_, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    cairo_path_t* path = cairo_copy_path(cr_);
    cairo_new_path(cr_);
    paint([&] {
        cairo_append_path(cr_, path);
        setSource(state().fill);
        cairo_fill_preserve(cr_);
        setSource(state().stroke);
        cairo_stroke(cr_);
    });
    cairo_path_destroy(path);
}

void GraphicsContext::clip(FillRule rule) {
    cairo_set_fill_rule(cr_, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    // cairo_clip consumes the current path.
    cairo_clip(cr_);
}

// PathKeeper keeps the caller's path intact across the rectangle drawn here.
void GraphicsContext::fillRect(const Rect& r) {
    PathKeeper keep(cr_);
    paint([&] {
        cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height());
        setSource(state().fill);
        cairo_fill(cr_);
    });
}

void GraphicsContext::strokeRect(const Rect& r) {
    PathKeeper keep(cr_);
    paint([&] {
        cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height());
        setSource(state().stroke);
        cairo_stroke(cr_);
    });
}

// Goes around paint(), so mask, shadow and alpha do not apply; save/restore limit the CLEAR
// operator to this call.
void GraphicsContext::clearRect(const Rect& r) {
    PathKeeper keep(cr_);
    cairo_save(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height());
    cairo_fill(cr_);
    cairo_restore(cr_);
}

void GraphicsContext::fillEllipse(const Rect& r) { fill(Path::ellipse(r)); }
void GraphicsContext::strokeEllipse(const Rect& r) { stroke(Path::ellipse(r)); }

void GraphicsContext::strokeLine(Point a, Point b) {
    Path p;
    p.moveTo(a);
    p.lineTo(b);
    stroke(p);
}

void GraphicsContext::fill(const Path& path, FillRule rule) {
    PathKeeper keep(cr_);
    cairo_set_fill_rule(cr_, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    paint([&] {
        path.appendTo(cr_);
        setSource(state().fill);
        cairo_fill(cr_);
    });
}

void GraphicsContext::stroke(const Path& path) {
    PathKeeper keep(cr_);
    paint([&] {
        path.appendTo(cr_);
        setSource(state().stroke);
        cairo_stroke(cr_);
    });
}

void GraphicsContext::clipToRect(const Rect& r) {
    PathKeeper keep(cr_);
    cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height());
    cairo_clip(cr_);
}

void GraphicsContext::clipToPath(const Path& path, FillRule rule) {
    PathKeeper keep(cr_);
    path.appendTo(cr_);
    clip(rule);
}

// Clips to the rect, then builds a device-space A8 mask covering the clip: the four corners of the
// clip extents are mapped to device space, so rotation is accounted for, and rounded out to whole
// pixels. The mask image is stretched over the rect; an empty image leaves the surface all zero,
// so nothing draws. An existing mask is intersected in with DEST_IN, and the result replaces the
// mask in the current state until restore().
void GraphicsContext::clipToMask(const Rect& rect, const Image& mask) {
    clipToRect(rect);
    // Device-space box of the (now smaller) clip.
    double x0, y0, x1, y1;
    cairo_clip_extents(cr_, &x0, &y0, &x1, &y1);
    double xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
    double dx0 = 1e18, dy0 = 1e18, dx1 = -1e18, dy1 = -1e18;
    for (int i = 0; i < 4; ++i) {
        double x = xs[i], y = ys[i];
        cairo_user_to_device(cr_, &x, &y);
        dx0 = std::min(dx0, x), dy0 = std::min(dy0, y), dx1 = std::max(dx1, x), dy1 = std::max(dy1, y);
    }
    // Device extents 10.3–20.7 give bx = 10 and bw = 21 − 10 = 11.
    int bx = static_cast<int>(std::floor(dx0)), by = static_cast<int>(std::floor(dy0));
    int bw = std::max(0, static_cast<int>(std::ceil(dx1)) - bx);
    int bh = std::max(0, static_cast<int>(std::ceil(dy1)) - by);

    auto m = std::make_shared<Mask>();
    // At least 1×1 even when the clip is empty.
    m->surface = cairo_image_surface_create(CAIRO_FORMAT_A8, std::max(bw, 1), std::max(bh, 1));
    m->x = bx;
    m->y = by;
    cairo_t* mc = cairo_create(m->surface);
    cairo_matrix_t ctm, shift, total;
    cairo_get_matrix(cr_, &ctm);
    cairo_matrix_init_translate(&shift, -bx, -by);
    // The user-to-device matrix followed by the shift, so user coordinates land on mask pixels.
    cairo_matrix_multiply(&total, &ctm, &shift);
    cairo_set_matrix(mc, &total);
    cairo_rectangle(mc, rect.x(), rect.y(), rect.width(), rect.height());
    cairo_clip(mc);
    if (mask.pixelWidth() > 0 && mask.pixelHeight() > 0) {
        cairo_surface_t* coverage = mask.newCoverageSurface();
        cairo_translate(mc, rect.x(), rect.y());
        cairo_scale(mc, rect.width() / mask.pixelWidth(), rect.height() / mask.pixelHeight());
        cairo_set_source_surface(mc, coverage, 0, 0);
        // PAD repeats edge pixels so scaling does not fade the mask's border.
        cairo_pattern_set_extend(cairo_get_source(mc), CAIRO_EXTEND_PAD);
        cairo_paint(mc);
        cairo_surface_destroy(coverage);
    }
    if (state().mask) {
        // Intersect with the mask already in force.
        cairo_identity_matrix(mc);
        cairo_reset_clip(mc);
        cairo_set_operator(mc, CAIRO_OPERATOR_DEST_IN);
        // The old mask is placed at its offset from the new box; outside its surface it
        // contributes zero coverage.
        cairo_set_source_surface(mc, state().mask->surface, state().mask->x - bx, state().mask->y - by);
        cairo_paint(mc);
    }
    cairo_destroy(mc);
    // Flushed so cairo sees the finished pixels when the surface is later used as a mask.
    cairo_surface_flush(m->surface);
    state().mask = std::move(m);
}

// Extents are in user space.
Rect GraphicsContext::clipBoundingBox() const {
    double x0, y0, x1, y1;
    cairo_clip_extents(cr_, &x0, &y0, &x1, &y1);
    return {x0, y0, x1 - x0, y1 - y0};
}

void GraphicsContext::drawImage(const Image& image, const Rect& rect, std::optional<Color> tint) {
    int pw = image.pixelWidth(), ph = image.pixelHeight();
    // Nothing is drawn for an empty image or a zero-sized rect.
    if (pw <= 0 || ph <= 0 || rect.width() == 0 || rect.height() == 0) return;
    // A template image with no explicit tint takes the fill color.
    if (!tint && image.isTemplate()) tint = state().fill;
    PathKeeper keep(cr_);
    paint([&] {
        cairo_save(cr_);
        cairo_translate(cr_, rect.x(), rect.y());
        // Maps the image's pixel grid onto the rect; the clip keeps the padded edges from spilling
        // outside it.
        cairo_scale(cr_, rect.width() / pw, rect.height() / ph);
        cairo_rectangle(cr_, 0, 0, pw, ph);
        cairo_clip(cr_);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image.surface());
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(pattern, state().smoothImages ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
        if (tint) {
            setSource(*tint);
            // With a tint, the image acts only as a mask for the tint color, whose alpha already
            // includes the state alpha.
            cairo_mask(cr_, pattern);
        } else {
            cairo_set_source(cr_, pattern);
            cairo_paint_with_alpha(cr_, state().alpha);
        }
        cairo_pattern_destroy(pattern);
        cairo_restore(cr_);
    });
}

void GraphicsContext::drawText(const std::string& text, Point point, const Font& font, Color color) {
    TextStyle style{font, color};
    // Clipped single-line layout with no width limit.
    style.lineBreak = LineBreakMode::Clip;
    drawLayout(TextLayout(text, style), point);
}

void GraphicsContext::drawText(const std::string& text, const Rect& rect, const TextStyle& style) {
    TextLayout layout(text, style, rect.width());
    // The clip is bracketed by save/restore so it does not outlast the call.
    save();
    clipToRect(rect);
    drawLayout(layout, rect.origin);
    restore();
}

void GraphicsContext::drawLayout(const TextLayout& layout, Point point) {
    PathKeeper keep(cr_);
    // Through paint(), so text gets the shadow and mask; the state alpha is passed to the layout.
    paint([&] { layout.draw(cr_, point, state().alpha); });
}

}  // namespace ui
