#pragma once
// In-place blurs used for shadows and the translucent blur view: three box passes per
// axis, which approximate a Gaussian of the given standard deviation (in pixels).

#include <cstdint>

namespace ui::detail {

// The widths (odd, at least 1) of the three box passes whose combination has standard
// deviation `sigma`; each axis gets all three.
void boxSizes(double sigma, int out[3]);

void blurAlpha(uint8_t* data, int width, int height, int stride, double sigma);
// Premultiplied 32-bit pixels, all four channels.
void blurARGB(uint8_t* data, int width, int height, int stride, double sigma);

}  // namespace ui::detail

typedef struct _cairo cairo_t;
typedef struct _cairo_pattern cairo_pattern_t;

namespace ui::detail {

// Paints the blurred alpha of `group` (a pattern from cairo_pop_group on `cr`) in one
// colour, shifted by (dx, dy) device pixels, with a Gaussian of `sigma` device pixels.
// `r, g, b, a` is the shadow colour with its final alpha.
void paintShadow(cairo_t* cr, cairo_pattern_t* group, double dx, double dy, double sigma, double r, double g,
                 double b, double a);

}  // namespace ui::detail
