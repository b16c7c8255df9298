#pragma once
// ui::BitmapContext — a graphics context that draws into its own pixels: RGBA
// (premultiplied), grey without alpha (starts black; colours become their luminance when
// the image is taken) or alpha only (colours contribute only their alpha). Sizes are in
// points; the pixel size is points × scale. `makeImage` copies the pixels out, so the
// context can go on drawing.
//
// Rendering an image in code: make a BitmapContext, hold a CurrentScope while drawing
// (so code that draws into GraphicsContext::current() lands here), then makeImage().

#include <cstdint>

#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Image.h"

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

class BitmapContext : public GraphicsContext {
public:
    // `scale` 0 means the main screen's scale.
    BitmapContext(Size pointSize, double scale = 1, Image::Format format = Image::Format::RGBA);
    static BitmapContext withPixels(int pixelWidth, int pixelHeight, Image::Format format);
    ~BitmapContext() override;
    BitmapContext(BitmapContext&& other) = delete;

    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    double scale() const { return deviceScale(); }
    Image::Format format() const { return format_; }
    // Raw pixels (Cairo layout: 32-bit native-endian ARGB words, or bytes for alpha-only).
    uint8_t* data();
    int bytesPerRow() const;

    ImagePtr makeImage() const;

private:
    BitmapContext(cairo_surface_t* surface, double scale, Image::Format format);
    cairo_surface_t* surface_;
    int width_, height_;
    Image::Format format_;
};

}  // namespace ui
