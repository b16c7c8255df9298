#pragma once
// ui::Animation — tweens of view properties (frame/centre/bounds, transform, alpha,
// background colour) over a duration with an easing curve, on the dispatch clock (so a
// VirtualClock drives them in tests).
//
//   ui::Animation::animate(0.3, [&] { panel->setFrame(shown); panel->setAlpha(1); },
//                          [](bool finished) { ... });
//
// Inside the block, setters change the model values at once (what getters, hit testing and
// layout see); the screen shows the presentation values moving from where they were to the
// new values. An animation of a property that is already animating starts from its
// current on-screen value and replaces the old one, whose completion then gets false.
// The completion runs on the main run loop once every property of the block has arrived
// (true) — also when nothing changed or the duration is 0 (then on the next loop pass).

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace ui {

class View;

enum class AnimationCurve { EaseInOut, EaseIn, EaseOut, Linear };

struct AnimationOptions {
    double delay = 0;
    AnimationCurve curve = AnimationCurve::EaseInOut;
};

class Animation {
public:
    static void animate(double duration, const std::function<void()>& changes,
                        std::function<void(bool finished)> completion = {}, AnimationOptions options = {});
    // Runs `changes` with animation capture suspended (values jump).
    static void performWithoutAnimation(const std::function<void()>& changes);
    // Number of views with a tween in flight.
    static size_t activeCount();
    // Whether a view in a window has a tween in flight: what needs frames drawn. A view out
    // of every window (removed, or kept for later) draws nothing while it animates.
    static bool anyOnScreen();
    // Stops every tween of the view at its model values (completions get false).
    static void removeAll(View& view);

    // Progress of a curve at linear time fraction t in [0, 1].
    static double ease(AnimationCurve curve, double t);
};

// What the compositor and presentation getters read (internal).
enum class AnimatedProperty { Center, Bounds, Transform, Alpha, Background };

struct AnimationGroupState;

struct Tween {
    AnimatedProperty property;
    std::array<double, 6> from{}, to{};
    double start = 0, duration = 0;
    AnimationCurve curve = AnimationCurve::EaseInOut;
    std::shared_ptr<AnimationGroupState> group;
};

struct ViewAnimations {
    std::vector<Tween> tweens;
    // Current value of `property` when a tween runs; false when none does.
    bool value(AnimatedProperty property, double now, std::array<double, 6>& out) const;
};

namespace detail {
// Called by view setters before they store a new model value.
void willChangeAnimatable(View& view, AnimatedProperty property);
}

}  // namespace ui
