/*
 * Turns view trees into pixels with cairo. renderScreen and snapshot first run prepare, which lays
 * out the tree and redraws cached content. They then composite recursively: compositePlaced wraps
 * a view in an optional clipped offscreen group for alpha and shadow, and viewContents paints the
 * view's own stack and places each subview before recursing into compositePlaced. compositeLayer
 * and layerContents do the same for standalone layers. Each level brackets its work with
 * cairo_save and cairo_restore, so it leaves the transform and clip as it found them.
 */
#include "platform/ui/Renderer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/Accessibility.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/Blur.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {

void addRounded(cairo_t* cr, const Rect& r, double radius) {
    if (radius <= 0)
        cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
    else
        Path::roundedRect(r, radius).appendTo(cr);
}

void fillRounded(cairo_t* cr, const Rect& r, double radius, Color c) {
    cairo_new_path(cr);
    addRounded(cr, r, radius);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_fill(cr);
}

// The stroke is centred on r inset by half the width, so it falls wholly inside r. The radius
// shrinks by the same half so the curve stays concentric: width 4 and radius 20 stroke a path
// inset by 2 with radius 18.
void strokeBorder(cairo_t* cr, const Rect& r, double radius, double width, Color c) {
    if (width <= 0 || c.isClear()) return;
    Rect inner = r.insetBy(width / 2, width / 2);
    cairo_new_path(cr);
    addRounded(cr, inner, std::max(radius - width / 2, 0.0));
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_set_line_width(cr, width);
    cairo_stroke(cr);
}

bool hasShadow(const Layer& l) { return l.shadowOpacity() > 0 && !l.shadowColor().isClear(); }

