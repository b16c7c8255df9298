/*
 * Checks GraphicsContext by drawing into offscreen BitmapContexts, taking a snapshot with
 * makeImage and reading single pixels back through pixelIs. The tests cover fills and strokes at a
 * device scale, save and restore of transforms and alpha, paths, arcs and clips (including an
 * image mask), antialiasing, shadows and the thread's current context. They also cover image
 * masking, tinting and rescaling, named lookup of scale variants with caching, decoding and PNG
 * output, and text measurement. The ImageFiles fixture gives each test its own temporary folder
 * and resets the global image search paths and named cache afterwards.
 */
#include "platform/ui/GraphicsContext.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "platform/ui/BitmapContext.h"
#include "platform/ui/Image.h"

namespace ui {
namespace {

using std::numbers::pi;

// Colour of a pixel of a context, compared with a tolerance of one step in 255.
::testing::AssertionResult pixelIs(const Image& img, int x, int y, Color want, double tol = 1.5 / 255) {
    // Each channel is compared on its own, so one wrong channel fails even when the others match.
    Color c = img.pixel(x, y);
    if (std::fabs(c.r - want.r) <= tol && std::fabs(c.g - want.g) <= tol && std::fabs(c.b - want.b) <= tol &&
        std::fabs(c.a - want.a) <= tol)
        return ::testing::AssertionSuccess();
    // The message prints the actual colour next to the wanted one, channel by channel.
    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << c.r << "," << c.g << ","
                                         << c.b << "," << c.a << " want " << want.r << "," << want.g << ","
                                         << want.b << "," << want.a;
}

TEST(GraphicsContext, FillsStrokesAndScale) {
    // Size is in points, so with scale 2 pixel() takes device pixels: the 10-point red square
    // covers pixel columns 0..19, which is why 19 is red and 21 is clear.
    BitmapContext ctx({20, 10}, 2);  // 40 × 20 pixels
    EXPECT_EQ(ctx.pixelWidth(), 40);
    ctx.setFillColor(Color::red());
    ctx.fillRect({0, 0, 10, 10});
    ctx.setStrokeColor(Color::blue());
    ctx.setLineWidth(2);
    ctx.strokeLine({10, 5}, {20, 5});
    auto img = ctx.makeImage();
    EXPECT_EQ(img->size(), (Size{20, 10}));
    EXPECT_EQ(img->scale(), 2);
    EXPECT_TRUE(pixelIs(*img, 5, 5, Color::red()));
    EXPECT_TRUE(pixelIs(*img, 19, 5, Color::red()));
    EXPECT_TRUE(pixelIs(*img, 21, 5, Color::clear()));
    EXPECT_TRUE(pixelIs(*img, 30, 9, Color::blue()));  // the 2-point line covers y 8..11
    EXPECT_TRUE(pixelIs(*img, 30, 6, Color::clear()));
}

// After the quarter turn about (20,20), a user point (x,y) lands at (20 − y, 20 + x). So the 10×5
// rect spans x 15..20 and y 20..30, and pixel (17,25) gets green at the saved alpha of 0.5.
TEST(GraphicsContext, SaveRestoreTransformsAndAlpha) {
    BitmapContext ctx({40, 40}, 1);
    ctx.save();
    ctx.translate(20, 20);
    ctx.rotate(pi / 2);  // x axis now points down
    ctx.setFillColor(Color::green());
    ctx.setAlpha(0.5);
    ctx.fillRect({0, 0, 10, 5});  // covers x 15..20, y 20..30 on the bitmap
    ctx.restore();
    ctx.setFillColor(Color::blue());  // alpha back to 1, identity transform
    ctx.fillRect({0, 0, 5, 5});
    auto img = ctx.makeImage();
    EXPECT_TRUE(pixelIs(*img, 17, 25, Color{0, 1, 0, 0.5}));
    EXPECT_TRUE(pixelIs(*img, 22, 25, Color::clear()));
    EXPECT_TRUE(pixelIs(*img, 2, 2, Color::blue()));
    // restore must also pop the transform, or the blue square and the ctm would still be rotated.
    EXPECT_EQ(ctx.ctm(), AffineTransform::identity());
}

// The rounded box uses radius 10, so the corner pixel lies outside the curve. The clip keeps only
// x below 20.
TEST(GraphicsContext, PathsArcsAndClipping) {
    BitmapContext ctx({40, 40}, 1);
    // A rounded box clipped to its left half.
    ctx.save();
    ctx.clipToRect({0, 0, 20, 40});
    ctx.setFillColor(Color::black());
    ctx.fill(Path::roundedRect({0, 0, 40, 40}, 10));
    ctx.restore();
    // An arc path from the current point: half circle, growing angle from π to 2π (top half).
    ctx.beginPath();
    // With y down and growing angles, angle π is (25,30) and 3π/2 is (30,25), above the centre.
    // The sweep therefore covers the top half, and closePath joins the ends into a half disc.
    ctx.addArc({30, 30}, 5, pi, 2 * pi, false);
    ctx.closePath();
    ctx.setFillColor(Color::red());
    ctx.fillPath();
    auto img = ctx.makeImage();
    EXPECT_TRUE(pixelIs(*img, 0, 0, Color::clear()));    // rounded corner
    EXPECT_TRUE(pixelIs(*img, 10, 10, Color::black()));
    EXPECT_TRUE(pixelIs(*img, 25, 10, Color::clear()));  // clipped away
    EXPECT_TRUE(pixelIs(*img, 30, 27, Color::red()));    // top half of the arc
    EXPECT_TRUE(pixelIs(*img, 30, 33, Color::clear()));  // bottom half is not filled
    // fillPath consumes the path, so nothing is left afterwards.
    EXPECT_TRUE(ctx.isPathEmpty());
}

// fillRect must draw without touching the rect already added to the current path. Otherwise
// fillPath would paint the small square red too, or paint nothing at all.
TEST(GraphicsContext, ConveniencesKeepTheCurrentPath) {
    BitmapContext ctx({20, 20}, 1);
    ctx.beginPath();
    ctx.addRect({10, 10, 10, 10});
    ctx.setFillColor(Color::blue());
    ctx.fillRect({0, 0, 5, 5});  // must not consume the path above
    ctx.setFillColor(Color::red());
    ctx.fillPath();
    auto img = ctx.makeImage();
    EXPECT_TRUE(pixelIs(*img, 2, 2, Color::blue()));
    EXPECT_TRUE(pixelIs(*img, 15, 15, Color::red()));
}

TEST(GraphicsContext, AntialiasSwitch) {
    for (bool aa : {true, false}) {
        BitmapContext ctx({10, 10}, 1);
        ctx.setAntialias(aa);
        ctx.setFillColor(Color::black());
        // Edges at 2.5 split pixel column 2 exactly in half, and row 4 is fully inside vertically.
        // So the edge pixel's alpha is 0.5 with antialiasing, and either 0 or 1 without it.
        ctx.fillRect({2.5, 2.5, 5, 5});
        auto img = ctx.makeImage();
        double edge = img->pixel(2, 4).a;
        if (aa)
            EXPECT_NEAR(edge, 0.5, 0.01);
        else
            EXPECT_TRUE(edge == 0.0 || edge == 1.0);
    }
}

// For a grey mask, coverage comes from luminance: white passes and black blocks.
TEST(GraphicsContext, ClipToMaskUsesCoverage) {
    // A mask: left half white, right half black (grey, no alpha).
    BitmapContext maskCtx({10, 10}, 1, Image::Format::Gray);
    maskCtx.setFillColor(Color::white());
    maskCtx.fillRect({0, 0, 5, 10});
    auto mask = maskCtx.makeImage();
    EXPECT_EQ(mask->format(), Image::Format::Gray);
    EXPECT_TRUE(pixelIs(*mask, 7, 5, Color::black()));  // grey contexts start black

    BitmapContext ctx({20, 20}, 1);
    ctx.save();
    // The 10-pixel mask is stretched over 20 points, so its white left half opens x 0..10.
    ctx.clipToMask({0, 0, 20, 20}, *mask);  // stretched: left 10 points pass
    ctx.setFillColor(Color::red());
    ctx.fillRect({0, 0, 20, 20});
    // Restoring drops the mask together with the clip, so the blue strip spans the full width.
    ctx.restore();
    ctx.setFillColor(Color::blue());  // restored: no mask
    ctx.fillRect({0, 18, 20, 2});
    auto img = ctx.makeImage();
    EXPECT_TRUE(pixelIs(*img, 3, 5, Color::red()));
    EXPECT_TRUE(pixelIs(*img, 16, 5, Color::clear()));
    EXPECT_TRUE(pixelIs(*img, 16, 19, Color::blue()));
}

// The rect spans y 5..15, so the unblurred shadow shifted 10 points down spans y 15..25. At y 10
// the white shape covers the shadow, at y 20 only the shadow shows, and at y 30 neither does.
TEST(GraphicsContext, ShadowFallsBelowTheShape) {
    BitmapContext ctx({40, 40}, 1);
    ctx.setShadow({0, 10}, 0, Color::black());
    ctx.setFillColor(Color::white());
    ctx.fillRect({10, 5, 20, 10});
    auto img = ctx.makeImage();
    EXPECT_TRUE(pixelIs(*img, 20, 10, Color::white()));
    EXPECT_TRUE(pixelIs(*img, 20, 20, Color::black()));  // the offset copy
    EXPECT_TRUE(pixelIs(*img, 20, 30, Color::clear()));
}

// An alpha-only context keeps only the fill's alpha, so the red is dropped and half coverage
// remains.
TEST(BitmapContext, AlphaOnlyAndGreyFormats) {
    BitmapContext alpha({4, 4}, 1, Image::Format::Alpha);
    alpha.setFillColor(Color::red().withAlpha(0.5));
    alpha.fillRect({0, 0, 2, 4});
    auto a = alpha.makeImage();
    EXPECT_EQ(a->format(), Image::Format::Alpha);
    EXPECT_NEAR(a->pixel(0, 0).a, 0.5, 0.01);
    EXPECT_NEAR(a->pixel(3, 0).a, 0.0, 0.01);

    BitmapContext grey({4, 4}, 1, Image::Format::Gray);
    grey.setFillColor(Color::red());
    grey.fillRect({0, 0, 4, 4});
    auto g = grey.makeImage();
    Color c = g->pixel(1, 1);
    // A grey context stores luminance: pure red gives its red weight of about 0.299 in every
    // colour channel, at full alpha.
    EXPECT_NEAR(c.r, 0.299, 0.01);  // luminance of pure red
    EXPECT_EQ(c.r, c.g);
    EXPECT_EQ(c.a, 1.0);
}

// current() is null outside any scope, and the scope pops itself on destruction.
TEST(BitmapContext, CurrentScopeReachesNestedDrawingCode) {
    BitmapContext ctx({4, 4}, 1);
    EXPECT_EQ(GraphicsContext::current(), nullptr);
    {
        GraphicsContext::CurrentScope scope(ctx);
        ASSERT_EQ(GraphicsContext::current(), &ctx);
        GraphicsContext::current()->setFillColor(Color::green());
        GraphicsContext::current()->fillRect({0, 0, 4, 4});
    }
    EXPECT_EQ(GraphicsContext::current(), nullptr);
    EXPECT_TRUE(pixelIs(*ctx.makeImage(), 1, 1, Color::green()));
}

TEST(Image, MaskTintAndDrawScaledIntoARect) {
    BitmapContext src({4, 4}, 1);
    src.setFillColor(Color::blue());
    src.fillRect({0, 0, 4, 4});
    auto blue = src.makeImage();
    // Mask from an alpha-only image: half coverage on the left, none on the right.
    BitmapContext m({4, 4}, 1, Image::Format::Alpha);
    m.setFillColor(Color::black().withAlpha(0.5));
    m.fillRect({0, 0, 2, 4});
    auto masked = blue->withMask(*m.makeImage());
    EXPECT_TRUE(pixelIs(*masked, 0, 0, Color{0, 0, 1, 0.5}));
    EXPECT_TRUE(pixelIs(*masked, 3, 0, Color::clear()));

    // A template image draws its alpha in the tint.
    auto tmpl = masked->withRenderingMode(Image::RenderingMode::AlwaysTemplate);
    BitmapContext dst({8, 8}, 1);
    // Drawn as a template, only alpha matters: each source column spans two destination columns.
    // Column 1 maps into source column 0 (red at 0.5) and column 7 into source column 3 (clear).
    // The 0.02 tolerance allows for scaling.
    dst.drawImage(*tmpl, {0, 0, 8, 8}, Color::red());
    auto out = dst.makeImage();
    EXPECT_TRUE(pixelIs(*out, 1, 4, Color{1, 0, 0, 0.5}, 0.02));  // scaled up ×2
    EXPECT_TRUE(pixelIs(*out, 7, 4, Color::clear(), 0.02));
    EXPECT_TRUE(pixelIs(*blue->tinted(Color::green()), 2, 2, Color::green()));
    // withScale keeps the 4×4 pixels but halves the point size to 2×2.
    auto dense = masked->withScale(2);  // same pixels, half the points
    EXPECT_EQ(dense->size(), (Size{2, 2}));
    EXPECT_EQ(dense->pixelWidth(), 4);
    EXPECT_TRUE(pixelIs(*dense, 0, 0, Color{0, 0, 1, 0.5}));
}

class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id and the test name, so concurrent runs and tests
        // never share files.
        dir = std::filesystem::temp_directory_path() /
              ("lk_ui_images_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir / "images");
    }
    void TearDown() override {
        // Search paths and the named cache are global, so both are reset before the folder is
        // removed. Later tests then find neither these files nor cached images.
        Image::setSearchPaths({});
        Image::clearNamedCache();
        std::filesystem::remove_all(dir);
    }
    void writeSquare(const std::string& name, int px, Color c) {
        // withPixels sets the size in pixels, so `px` is the file's pixel width.
        BitmapContext ctx = BitmapContext::withPixels(px, px, Image::Format::RGBA);
        ctx.setFillColor(c);
        ctx.fillRect({0, 0, double(px), double(px)});
        ASSERT_TRUE(ctx.makeImage()->writePNG((dir / "images" / name).string()).ok());
    }
    std::filesystem::path dir;
};

TEST_F(ImageFiles, NamedPrefersTheVariantForTheScreenAndCaches) {
    writeSquare("Icon.png", 10, Color::red());
    writeSquare("Icon@2x.png", 20, Color::blue());
    writeSquare("Plain.png", 6, Color::green());
    Image::setSearchPaths({dir.string()});
    // At screen scale 1 the plain file is chosen: 10 pixels at scale 1 make 10 points.
    auto icon = Image::named("Icon");  // the main screen's scale is 1 in tests
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->scale(), 1);
    EXPECT_EQ(icon->size(), (Size{10, 10}));
    // named caches by name, so repeated lookups return the same object.
    EXPECT_EQ(Image::named("Icon"), icon);  // same object every time
    EXPECT_EQ(Image::named("Icon.png"), Image::named("Icon.png"));
    EXPECT_EQ(Image::named("Missing"), nullptr);
    // An unknown or empty name yields nullptr rather than an error.
    EXPECT_EQ(Image::named(""), nullptr);
    // Loaded from a file name with a scale suffix, the scale comes from the name.
    auto two = Image::fromFile((dir / "images" / "Icon@2x.png").string());
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two.value()->scale(), 2);
    EXPECT_EQ(two.value()->size(), (Size{10, 10}));
    EXPECT_TRUE(pixelIs(*two.value(), 5, 5, Color::blue()));
}

