/*
 * Animates view properties by tweening between the value on screen and the new model value.
 * animate() pushes a capture frame and runs the changes block. Each view setter calls
 * willChangeAnimatable, which records the view, the property and its current presentation value in
 * the innermost frame. animate() then pops the frame and compares each record with the new model
 * value. For each change it replaces any older tween of that property and appends a Tween; all
 * tweens from one call share one group state. A one-shot timer calls tick() at the end, which
 * drops ended tweens, prunes the active list and runs the completions of finished groups.
 */
#include "platform/ui/Animation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"

namespace ui {

// Shared by every tween of one animate() call. remaining counts tweens not yet ended, finished
// turns false once any tween is cut short, and done makes the completion run at most once.
struct AnimationGroupState {
    std::function<void(bool)> completion;
    int remaining = 0;
    bool finished = true;
    bool done = false;
};

namespace {

using std::numbers::pi;
using Values = std::array<double, 6>;

// The weak pointer proves the view is still alive before raw is dereferenced. raw alone serves as
// the identity used to spot a repeated change within one block.
struct Captured {
    std::weak_ptr<fnd::Object> view;
    View* raw;
    AnimatedProperty property;
    Values from;
};

// One per animate() call in progress; nested calls record into the innermost.
struct Capture {
    std::vector<Captured> records;
};

// captures works as a stack, and suppressed is a nesting count from performWithoutAnimation.
// active lists the views that may hold tweens; animate() adds each view once and tick() drops
// expired or idle ones.
struct AnimatorState {
    std::vector<Capture> captures;
    int suppressed = 0;
    std::vector<std::weak_ptr<fnd::Object>> active;
};

// Allocated once and never freed, so the state stays valid for code that runs during static
// destruction.
AnimatorState& animator() {
    static AnimatorState* s = new AnimatorState();
    return *s;
}

// Packs a property into six doubles with unused slots zeroed, so two values compare equal with ==.
// For example, alpha 0.5 becomes {0.5, 0, 0, 0, 0, 0}.
Values modelValue(const View& v, AnimatedProperty p) {
    switch (p) {
        case AnimatedProperty::Center: return {v.center().x, v.center().y, 0, 0, 0, 0};
        case AnimatedProperty::Bounds: {
            Rect b = v.bounds();
            return {b.x(), b.y(), b.width(), b.height(), 0, 0};
        }
        case AnimatedProperty::Transform: {
            AffineTransform t = v.transform();
            return {t.a, t.b, t.c, t.d, t.tx, t.ty};
        }
        case AnimatedProperty::Alpha: return {v.alpha(), 0, 0, 0, 0, 0};
        case AnimatedProperty::Background: {
            Color c = v.backgroundColor();
            return {c.r, c.g, c.b, c.a, 0, 0};
        }
    }
    return {};
}

// This is the value on screen now: the newest tween's value if one exists, else the model value.
Values presentationValue(const View& v, AnimatedProperty p) {
    Values out;
    if (v.animations() && v.animations()->value(p, dispatch::Clock::now(), out)) return out;
    return modelValue(v, p);
}

// Records the end of one tween; a tween that did not finish turns the group's result false.
// Example: a group holds two tweens and one is replaced. remaining drops to 1 and finished becomes
// false, so when the other tween ends the completion receives false.
void finishGroup(const std::shared_ptr<AnimationGroupState>& g, bool finished) {
    if (!g) return;
    if (!finished) g->finished = false;
    if (--g->remaining > 0 || g->done) return;
    g->done = true;
    if (!g->completion) return;
    auto completion = g->completion;
    bool ok = g->finished;
    // Completions run from the loop, never from inside the setter that ended the tween.
    dispatch::Queue::main().async([completion, ok] { completion(ok); });
}

// Every tween of the property is erased, and each one's group counts it as ended and not finished.
void removeTween(ViewAnimations& va, AnimatedProperty p) {
    for (auto it = va.tweens.begin(); it != va.tweens.end();) {
        if (it->property == p) {
            auto g = it->group;
            it = va.tweens.erase(it);
            finishGroup(g, false);
        } else {
            ++it;
        }
    }
}

// Ended groups are collected first and completed only after the tweens are erased and the active
// list is pruned. A completion therefore sees the views already settled at their model values.
void tick() {
    double now = dispatch::Clock::now();
    auto& a = animator();
    std::vector<std::shared_ptr<AnimationGroupState>> ended;
    for (auto& w : std::vector<std::weak_ptr<fnd::Object>>(a.active)) {
        auto obj = w.lock();
        if (!obj) continue;
        auto* view = static_cast<View*>(obj.get());
        ViewAnimations* va = view->animations();
        if (!va) continue;
        for (auto it = va->tweens.begin(); it != va->tweens.end();) {
            // The 1e-12 slack lets a timer that fires exactly at start + duration count the tween
            // as ended despite rounding.
            if (it->start + it->duration <= now + 1e-12) {
                ended.push_back(it->group);
                it = va->tweens.erase(it);
            } else {
                ++it;
            }
        }
    }
    // This removes views that are gone or have no tweens left, so activeCount() and anyOnScreen()
    // stop seeing them.
    a.active.erase(std::remove_if(a.active.begin(), a.active.end(),
                                  [](const std::weak_ptr<fnd::Object>& w) {
                                      auto o = w.lock();
                                      if (!o) return true;
                                      auto* v = static_cast<View*>(o.get());
                                      return !v->animations() || v->animations()->tweens.empty();
                                  }),
                   a.active.end());
    Application::shared().setNeedsRender();
    for (auto& g : ended) {
        if (!g || g->done) continue;
        if (--g->remaining > 0) continue;
        g->done = true;
        if (g->completion) g->completion(g->finished);
    }
}

// Decomposes t into translation, rotation and scale; false when it has shear.
bool decompose(const Values& m, double out[5]) {
    // sx is the length of the first column and angle is its direction; a zero first column cannot
    // give an angle.
    double sx = std::hypot(m[0], m[1]);
    if (sx == 0) return false;
    double angle = std::atan2(m[1], m[0]);
    // sy projects the second column onto the rotated y axis. The transform is pure rotation and
    // scale only if that column equals (-sy·sin, sy·cos). Example: rotation(π/2) scaled 2 gives
    // a=0, b=2, c=-2, d=0, so sx=2, angle=π/2 and sy=2, and the check passes.
    double sy = m[3] * std::cos(angle) - m[2] * std::sin(angle);
    if (std::fabs(m[2] + sy * std::sin(angle)) > 1e-9 || std::fabs(m[3] - sy * std::cos(angle)) > 1e-9)
        return false;
    out[0] = sx, out[1] = sy, out[2] = angle, out[3] = m[4], out[4] = m[5];
    return true;
}

// For transforms that both decompose, scale, angle and translation are interpolated separately, so
// the result turns rather than shrinking through the middle. Other values blend component by
// component. Example: from identity to rotation π/2 scaled 2, at f=0.5 the angle is π/4 and the
// scale is 1.5.
Values interpolate(AnimatedProperty p, const Values& a, const Values& b, double f) {
    Values r;
    if (p == AnimatedProperty::Transform) {
        double da[5], db[5];
        if (decompose(a, da) && decompose(b, db)) {
            // The turn is wrapped into [-π, π] so the shorter way round is taken: going from 170°
            // to -170° turns 20°, not -340°.
            double turn = db[2] - da[2];
            while (turn > pi) turn -= 2 * pi;
            while (turn < -pi) turn += 2 * pi;
            double sx = da[0] + (db[0] - da[0]) * f, sy = da[1] + (db[1] - da[1]) * f;
            double angle = da[2] + turn * f;
            double c = std::cos(angle), s = std::sin(angle);
            return {sx * c, sx * s, -sy * s, sy * c, da[3] + (db[3] - da[3]) * f, da[4] + (db[4] - da[4]) * f};
        }
    }
    for (size_t i = 0; i < r.size(); ++i) r[i] = a[i] + (b[i] - a[i]) * f;
    return r;
}

// This is one coordinate of a cubic Bézier from 0 to 1, with control coordinates p1 and p2, at
// parameter s.
double bezier(double p1, double p2, double s) {
    double inv = 1 - s;
    return 3 * inv * inv * s * p1 + 3 * inv * s * s * p2 + s * s * s;
}

double cubicEase(double x1, double y1, double x2, double y2, double t) {
    // Solve x(s) = t by bisection (monotonic for these control points), then y(s).
    double lo = 0, hi = 1, s = t;
    // Forty halvings narrow s to within 2^-40 of the solution.
    for (int i = 0; i < 40; ++i) {
        s = (lo + hi) / 2;
        if (bezier(x1, x2, s) < t)
            lo = s;
        else
            hi = s;
    }
    return bezier(y1, y2, s);
}

}  // namespace

// Because t is clamped, Linear at t=2 returns 1. EaseInOut is symmetric, so it returns 0.5 at
// t=0.5.
double Animation::ease(AnimationCurve curve, double t) {
    t = std::clamp(t, 0.0, 1.0);
    switch (curve) {
        case AnimationCurve::Linear: return t;
        case AnimationCurve::EaseIn: return cubicEase(0.42, 0, 1, 1, t);
        case AnimationCurve::EaseOut: return cubicEase(0, 0, 0.58, 1, t);
        case AnimationCurve::EaseInOut: return cubicEase(0.42, 0, 0.58, 1, t);
    }
    return t;
}

// Walks from the back so the newest tween of the property wins. Before its start (during the
// delay) it gives from; with zero duration or past the end it gives to; in between it gives the
// eased interpolation.
bool ViewAnimations::value(AnimatedProperty property, double now, std::array<double, 6>& out) const {
    for (auto it = tweens.rbegin(); it != tweens.rend(); ++it) {
        if (it->property != property) continue;
        if (now <= it->start) {
            out = it->from;
        } else if (it->duration <= 0 || now >= it->start + it->duration) {
            out = it->to;
        } else {
            double f = Animation::ease(it->curve, (now - it->start) / it->duration);
            out = interpolate(property, it->from, it->to, f);
        }
        return true;
    }
    return false;
}

// The frame is pushed before changes runs so the setters record into it, and it is popped before
// any tween is built. A negative delay counts as zero. All tweens start at the same instant and
// share one group.
void Animation::animate(double duration, const std::function<void()>& changes,
                        std::function<void(bool)> completion, AnimationOptions options) {
    auto& a = animator();
    a.captures.emplace_back();
    if (changes) changes();
    Capture capture = std::move(a.captures.back());
    a.captures.pop_back();

    auto group = std::make_shared<AnimationGroupState>();
    group->completion = std::move(completion);
    double start = dispatch::Clock::now() + std::max(options.delay, 0.0);
    for (Captured& c : capture.records) {
        auto obj = c.view.lock();
        if (!obj) continue;
        View& view = *c.raw;
        Values to = modelValue(view, c.property);
        // There is no tween when the duration is zero or the value did not change; for example,
        // setting alpha to the alpha it already has.
        if (duration <= 0 || to == c.from) continue;
        ViewAnimations& va = view.ensureAnimations();
        // Only the newest animation of a property runs; the one it replaces reports false to its
        // completion.
        removeTween(va, c.property);
        va.tweens.push_back(Tween{c.property, c.from, to, start, duration, options.curve, group});
        ++group->remaining;
        // A view joins the active list only once, however many of its properties animate.
        bool listed = std::any_of(a.active.begin(), a.active.end(),
                                  [&](const std::weak_ptr<fnd::Object>& w) { return w.lock() == obj; });
        if (!listed) a.active.push_back(obj);
    }
    Application::shared().setNeedsRender();
    // When nothing needs to tween, the completion still reports true, but through the main queue
    // so it never runs inside animate() itself.
    if (group->remaining == 0) {
        group->done = true;
        if (group->completion) {
            auto done = group->completion;
            dispatch::Queue::main().async([done] { done(true); });
        }
        return;
    }
    // The delay is measured again from the clock, so the time spent running changes is not added.
    // The timer fires when this call's tweens end, and tick() then finishes them.
    dispatch::Timer::schedule(start + duration - dispatch::Clock::now(), false, [](dispatch::Timer&) { tick(); });
}

// A counter rather than a flag, so nested calls restore the outer state. While it is positive,
// setters jump even inside an animate() block.
void Animation::performWithoutAnimation(const std::function<void()>& changes) {
    auto& a = animator();
    ++a.suppressed;
    if (changes) changes();
    --a.suppressed;
}

// Views that are expired or have emptied their tween list are not counted, even if tick() has not
// pruned them yet.
size_t Animation::activeCount() {
    size_t n = 0;
    for (auto& w : animator().active)
        if (auto o = w.lock(); o && static_cast<View*>(o.get())->animations() &&
                               !static_cast<View*>(o.get())->animations()->tweens.empty())
            ++n;
    return n;
}

// Only views with a window count, so the frame loop keeps drawing just for visible motion.
bool Animation::anyOnScreen() {
    for (auto& w : animator().active) {
        auto o = w.lock();
        if (!o) continue;
        auto* v = static_cast<View*>(o.get());
        if (v->window() && v->animations() && !v->animations()->tweens.empty()) return true;
    }
    return false;
}

// Removes the tweens of each of the five properties in turn; every affected group reports false.
void Animation::removeAll(View& view) {
    if (!view.animations()) return;
    for (AnimatedProperty p : {AnimatedProperty::Center, AnimatedProperty::Bounds, AnimatedProperty::Transform,
                               AnimatedProperty::Alpha, AnimatedProperty::Background})
        removeTween(*view.animations(), p);
    Application::shared().setNeedsRender();
}

namespace detail {

void willChangeAnimatable(View& view, AnimatedProperty property) {
    auto& a = animator();
    // Outside any capture, or while suppressed, the change is not recorded.
    if (a.captures.empty() || a.suppressed > 0) {
        // A change outside an animation ends any tween of the property: the value jumps.
        if (view.animations() && !view.animations()->tweens.empty()) removeTween(*view.animations(), property);
        return;
    }
    Capture& c = a.captures.back();
    // Only the first change of a property in a block is recorded, so the tween starts from the
    // value shown before the block.
    for (const Captured& r : c.records)
        if (r.raw == &view && r.property == property) return;
    std::weak_ptr<fnd::Object> weak = view.weak_from_this();
    if (weak.expired()) return;  // not owned by a shared_ptr: cannot be animated
    c.records.push_back(Captured{weak, &view, property, presentationValue(view, property)});
}

}  // namespace detail

}  // namespace ui
