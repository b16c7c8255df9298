// The drag recognizer's start rules, readings and velocity, and the panel buttons.

#include "pavirel/controller/PVDrag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pavirel/controller/PVButton.h"
#include "pavirel/controller/PVButtonScrollView.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace {

using State = ui::GestureRecognizer::State;

// Maps each state to the string the fixture's action logs. Any state not listed, such as possible,
// maps to "possible".
const char* PVDragTestStateName(State s) {
    switch (s) {
        case State::Began:
            return "began";
        case State::Changed:
            return "changed";
        case State::Ended:
            return "ended";
        case State::Cancelled:
            return "cancelled";
        case State::Failed:
            return "failed";
        default:
            return "possible";
    }
}

// The view sits at (50,50) inside a 400 by 400 window, so window point (100,100) is view point
// (50,50). The readings test relies on this.
class PVDragTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log.clear();
        endVelocity = {-1, -1};
        window = std::make_shared<ui::Window>(ui::Rect{0, 0, 400, 400});
        window->setHidden(false);
        view = std::make_shared<ui::View>(ui::Rect{50, 50, 300, 300});
        window->addSubview(view);
        // Logs every state the action is called with, and captures the velocity in window
        // coordinates at the Ended action.
        drag = std::make_shared<PVDrag>([this](ui::GestureRecognizer& r) {
            log.push_back(PVDragTestStateName(r.state()));
            if (r.state() == State::Ended) endVelocity = drag->velocityInView(nullptr);
        });
        view->addGestureRecognizer(drag);
    }
    // Clears the shared dispatcher so touches from one case cannot reach the recognizer of the
    // next. The case loops call TearDown and SetUp for each case.
    void TearDown() override { ui::TouchDispatcher::shared().reset(); }
    // Actions that ran, without repeats of "changed".
    std::string actions() const {
        // Example: began, changed, changed, ended reads "began changed ended".
        std::string out;
        for (const auto& s : log) {
            if (s == "changed" && out.ends_with("changed")) continue;
            out += out.empty() ? s : " " + s;
        }
        return out;
    }

    dispatch::VirtualClock clock;
    ui::InputSimulator input{&clock};
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::View> view;
    std::shared_ptr<PVDrag> drag;
    std::vector<std::string> log;
    ui::Size endVelocity{-1, -1};
};

