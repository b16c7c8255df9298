/*
 * Draws a translucent panel that blurs the pixels already painted beneath it and then tints them.
 * The constructor adds a content subview that resizes with the panel; style and radius setters
 * only store a value and request a new composite. renderContent reads the backdrop straight from
 * the cairo group target, blurs a padded copy, paints it clipped to the bounds, then fills the
 * style's tint over it.
 */
#include "platform/ui/VisualEffectView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ui/Blur.h"
#include "platform/ui/GraphicsContext.h"

namespace ui {

VisualEffectView::VisualEffectView(Style style) : VisualEffectView(Rect{}, style) {}

VisualEffectView::VisualEffectView(const Rect& frame, Style style) : View(frame), style_(style) {
    // Covers the whole panel and, with both flexible masks, keeps doing so as the frame changes.
    content_ = std::make_shared<View>(Rect{0, 0, frame.width(), frame.height()});
    content_->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    addSubview(content_);
}

void VisualEffectView::setStyle(Style style) {
    style_ = style;
    setNeedsComposite();
}

void VisualEffectView::setBlurRadius(double r) {
    // Negative radii are clamped to zero.
    radius_ = std::max(r, 0.0);
    setNeedsComposite();
}

void VisualEffectView::renderContent(GraphicsContext& ctx) {
    cairo_t* cr = ctx.cairo();
    Rect b = bounds();
    // The device-space box the view covers.
    double xs[4] = {b.minX(), b.maxX(), b.minX(), b.maxX()}, ys[4] = {b.minY(), b.minY(), b.maxY(), b.maxY()};
    double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
    for (int i = 0; i < 4; ++i) {
        double x = xs[i], y = ys[i];
        cairo_user_to_device(cr, &x, &y);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    cairo_surface_t* target = cairo_get_group_target(cr);
    // Only image surfaces whose pixels can be read as four bytes get a blur; any other target gets
    // the tint alone.
    if (cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE &&
        cairo_image_surface_get_format(target) != CAIRO_FORMAT_A8) {
        double ox, oy;
        cairo_surface_get_device_offset(target, &ox, &oy);
        int tw = cairo_image_surface_get_width(target), th = cairo_image_surface_get_height(target);
        // The radius is in points, so it is scaled to pixels and halved to give sigma; for example
        // radius 20 at scale 2 gives sigma 20 and pad 40.
        double sigma = radius_ * ctx.deviceScale() / 2;
        int pad = static_cast<int>(std::ceil(sigma * 2));
        // Pixels of the backdrop (with a margin so the edges blur with their surroundings).
        int px0 = std::max(0, static_cast<int>(std::floor(x0 + ox)) - pad);
        int py0 = std::max(0, static_cast<int>(std::floor(y0 + oy)) - pad);
        int px1 = std::min(tw, static_cast<int>(std::ceil(x1 + ox)) + pad);
        int py1 = std::min(th, static_cast<int>(std::ceil(y1 + oy)) + pad);
        if (px1 > px0 && py1 > py0) {
            // Cairo must finish pending drawing before the pixel data is read directly.
            cairo_surface_flush(target);
            int w = px1 - px0, h = py1 - py0;
            cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            cairo_surface_flush(copy);
            const uint8_t* src = cairo_image_surface_get_data(target);
            int ss = cairo_image_surface_get_stride(target);
            uint8_t* dst = cairo_image_surface_get_data(copy);
            int ds = cairo_image_surface_get_stride(copy);
            // An RGB24 pixel's top byte is unused, so the copy's alpha is forced to 255 before
            // blurring.
            bool opaque = cairo_image_surface_get_format(target) == CAIRO_FORMAT_RGB24;
            for (int y = 0; y < h; ++y) {
                std::memcpy(dst + static_cast<size_t>(y) * ds, src + static_cast<size_t>(y + py0) * ss + 4 * px0,
                            static_cast<size_t>(w) * 4);
                if (opaque)
                    for (int x = 0; x < w; ++x) dst[static_cast<size_t>(y) * ds + 4 * x + 3] = 255;
            }
            detail::blurARGB(dst, w, h, ds, sigma);
            // Tells cairo the pixel data was written directly, after blurring.
            cairo_surface_mark_dirty(copy);
            cairo_save(cr);
            cairo_new_path(cr);
            cairo_rectangle(cr, b.x(), b.y(), b.width(), b.height());
            cairo_clip(cr);
            // The copy is in device pixels, so the matrix is reset after the clip is set in user
            // space.
            cairo_identity_matrix(cr);
            cairo_set_source_surface(cr, copy, px0 - ox, py0 - oy);
            cairo_paint(cr);
            cairo_restore(cr);
            cairo_surface_destroy(copy);
        }
    }
    // Each style picks a grey level and opacity; the fill is applied even when no blur was drawn.
    Color tint;
    switch (style_) {
        case Style::ExtraLight: tint = Color::white(0.97, 0.8); break;
        case Style::Light: tint = Color::white(0.98, 0.6); break;
        case Style::Dark: tint = Color::white(0.11, 0.73); break;
    }
    ctx.setFillColor(tint);
    ctx.fillRect(b);
}

}  // namespace ui
