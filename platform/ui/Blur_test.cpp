// A shadow is blurred only around what casts it: the pixels must be those of blurring the
// whole group, wherever the shape lies in it (middle, touching an edge, in a corner).

#include "platform/ui/Blur.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ui::detail {
namespace {

constexpr int kWidth = 160, kHeight = 120;

struct ShadowCase {
    const char* name;
    double x, y, w, h;  // the shape casting the shadow, in group pixels
    double sigma, dx, dy;
};

// The shadow as the whole group casts it: its alpha padded by 3 sigma on every side and
// blurred whole, then masked in at the offset.
std::vector<uint8_t> wholeGroupShadow(cairo_surface_t* group, const ShadowCase& c) {
    int pad = static_cast<int>(std::ceil(c.sigma * 3));
    int w = kWidth + 2 * pad, h = kHeight + 2 * pad;
    cairo_surface_t* a8 = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_surface_flush(a8);
    uint8_t* dst = cairo_image_surface_get_data(a8);
    int ds = cairo_image_surface_get_stride(a8);
    const uint8_t* src = cairo_image_surface_get_data(group);
    int ss = cairo_image_surface_get_stride(group);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) dst[(y + pad) * ds + pad + x] = src[y * ss + 4 * x + 3];
    blurAlpha(dst, w, h, ds, c.sigma);
    cairo_surface_mark_dirty(a8);

    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(out);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_mask_surface(cr, a8, -pad + c.dx, -pad + c.dy);
    cairo_destroy(cr);
    cairo_surface_flush(out);
    const uint8_t* p = cairo_image_surface_get_data(out);
    std::vector<uint8_t> pixels(p, p + cairo_image_surface_get_stride(out) * kHeight);
    cairo_surface_destroy(out);
    cairo_surface_destroy(a8);
    return pixels;
}

// Draws `c`'s shape (a rectangle, or the ellipse inside it) as a group and paints its
// shadow; answers the pixels and, in `expected`, those of the whole group's blur.
std::vector<uint8_t> shadowOf(const ShadowCase& c, bool ellipse, std::vector<uint8_t>* expected) {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(out);
    cairo_push_group(cr);
    if (ellipse) {
        cairo_save(cr);
        cairo_translate(cr, c.x + c.w / 2, c.y + c.h / 2);
        cairo_scale(cr, c.w / 2, c.h / 2);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
    } else {
        cairo_rectangle(cr, c.x, c.y, c.w, c.h);
    }
    cairo_set_source_rgba(cr, 0.2, 0.4, 0.6, 0.8);  // a partly transparent shape, with soft edges
    cairo_fill(cr);
    cairo_pattern_t* group = cairo_pop_group(cr);
    cairo_surface_t* groupSurface = nullptr;
    EXPECT_EQ(cairo_pattern_get_surface(group, &groupSurface), CAIRO_STATUS_SUCCESS);
    if (expected) *expected = wholeGroupShadow(groupSurface, c);
    paintShadow(cr, group, c.dx, c.dy, c.sigma, 0, 0, 0, 1);
    cairo_pattern_destroy(group);
    cairo_destroy(cr);
    cairo_surface_flush(out);
    const uint8_t* p = cairo_image_surface_get_data(out);
    std::vector<uint8_t> pixels(p, p + cairo_image_surface_get_stride(out) * kHeight);
    cairo_surface_destroy(out);
    return pixels;
}

class ShadowTest : public ::testing::TestWithParam<ShadowCase> {};