TEST_F(ImageFiles, JpegArtworkDecodesThroughFFmpegAndBadDataFails) {
    auto jpeg = Image::fromFile(std::string(LK_SOURCE_DIR) + "/platform/ui/testdata/artwork.jpg");
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().description();
    EXPECT_EQ(jpeg.value()->pixelWidth(), 32);
    EXPECT_EQ(jpeg.value()->pixelHeight(), 16);
    // The artwork is red on the left and blue on the right. JPEG is lossy, hence the 0.08
    // tolerance.
    EXPECT_TRUE(pixelIs(*jpeg.value(), 4, 8, Color::red(), 0.08));
    EXPECT_TRUE(pixelIs(*jpeg.value(), 28, 8, Color::blue(), 0.08));

    // Junk bytes, empty input, a truncated PNG and a missing file must each return an error
    // result.
    const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_FALSE(Image::fromData(junk, sizeof junk).ok());
    EXPECT_FALSE(Image::fromData(nullptr, 0).ok());
    // A PNG cut short fails cleanly too.
    auto png = jpeg.value()->pngData();
    ASSERT_TRUE(png.ok());
    // Keeps only the first half of the encoded bytes.
    fnd::Data half(png->begin(), png->begin() + static_cast<std::ptrdiff_t>(png->size() / 2));
    EXPECT_FALSE(Image::fromData(half).ok());
    EXPECT_FALSE(Image::fromFile((dir / "nope.png").string()).ok());
}

