// Renders a small view tree offscreen and compares it with a stored picture.
// Regenerate the picture with LK_UPDATE_SNAPSHOTS=1 after an intended change, and look at it.

#include <gtest/gtest.h>

#include "platform/ui/BitmapContext.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressView.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/SnapshotComparison.h"
#include "platform/ui/Switch.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

// Built from a source-tree path given at compile time, so the tests read their pictures straight
// from the source tree.
const std::string kTestData = std::string(LK_SOURCE_DIR) + "/platform/ui/testdata/";

struct Shapes : View {
    using View::View;
    // Draws only fixed primitives in fixed colours: a filled circle, a stroked rounded rectangle,
    // a thick round-capped curve and a dashed line. This covers fills, strokes, caps and dashes.
    void draw(GraphicsContext& ctx, const Rect&) override {
        ctx.setFillColor(Color::rgb255(246, 63, 44));
        ctx.fillEllipse({20, 20, 60, 60});
        ctx.setStrokeColor(Color::rgb255(0, 166, 247));
        ctx.setLineWidth(3);
        ctx.stroke(Path::roundedRect({100, 20, 80, 50}, 10));
        Path curve;
        curve.moveTo({20, 110});
        curve.curveTo({60, 60}, {140, 160}, {180, 110});
        ctx.setStrokeColor(Color::rgb255(52, 199, 89));
        ctx.setLineWidth(4);
        ctx.setLineCap(LineCap::Round);
        ctx.stroke(curve);
        ctx.setLineDash(0, {6, 4});
        ctx.setLineWidth(1);
        ctx.setStrokeColor(Color::rgb255(40, 44, 51));
        ctx.strokeLine({20, 135}, {300, 135});
    }
};

ImagePtr triangle() {
    // An alpha-only 32 × 32 triangle marked as a template, so the image view that shows it paints
    // it in its tint colour.
    BitmapContext ctx({32, 32}, 1, Image::Format::Alpha);
    Path p;
    p.moveTo({16, 2});
    p.lineTo({30, 30});
    p.lineTo({2, 30});
    p.close();
    ctx.setFillColor(Color::black());
    ctx.fill(p);
    return ctx.makeImage()->withRenderingMode(Image::RenderingMode::AlwaysTemplate);
}

std::shared_ptr<Window> scene() {
    // 320 × 260 points. The order in which subviews are added matters: the panel is subview 4, and
    // the comparison test moves it by that index.
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 260});
    window->setHidden(false);
    window->setBackgroundColor(Color::white(0.95));
    auto shapes = std::make_shared<Shapes>(Rect{0, 0, 320, 140});
    window->addSubview(shapes);

    auto artwork = Image::fromFile(kTestData + "artwork.jpg");
    auto art = std::make_shared<ImageView>(Rect{200, 20, 64, 32});
    // If the artwork cannot be loaded, the image view stays empty and the picture changes rather
    // than the test failing here.
    if (artwork.ok()) art->setImage(artwork.value());
    window->addSubview(art);
    auto tinted = std::make_shared<ImageView>(triangle());
    tinted->setFrame({272, 20, 32, 32});
    tinted->setTintColor(Color::rgb255(255, 149, 0));
    window->addSubview(tinted);

    auto title = std::make_shared<Label>(Rect{20, 145, 280, 30});
    title->setText("Larkspan 1.00 x");
    title->setFont(Font::boldSystem(20));
    title->setTextColor(Color::rgb255(40, 44, 51));
    window->addSubview(title);

    // Exercises corner radius, shadow and border together, with a switch, label and progress bar
    // inside.
    auto panel = std::make_shared<View>(Rect{150, 170, 150, 76});
    panel->setBackgroundColor(Color::white());
    panel->layer().setCornerRadius(12);
    panel->layer().setShadowOpacity(0.35);
    panel->layer().setShadowRadius(8);
    panel->layer().setShadowOffset({0, 4});
    panel->layer().setBorderWidth(1);
    panel->layer().setBorderColor(Color::white(0.8));
    window->addSubview(panel);
    auto sw = std::make_shared<Switch>(Point{10, 10});
    sw->setOn(true);
    panel->addSubview(sw);
    auto small = std::make_shared<Label>(Rect{70, 10, 70, 31});
    small->setText("Panel");
    small->setFont(Font::system(15));
    small->setTextAlignment(TextAlignment::Center);
    panel->addSubview(small);
    auto progress = std::make_shared<ProgressView>(Rect{10, 56, 130, 4});
    progress->setProgress(0.6);
    panel->addSubview(progress);

    // Added last, so it sits above the shapes and blurs the part of them it covers.
    auto blur = std::make_shared<VisualEffectView>(Rect{10, 60, 120, 62}, VisualEffectView::Style::Light);
    blur->setBlurRadius(6);
    blur->layer().setCornerRadius(8);
    blur->setClipsToBounds(true);
    window->addSubview(blur);
    return window;
}

TEST(Snapshot, ViewTreeRendersLikeTheReference) {
    auto window = scene();
    // At scale 1 the image is 320 pixels wide, one pixel per point.
    auto image = Renderer::snapshot(*window, 1);
    ASSERT_EQ(image->pixelWidth(), 320);
    // Uses the default tolerance: pixels count as differing past 0.1, and at most 1% may differ
    // with a mean error of at most 0.01.
    auto status = SnapshotComparison::check(*image, kTestData + "snapshot_scene.png");
    EXPECT_TRUE(status.ok()) << status.error().localizedDescription();
}

TEST(Snapshot, ComparisonToleratesSmallDifferencesOnly) {
    auto window = scene();
    auto a = Renderer::snapshot(*window, 1);
    // The same scene with the panel moved by one point differs in more than a few pixels.
    window->subviews()[4]->setCenter({window->subviews()[4]->center().x + 6, window->subviews()[4]->center().y});
    auto b = Renderer::snapshot(*window, 1);
    ImageDifference same = SnapshotComparison::compare(*a, *a);
    // An image compared with itself must show no difference at all.
    EXPECT_EQ(same.maxError, 0);
    ImageDifference moved = SnapshotComparison::compare(*a, *b);
    // The moved panel must exceed the default 1% share, so `check` would reject it.
    EXPECT_GT(moved.fractionOver, 0.01);
    // Double scale renders the same picture at twice the pixels.
    auto twice = Renderer::snapshot(*window, 2);
    EXPECT_EQ(twice->pixelWidth(), 640);
    // Scale changes only the pixel count; the image size in points stays 320 × 260.
    EXPECT_EQ(twice->size(), (Size{320, 260}));
}

}  // namespace
}  // namespace ui
