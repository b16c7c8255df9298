// Injected touches on the virtual clock: the edge drag and its band, the handle tab (kept,
// retracted, timed out, pulled in, pushed back), the grip's drag and tap, and touches that
// must reach the app below the panel window.

#include "pavirel/controller/PVConnectionPanelGestures.h"

#include <gtest/gtest.h>

#include "pavirel/controller/testing/PanelFixture.h"

namespace {

using namespace pvpaneltest;

// Counts each touchesBegan it receives; spread over the whole 1024 by 768 app window, it shows
// whether a touch got past the panel window to the app below.
struct PVConnectionPanelGesturesTestTarget : ui::View {
    using ui::View::View;
    void touchesBegan(const ui::TouchSet&, const ui::Event&) override { ++touches; }
    int touches = 0;
};

class PVConnectionPanelGesturesTest : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        // Every test starts with this target in the app window, so any touch the panel window does
        // not claim lands on it.
        target = std::make_shared<PVConnectionPanelGesturesTestTarget>(ui::Rect{0, 0, 1024, 768});
        appWindow->addSubview(target);
    }
    // Connected, hidden, the edge recognizer waiting (never shown before).
    void arm(PVConnectionPanelPosition p) {
        // The position is applied and settled first; the panel is then connected with one peer as
        // hub and hidden, which must leave the edge recognizer waiting for a pull.
        panel->setPosition(p);
        settle();
        controller->connected = true;
        controller->peers = {app("Hub")};
        controller->hub = controller->peers.front();
        panel->hide();
        ASSERT_TRUE(panel->topGestureRecognizer());
    }
    // A point just inside the edge, and the inward direction.
    static ui::Point edgePoint(PVConnectionPanelPosition p, double from) {
        switch (p) {
            case PVConnectionPanelPositionLeft:
                return {from, 500};
            case PVConnectionPanelPositionBottom:
                return {700, 768 - from};
            case PVConnectionPanelPositionTop:
                return {700, from};
            default:
                return {1024 - from, 500};
        }
    }
    static ui::Point inward(PVConnectionPanelPosition p, ui::Point at, double by) {
        switch (p) {
            case PVConnectionPanelPositionLeft:
                return {at.x + by, at.y};
            case PVConnectionPanelPositionBottom:
                return {at.x, at.y - by};
            case PVConnectionPanelPositionTop:
                return {at.x, at.y + by};
            default:
                return {at.x - by, at.y};
        }
    }
    // Pulls the tab out and leaves it there.
    void pullTab(PVConnectionPanelPosition p) {
        // Touches 10 points in, moves 20 and then 30 points inward and lifts at once without
        // resting; the 0.11 s advance lets the tab settle while its 1.5 s time-out is still
        // pending.
        const ui::Point start = edgePoint(p, 10);
        input.touchDown(start);
        input.wait(0.05);
        input.touchMove(inward(p, start, 20));
        input.wait(0.05);
        input.touchMove(inward(p, start, 30));
        input.touchUp(inward(p, start, 30));
        advance(0.11);
    }
    ui::Point tabCentre() {
        const auto& tab = *panel->handleTabView();
        return onScreen(tab, {tab.bounds().midX(), tab.bounds().midY()});
    }
    // The grip is found by its view tag, and its point (25, 25) is turned into screen coordinates.
    ui::Point gripCentre() { return onScreen(*panel->existingView()->viewWithTag(8582), {25, 25}); }
    std::shared_ptr<PVConnectionPanelGesturesTestTarget> target;
};

TEST_F(PVConnectionPanelGesturesTest, TheEdgeBandIs30Points) {
    arm(PVConnectionPanelPositionRight);
    input.drag({1024 - 31, 500}, {900, 500});
    EXPECT_FALSE(panel->handleTabView());
    EXPECT_FALSE(panel->gestureInProgress());
    // 30 from the edge: a tab, made in a window that did not exist before.
    EXPECT_FALSE(panel->window());
    // 994 is exactly 30 from the 1024 edge, so the band includes its boundary, while 993 in the
    // drag above falls outside it.
    input.touchDown({1024 - 30, 500});
    input.wait(0.05);
    input.touchMove({1024 - 40, 500});
    ASSERT_TRUE(panel->handleTabView());
    ASSERT_TRUE(panel->window());
    EXPECT_TRUE(panel->gestureInProgress());
    const ui::Rect resting = panel->panelFrameForView(*panel->handleTabView());
    // The finger moved 10 points in, from 994 to 984; the tab, 24 thick, sits 24 minus 10, that is
    // 14 points, short of its resting frame.
    EXPECT_EQ(panel->handleTabView()->frame(), resting.offsetBy(24 - 10, 0));  // follows the finger
    input.touchMove({1024 - 200, 500});
    EXPECT_EQ(panel->handleTabView()->frame(), resting);  // never further than fully out
    input.touchUp({1024 - 200, 500});
    settle();
}