TEST_F(ImageFiles, PngRoundTripKeepsPixels) {
    BitmapContext ctx({3, 3}, 1);
    ctx.setFillColor(Color{0.2, 0.4, 0.6, 0.8});
    ctx.fillRect({0, 0, 3, 3});
    auto path = (dir / "round.png").string();
    ASSERT_TRUE(ctx.makeImage()->writePNG(path).ok());
    auto back = Image::fromFile(path);
    ASSERT_TRUE(back.ok());
    // Premultiplied storage at alpha 0.8 loses some colour precision, hence the 0.01 tolerance.
    EXPECT_TRUE(pixelIs(*back.value(), 1, 1, Color{0.2, 0.4, 0.6, 0.8}, 0.01));
}

// The PNG writer keeps exactly the pixels cairo's own writer keeps, for both formats a
// screen or a drawing has: opaque RGB, and premultiplied ARGB at every kind of alpha
// (none, faint, half, full), read back through the same decoder.
TEST(ImagePng, EncodesThePixelsCairosOwnWriterWould) {
    struct Case {
        cairo_format_t format;
        const char* name;
    };
    // RGB24 checks opaque output; ARGB32 cycles through the alpha values below.
    for (const Case& c : {Case{CAIRO_FORMAT_RGB24, "RGB24"}, Case{CAIRO_FORMAT_ARGB32, "ARGB32"}}) {
        SCOPED_TRACE(c.name);
        const int w = 37, h = 11;  // a row length that is not a multiple of any vector width
        cairo_surface_t* surface = cairo_image_surface_create(c.format, w, h);
        // Flush before writing to the pixel buffer directly, and mark it dirty afterwards, so
        // cairo sees the new bytes.
        cairo_surface_flush(surface);
        auto* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        // 0 and 255 are the extremes, 1 and 254 sit next to them, and 128 is half.
        const uint32_t alphas[] = {0, 1, 128, 254, 255};
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
            for (int x = 0; x < w; ++x) {
                const uint32_t a = c.format == CAIRO_FORMAT_ARGB32 ? alphas[(x + y) % 5] : 255;
                // Premultiplied: no channel above alpha.
                const uint32_t r = (uint32_t(x * 7 + y * 13) % 256) * a / 255;
                const uint32_t g = (uint32_t(x * 29 + y * 3) % 256) * a / 255;
                const uint32_t b = (uint32_t(x * 11 + y * 31) % 256) * a / 255;
                row[x] = (a << 24) | (r << 16) | (g << 8) | b;
            }
        }
        cairo_surface_mark_dirty(surface);
        const Image image(surface, 1, Image::Format::RGBA);

        // Collects cairo's own PNG by appending each chunk its stream callback hands over.
        fnd::Data cairos;
        ASSERT_EQ(cairo_surface_write_to_png_stream(
                      surface,
                      [](void* closure, const unsigned char* bytes, unsigned int length) {
                          auto* out = static_cast<fnd::Data*>(closure);
                          out->insert(out->end(), bytes, bytes + length);
                          return CAIRO_STATUS_SUCCESS;
                      },
                      &cairos),
                  CAIRO_STATUS_SUCCESS);
        auto ours = image.pngData();
        ASSERT_TRUE(ours.ok());
        auto fromOurs = Image::fromData(*ours);
        auto fromCairos = Image::fromData(cairos);
        ASSERT_TRUE(fromOurs.ok());
        ASSERT_TRUE(fromCairos.ok());
        ASSERT_EQ(fromOurs.value()->pixelWidth(), w);
        ASSERT_EQ(fromOurs.value()->pixelHeight(), h);
        // Both PNGs pass through the same decoder, so pixels must match exactly, with no
        // tolerance.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const Color a = fromOurs.value()->pixel(x, y), b = fromCairos.value()->pixel(x, y);
                ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a) << "pixel " << x << "," << y;
            }
        }
    }
}

