/*
 * Drives a shown window holding one RecordingView through an InputSimulator on a virtual clock, so
 * taps, holds and drags play out at exact times without real waiting. Each recognizer is added
 * through the fixture's add(), whose action appends "name:state" to the same log the view writes
 * "view:…" entries to, so one vector records the interleaving of view callbacks and gesture
 * actions. Tests compare either the whole log or recognizerLog(), which drops the view entries.
 * Table tests add fresh recognizers for each case and remove them at its end, and TearDown resets
 * the shared TouchDispatcher so no touch sequence carries into the next test.
 */
#include "platform/ui/GestureRecognizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/LongPressGestureRecognizer.h"
#include "platform/ui/PanGestureRecognizer.h"
#include "platform/ui/SwipeGestureRecognizer.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

using Log = std::vector<std::string>;

// Gives the lowercase word used in log entries; "?" covers a value outside the enum.
const char* stateName(GestureRecognizer::State s) {
    switch (s) {
        case GestureRecognizer::State::Possible: return "possible";
        case GestureRecognizer::State::Began: return "began";
        case GestureRecognizer::State::Changed: return "changed";
        case GestureRecognizer::State::Ended: return "ended";
        case GestureRecognizer::State::Cancelled: return "cancelled";
        case GestureRecognizer::State::Failed: return "failed";
    }
    return "?";
}

// A view that writes its touch callbacks to the log.
struct RecordingView : View {
    // Keeps a reference to the fixture's log, so the log must outlive the view.
    explicit RecordingView(Log& log, Rect frame) : View(frame), log(log) {}
    void touchesBegan(const TouchSet&, const Event&) override { log.push_back("view:began"); }
    void touchesMoved(const TouchSet&, const Event&) override {
        // A run of moves logs once; a move after any other entry, such as "pan:changed", logs
        // again, which the lets-through case depends on.
        if (log.empty() || log.back() != "view:moved") log.push_back("view:moved");
    }
    void touchesEnded(const TouchSet&, const Event&) override { log.push_back("view:ended"); }
    void touchesCancelled(const TouchSet&, const Event&) override { log.push_back("view:cancelled"); }
    Log& log;
};

// Delegate whose answer comes from a per-case rule; the rule has to be set before the recognizers
// consult it.
struct Simultaneous : GestureRecognizerDelegate {
    std::function<bool(GestureRecognizer&, GestureRecognizer&)> rule;
    bool shouldRecognizeSimultaneously(GestureRecognizer& a, GestureRecognizer& b) override { return rule(a, b); }
};

class Gestures : public ::testing::Test {
protected:
    // The view covers window points 100–300 on both axes, so `center` (200, 200) is the view's
    // middle.
    void SetUp() override {
        window = std::make_shared<Window>(Rect{0, 0, 400, 400});
        window->setHidden(false);
        view = std::make_shared<RecordingView>(log, Rect{100, 100, 200, 200});
        window->addSubview(view);
    }
    // The dispatcher is shared across tests, so its touch and recognizer bookkeeping is cleared
    // here.
    void TearDown() override { TouchDispatcher::shared().reset(); }

    // A recognizer whose actions log "<name>:<state>", collapsing repeated "changed".
    template <typename R>
    std::shared_ptr<R> add(const std::string& name, View* on = nullptr) {
        // Only an identical repeat of a "changed" entry is dropped, so "pan:changed" after
        // "hold:changed" is still logged.
        auto r = std::make_shared<R>([this, name](GestureRecognizer& g) {
            std::string entry = name + ":" + stateName(g.state());
            if (g.state() == GestureRecognizer::State::Changed && !log.empty() && log.back() == entry) return;
            log.push_back(entry);
        });
        (on ? on : view.get())->addGestureRecognizer(r);
        return r;
    }
    // rfind(prefix, 0) only matches at position 0, so it acts as a starts-with test.
    Log recognizerLog() const {
        Log out;
        for (auto& e : log)
            if (e.rfind("view:", 0) != 0) out.push_back(e);
        return out;
    }

    dispatch::VirtualClock clock;
    // Input advances the virtual clock, which is what fires recognizers' timeouts.
    InputSimulator input{&clock};
    Log log;
    std::shared_ptr<Window> window;
    std::shared_ptr<RecordingView> view;
    const Point center{200, 200};
};

