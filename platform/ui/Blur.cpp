#include "platform/ui/Blur.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace ui::detail {

void boxSizes(double sigma, int out[3]) {
    double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    int upper = lower + 2;
    double m = std::round((12 * sigma * sigma - 3 * lower * lower - 4 * 3 * lower - 3 * 3) /
                          (-4 * lower - 4));
    for (int i = 0; i < 3; ++i) out[i] = std::max(1, i < m ? lower : upper);
}

namespace {

// One running-sum box pass along each row; channels interleaved, edges read as transparent.
// The loops work on plain pointers: they run for every pixel of every shadow drawn, and
// sanitizer and debug builds do not inline the vector's element access. Most shadows are
// cast by rectangles, whose rows repeat: a row equal to the one before it gets that one's
// result, which is exact and far cheaper than blurring it again.
void boxRows(uint8_t* data, int width, int height, int stride, int channels, int radius,
             std::vector<uint8_t>& rowBuffer) {
    if (radius <= 0) return;
    int window = 2 * radius + 1;
    // sum / window as a multiply and shift (exact to the rounding for 8-bit sums).
    const uint32_t inv = (1u << 24) / window, half = 1u << 23;
    const size_t rowBytes = static_cast<size_t>(width) * channels;
    rowBuffer.resize(rowBytes);
    const uint8_t* row = rowBuffer.data();
    for (int y = 0; y < height; ++y) {
        uint8_t* line = data + static_cast<size_t>(y) * stride;
        if (y > 0 && std::memcmp(line, row, rowBytes) == 0) {
            std::memcpy(line, line - stride, rowBytes);
            continue;
        }
        std::memcpy(rowBuffer.data(), line, rowBytes);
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

// The same down the columns, all columns at once so memory is read row after row. Where the
// row entering the window equals the one leaving it the sums stay as they are, and so does
// the next output row.
void boxColumns(uint8_t* data, int width, int height, int stride, int channels, int radius,
                std::vector<uint8_t>& copyBuffer, std::vector<uint32_t>& sumsBuffer) {
    if (radius <= 0) return;
    int window = 2 * radius + 1;
    const uint32_t inv = (1u << 24) / window, half = 1u << 23;
    const size_t rowBytes = static_cast<size_t>(width) * channels;
    copyBuffer.resize(rowBytes * height);
    const uint8_t* copy = copyBuffer.data();
    for (int y = 0; y < height; ++y)
        std::memcpy(copyBuffer.data() + rowBytes * y, data + static_cast<size_t>(y) * stride, rowBytes);
    sumsBuffer.assign(rowBytes, 0u);
    uint32_t* sums = sumsBuffer.data();
    for (int y = 0; y <= radius && y < height; ++y) {
        const uint8_t* src = copy + rowBytes * y;
        for (size_t i = 0; i < rowBytes; ++i) sums[i] += src[i];
    }
    bool changed = true;
    for (int y = 0; y < height; ++y) {
        uint8_t* out = data + static_cast<size_t>(y) * stride;
        if (changed)
            for (size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>((sums[i] * inv + half) >> 24);
        else
            std::memcpy(out, out - stride, rowBytes);
        int add = y + radius + 1, drop = y - radius;
        const uint8_t* in = add < height ? copy + rowBytes * add : nullptr;
        const uint8_t* gone = drop >= 0 ? copy + rowBytes * drop : nullptr;
        if (in && gone && std::memcmp(in, gone, rowBytes) == 0) {
            changed = false;
            continue;
        }
        changed = in || gone;
        if (in)
            for (size_t i = 0; i < rowBytes; ++i) sums[i] += in[i];
        if (gone)
            for (size_t i = 0; i < rowBytes; ++i) sums[i] -= gone[i];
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

namespace {

// The last few blurred shadow masks, by the exact alpha they were made from. While anything
// on screen animates, every frame draws every shadow again, and most of them (a popover's,
// a panel's) cast the same shape frame after frame: comparing the alpha costs a small part
// of blurring it. Drawing happens on the main thread; each thread keeps its own.
class ShadowMaskCache {
  public:
    ~ShadowMaskCache() {
        for (Entry& e : entries_) cairo_surface_destroy(e.mask);
    }
    // The blurred mask of `alpha` (width x height, tightly packed) with transparent margins
    // of `margins` (left, top, right, bottom) pixels, made or reused; owned by the cache and
    // valid until the next call.
    cairo_surface_t* mask(const std::vector<uint8_t>& alpha, int width, int height, const std::array<int, 4>& margins,
                          double sigma) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            Entry& e = entries_[i];
            if (e.width == width && e.height == height && e.margins == margins && e.sigma == sigma &&
                e.alpha == alpha) {
                std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                            entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                return entries_.front().mask;
            }
        }
        int bw = width + margins[0] + margins[2], bh = height + margins[1] + margins[3];
        cairo_surface_t* a8 = cairo_image_surface_create(CAIRO_FORMAT_A8, bw, bh);
        cairo_surface_flush(a8);
        uint8_t* dst = cairo_image_surface_get_data(a8);
        int ds = cairo_image_surface_get_stride(a8);
        for (int y = 0; y < height; ++y)
            std::copy(alpha.data() + static_cast<size_t>(y) * width, alpha.data() + static_cast<size_t>(y + 1) * width,
                      dst + static_cast<size_t>(y + margins[1]) * ds + margins[0]);
        blurAlpha(dst, bw, bh, ds, sigma);
        cairo_surface_mark_dirty(a8);
        if (entries_.size() == kEntries) {
            cairo_surface_destroy(entries_.back().mask);
            entries_.pop_back();
        }
        entries_.insert(entries_.begin(), Entry{alpha, width, height, margins, sigma, a8});
        return a8;
    }

  private:
    static constexpr size_t kEntries = 4;
    struct Entry {
        std::vector<uint8_t> alpha;
        int width, height;
        std::array<int, 4> margins;
        double sigma;
        cairo_surface_t* mask;
    };
    std::vector<Entry> entries_;
};

}  // namespace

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
    const uint8_t* src = cairo_image_surface_get_data(gs);
    int ss = cairo_image_surface_get_stride(gs);
    cairo_format_t fmt = cairo_image_surface_get_format(gs);
    // A pixel's alpha: the fourth byte of four (ARGB32), the byte (A8); formats without
    // alpha are opaque.
    const bool hasAlpha = fmt == CAIRO_FORMAT_ARGB32 || fmt == CAIRO_FORMAT_A8;
    const int step = fmt == CAIRO_FORMAT_ARGB32 ? 4 : 1, offset = fmt == CAIRO_FORMAT_ARGB32 ? 3 : 0;
    auto alphaAt = [&](const uint8_t* line, int x) -> uint8_t { return hasAlpha ? line[step * x + offset] : 255; };
    // A group is as large as the clip (often the whole screen) while what casts the shadow
    // is usually small: only the box around its drawn pixels is blurred, with a margin that
    // holds everything the three passes spread (their radii sum to at most 3 sigma + 3), so
    // the shadow is the same as that of the whole group.
    int x0 = w, x1 = -1, y0 = h, y1 = -1;
    for (int y = 0; y < h; ++y) {
        const uint8_t* line = src + static_cast<size_t>(y) * ss;
        int first = -1, last = -1;
        for (int x = 0; x < w; ++x)
            if (alphaAt(line, x)) {
                first = x;
                break;
            }
        if (first < 0) continue;
        for (int x = w - 1; x >= first; --x)
            if (alphaAt(line, x)) {
                last = x;
                break;
            }
        x0 = std::min(x0, first), x1 = std::max(x1, last);
        if (y0 == h) y0 = y;
        y1 = y;
    }
    if (x1 < 0) return;  // nothing drawn, no shadow
    int pad = static_cast<int>(std::ceil(sigma * 3));
    int margin = pad + 3;
    // The blurred area, in group pixels: the drawn box and its margin, within the group
    // and its padding of `pad`.
    int bx0 = std::max(x0 - margin, -pad), bx1 = std::min(x1 + margin, w - 1 + pad);
    int by0 = std::max(y0 - margin, -pad), by1 = std::min(y1 + margin, h - 1 + pad);
    // Its unblurred alpha: the drawn box (the margins are transparent), in a buffer kept
    // between shadows, so that a shadow found in the cache costs no allocation.
    int aw = x1 - x0 + 1, ah = y1 - y0 + 1;
    thread_local std::vector<uint8_t> alpha;
    alpha.resize(static_cast<size_t>(aw) * ah);
    for (int y = y0; y <= y1; ++y) {
        const uint8_t* line = src + static_cast<size_t>(y) * ss;
        uint8_t* d = alpha.data() + static_cast<size_t>(y - y0) * aw;
        for (int x = x0; x <= x1; ++x) d[x - x0] = alphaAt(line, x);
    }
    thread_local ShadowMaskCache cache;
    cairo_surface_t* a8 = cache.mask(alpha, aw, ah, {x0 - bx0, y0 - by0, bx1 - x1, by1 - y1}, sigma);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_mask_surface(cr, a8, -dox + bx0 + dx, -doy + by0 + dy);
    cairo_restore(cr);
}

}  // namespace ui::detail