TEST(Text, MeasuresAndWraps) {
    Font f = Font::system(20);
    // At size 20 a single line of "Hello" must be wider than 40 and narrower than 70, and exactly
    // one line high.
    Size one = measureText("Hello", f);
    EXPECT_GT(one.width, 40);
    EXPECT_LT(one.width, 70);
    EXPECT_NEAR(one.height, f.lineHeight(), 0.01);
    Size wrapped = measureText("Hello Hello Hello", f, 80);
    EXPECT_LE(wrapped.width, 80);
    // At 80 points wide the three words need at least three lines; capping at two lines gives
    // about two line heights.
    EXPECT_GE(wrapped.height, 2.5 * one.height);
    Size capped = measureText("Hello Hello Hello", f, 80, 2);
    EXPECT_NEAR(capped.height, 2 * one.height, 1);
    EXPECT_GT(measureText("Hello", Font::boldSystem(20)).width, one.width);

    // Drawing puts ink inside the measured box, in the colour given.
    BitmapContext ctx({80, 30}, 1);
    ctx.drawText("Hello", Point{0, 0}, f, Color::red());
    auto img = ctx.makeImage();
    int ink = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 80; ++x) {
            Color c = img->pixel(x, y);
            if (c.a > 0.5) {
                ++ink;
                // Ink outside the measured width (plus one pixel) would mean drawing and measuring
                // disagree.
                EXPECT_LT(x, std::ceil(one.width) + 1);
                EXPECT_GT(c.r, 0.9);
            }
        }
    EXPECT_GT(ink, 30);
}

}  // namespace
}  // namespace ui