TEST_P(ShadowTest, BlurringAroundTheShapeMatchesBlurringTheWholeGroup) {
    const ShadowCase& c = GetParam();
    std::vector<uint8_t> expected;
    std::vector<uint8_t> actual = shadowOf(c, false, &expected);
    EXPECT_TRUE(actual == expected);
    EXPECT_NE(std::count(actual.begin(), actual.end(), 0), static_cast<long>(actual.size()));
    // Drawn again (the blurred mask is kept), and as another shape in the same box.
    EXPECT_TRUE(shadowOf(c, false, nullptr) == expected);
    std::vector<uint8_t> expectedEllipse;
    std::vector<uint8_t> ellipse = shadowOf(c, true, &expectedEllipse);
    EXPECT_TRUE(ellipse == expectedEllipse);
    if (c.w > 2) {
        EXPECT_FALSE(ellipse == expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShadowTest,
                         ::testing::Values(ShadowCase{"middle", 60.5, 40.25, 30, 20, 4, 0, 3},
                                           ShadowCase{"wide_blur", 70, 50, 6, 4, 9, 2, -2},
                                           ShadowCase{"left_edge", 0, 30, 20, 40, 5, -3, 0},
                                           ShadowCase{"corner", 140, 100, 20, 20, 3, 4, 4},
                                           ShadowCase{"whole_group", 0, 0, kWidth, kHeight, 2, 1, 1},
                                           ShadowCase{"one_pixel", 80, 60, 1, 1, 1.5, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShadowTest, NothingDrawnCastsNoShadow) {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(out);
    cairo_push_group(cr);
    cairo_pattern_t* group = cairo_pop_group(cr);
    paintShadow(cr, group, 2, 2, 4, 0, 0, 0, 1);
    cairo_pattern_destroy(group);
    cairo_destroy(cr);
    cairo_surface_flush(out);
    const uint8_t* p = cairo_image_surface_get_data(out);
    int stride = cairo_image_surface_get_stride(out);
    EXPECT_EQ(std::count(p, p + stride * kHeight, 0), stride * kHeight);
    cairo_surface_destroy(out);
}

// The blur as the three box passes define it, one output at a time, with nothing skipped.
void BlurTestReference(std::vector<uint8_t>& data, int width, int height, int channels, double sigma) {
    int sizes[3];
    boxSizes(sigma, sizes);
    const int stride = width * channels;
    for (int pass = 0; pass < 3; ++pass) {
        int radius = (sizes[pass] - 1) / 2;
        if (radius <= 0) continue;
        const uint32_t window = 2 * radius + 1, inv = (1u << 24) / window, half = 1u << 23;
        for (int axis = 0; axis < 2; ++axis) {
            std::vector<uint8_t> in = data;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < channels; ++c) {
                        uint32_t sum = 0;
                        for (int k = -radius; k <= radius; ++k) {
                            int sx = axis == 0 ? x + k : x, sy = axis == 0 ? y : y + k;
                            if (sx >= 0 && sx < width && sy >= 0 && sy < height) sum += in[sy * stride + sx * channels + c];
                        }
                        data[y * stride + x * channels + c] = static_cast<uint8_t>((sum * inv + half) >> 24);
                    }
        }
    }
}

struct BlurCase {
    const char* name;
    int width, height, channels;
    double sigma;
    // The picture: noise, or a soft-edged rectangle whose rows and columns repeat.
    bool noise;
};

class BlurTest : public ::testing::TestWithParam<BlurCase> {};

// Rows that repeat are blurred once and copied: the result must be the passes' own.
TEST_P(BlurTest, MatchesThePassesComputedOneByOne) {
    const BlurCase& c = GetParam();
    std::vector<uint8_t> pixels(static_cast<size_t>(c.width) * c.height * c.channels, 0);
    uint32_t seed = 12345;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width * c.channels; ++x) {
            seed = seed * 1103515245u + 12345u;
            uint8_t v;
            if (c.noise) {
                v = static_cast<uint8_t>(seed >> 16);
            } else {
                bool inside = y >= c.height / 4 && y < 3 * c.height / 4 && x >= c.width * c.channels / 5;
                bool edge = y == c.height / 4 || y == 3 * c.height / 4 - 1;
                v = inside ? (edge ? 120 : 242) : 0;
            }
            pixels[static_cast<size_t>(y) * c.width * c.channels + x] = v;
        }
    std::vector<uint8_t> expected = pixels;
    BlurTestReference(expected, c.width, c.height, c.channels, c.sigma);
    if (c.channels == 1)
        blurAlpha(pixels.data(), c.width, c.height, c.width, c.sigma);
    else
        blurARGB(pixels.data(), c.width, c.height, c.width * 4, c.sigma);
    EXPECT_TRUE(pixels == expected);
}

INSTANTIATE_TEST_SUITE_P(Pictures, BlurTest,
                         ::testing::Values(BlurCase{"rectangle", 90, 70, 1, 6, false},
                                           BlurCase{"rectangle_argb", 40, 50, 4, 3, false},
                                           BlurCase{"rectangle_wider_blur_than_picture", 12, 40, 1, 9, false},
                                           BlurCase{"noise", 37, 29, 1, 2, true},
                                           BlurCase{"noise_argb", 23, 19, 4, 1.5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ui::detail
