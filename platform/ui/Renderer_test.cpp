/*
 * Pixel tests of the renderer. Each test builds a small view tree, takes a snapshot at scale 1 or
 * 2 and checks chosen pixels with looks, which compares premultiplied colours within a tolerance.
 */
#include "platform/ui/Renderer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/Animation.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"

namespace ui {
namespace {

::testing::AssertionResult looks(const Image& img, int x, int y, Color want, double tol = 2.0 / 255) {
    Color c = img.pixel(x, y);
    // Compare what the pixel shows (premultiplied), so transparent pixels match any colour.
    double d[4] = {c.r * c.a - want.r * want.a, c.g * c.a - want.g * want.a, c.b * c.a - want.b * want.a,
                   c.a - want.a};
    // Every channel must lie within tol, which is 2/255 by default. The first channel outside it
    // fails the check and reports the pixel's actual channels.
    for (double v : d)
        if (std::fabs(v) > tol)
            return ::testing::AssertionFailure() << "(" << x << "," << y << ") = " << c.r << "," << c.g << ","
                                                 << c.b << "," << c.a;
    return ::testing::AssertionSuccess();
}

std::shared_ptr<View> box(Rect frame, Color c) {
    auto v = std::make_shared<View>(frame);
    v->setBackgroundColor(c);
    return v;
}

TEST(Renderer, ClippingCornersBordersAndHiddenViews) {
    auto root = box({0, 0, 100, 100}, Color::white());
    auto rounded = box({10, 10, 60, 60}, Color::red());
    rounded->layer().setCornerRadius(20);
    rounded->setClipsToBounds(true);
    rounded->layer().setBorderWidth(4);
    rounded->layer().setBorderColor(Color::black());
    auto child = box({30, 30, 60, 60}, Color::blue());  // sticks out: clipped
    rounded->addSubview(child);
    root->addSubview(rounded);
    auto hidden = box({80, 80, 20, 20}, Color::green());
    hidden->setHidden(true);
    root->addSubview(hidden);

    auto img = Renderer::snapshot(*root, 1);
    // (12, 12) is inside the frame but beyond the 20-point corner arc, which both the background
    // and the mask follow.
    EXPECT_TRUE(looks(*img, 12, 12, Color::white()));   // outside the rounded corner
    EXPECT_TRUE(looks(*img, 30, 30, Color::red()));
    // The child starts at (40, 40) in root coordinates, and the rounded view clips at 70.
    EXPECT_TRUE(looks(*img, 60, 60, Color::blue()));    // child inside the clip
    EXPECT_TRUE(looks(*img, 75, 75, Color::white()));   // child outside the clip
    // The 4-point border covers y 10 to 14 along the top, and x 66 to 70 on the right side, where
    // x is 68.
    EXPECT_TRUE(looks(*img, 40, 11, Color::black()));   // border above everything
    EXPECT_TRUE(looks(*img, 68, 40, Color::black()));   // ... also over the child
    EXPECT_TRUE(looks(*img, 90, 90, Color::white()));   // hidden view not drawn
}

TEST(Renderer, AlphaCompositesTheSubtreeAsOneLayer) {
    auto root = box({0, 0, 40, 20}, Color::white());
    auto group = std::make_shared<View>(Rect{0, 0, 40, 20});
    group->setAlpha(0.5);
    group->addSubview(box({0, 0, 30, 20}, Color::black()));
    group->addSubview(box({10, 0, 30, 20}, Color::black()));  // overlaps the first
    root->addSubview(group);
    auto img = Renderer::snapshot(*root, 1);
    // The overlap is as light as the rest: the pair is faded once, not twice.
    EXPECT_TRUE(looks(*img, 5, 10, Color::white(0.5), 3.0 / 255));
    // Half black over white gives 0.5 grey. Fading each box separately would make the overlap at x
    // 20 as dark as 0.25.
    EXPECT_TRUE(looks(*img, 20, 10, Color::white(0.5), 3.0 / 255));
}

TEST(Renderer, StandaloneLayersDrawBetweenContentAndSubviews) {
    struct Dot : Layer {
        void draw(GraphicsContext& ctx) override {
            ctx.setFillColor(Color::green());
            ctx.fillRect(bounds());
        }
    };
    auto root = box({0, 0, 60, 20}, Color::white());
    auto dot = std::make_shared<Dot>();
    dot->setFrame({0, 0, 40, 20});
    root->layer().addSublayer(dot);
    root->addSubview(box({20, 0, 40, 20}, Color::blue()));
    auto img = Renderer::snapshot(*root, 1);
    // Green shows only where the blue subview, drawn after the layer, does not cover it.
    EXPECT_TRUE(looks(*img, 10, 10, Color::green()));
    EXPECT_TRUE(looks(*img, 30, 10, Color::blue()));  // the subview is above the layer
    // Zero opacity makes compositeLayer skip the layer entirely, leaving the root's white.
    dot->setOpacity(0);
    EXPECT_TRUE(looks(*Renderer::snapshot(*root, 1), 10, 10, Color::white()));
}

TEST(Renderer, ShadowsFallOutsideTheViewAndBackgroundsStayInside) {
    auto root = box({0, 0, 100, 60}, Color::white());
    auto panel = box({20, 10, 60, 20}, Color::white());
    panel->layer().setShadowOpacity(1);
    panel->layer().setShadowRadius(0);
    // With radius 0 the shadow is hard-edged: the panel's y 10 to 30 is shifted down to 30 to 50,
    // so y 55 stays white.
    panel->layer().setShadowOffset({0, 20});
    root->addSubview(panel);
    auto img = Renderer::snapshot(*root, 1);
    EXPECT_TRUE(looks(*img, 50, 20, Color::white()));
    EXPECT_TRUE(looks(*img, 50, 40, Color::black()));  // the hard shadow 20 points down
    EXPECT_TRUE(looks(*img, 50, 55, Color::white()));
}

TEST(Renderer, DrawsThePresentationStateOfAnimations) {
    dispatch::VirtualClock clock;
    auto root = box({0, 0, 100, 20}, Color::white());
    auto mover = box({0, 0, 20, 20}, Color::red());
    root->addSubview(mover);
    Animation::animate(1.0, [&] { mover->setCenter({90, 10}); }, {}, {0, AnimationCurve::Linear});
    clock.advance(0.5);  // centre at x = 50
    auto img = Renderer::snapshot(*root, 1);
    // The centre moves linearly from 10 to 90, so half way the red box covers x 40 to 60.
    EXPECT_TRUE(looks(*img, 50, 10, Color::red()));
    EXPECT_TRUE(looks(*img, 10, 10, Color::white()));
    EXPECT_TRUE(looks(*img, 90, 10, Color::white()));
    // Advances past the end so the animation completes within the test.
    clock.advance(1);
}

TEST(Renderer, HighDensityDrawsCustomContentAtDevicePixels) {
    struct Line : View {
        using View::View;
        void draw(GraphicsContext& ctx, const Rect&) override {
            ctx.setFillColor(Color::black());
            ctx.fillRect({0, 0, 0.5, bounds().height()});  // half a point: one pixel at 2×
        }
    };
    auto root = box({0, 0, 10, 10}, Color::white());
    root->addSubview(std::make_shared<Line>(Rect{2, 0, 4, 10}));
    auto img = Renderer::snapshot(*root, 2);
    // The line spans root x 2 to 2.5 points, which is pixel column 4 at scale 2. Column 5 is left
    // untouched.
    EXPECT_TRUE(looks(*img, 4, 5, Color::black()));
    EXPECT_TRUE(looks(*img, 5, 5, Color::white()));
}

}  // namespace
}  // namespace ui
