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

// One running-sum box pass along each row; channels interleaved, edges read as transparent.
void boxRows(uint8_t* data, int width, int height, int stride, int channels, int radius,
             std::vector<uint8_t>& row) {
    if (radius <= 0) return;
    int window = 2 * radius + 1;
    // sum / window as a multiply and shift (exact to the rounding for 8-bit sums).
    const uint32_t inv = (1u << 24) / window, half = 1u << 23;
    row.resize(static_cast<size_t>(width) * channels);
    for (int y = 0; y < height; ++y) {
        uint8_t* line = data + static_cast<size_t>(y) * stride;
        std::copy(line, line + static_cast<size_t>(width) * channels, row.begin());
        for (int c = 0; c < channels; ++c) {
            uint32_t sum = 0;
            for (int i = 0; i <= radius && i < width; ++i) sum += row[static_cast<size_t>(i) * channels + c];
            for (int x = 0; x < width; ++x) {
                line[static_cast<size_t>(x) * channels + c] = static_cast<uint8_t>((sum * inv + half) >> 24);
                int add = x + radius + 1, drop = x - radius;
                if (add < width) sum += row[static_cast<size_t>(add) * channels + c];
                if (drop >= 0) sum -= row[static_cast<size_t>(drop) * channels + c];
            }
        }
    }
}

// The same down the columns, all columns at once so memory is read row after row.
void boxColumns(uint8_t* data, int width, int height, int stride, int channels, int radius,
                std::vector<uint8_t>& copy, std::vector<uint32_t>& sums) {
    if (radius <= 0) return;
    int window = 2 * radius + 1;
    const uint32_t inv = (1u << 24) / window, half = 1u << 23;
    size_t rowBytes = static_cast<size_t>(width) * channels;
    copy.resize(rowBytes * height);
    for (int y = 0; y < height; ++y)
        std::copy(data + static_cast<size_t>(y) * stride, data + static_cast<size_t>(y) * stride + rowBytes,
                  copy.begin() + static_cast<std::ptrdiff_t>(rowBytes * y));
    sums.assign(rowBytes, 0u);
    for (int y = 0; y <= radius && y < height; ++y) {
        const uint8_t* src = copy.data() + rowBytes * y;
        for (size_t i = 0; i < rowBytes; ++i) sums[i] += src[i];
    }
    for (int y = 0; y < height; ++y) {
        uint8_t* out = data + static_cast<size_t>(y) * stride;
        for (size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>((sums[i] * inv + half) >> 24);
        int add = y + radius + 1, drop = y - radius;
        if (add < height) {
            const uint8_t* src = copy.data() + rowBytes * add;
            for (size_t i = 0; i < rowBytes; ++i) sums[i] += src[i];
        }
        if (drop >= 0) {
            const uint8_t* src = copy.data() + rowBytes * drop;
            for (size_t i = 0; i < rowBytes; ++i) sums[i] -= src[i];
        }
    }
}

void blur(uint8_t* data, int width, int height, int stride, int channels, double sigma) {
    if (sigma <= 0.2 || width <= 0 || height <= 0) return;
    int sizes[3];
    boxSizes(sigma, sizes);
    std::vector<uint8_t> row, copy;
    std::vector<uint32_t> sums;
    for (int pass = 0; pass < 3; ++pass) {
        int radius = (sizes[pass] - 1) / 2;
        boxRows(data, width, height, stride, channels, radius, row);
        boxColumns(data, width, height, stride, channels, radius, copy, sums);
    }
}

}  // namespace

void blurAlpha(uint8_t* data, int width, int height, int stride, double sigma) {
    blur(data, width, height, stride, 1, sigma);
}

void blurARGB(uint8_t* data, int width, int height, int stride, double sigma) {
    blur(data, width, height, stride, 4, sigma);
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
