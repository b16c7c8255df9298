/*
 * Checks the easing curves and the animation model against a VirtualClock. Advancing that clock
 * moves Clock::now and fires the animation timers, so presentation values and completions can be
 * checked at exact times.
 */
#include "platform/ui/Animation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/View.h"

namespace ui {
namespace {

using std::numbers::pi;

// Each test gets its own virtual clock and a fresh 100×100 view at the origin.
class Animations : public ::testing::Test {
protected:
    dispatch::VirtualClock clock;
    // The view is owned by a shared_ptr because capture needs weak_from_this to succeed; otherwise
    // a change is never animated.
    std::shared_ptr<View> view = std::make_shared<View>(Rect{0, 0, 100, 100});
};

// Expected values are checked to within 2e-3. The last case checks that t is clamped: Linear at 2
// gives 1.
TEST(AnimationCurves, EasingValues) {
    struct Case {
        AnimationCurve curve;
        double t, expected;
    } cases[] = {
        {AnimationCurve::Linear, 0.3, 0.3},       {AnimationCurve::EaseInOut, 0.5, 0.5},
        {AnimationCurve::EaseInOut, 0.25, 0.1291}, {AnimationCurve::EaseIn, 0.5, 0.3153},
        {AnimationCurve::EaseOut, 0.5, 0.6847},    {AnimationCurve::EaseInOut, 0, 0},
        {AnimationCurve::EaseInOut, 1, 1},         {AnimationCurve::Linear, 2, 1},
    };
    for (const Case& c : cases) EXPECT_NEAR(Animation::ease(c.curve, c.t), c.expected, 2e-3);
}

// Linear over one second from {0,0,100,100} to {100,50,200,100}. At 0.5 s each number is halfway,
// which gives {50,25,150,100}. At 1.0 s the timer ends the tween and reports true.
TEST_F(Animations, FrameTweensOnTheClockWhileTheModelJumps) {
    bool done = false, finished = false;
    Animation::animate(
        1.0, [&] { view->setFrame({100, 50, 200, 100}); },
        [&](bool f) {
            done = true;
            finished = f;
        },
        {0, AnimationCurve::Linear});
    EXPECT_EQ(view->frame(), (Rect{100, 50, 200, 100}));  // model value at once
    EXPECT_EQ(view->presentationFrame(), (Rect{0, 0, 100, 100}));
    clock.advance(0.5);
    EXPECT_EQ(view->presentationFrame(), (Rect{50, 25, 150, 100}));
    EXPECT_FALSE(done);
    EXPECT_EQ(Animation::activeCount(), 1u);
    clock.advance(0.5);
    EXPECT_TRUE(done);
    EXPECT_TRUE(finished);
    EXPECT_EQ(view->presentationFrame(), view->frame());
    EXPECT_EQ(Animation::activeCount(), 0u);
}

// The delay is 0.5 s. At 0.25 s the old values still show. At 1.0 s the tween is half through, and
// EaseInOut at 0.5 gives 0.5, so alpha is 0.5, the angle is π/4 and the scale is 1.5.
TEST_F(Animations, AlphaAndTransformWithEasingAndDelay) {
    Animation::animate(
        1.0,
        [&] {
            view->setAlpha(0);
            view->setTransform(AffineTransform::rotation(pi / 2).scaled(2, 2));
        },
        {}, {0.5, AnimationCurve::EaseInOut});
    clock.advance(0.25);  // still in the delay: old values on screen
    EXPECT_EQ(view->presentationAlpha(), 1.0);
    clock.advance(0.75);  // half-way through the tween
    EXPECT_NEAR(view->presentationAlpha(), 0.5, 1e-9);
    // The transform turns (not shears): half the angle, half-way in scale.
    AffineTransform t = view->presentationTransform();
    EXPECT_NEAR(std::atan2(t.b, t.a), pi / 4, 1e-9);
    EXPECT_NEAR(std::hypot(t.a, t.b), 1.5, 1e-9);
    clock.advance(0.5);
    EXPECT_EQ(view->presentationAlpha(), 0.0);
}

// The first tween is halfway at x=100 when the second begins. The second starts from 100, not 150,
// and runs to 0, so 0.5 s later x is 50. The first completion gets false and the second gets true
// after its second is up.
TEST_F(Animations, ANewAnimationStartsFromWhereTheOldOneIsAndEndsIt) {
    std::vector<bool> completions;
    Animation::animate(
        1.0, [&] { view->setCenter({150, 50}); }, [&](bool f) { completions.push_back(f); },
        {0, AnimationCurve::Linear});
    clock.advance(0.5);  // on screen at x = 100
    Animation::animate(
        1.0, [&] { view->setCenter({0, 50}); }, [&](bool f) { completions.push_back(f); },
        {0, AnimationCurve::Linear});
    clock.runUntilIdle();
    EXPECT_EQ(completions, (std::vector<bool>{false}));
    EXPECT_NEAR(view->presentationCenter().x, 100, 1e-9);
    clock.advance(0.5);
    EXPECT_NEAR(view->presentationCenter().x, 50, 1e-9);
    clock.advance(0.6);
    EXPECT_EQ(completions, (std::vector<bool>{false, true}));
}

// Setting alpha directly cuts the tween short, so the first completion gets false. Animating to
// the value already set completes true, but only on the next loop pass. Inside
// performWithoutAnimation the nested animate() jumps straight to 0.1.
TEST_F(Animations, DirectChangeEndsATweenAndNoChangeCompletesAtOnce) {
    std::vector<bool> completions;
    Animation::animate(
        1.0, [&] { view->setAlpha(0.2); }, [&](bool f) { completions.push_back(f); });
    view->setAlpha(0.7);  // outside any animation: the value jumps
    EXPECT_EQ(view->presentationAlpha(), 0.7);
    clock.runUntilIdle();
    EXPECT_EQ(completions, (std::vector<bool>{false}));
    Animation::animate(0.5, [&] { view->setAlpha(0.7); }, [&](bool f) { completions.push_back(f); });
    EXPECT_EQ(completions.size(), 1u);  // not from inside animate()
    clock.runUntilIdle();
    EXPECT_EQ(completions, (std::vector<bool>{false, true}));
    Animation::performWithoutAnimation([&] {
        Animation::animate(1.0, [&] { view->setAlpha(0.1); });
    });
    EXPECT_EQ(view->presentationAlpha(), 0.1);
}

}  // namespace
}  // namespace ui
