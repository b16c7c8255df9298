#include "platform/ui/Blur.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ui::detail {

namespace {

// Box widths of three passes whose combination has standard deviation `sigma`.
void boxSizes(double sigma, int out[3]) {
    double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    int upper = lower + 2;
    double m = std::round((12 * sigma * sigma - 3 * lower * lower - 4 * 3 * lower - 3 * 3) /
                          (-4 * lower - 4));
    for (int i = 0; i < 3; ++i) out[i] = std::max(1, i < m ? lower : upper);
}

// One running-sum box pass over `n` samples `step` apart, channels interleaved by `channels`.
void boxLine(uint8_t* line, int n, int step, int channels, int radius, std::vector<int>& scratch) {
    if (radius <= 0 || n <= 1) return;
    scratch.resize(static_cast<size_t>(n) * channels);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c) scratch[i * channels + c] = line[i * step + c];
    int window = 2 * radius + 1;
    for (int c = 0; c < channels; ++c) {
        // Edges extend as transparent, which is what a shadow's outline wants.
        int sum = 0;
        for (int i = -radius; i <= radius; ++i)
            if (i >= 0 && i < n) sum += scratch[i * channels + c];
        for (int i = 0; i < n; ++i) {
            line[i * step + c] = static_cast<uint8_t>((sum + window / 2) / window);
            int add = i + radius + 1, drop = i - radius;
            if (add < n) sum += scratch[add * channels + c];
            if (drop >= 0) sum -= scratch[drop * channels + c];
        }
    }
}

void blur(uint8_t* data, int width, int height, int stride, int channels, int bpp, double sigma) {
    if (sigma <= 0.2 || width <= 0 || height <= 0) return;
    int sizes[3];
    boxSizes(sigma, sizes);
    std::vector<int> scratch;
    for (int pass = 0; pass < 3; ++pass) {
        int radius = (sizes[pass] - 1) / 2;
        for (int y = 0; y < height; ++y)
            boxLine(data + static_cast<size_t>(y) * stride, width, bpp, channels, radius, scratch);
        for (int x = 0; x < width; ++x) boxLine(data + x * bpp, height, stride, channels, radius, scratch);
    }
}

}  // namespace

void blurAlpha(uint8_t* data, int width, int height, int stride, double sigma) {
    blur(data, width, height, stride, 1, 1, sigma);
}

void blurARGB(uint8_t* data, int width, int height, int stride, double sigma) {
    blur(data, width, height, stride, 4, 4, sigma);
}

void paintShadow(cairo_t* cr, cairo_pattern_t* group, double dx, double dy, double sigma, double r, double g,
                 double b, double a) {
    cairo_surface_t* gs = nullptr;
    if (cairo_pattern_get_surface(group, &gs) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(gs) != CAIRO_SURFACE_TYPE_IMAGE)
        return;
    cairo_surface_flush(gs);
    int w = cairo_image_surface_get_width(gs), h = cairo_image_surface_get_height(gs);
    if (w <= 0 || h <= 0) return;
    double dox, doy;
    cairo_surface_get_device_offset(gs, &dox, &doy);
    int pad = static_cast<int>(std::ceil(sigma * 3));
    cairo_surface_t* a8 = cairo_image_surface_create(CAIRO_FORMAT_A8, w + 2 * pad, h + 2 * pad);
    cairo_surface_flush(a8);
    uint8_t* dst = cairo_image_surface_get_data(a8);
    int ds = cairo_image_surface_get_stride(a8);
    const uint8_t* src = cairo_image_surface_get_data(gs);
    int ss = cairo_image_surface_get_stride(gs);
    cairo_format_t fmt = cairo_image_surface_get_format(gs);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * ss;
        uint8_t* d = dst + static_cast<size_t>(y + pad) * ds + pad;
        if (fmt == CAIRO_FORMAT_ARGB32)
            for (int x = 0; x < w; ++x) d[x] = s[4 * x + 3];
        else if (fmt == CAIRO_FORMAT_A8)
            for (int x = 0; x < w; ++x) d[x] = s[x];
        else
            for (int x = 0; x < w; ++x) d[x] = 255;
    }
    blurAlpha(dst, w + 2 * pad, h + 2 * pad, ds, sigma);
    cairo_surface_mark_dirty(a8);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_mask_surface(cr, a8, -dox - pad + dx, -doy - pad + dy);
    cairo_restore(cr);
    cairo_surface_destroy(a8);
}

}  // namespace ui::detail
