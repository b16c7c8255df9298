/*
 * Gives GraphicsContext a Cairo image surface that this object owns and destroys. The public
 * constructor turns a size in points into pixels with the effective scale and passes the new
 * surface to the private constructor, which builds a Cairo context scaled so drawing is in points.
 * Gray is drawn as RGB24 and reduced to luminance only when makeImage copies the pixels into a new
 * surface for an Image; other formats are copied byte for byte.
 */
#include "platform/ui/BitmapContext.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ui/Screen.h"

namespace ui {

namespace {

cairo_format_t cairoFormat(Image::Format f) {
    switch (f) {
        // Gray is drawn in colour; makeImage turns it into luminance.
        case Image::Format::Gray: return CAIRO_FORMAT_RGB24;
        case Image::Format::Alpha: return CAIRO_FORMAT_A8;
        default: return CAIRO_FORMAT_ARGB32;
    }
}

cairo_surface_t* newSurface(int w, int h, Image::Format f) {
    // Negative sizes are clamped to zero.
    return cairo_image_surface_create(cairoFormat(f), std::max(w, 0), std::max(h, 0));
}

// A Cairo context on the surface whose user space is points (scaled by `scale`).
cairo_t* newCairo(cairo_surface_t* s, double scale) {
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, scale, scale);
    return cr;
}

// A scale of 0 or below means the main screen's scale.
double effectiveScale(double scale) { return scale > 0 ? scale : Screen::main().scale(); }

}  // namespace

// The 1e-9 keeps floating-point error from adding a pixel: 10.5 points at scale 2 gives 21 pixels,
// and a product of 21.0000000001 still gives 21, not 22, while 10.3 points at scale 1 gives 11.
BitmapContext::BitmapContext(Size pointSize, double scale, Image::Format format)
    : BitmapContext(newSurface(static_cast<int>(std::ceil(pointSize.width * effectiveScale(scale) - 1e-9)),
                               static_cast<int>(std::ceil(pointSize.height * effectiveScale(scale) - 1e-9)),
                               format),
                    effectiveScale(scale), format) {}

BitmapContext::BitmapContext(cairo_surface_t* surface, double scale, Image::Format format)
    : GraphicsContext(newCairo(surface, scale), scale),
      surface_(surface),
      width_(cairo_image_surface_get_width(surface)),
      height_(cairo_image_surface_get_height(surface)),
      format_(format) {
    cairo_destroy(cairo());  // the base class holds its own reference
}

BitmapContext BitmapContext::withPixels(int pixelWidth, int pixelHeight, Image::Format format) {
    // Scale 1 makes one point one pixel.
    return BitmapContext(newSurface(pixelWidth, pixelHeight, format), 1, format);
}

BitmapContext::~BitmapContext() { cairo_surface_destroy(surface_); }

uint8_t* BitmapContext::data() {
    // Flushing first puts all pending Cairo drawing into the bytes handed out.
    cairo_surface_flush(surface_);
    // The caller may write: tell Cairo the pixels may change under it.
    cairo_surface_mark_dirty(surface_);
    return cairo_image_surface_get_data(surface_);
}

int BitmapContext::bytesPerRow() const { return cairo_image_surface_get_stride(surface_); }

ImagePtr BitmapContext::makeImage() const {
    cairo_surface_flush(surface_);
    // The copy has the same width and format, so it has the same stride; that lets one stride
    // serve both buffers below.
    cairo_surface_t* copy = newSurface(width_, height_, format_);
    cairo_surface_flush(copy);
    const uint8_t* src = cairo_image_surface_get_data(surface_);
    uint8_t* dst = cairo_image_surface_get_data(copy);
    int stride = cairo_image_surface_get_stride(surface_);
    if (format_ == Image::Format::Gray) {
        for (int y = 0; y < height_; ++y) {
            const uint8_t* s = src + static_cast<size_t>(y) * stride;
            uint8_t* d = dst + static_cast<size_t>(y) * stride;
            for (int x = 0; x < width_; ++x) {
                const uint8_t* p = s + 4 * x;
                // Bytes 2, 1 and 0 are read as red, green and blue, as Cairo's native-endian ARGB
                // words lie on little-endian hosts; pure red gives 0.299 × 255 ≈ 76.
                auto g = static_cast<uint8_t>(std::lround(0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0]));
                d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = g;
                d[4 * x + 3] = 255;
            }
        }
    } else if (src && dst) {
        std::memcpy(dst, src, static_cast<size_t>(stride) * height_);
    }
    // The bytes were written behind Cairo's back, so it is told before the Image uses the surface.
    cairo_surface_mark_dirty(copy);
    return std::make_shared<Image>(copy, deviceScale(), format_);
}

}  // namespace ui