TEST_F(PVConnectionPanelGesturesTest, ReleasedWithoutMovementLeftRetractsRightStays) {
    struct Case {
        PVConnectionPanelPosition position;
        bool stays;
    };
    for (const Case c :
         {Case{PVConnectionPanelPositionLeft, false}, Case{PVConnectionPanelPositionRight, true},
          Case{PVConnectionPanelPositionTop, false}, Case{PVConnectionPanelPositionBottom, true}}) {
        SCOPED_TRACE(c.position);
        // TearDown and SetUp are run by hand so each case starts from a fresh panel and target.
        TearDown();
        SetUp();
        arm(c.position);
        const ui::Point start = edgePoint(c.position, 10);
        input.touchDown(start);
        input.wait(0.05);
        input.touchMove(inward(c.position, start, 20));
        input.wait(0.05);
        // The finger comes back to where it started, so the release carries no inward distance,
        // and the edge alone decides whether the tab stays.
        input.touchMove(start);
        input.touchUp(start);
        advance(0.31);
        EXPECT_EQ(bool(panel->handleTabView()), c.stays);
        EXPECT_EQ(panel->handleTimerRunning(), c.stays);
        EXPECT_EQ(bool(panel->topGestureRecognizer()), !c.stays);
        EXPECT_EQ(bool(panel->tabGestureRecognizer()), c.stays);
        // The panel window holds a recognizer exactly while a tab is out.
        EXPECT_EQ(bool(panel->window()->gestureRecognizer()), c.stays);
        EXPECT_FALSE(panel->gestureInProgress());
        if (!c.stays) {
            // Retracted: nothing of the tab is left on the panel window.
            EXPECT_TRUE(panel->window()->gestureRecognizers().empty());
            EXPECT_FALSE(panel->existingView());
        }
    }
}

TEST_F(PVConnectionPanelGesturesTest, ATabReleasedWithoutSpeed) {
    struct Case {
        PVConnectionPanelPosition position;
        bool pulledIn;
    };
    for (const Case c :
         {Case{PVConnectionPanelPositionRight, true}, Case{PVConnectionPanelPositionBottom, true},
          Case{PVConnectionPanelPositionLeft, false}, Case{PVConnectionPanelPositionTop, false}}) {
        SCOPED_TRACE(c.position);
        TearDown();
        SetUp();
        arm(c.position);
        pullTab(c.position);
        ASSERT_TRUE(panel->handleTabView());
        const ui::Point t = tabCentre();
        input.touchDown(t);
        input.wait(0.05);
        input.touchMove(inward(c.position, t, 20));
        // Touching the tab stops its time-out, so a slow drag is not cut off by it.
        EXPECT_FALSE(panel->handleTimerRunning());
        input.wait(0.1);  // rests before lifting: no speed
        input.touchUp(inward(c.position, t, 20));
        // The tab's recognizer and the window's claim go at release, before the 0.31 s animation
        // ends.
        EXPECT_FALSE(panel->tabGestureRecognizer());
        EXPECT_FALSE(panel->window()->gestureRecognizer());
        advance(0.31);
        EXPECT_FALSE(panel->handleTabView());
        // With no speed the edge alone decides: Right and Bottom pull the panel in to its resting
        // frame, while Left and Top push it back and mark it user-hidden.
        EXPECT_EQ(panel->visible(), c.pulledIn);
        EXPECT_EQ(panel->userHidden(), !c.pulledIn);
        if (c.pulledIn) {
            EXPECT_EQ(panel->existingView()->frame(), panel->panelFrameForView(*panel->existingView()));
        }
    }
}