// Each case touches down at (100,100), runs its waits and moves, checks the actions before
// lifting, then lifts at (130,100). A drag that began must end, and one that never acted leaves
// nothing at lifting.
TEST_F(PVDragTest, StartRules) {
    struct Step {
        double wait;  // seconds before the step
        ui::Point to;
    };
    struct Case {
        const char* name;
        std::function<void(PVDrag&)> configure;
        std::vector<Step> moves;
        std::string actions;  // actions seen, without the end
        bool began;
    };
    // Traces: horizontal direction measures the 50-point vertical move as 0, while 10 sideways
    // meets the minimum of 10. A 6-point move exceeds the 5-point slop, but 5 stays within it, and
    // the pause timer then fires during the 0.5 s wait, so the later move reports changed. With a
    // 1 s time-out the timer fires during the 0.6 s wait, before the move to 130 arrives.
    const Case cases[] = {
        {"defaults begin at the first touch", [](PVDrag&) {}, {}, "began", true},
        {"vertical movement of 50 does not count sideways",
         [](PVDrag& d) {
             d.setDirection(PVDragDirectionHorizontal);
             d.setMinimumDistance(10);
         },
         {{0.05, {100, 150}}},
         "",
         false},
        {"10 sideways does",
         [](PVDrag& d) {
             d.setDirection(PVDragDirectionHorizontal);
             d.setMinimumDistance(10);
         },
         {{0.05, {110, 100}}},
         "began",
         true},
        {"moving 6 during the initial pause fails",
         [](PVDrag& d) { d.setInitialPauseDuration(0.5); },
         {{0.1, {106, 100}}, {0.6, {106, 100}}},
         "",
         false},
        {"moving 5 during the pause is allowed, holding still begins",
         [](PVDrag& d) { d.setInitialPauseDuration(0.5); },
         {{0.1, {105, 100}}, {0.5, {105, 100}}},
         "began changed",
         true},
        {"not moving 20 within the time-out fails",
         [](PVDrag& d) {
             d.setTimeoutDuration(1);
             d.setMinimumDistance(20);
         },
         {{0.5, {110, 100}}, {0.6, {130, 100}}},
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.configure(*drag);
        input.touchDown({100, 100});
        for (const Step& s : c.moves) {
            input.wait(s.wait);
            input.touchMove(s.to);
        }
        EXPECT_EQ(actions(), c.actions);
        input.touchUp({130, 100});
        EXPECT_EQ(log.empty() ? "" : log.back(), c.began ? "ended" : (c.actions.empty() ? "" : "cancelled"));
    }
}

// Distance 20 is met at 0.1 s, so the recognise timer gets the remaining 0.2 s: nothing has
// happened at 0.25 s, and the drag has begun at 0.31 s.
TEST_F(PVDragTest, MinimumDurationDelaysTheStart) {
    drag->setMinimumDuration(0.3);
    drag->setMinimumDistance(4);
    input.touchDown({100, 100});
    input.wait(0.1);
    input.touchMove({120, 100});  // far enough after 0.1 s: waits for the rest of 0.3 s
    EXPECT_TRUE(log.empty());
    input.wait(0.15);
    EXPECT_TRUE(log.empty());
    input.wait(0.06);
    EXPECT_EQ(actions(), "began");
    input.touchUp({120, 100});
}

// The second touch-down reaches touchesBegan after the drag has started, which fails it without
// any action being called.
TEST_F(PVDragTest, TwoFingersFailAOneFingerDrag) {
    drag->setMinimumDistance(10);
    input.touchDown({100, 100}, 0);
    input.touchDown({200, 100}, 1);
    EXPECT_EQ(drag->state(), State::Failed);
    input.touchUp({100, 100}, 0);
    input.touchUp({200, 100}, 1);
    EXPECT_TRUE(log.empty());
}

// Defaults make the drag begin at touch-down. The first move is 10 points after 0.1 s and the last
// step is 10 more points after stepTime, so the velocity is 10 / 0.1 = 100 points per second
// unless a rest over 0.05 s or a zero-length step zeroes it.
TEST_F(PVDragTest, VelocityAndReadings) {
    struct Case {
        const char* name;
        double stepTime;  // seconds of the last move
        double rest;      // seconds between the last move and lifting
        ui::Size velocity;
    };
    const Case cases[] = {
        {"lifted at once: the last step's speed", 0.1, 0.0, {100, 0}},
        {"lifted after 0.04 s: still the last step", 0.1, 0.04, {100, 0}},
        {"rested 0.06 s before lifting: zero", 0.1, 0.06, {0, 0}},
        {"the last step took no time: zero, never infinite", 0.0, 0.0, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        input.touchDown({100, 100});
        input.wait(0.1);
        input.touchMove({110, 100});
        input.wait(c.stepTime);
        input.touchMove({120, 100});
        // Readings in window coordinates and in the view.
        EXPECT_EQ(drag->offsetInView(nullptr), (ui::Size{20, 0}));
        // Window points (100,100) and (120,100) become (50,50) and (70,50) in the view placed at
        // (50,50).
        EXPECT_EQ(drag->firstTouchLocationInView(view.get()), (ui::Point{50, 50}));
        EXPECT_EQ(drag->locationInView(view.get()), (ui::Point{70, 50}));
        input.wait(c.rest);
        input.touchUp({120, 100});
        // The zero-duration step must give a finite zero rather than a division by zero.
        EXPECT_TRUE(std::isfinite(endVelocity.width) && std::isfinite(endVelocity.height));
        EXPECT_NEAR(endVelocity.width, c.velocity.width, 1e-6);
        EXPECT_NEAR(endVelocity.height, c.velocity.height, 1e-6);
    }
}

// Recognition happens at (115,100), 15 points from touch-down. Rebasing there makes the offset at
// (125,100) read 10 instead of 25.
TEST_F(PVDragTest, OffsetFromTheRecognizedPosition) {
    drag->setMinimumDistance(10);
    drag->setOffsetFromRecognizedPosition(true);
    input.touchDown({100, 100});
    input.wait(0.05);
    input.touchMove({115, 100});
    input.wait(0.05);
    input.touchMove({125, 100});
    EXPECT_EQ(drag->offsetInView(nullptr), (ui::Size{10, 0}));
    input.touchUp({125, 100});
}

// Fills a solid red bitmap of the given size at scale 1, giving the button an image with known
// dimensions.
ui::ImagePtr PVDragTestImage(double w, double h) {
    ui::BitmapContext ctx({w, h}, 1);
    ctx.setFillColor(ui::Color::red());
    ctx.fillRect({0, 0, w, h});
    return ctx.makeImage();
}

// The image is centred in the 38 by 38 content rect: (38 − 21) / 2 = 8.5 rounds to 9, and (38 −
// 10) / 2 = 14. At icon scale 0.5 the 10.5 by 5 image gives 13.75 → 14 and 16.5 → 17.
TEST(PVButton, ImageAtItsScaleCentred) {
    auto button = std::make_shared<PVButton>(ui::Rect{0, 0, 38, 38});
    button->setImage(PVDragTestImage(21, 10));
    EXPECT_EQ(button->imageRectForContentRect({0, 0, 38, 38}), (ui::Rect{9, 14, 21, 10}));  // 8.5 rounds up
    button->setIconScale(0.5);
    EXPECT_EQ(button->imageRectForContentRect({0, 0, 38, 38}), (ui::Rect{14, 17, 10.5, 5}));
}

// Tapping must call the target with the button itself, and the context passed with the target must
// be what context() returns.
TEST(PVButton, CallsItsActionWithItselfAndKeepsItsContext) {
    dispatch::VirtualClock clock;
    ui::InputSimulator input(&clock);
    auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 100, 100});
    window->setHidden(false);
    auto button = std::make_shared<PVButton>(ui::Rect{10, 10, 38, 38});
    window->addSubview(button);
    auto context = std::make_shared<fnd::Object>();
    PVButton* seen = nullptr;
    button->setTarget([&](PVButton& b) { seen = &b; }, context);
    input.tap(*button);
    EXPECT_EQ(seen, button.get());
    EXPECT_EQ(button->context(), context);
    // The dispatcher is shared, and this test has no fixture TearDown to reset it.
    ui::TouchDispatcher::shared().reset();
}

// The button scroll view lets a drag cancel touches in any content view, button or not, while a
// plain scroll view refuses for a button.
TEST(PVButtonScrollView, ADragMayAlwaysTakeATouchFromAButton) {
    PVButtonScrollView scroll(ui::Rect{0, 0, 100, 100});
    PVButton button;
    ui::View plain;
    EXPECT_TRUE(scroll.touchesShouldCancelInContentView(&button));
    EXPECT_TRUE(scroll.touchesShouldCancelInContentView(&plain));
    ui::ScrollView ordinary(ui::Rect{0, 0, 100, 100});
    EXPECT_FALSE(ordinary.touchesShouldCancelInContentView(&button));
}

}  // namespace