// Without a requirement, the single-tap is not prevented by the double-tap, so a double tap fires
// both; with single->requireToFail(twice) the single fires only once the double has failed.
TEST_F(Gestures, TapOrderingTable) {
    struct Case {
        const char* name;
        bool requireFailure;  // single tap waits for the double tap to fail
        int taps;
        Log expected;
    } cases[] = {
        {"single tap, no requirement", false, 1, {"single:ended"}},
        {"double tap, no requirement: both fire, single first", false, 2, {"single:ended", "double:ended"}},
        {"single tap, single waits for double", true, 1, {"single:ended"}},
        {"double tap, single waits for double", true, 2, {"double:ended"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto single = add<TapGestureRecognizer>("single");
        auto twice = add<TapGestureRecognizer>("double");
        twice->setNumberOfTapsRequired(2);
        if (c.requireFailure) single->requireToFail(twice);
        input.tap(center);
        if (c.taps == 2) {
            // A 0.1 s gap keeps the second tap in the same multi-tap sequence.
            input.wait(0.1);
            input.tap(center);
        }
        // One second lets the double-tap time out, which is what releases a single-tap waiting on
        // it.
        input.wait(1.0);
        EXPECT_EQ(recognizerLog(), c.expected);
        view->removeGestureRecognizer(single.get());
        view->removeGestureRecognizer(twice.get());
    }
}

// Pins the release time: nothing just before kMaximumTapInterval after the tap, the single-tap
// 0.01 s past it.
TEST_F(Gestures, SingleTapWaitingForDoubleFiresWhenTheDoubleTimesOut) {
    auto single = add<TapGestureRecognizer>("single");
    auto twice = add<TapGestureRecognizer>("double");
    twice->setNumberOfTapsRequired(2);
    single->requireToFail(twice);
    input.tap(center);
    input.wait(TapGestureRecognizer::kMaximumTapInterval - 0.01);
    EXPECT_TRUE(recognizerLog().empty());
    input.wait(0.02);
    EXPECT_EQ(recognizerLog(), (Log{"single:ended"}));
}

// A hold of 0.45 s stays a tap, 0.7 s becomes a long press, and a 15-point move fails both
// recognizers.
TEST_F(Gestures, TapVersusLongPressTable) {
    struct Case {
        const char* name;
        double hold;
        double move;
        Log expected;
    } cases[] = {
        {"quick tap", 0.1, 0, {"tap:ended"}},
        {"held just under the minimum", 0.45, 0, {"tap:ended"}},
        {"held past the minimum", 0.7, 0, {"long:began", "long:ended"}},
        {"moved beyond the allowance before it began", 0.7, 15, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto tap = add<TapGestureRecognizer>("tap");
        auto longPress = add<LongPressGestureRecognizer>("long");
        input.touchDown(center);
        // The move comes 0.1 s in, before either recognizer has decided.
        if (c.move > 0) {
            input.wait(0.1);
            input.touchMove({center.x + c.move, center.y});
        }
        input.wait(c.hold);
        // Lifts where the move left the finger so no further movement is added.
        input.touchUp({center.x + c.move, center.y});
        input.wait(1.0);
        EXPECT_EQ(recognizerLog(), c.expected);
        view->removeGestureRecognizer(tap.get());
        view->removeGestureRecognizer(longPress.get());
    }
}

// With a zero minimum the long press begins inside touchDown, before any clock time passes.
TEST_F(Gestures, LongPressWithZeroDurationBeginsAtTouchDown) {
    auto hold = add<LongPressGestureRecognizer>("hold");
    hold->setMinimumPressDuration(0);
    double before = clock.now();
    input.touchDown(center);
    EXPECT_EQ(clock.now(), before);
    EXPECT_EQ(recognizerLog(), (Log{"hold:began"}));
    input.touchMove({center.x + 30, center.y});  // after it began, movement is allowed
    input.touchUp({center.x + 30, center.y});
    EXPECT_EQ(recognizerLog(), (Log{"hold:began", "hold:changed", "hold:ended"}));
    // All touches have ended, so the recognizer is back in Possible.
    EXPECT_EQ(hold->state(), GestureRecognizer::State::Possible);  // reset for the next touch
}

// Both delegates answer the same rule; the first-appearance collapse is needed because hold and
// pan "changed" entries alternate during the drag.
TEST_F(Gestures, PanWithAHoldRunsOnlyWhenSimultaneityIsAllowed) {
    struct Case {
        const char* name;
        bool allow;
        Log expected;
    } cases[] = {
        {"delegate allows", true, {"hold:began", "hold:changed", "pan:began", "pan:changed", "hold:ended",
                                   "pan:ended"}},
        {"exclusive", false, {"hold:began", "hold:changed", "hold:ended"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto delegate = std::make_shared<Simultaneous>();
        // Captures the case by reference; the rule is only used within this iteration.
        delegate->rule = [&](GestureRecognizer&, GestureRecognizer&) { return c.allow; };
        auto hold = add<LongPressGestureRecognizer>("hold");
        hold->setMinimumPressDuration(0);
        auto pan = add<PanGestureRecognizer>("pan");
        hold->setDelegate(delegate);
        pan->setDelegate(delegate);
        // 100 points over 0.3 s in 10 steps.
        input.drag(center, {center.x + 100, center.y}, 0.3, 10);
        Log got = recognizerLog();
        // Collapse interleaved repeats to the order of first appearance of each entry.
        Log firsts;
        for (auto& e : got)
            if (std::find(firsts.begin(), firsts.end(), e) == firsts.end()) firsts.push_back(e);
        EXPECT_EQ(firsts, c.expected);
        view->removeGestureRecognizer(hold.get());
        view->removeGestureRecognizer(pan.get());
    }
}

// A 0.8 s press is long enough for both long presses to begin, and hold and reset may run
// together; a later 0.2 s drag starts the pan but never reaches reset's 0.6 s minimum.
TEST_F(Gestures, ValueLabelRecognizersHoldPanAndResetFollowTheDelegate) {
    // Hold (0 s), reset (0.6 s) and pan on one view: pan may run with hold, never with reset.
    struct Rules : GestureRecognizerDelegate {
        GestureRecognizer *reset = nullptr, *change = nullptr;
        // Recognizers on different views are never simultaneous here; on the same view, every pair
        // is except pan with reset, in either order.
        bool shouldRecognizeSimultaneously(GestureRecognizer& a, GestureRecognizer& b) override {
            if (a.view() != b.view()) return false;
            return !(&a == change && &b == reset) && !(&a == reset && &b == change);
        }
    };
    auto rules = std::make_shared<Rules>();
    auto hold = add<LongPressGestureRecognizer>("hold");
    hold->setMinimumPressDuration(0);
    auto reset = add<LongPressGestureRecognizer>("reset");
    reset->setMinimumPressDuration(0.6);
    auto pan = add<PanGestureRecognizer>("pan");
    rules->reset = reset.get();
    rules->change = pan.get();
    // Casts to the common base so the braced list has a single element type.
    for (auto* r : {static_cast<GestureRecognizer*>(hold.get()), static_cast<GestureRecognizer*>(reset.get()),
                    static_cast<GestureRecognizer*>(pan.get())})
        r->setDelegate(rules);

    input.pressAndHold(center, 0.8);
    EXPECT_EQ(recognizerLog(), (Log{"hold:began", "reset:began", "hold:ended", "reset:ended"}));
    log.clear();
    input.drag(center, {center.x + 60, center.y}, 0.2, 6);
    Log got = recognizerLog();
    EXPECT_NE(std::find(got.begin(), got.end(), "pan:began"), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), "reset:began"), got.end());
}

// Only rightward swipes count; in the failing cases the tap fails too because the finger moved, so
// nothing is logged.
TEST_F(Gestures, SwipeVersusTapTable) {
    struct Case {
        const char* name;
        Point to;
        double seconds;
        Log expected;
    } cases[] = {
        {"fast swipe right", {300, 205}, 0.2, {"swipe:ended"}},
        {"tap", {200, 200}, 0.05, {"tap:ended"}},
        {"swipe left is not allowed", {100, 200}, 0.2, {}},
        {"too slow", {300, 200}, 1.6, {}},
        {"too steep", {260, 260}, 0.2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto swipe = add<SwipeGestureRecognizer>("swipe");
        swipe->setDirection(SwipeRight);
        auto tap = add<TapGestureRecognizer>("tap");
        // The tap case is picked by its end point equalling `center`; every other case drags in 8
        // steps.
        if (c.to == center)
            input.tap(center, c.seconds);
        else
            input.drag(center, c.to, c.seconds, 8);
        input.wait(1.0);
        EXPECT_EQ(recognizerLog(), c.expected);
        view->removeGestureRecognizer(swipe.get());
        view->removeGestureRecognizer(tap.get());
    }
}

// Disabling a begun pan cancels it at once, later moves and the lift add nothing, and after
// re-enabling a full pan works.
TEST_F(Gestures, DisablingMidGestureCancelsItAndTheNextGestureWorks) {
    auto pan = add<PanGestureRecognizer>("pan");
    input.touchDown(center);
    input.touchMove({center.x + 20, center.y});
    input.touchMove({center.x + 30, center.y});
    // ASSERT stops here if the pan never began, since the rest relies on a gesture in progress.
    ASSERT_EQ(recognizerLog(), (Log{"pan:began", "pan:changed"}));
    pan->setEnabled(false);
    EXPECT_EQ(recognizerLog().back(), "pan:cancelled");
    input.touchMove({center.x + 60, center.y});
    input.touchUp({center.x + 60, center.y});
    EXPECT_EQ(recognizerLog().back(), "pan:cancelled");
    pan->setEnabled(true);
    log.clear();
    input.drag(center, {center.x + 50, center.y}, 0.2, 5);
    EXPECT_EQ(recognizerLog(), (Log{"pan:began", "pan:changed", "pan:ended"}));
    // Disabling one that is still possible fails it quietly.
    log.clear();
    auto longPress = add<LongPressGestureRecognizer>("long");
    input.touchDown(center);
    // The long press is still Possible, so it fails without running its action.
    longPress->setEnabled(false);
    input.wait(1.0);
    input.touchUp(center);
    EXPECT_TRUE(recognizerLog().empty());
}

// A 5-point move reaches the view before the pan begins; at 20 points the pan begins and then
// either cancels the view's touch or keeps delivering to it.
TEST_F(Gestures, ViewTouchesAreCancelledWhenARecognizerBeginsUnlessItLetsThemThrough) {
    struct Case {
        const char* name;
        bool cancels;
        Log expected;
    } cases[] = {
        {"cancels", true, {"view:began", "view:moved", "pan:began", "view:cancelled", "pan:changed", "pan:ended"}},
        {"lets through", false,
         {"view:began", "view:moved", "pan:began", "view:moved", "pan:changed", "view:moved", "pan:ended",
          "view:ended"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto pan = add<PanGestureRecognizer>("pan");
        pan->setCancelsTouchesInView(c.cancels);
        input.touchDown(center);
        input.touchMove({center.x + 5, center.y});   // under the pan's threshold
        input.touchMove({center.x + 20, center.y});  // begins
        input.touchMove({center.x + 40, center.y});
        input.touchUp({center.x + 40, center.y});
        EXPECT_EQ(log, c.expected);
        view->removeGestureRecognizer(pan.get());
    }
}

// delaysTouchesEnded is on by default, so a tap's end is held from the view while a double-tap may
// still need it.
TEST_F(Gestures, DelayedTouchDeliveryWaitsForRecognizersToDecide) {
    // A double-tap recognizer holds the view's touch end until it fails.
    auto twice = add<TapGestureRecognizer>("double");
    twice->setNumberOfTapsRequired(2);
    input.tap(center);
    EXPECT_EQ(log, (Log{"view:began"}));
    input.wait(0.5);
    // By 0.5 s the double-tap has failed and the held end is delivered.
    EXPECT_EQ(log, (Log{"view:began", "view:ended"}));
    // Recognized instead: the held end of the first tap, and the second touch, are cancelled.
    log.clear();
    input.doubleTap(center);
    // Each touch's began reached the view; once recognized, both touches are cancelled.
    EXPECT_EQ(log, (Log{"view:began", "view:began", "double:ended", "view:cancelled", "view:cancelled"}));
    view->removeGestureRecognizer(twice.get());

    // delaysTouchesBegan: the view sees nothing until the recognizer fails.
    log.clear();
    // Lets the earlier sequence finish so the long press starts on a fresh touch.
    input.wait(1.0);
    auto longPress = add<LongPressGestureRecognizer>("long");
    longPress->setDelaysTouchesBegan(true);
    input.touchDown(center);
    EXPECT_TRUE(log.empty());
    // A 30-point move fails the long press, releasing the held began together with this move.
    input.touchMove({center.x + 30, center.y});  // fails the long press: delivery resumes
    EXPECT_EQ(log, (Log{"view:began", "view:moved"}));
    input.touchUp({center.x + 30, center.y});
    EXPECT_EQ(log.back(), "view:ended");
}

// `inner` spans window points 150–200; (110, 110) lies in the outer view only.
TEST_F(Gestures, RecognizersOfAncestorsTakePartInnermostFirst) {
    auto inner = std::make_shared<View>(Rect{50, 50, 50, 50});
    view->addSubview(inner);
    auto outerTap = add<TapGestureRecognizer>("outer");
    auto innerTap = add<TapGestureRecognizer>("inner", inner.get());
    input.tap(InputSimulator::centerOf(*inner));
    EXPECT_EQ(recognizerLog(), (Log{"inner:ended"}));
    log.clear();
    input.wait(1.0);
    input.tap({110, 110});  // outside `inner`
    EXPECT_EQ(recognizerLog(), (Log{"outer:ended"}));
}

// The veto view lies at window 100–140, so the centre tap at (200, 200) misses it and succeeds.
TEST_F(Gestures, HitViewAndDelegateCanVetoBeginning) {
    struct Veto : RecordingView {
        using RecordingView::RecordingView;
        bool gestureRecognizerShouldBegin(GestureRecognizer&) override { return false; }
    };
    auto veto = std::make_shared<Veto>(log, Rect{0, 0, 40, 40});
    view->addSubview(veto);
    add<TapGestureRecognizer>("tap");
    input.tap(InputSimulator::centerOf(*veto));
    EXPECT_EQ(recognizerLog(), Log{});
    input.wait(1.0);
    input.tap(center);
    EXPECT_EQ(recognizerLog(), (Log{"tap:ended"}));
}

TEST_F(Gestures, PanReportsTranslationFromWhereItBeganAndVelocity) {
    auto pan = add<PanGestureRecognizer>("pan");
    Point translation, velocity;
    pan->addAction([&](GestureRecognizer& g) {
        auto& p = static_cast<PanGestureRecognizer&>(g);
        translation = p.translationInView(view.get());
        velocity = p.velocityInView(view.get());
    });
    // 100 points in 0.5 s; it begins at the second step (20 points out).
    input.drag(center, {center.x + 100, center.y}, 0.5, 10);
    EXPECT_NEAR(translation.x, 80, 1e-6);
    EXPECT_NEAR(velocity.x, 200, 1e-6);
    // Resting before lifting leaves no velocity.
    input.wait(1.0);
    // The fifth argument rests 0.3 s before lifting, leaving zero velocity at the end.
    input.drag(center, {center.x + 100, center.y}, 0.5, 10, 0.3);
    EXPECT_NEAR(velocity.x, 0, 1e-9);
    // Translation follows the view's scale.
    view->setTransform(AffineTransform::scale(2, 2));
    input.wait(1.0);
    input.drag(center, {center.x + 100, center.y}, 0.5, 10);
    EXPECT_NEAR(translation.x, 40, 1e-6);
}

// Removal cancels the gesture at once and detaches the recognizer, so view() is nullptr
// afterwards.
TEST_F(Gestures, RemovingTheViewsRecognizerMidGestureCancelsIt) {
    auto pan = add<PanGestureRecognizer>("pan");
    input.touchDown(center);
    input.touchMove({center.x + 30, center.y});
    view->removeGestureRecognizer(pan.get());
    EXPECT_EQ(recognizerLog().back(), "pan:cancelled");
    input.touchUp({center.x + 30, center.y});
    EXPECT_EQ(pan->view(), nullptr);
}

}  // namespace
}  // namespace ui