TEST_F(PVConnectionPanelGesturesTest, AnUntouchedTabGoesAwayAndANewPullWorks) {
    arm(PVConnectionPanelPositionRight);
    pullTab(PVConnectionPanelPositionRight);
    ASSERT_TRUE(panel->handleTabView());
    // 1.49 s after the pull the tab is still out; 0.02 s later the 1.5 s time-out has fired.
    advance(1.49);
    EXPECT_TRUE(panel->handleTabView());
    advance(0.02);
    // Its recognizer goes first: the tab can no longer be dragged.
    EXPECT_FALSE(panel->tabGestureRecognizer());
    EXPECT_FALSE(panel->window()->gestureRecognizer());
    advance(0.31);
    EXPECT_FALSE(panel->handleTabView());
    ASSERT_TRUE(panel->topGestureRecognizer());
    // A second pull after the retraction makes a new tab and starts a new time-out.
    pullTab(PVConnectionPanelPositionRight);
    EXPECT_TRUE(panel->handleTabView());
    EXPECT_TRUE(panel->handleTimerRunning());
}

TEST_F(PVConnectionPanelGesturesTest, TheGripDragsOutwardOnlyAndSnapsBack) {
    connectAndShow({app("Hub")});
    auto v = panel->existingView();
    const ui::Rect resting = v->frame();
    const ui::Point g = gripCentre();

    // Inward: the panel does not move.
    input.touchDown(g);
    input.wait(0.05);
    // On the right edge outward is +x; a 20-point move in -x leaves the panel where it was.
    input.touchMove({g.x - 20, g.y});
    EXPECT_EQ(v->frame(), resting);
    // Outward a little, then rest: it snaps back.
    input.touchMove({g.x + 10, g.y});
    EXPECT_EQ(v->frame(), resting.offsetBy(10, 0));
    // Resting 0.1 s before lifting takes away any speed, so only the 10-point distance counts and
    // the panel snaps back.
    input.wait(0.1);
    input.touchUp({g.x + 10, g.y});
    EXPECT_TRUE(panel->visible());
    advance(0.31);
    EXPECT_EQ(v->frame(), resting);
    EXPECT_FALSE(panel->userHidden());

    // Further than half its width, slowly: hidden.
    input.touchDown(g);
    input.wait(0.05);
    // 40 points outward is past half the panel's width, which hides it even without speed.
    input.touchMove({g.x + 40, g.y});
    input.wait(0.1);
    input.touchUp({g.x + 40, g.y});
    EXPECT_FALSE(panel->visible());
    EXPECT_TRUE(panel->userHidden());
}

TEST_F(PVConnectionPanelGesturesTest, AQuickOutwardFlickHides) {
    connectAndShow({app("Hub")});
    const ui::Point g = gripCentre();
    input.touchDown(g);
    input.wait(0.05);
    // Only 8 points out, but lifted right after moving: the speed alone hides the panel.
    input.touchMove({g.x + 8, g.y});
    input.touchUp({g.x + 8, g.y});
    EXPECT_FALSE(panel->visible());
}

TEST_F(PVConnectionPanelGesturesTest, ATapOnTheGripHides) {
    connectAndShow({app("Hub")});
    input.tap(gripCentre());
    EXPECT_FALSE(panel->visible());
    EXPECT_TRUE(panel->userHidden());
    // After the hide animation the panel view is released and the edge recognizer waits again.
    advance(0.31);
    EXPECT_FALSE(panel->existingView());
    EXPECT_TRUE(panel->topGestureRecognizer());
}

TEST_F(PVConnectionPanelGesturesTest, TouchesInTheEdgeStripReachTheApp) {
    arm(PVConnectionPanelPositionRight);
    // A retracted pull leaves nothing that swallows touches.
    input.drag({1024 - 10, 600}, {1024 - 5, 600}, 0.1, 2);
    advance(0.31);
    ASSERT_TRUE(panel->window());
    EXPECT_FALSE(panel->window()->isHidden());
    const int before = target->touches;
    // x = 1000 lies inside the 30-point band, yet the tap still reaches the target.
    input.tap({1000, 600});
    EXPECT_EQ(target->touches, before + 1);

    // With a tab out only its surroundings are claimed.
    pullTab(PVConnectionPanelPositionRight);  // the edge drag never keeps touches from the app
    const int pulled = target->touches;
    // The pull itself also reached the target, so there are two touches since before: the tap and
    // the pull.
    EXPECT_EQ(pulled, before + 2);
    const ui::Point t = tabCentre();
    // 84 points below the tab centre is past its half length of 24 plus the 50-point margin, so
    // the app gets the tap.
    input.tap({1000, t.y + 24 + 60});
    EXPECT_EQ(target->touches, pulled + 1);
    // 30 points left of the centre is within half the thickness, 12, plus 50, so the panel window
    // keeps this tap.
    input.tap({t.x - 30, t.y});
    EXPECT_EQ(target->touches, pulled + 1);
}

}  // namespace