// The shadow of what was drawn into `group` (or of the layer's shadow path).
void paintLayerShadow(GraphicsContext& ctx, const Layer& l, cairo_pattern_t* group) {
    cairo_t* cr = ctx.cairo();
    double scale = ctx.deviceScale();
    Color c = l.shadowColor();
    double a = c.a * l.shadowOpacity();
    // Blur sigma is half the shadow radius in device pixels, and the offset is scaled to pixels
    // too: radius 6 at scale 2 gives sigma 6. The colour's alpha is multiplied by the layer's
    // shadow opacity.
    double sigma = l.shadowRadius() * scale / 2;
    double dx = l.shadowOffset().width * scale, dy = l.shadowOffset().height * scale;
    // With a shadow path, the shadow is cast from that path, filled opaque in its own group, and
    // what the layer drew is ignored.
    if (l.shadowPath()) {
        cairo_push_group(cr);
        l.shadowPath()->appendTo(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_fill(cr);
        cairo_pattern_t* shape = cairo_pop_group(cr);
        detail::paintShadow(cr, shape, dx, dy, sigma, c.r, c.g, c.b, a);
        cairo_pattern_destroy(shape);
        return;
    }
    detail::paintShadow(cr, group, dx, dy, sigma, c.r, c.g, c.b, a);
}

Rect clipBox(cairo_t* cr) {
    double x0, y0, x1, y1;
    cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Declared ahead because compositing recurses: layer contents composite sublayers, and view
// contents composite subviews.
void compositeLayer(GraphicsContext& ctx, Layer& layer);
void compositePlaced(GraphicsContext& ctx, View& v);

// Draws a standalone layer's own stack in its bounds (origin at its top-left).
void layerContents(GraphicsContext& ctx, Layer& layer) {
    cairo_t* cr = ctx.cairo();
    Rect r = layer.bounds();
    // The background is filled before the mask clip is set. The border is stroked after the clip
    // is restored, so it lies over the contents, the drawing and the sublayers.
    if (!layer.backgroundColor().isClear()) fillRounded(cr, r, layer.cornerRadius(), layer.backgroundColor());
    cairo_save(cr);
    if (layer.masksToBounds()) {
        cairo_new_path(cr);
        addRounded(cr, r, layer.cornerRadius());
        cairo_clip(cr);
    }
    if (layer.contents()) ctx.drawImage(*layer.contents(), r);
    // The context's own state is saved around draw, so whatever a layer sets does not carry over
    // to its sublayers or siblings.
    ctx.save();
    layer.draw(ctx);
    ctx.restore();
    // Iterates over a copy of the list, so sublayers added or removed while compositing do not
    // disturb the loop.
    for (auto& sub : std::vector<std::shared_ptr<Layer>>(layer.sublayers())) compositeLayer(ctx, *sub);
    cairo_restore(cr);
    strokeBorder(cr, r, layer.cornerRadius(), layer.borderWidth(), layer.borderColor());
}

void compositeLayer(GraphicsContext& ctx, Layer& layer) {
    if (layer.isHidden() || layer.opacity() <= 0) return;
    cairo_t* cr = ctx.cairo();
    cairo_save(cr);
    cairo_translate(cr, layer.frame().x(), layer.frame().y());
    bool shadow = hasShadow(layer);
    // A group is pushed only when needed, and opacity at or above 0.999 counts as opaque. The
    // shadow is painted from the finished group before the group itself, so it lies beneath the
    // content.
    bool group = layer.opacity() < 0.999 || shadow;
    if (group) cairo_push_group(cr);
    layerContents(ctx, layer);
    if (group) {
        cairo_pattern_t* pattern = cairo_pop_group(cr);
        if (shadow) paintLayerShadow(ctx, layer, pattern);
        cairo_set_source(cr, pattern);
        cairo_paint_with_alpha(cr, layer.opacity());
        cairo_pattern_destroy(pattern);
    }
    cairo_restore(cr);
}

// Draws a view's own stack and its subviews, origin at the top-left of its bounds.
void viewContents(GraphicsContext& ctx, View& v, const Rect& b) {
    cairo_t* cr = ctx.cairo();
    Layer& layer = v.layer();
    // The view's own stack is drawn in r, which is the bounds moved to the origin. The bounds' own
    // origin applies only to renderContent and to the subviews, through the translations by -b.x()
    // and -b.y().
    Rect r{0, 0, b.width(), b.height()};
    double radius = layer.cornerRadius();
    Color bg = v.presentationBackgroundColor();
    if (!bg.isClear()) fillRounded(cr, r, radius, bg);

    cairo_save(cr);
    if (layer.masksToBounds()) {
        cairo_new_path(cr);
        addRounded(cr, r, radius);
        cairo_clip(cr);
    }
    cairo_save(cr);
    cairo_translate(cr, -b.x(), -b.y());
    ctx.save();
    v.renderContent(ctx);
    ctx.restore();
    cairo_restore(cr);

    if (cairo_surface_t* store = v.backingStore()) {
        int pw = cairo_image_surface_get_width(store), ph = cairo_image_surface_get_height(store);
        double s = v.backingScale();
        if (pw > 0 && ph > 0 && s > 0) {
            // The store holds pixels at backingScale for the model bounds. For example, scale 2,
            // model width 100 and presentation width 150 give an x factor of 150 / 100 / 2 = 0.75.
            // A zero model size divides by 1 instead.
            cairo_save(cr);
            // The cached content covers the model bounds; an animated size stretches it.
            cairo_scale(cr, b.width() / (v.bounds().width() > 0 ? v.bounds().width() : 1) / s,
                        b.height() / (v.bounds().height() > 0 ? v.bounds().height() : 1) / s);
            cairo_set_source_surface(cr, store, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
        }
    }
    if (layer.contents()) ctx.drawImage(*layer.contents(), r);
    for (auto& sub : std::vector<std::shared_ptr<Layer>>(layer.sublayers())) compositeLayer(ctx, *sub);

    // This translation is undone by the cairo_restore that ends the mask clip. Until then,
    // subviews are placed in the superview's bounds coordinates.
    cairo_translate(cr, -b.x(), -b.y());
    Rect visible = clipBox(cr);
    for (auto& sub : std::vector<std::shared_ptr<View>>(v.subviews())) {
        if (sub->isHidden()) continue;
        Rect f = sub->presentationFrame();
        // The culling rectangle grows by twice the shadow radius plus the larger offset magnitude,
        // so a view whose shadow reaches the clip is still drawn. Radius 5 and offset (0, 20) grow
        // it by 30.
        if (hasShadow(sub->layer())) {
            double grow = sub->layer().shadowRadius() * 2 +
                          std::max(std::fabs(sub->layer().shadowOffset().width),
                                   std::fabs(sub->layer().shadowOffset().height));
            f = f.insetBy(-grow, -grow);
        }
        // Outside the clip: skipped, unless it has subviews it does not clip (they may show).
        if (!visible.intersects(f) && (sub->clipsToBounds() || sub->subviews().empty())) continue;
        cairo_save(cr);
        // Moves to the presentation centre and applies the transform about it. It then steps back
        // by half the bounds size, leaving the origin at the subview's bounds' top-left, as
        // compositePlaced expects.
        Point c = sub->presentationCenter();
        Rect sb = sub->presentationBounds();
        AffineTransform t = sub->presentationTransform();
        cairo_translate(cr, c.x, c.y);
        if (!t.isIdentity()) ctx.concat(t);
        cairo_translate(cr, -sb.width() / 2, -sb.height() / 2);
        compositePlaced(ctx, *sub);
        cairo_restore(cr);
    }
    cairo_restore(cr);
    // The border is stroked after the clip is removed, so it also covers the subviews.
    strokeBorder(cr, r, radius, layer.borderWidth(), layer.borderColor());
}

// The area a view's subtree can draw in, in its own coordinates with the origin at the
// top-left of its bounds: its bounds, plus what its subviews draw unless it clips them.
Rect drawnExtent(const View& v, const Rect& b) {
    Rect r{0, 0, b.width(), b.height()};
    // A clipping view can draw only in its bounds. Its own shadow is added by the caller that
    // handles it as a subview.
    if (v.clipsToBounds()) return r;
    for (auto& sub : v.subviews()) {
        if (sub->isHidden()) continue;
        Rect sb = sub->presentationBounds();
        Point c = sub->presentationCenter();
        // t maps the subview's bounds coordinates into v's. The bounds' centre goes to the origin,
        // the transform applies, and the result moves to the subview's centre relative to v's
        // bounds origin.
        AffineTransform t = AffineTransform::translation(-(sb.x() + sb.width() / 2), -(sb.y() + sb.height() / 2));
        t = AffineTransform::concat(t, sub->presentationTransform());
        t = AffineTransform::concat(t, AffineTransform::translation(c.x - b.x(), c.y - b.y()));
        // The subview's extent comes back with its origin at its bounds' top-left, so it is offset
        // by sb's origin before t applies.
        Rect inner = drawnExtent(*sub, sb);
        if (hasShadow(sub->layer())) {
            const Layer& l = sub->layer();
            double grow = l.shadowRadius() * 2;
            inner = inner.unionWith(inner.insetBy(-grow, -grow).offsetBy(l.shadowOffset().width, l.shadowOffset().height));
        }
        r = r.unionWith(t.apply(inner.offsetBy(sb.x(), sb.y())));
    }
    return r;
}

// The view with alpha and shadow, origin already at the top-left of its bounds.
void compositePlaced(GraphicsContext& ctx, View& v) {
    if (v.isHidden()) return;
    double alpha = v.presentationAlpha();
    if (alpha <= 0) return;
    cairo_t* cr = ctx.cairo();
    Rect b = v.presentationBounds();
    const Layer& layer = v.layer();
    bool shadow = hasShadow(layer);
    bool group = alpha < 0.999 || shadow;
    if (group) {
        // Keep the offscreen group as small as what the view can draw (and its shadow):
        // a group is as large as the clip, which is the whole screen otherwise.
        Rect extent = drawnExtent(v, b);
        // Uses the same shadow growth as drawnExtent, plus the shadow path's grown bounds, since
        // that path may lie outside what the view draws.
        if (shadow) {
            double grow = layer.shadowRadius() * 2;
            Rect s = extent.insetBy(-grow, -grow)
                         .offsetBy(layer.shadowOffset().width, layer.shadowOffset().height);
            if (layer.shadowPath()) s = s.unionWith(layer.shadowPath()->bounds().insetBy(-grow, -grow));
            extent = extent.unionWith(s);
        }
        cairo_save(cr);
        cairo_new_path(cr);
        // cairo sizes a pushed group to the clip, so clipping to this integral rectangle first
        // limits the offscreen buffer. The save here is restored only after the group is painted.
        Rect e = extent.integral();
        cairo_rectangle(cr, e.x(), e.y(), e.width(), e.height());
        cairo_clip(cr);
        cairo_push_group(cr);
    }
    viewContents(ctx, v, b);
    if (group) {
        cairo_pattern_t* pattern = cairo_pop_group(cr);
        if (shadow) paintLayerShadow(ctx, layer, pattern);
        cairo_set_source(cr, pattern);
        cairo_paint_with_alpha(cr, alpha);
        cairo_pattern_destroy(pattern);
        cairo_restore(cr);
    }
}

void displayPass(View& v, double scale) {
    // Visits depth first, parents before children; a hidden view's whole subtree is skipped.
    if (v.isHidden()) return;
    v.displayIfNeeded(scale);
    for (auto& sub : std::vector<std::shared_ptr<View>>(v.subviews())) displayPass(*sub, scale);
}

}  // namespace

void Renderer::prepare(View& root, double scale) {
    // A layout may ask for more layout (a subview resized by its superview's layout).
    for (int pass = 0; pass < 4; ++pass) root.layoutIfNeeded();
    displayPass(root, scale);
}

void Renderer::renderView(GraphicsContext& ctx, View& view) {
    cairo_save(ctx.cairo());
    compositePlaced(ctx, view);
    cairo_restore(ctx.cairo());
}

void Renderer::renderScreen(cairo_surface_t* target, double scale, const std::vector<Window*>& windows) {
    cairo_t* cr = cairo_create(target);
    // Clears with the SOURCE operator so every pixel, alpha included, becomes opaque black. It
    // then switches back to OVER for blending, and the scale makes user units points.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_scale(cr, scale, scale);
    {
        GraphicsContext ctx(cr, scale);
        for (Window* w : windows) {
            if (w->isHidden()) continue;
            // Each visible window is prepared just before it is placed. It is placed like a
            // subview, about its presentation centre and transform.
            prepare(*w, scale);
            cairo_save(cr);
            Point c = w->presentationCenter();
            Rect b = w->presentationBounds();
            AffineTransform t = w->presentationTransform();
            cairo_translate(cr, c.x, c.y);
            if (!t.isIdentity()) ctx.concat(t);
            cairo_translate(cr, -b.width() / 2, -b.height() / 2);
            compositePlaced(ctx, *w);
            cairo_restore(cr);
        }
        // The keyboard's focus (Tab) is drawn over everything: a desktop user must see which
        // control Return presses.
        if (View* focused = Accessibility::focusedElement(); focused && focused->window()) {
            // Takes the focused view's bounds, converted with a null destination and outset by 3
            // points. The ring is stroked 2 points wide with 5-point corners.
            Rect r = focused->convertRectTo(focused->bounds(), nullptr).insetBy(-3, -3);
            ctx.save();
            ctx.setStrokeColor(kFocusRingColor);
            ctx.setLineWidth(2);
            ctx.beginPath();
            ctx.addRoundedRect(r, 5);
            ctx.strokePath();
            ctx.restore();
        }
    }
    cairo_destroy(cr);
    cairo_surface_flush(target);
}

ImagePtr Renderer::snapshot(View& view, double scale) {
    // A scale of 0 or below means the main screen's. The bitmap is the bounds' size in points at
    // that scale.
    if (scale <= 0) scale = Screen::main().scale();
    prepare(view, scale);
    BitmapContext ctx(view.bounds().size, scale);
    renderView(ctx, view);
    return ctx.makeImage();
}

}  // namespace ui
