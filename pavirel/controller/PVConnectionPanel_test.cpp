// The panel's state machine on a fake controller: debounced showing, hiding with a finish
// block, edges, the delegate's veto, the change queue during drags and animations, the
// user's hiding, the hub's wish, the buttons, the icon cache, rotation and teardown.

#include "pavirel/controller/PVConnectionPanel.h"

#include <gtest/gtest.h>

#include "pavirel/controller/PVConnectionPanelInsetView.h"
#include "pavirel/controller/testing/PanelFixture.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/ui/ViewController.h"

namespace {

using namespace pvpaneltest;

// A delegate whose answer the test sets, counting each time the panel asks it.
struct PVConnectionPanelTestVeto : PVConnectionPanelDelegate {
    bool answer = false;
    int asked = 0;
    bool connectionPanelShouldAppear(PVConnectionPanel&) override {
        ++asked;
        return answer;
    }
};

class PVConnectionPanelTest : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        shown = hidden = 0;
        auto& center = fnd::NotificationCenter::defaultCenter();
        // Both observers are filtered on the controller's sender, the object the panel posts with,
        // so the counts only see this panel's notifications.
        tokens.push_back(center.addObserver(kPVConnectionPanelShownNotification, controller->sender(),
                                            [this](const auto&) { ++shown; }));
        tokens.push_back(center.addObserver(kPVConnectionPanelHiddenNotification, controller->sender(),
                                            [this](const auto&) { ++hidden; }));
    }
    void TearDown() override {
        // Observers are removed before the base teardown so a later test's panel cannot bump this
        // fixture's counts.
        for (auto& t : tokens) fnd::NotificationCenter::defaultCenter().removeObserver(t);
        tokens.clear();
        PanelTest::TearDown();
    }
    // The centre of the grip (tag 8582, 50 by 50) in screen coordinates, where taps and drags on
    // the panel start.
    ui::Point gripCentre() {
        ui::View* grip = panel->existingView()->viewWithTag(8582);
        return onScreen(*grip, {25, 25});
    }
    int shown = 0, hidden = 0;
    std::vector<fnd::NotificationCenter::Token> tokens;
};

TEST_F(PVConnectionPanelTest, ABurstOfShowsShowsOnceAfterTheLast) {
    controller->connected = true;
    controller->peers = {app("Hub")};
    // Shows at 0, 0.1 and 0.2 s; the panel is still hidden at 0.49 s and visible at 0.51 s, so
    // each show restarts a wait of about 0.3 s and only the last one takes effect.
    for (int i = 0; i < 3; ++i) {
        panel->show();
        advance(0.1);
    }
    advance(0.19);
    EXPECT_FALSE(panel->visible());
    advance(0.02);
    EXPECT_TRUE(panel->visible());
    EXPECT_EQ(shown, 1);
    ASSERT_TRUE(panel->window());
    EXPECT_EQ(panel->window()->level(), ui::kWindowLevelStatusBar);
    advance(1);
    EXPECT_EQ(shown, 1);
    // 59 wide and 100 high, the 6 + 38 + 6 of one button plus the 50 of the grip.
    EXPECT_EQ(panel->frame(), (ui::Rect{20, 234, 59, 100}));
}

TEST_F(PVConnectionPanelTest, ThePanelWindowNeverBecomesKey) {
    connectAndShow({app("Hub")});
    // The panel window hands key status on, so the app's window stays key.
    panel->window()->makeKeyWindow();
    EXPECT_EQ(ui::Application::shared().keyWindow(), appWindow.get());
    // Its bare background lets touches through; the panel itself takes them.
    EXPECT_EQ(panel->window()->hitTest({5, 5}, nullptr), nullptr);
    // 40, 250 falls inside the frame 20..79 by 234..334, on the grip.
    EXPECT_EQ(panel->window()->hitTest({40, 250}, nullptr), panel->existingView()->viewWithTag(8582));
}

TEST_F(PVConnectionPanelTest, HideRunsItsFinishBlockOnce) {
    int finished = 0;
    // With nothing shown the block runs synchronously; later it waits for the 0.3 s slide-out.
    panel->hideWithFinishBlock([&] { ++finished; });  // nothing to slide out: at once
    EXPECT_EQ(finished, 1);
    connectAndShow({app("Hub")});
    panel->hideWithFinishBlock([&] { ++finished; });
    EXPECT_FALSE(panel->visible());
    // "Hidden" is posted when the hide starts, before the slide ends.
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(finished, 1);
    advance(0.31);
    EXPECT_EQ(finished, 2);
    EXPECT_FALSE(panel->existingView());
    // Once slid out, the view is dropped and the frame is empty.
    EXPECT_EQ(panel->frame(), ui::Rect{});
    advance(1);
    EXPECT_EQ(finished, 2);
    // Still connected: the edge recognizer waits on the app's window.
    ASSERT_TRUE(panel->topGestureRecognizer());
    EXPECT_EQ(panel->topGestureRecognizer()->view(), appWindow.get());
}

TEST_F(PVConnectionPanelTest, ANewEdgeWhileShownSlidesOutAndBackIn) {
    connectAndShow({app("Hub")});
    // Asking for the edge already in effect posts nothing.
    panel->setPosition(PVConnectionPanelPositionRight);  // the same edge: nothing
    settle();
    EXPECT_EQ(hidden, 0);
    panel->setPosition(PVConnectionPanelPositionBottom);
    EXPECT_EQ(panel->position(), PVConnectionPanelPositionBottom);
    // The asked edge changes at once; the one in effect only after the slide-out.
    EXPECT_EQ(panel->positionInEffect(), PVConnectionPanelPositionRight);
    settle();
    EXPECT_EQ(hidden, 1);
    advance(0.31);  // slid out
    EXPECT_EQ(panel->positionInEffect(), PVConnectionPanelPositionBottom);
    advance(0.31);  // shown again
    advance(0.31);
    EXPECT_TRUE(panel->visible());
    EXPECT_EQ(shown, 2);
    // Bottom edge: a 70-high strip, 768 - 70 = 698.
    EXPECT_EQ(panel->window()->frame(), (ui::Rect{0, 698, 1024, 70}));
}

TEST_F(PVConnectionPanelTest, ANewEdgeWhileHiddenWaitsForTheNextShow) {
    panel->setPosition(PVConnectionPanelPositionLeft);
    settle();
    // While hidden, the new edge takes effect immediately, without any slide.
    EXPECT_EQ(panel->positionInEffect(), PVConnectionPanelPositionLeft);
    connectAndShow({app("Hub")});
    EXPECT_EQ(panel->window()->frame(), (ui::Rect{0, 0, 70, 768}));
}

TEST_F(PVConnectionPanelTest, AVetoChangesNothing) {
    auto veto = std::make_shared<PVConnectionPanelTestVeto>();
    panel->setDelegate(veto);
    connectAndShow({app("Hub")});
    // The delegate is asked once and no window or view is made on a veto.
    EXPECT_EQ(veto->asked, 1);
    EXPECT_FALSE(panel->visible());
    EXPECT_FALSE(panel->window());
    EXPECT_FALSE(panel->existingView());
    EXPECT_EQ(shown, 0);
    veto->answer = true;
    panel->show();
    // With the answer now yes, a second show succeeds.
    advance(0.61);
    EXPECT_TRUE(panel->visible());
}

TEST_F(PVConnectionPanelTest, ChangesDuringADragRunInOrderAfterIt) {
    connectAndShow({app("Hub")});
    const ui::Point grip = gripCentre();
    input.touchDown(grip);
    input.wait(0.05);
    input.touchMove({grip.x + 10, grip.y});
    ASSERT_TRUE(panel->gestureInProgress());
    // Two edges requested while the finger is down: both wait, in order.
    panel->setPosition(PVConnectionPanelPositionBottom);
    panel->setPosition(PVConnectionPanelPositionTop);
    controller->peers.push_back(app("Late"));
    controller->post(kPVConnectionsChangedNotification);
    settle();
    // Two edges and one peer change wait in order; the buttons still show the one old peer.
    EXPECT_EQ(panel->queuedChangeCount(), 3u);
    EXPECT_EQ(panel->peerButtons().size(), 1u);
    input.wait(0.1);
    input.touchUp({grip.x + 10, grip.y});  // a short, slow drag snaps back
    // The snap-back is the only animation, and the queue holds until it ends.
    EXPECT_EQ(panel->animationsInFlight(), 1);
    advance(0.31);  // snapped back; the first edge slides the panel out, the rest wait for it
    // The first queued edge starts a slide-out, which in turn holds back the other two.
    EXPECT_EQ(panel->queuedChangeCount(), 2u);
    advance(0.31);
    advance(0.31);
    advance(0.31);
    advance(0.31);
    EXPECT_EQ(panel->queuedChangeCount(), 0u);
    EXPECT_EQ(panel->positionInEffect(), PVConnectionPanelPositionTop);
    EXPECT_TRUE(panel->visible());
    // The last edge asked for, top, wins: a strip 70 high at y 0.
    EXPECT_EQ(panel->window()->frame(), (ui::Rect{0, 0, 1024, 70}));
    EXPECT_EQ(panel->peerButtons().size(), 2u);
}

TEST_F(PVConnectionPanelTest, QueuedChangesWaitForTheLastAnimationInFlight) {
    connectAndShow({app("Hub")});
    const ui::Point grip = gripCentre();
    input.touchDown(grip);
    input.wait(0.05);
    input.touchMove({grip.x + 10, grip.y});
    input.wait(0.1);
    input.touchUp({grip.x + 10, grip.y});  // snaps back: 0.3 s
    advance(0.1);
    panel->hide();  // slides out: 0.3 s, ending 0.1 s after the snap-back
    // The snap-back ends at 0.3 s and the slide-out at 0.4 s, so both overlap.
    EXPECT_EQ(panel->animationsInFlight(), 2);
    controller->peers.push_back(app("Late"));
    controller->post(kPVConnectionsChangedNotification);
    EXPECT_EQ(panel->queuedChangeCount(), 1u);
    advance(0.21);  // the snap-back has ended, the slide-out has not
    EXPECT_EQ(panel->animationsInFlight(), 1);
    // One animation still in flight keeps the change queued.
    EXPECT_EQ(panel->queuedChangeCount(), 1u);
    advance(0.1);
    EXPECT_EQ(panel->animationsInFlight(), 0);
    EXPECT_EQ(panel->queuedChangeCount(), 0u);
}

TEST_F(PVConnectionPanelTest, AUserHiddenPanelStaysArmed) {
    connectAndShow({app("Hub")});
    input.tap(gripCentre());
    // A tap on the grip counts as the user hiding it.
    EXPECT_TRUE(panel->userHidden());
    EXPECT_FALSE(panel->visible());
    advance(0.31);
    controller->peers.push_back(app("Second"));
    controller->post(kPVConnectionsChangedNotification);
    advance(1);
    // New peers do not bring a user-hidden panel back.
    EXPECT_FALSE(panel->visible());
    ASSERT_TRUE(panel->topGestureRecognizer());
    EXPECT_EQ(panel->topGestureRecognizer()->view(), appWindow.get());
    // Losing the connection removes it.
    controller->connected = false;
    controller->post(kPVConnectionsChangedNotification);
    // Without a connection the edge recognizer is removed and the window hidden.
    EXPECT_FALSE(panel->topGestureRecognizer());
    EXPECT_TRUE(panel->window()->isHidden());
}

TEST_F(PVConnectionPanelTest, TheHubsWishToHidePanels) {
    connectAndShow({app("Hub")});
    controller->setHideConnectionPanel(true);
    EXPECT_FALSE(panel->visible());
    advance(0.31);
    // Hidden by the hub, the panel keeps the edge recognizer.
    EXPECT_TRUE(panel->topGestureRecognizer());
    controller->setHideConnectionPanel(false);
    advance(0.31);
    EXPECT_TRUE(panel->visible());
    // Lifting the hub's wish shows it again, a second "shown".
    EXPECT_EQ(shown, 2);
    advance(0.31);
    // Not while the user hid it.
    input.tap(gripCentre());
    advance(0.31);
    controller->setHideConnectionPanel(true);
    controller->setHideConnectionPanel(false);
    advance(1);
    // Once the user hid it, the hub lifting its wish does not show it.
    EXPECT_FALSE(panel->visible());
}

TEST_F(PVConnectionPanelTest, TheSwitchButtonIsInertWhileInactive) {
    auto hub = app("Hub");
    auto other = app("Other");
    connectAndShow({hub, other});
    buttonOf(other).triggerAction();
    advance(0.21);
    const auto& inset = panel->peerInsets().at(PVConnectionPanel::keyForPeer(*other));
    ASSERT_TRUE(inset.launch);
    ui::Application::shared().setState(ui::Application::State::Inactive);
    // While the app is inactive the switch button does nothing.
    inset.launch->triggerAction();
    EXPECT_TRUE(controller->activations.empty());
    ui::Application::shared().setState(ui::Application::State::Active);
    inset.launch->triggerAction();
    controller->launchOverPavirel = false;
    inset.launch->triggerAction();
    // launchOverPavirel picks the route: "hub:" through the hub while set, "direct:" once cleared.
    EXPECT_EQ(controller->activations, (std::vector<std::string>{"hub:Other", "direct:Other"}));
    EXPECT_EQ(inset.launch->accessibilityLabel(), "Open Other");  // the key, untranslated
}

TEST_F(PVConnectionPanelTest, ClosingAnInsetShrinksAndRemovesIt) {
    auto hub = app("Hub");
    controller->triggers[hub.get()] = {buttonTrigger(hub, 7, 1)};
    connectAndShow({hub});
    buttonOf(hub).triggerAction();
    EXPECT_TRUE(buttonOf(hub).isSelected());
    advance(0.21);
    auto inset = panel->peerInsets().at(PVConnectionPanel::keyForPeer(*hub)).container;
    ASSERT_TRUE(inset);
    // 6 + 38 + 6, the inset for the switch button and the trigger (101), 6, and 50 for the grip.
    EXPECT_EQ(panel->existingView()->bounds().height(), 208);
    buttonOf(hub).triggerAction();
    EXPECT_FALSE(buttonOf(hub).isSelected());
    // Closing shrinks the inset to 0 high at once but keeps it in the view tree until the 0.2 s
    // toggle ends.
    EXPECT_EQ(inset->frame().height(), 0);
    EXPECT_TRUE(inset->superview());
    advance(0.21);
    EXPECT_FALSE(inset->superview());
    // Back to one button row and the grip.
    EXPECT_EQ(panel->existingView()->bounds().height(), 100);
}

TEST_F(PVConnectionPanelTest, AMemoryWarningEmptiesTheIconCache) {
    auto hub = app("Hub");
    controller->icons[hub.get()] = icon(ui::Color::rgb255(40, 120, 200));
    connectAndShow({hub});
    EXPECT_FALSE(panel->iconCache().empty());
    const ui::ImagePtr first = buttonOf(hub).image();
    ui::Application::shared().simulateMemoryWarning();
    // A memory warning empties the cache; the next attribute change renders the icons again.
    EXPECT_TRUE(panel->iconCache().empty());
    controller->post(kPVPeerAttributesChangedNotification);
    advance(0.31);
    EXPECT_FALSE(panel->iconCache().empty());
    // A new image pointer shows the icon was rendered again, not reused.
    EXPECT_NE(buttonOf(hub).image(), first);  // rendered again
}

TEST_F(PVConnectionPanelTest, AResizeHoldsChangesAndLaysOutAfterwards) {
    connectAndShow({app("Hub")});
    ui::ViewController::transitionScreenToSize({768, 1024}, true);
    // During the transition the window is hidden and the transition counts as one animation, so
    // changes queue.
    EXPECT_TRUE(panel->window()->isHidden());
    EXPECT_EQ(panel->animationsInFlight(), 1);
    controller->post(kPVPeerAttributesChangedNotification);
    EXPECT_EQ(panel->queuedChangeCount(), 1u);
    advance(0.31);  // the transition has completed; the layout follows 0.5 s later
    EXPECT_EQ(panel->queuedChangeCount(), 0u);
    advance(0.51);
    // Portrait right edge: 768 - 70 = 698.
    EXPECT_EQ(panel->window()->frame(), (ui::Rect{698, 0, 70, 1024}));
    advance(0.61);  // and the panel shows itself again
    EXPECT_FALSE(panel->window()->isHidden());
    // Both expected frames sit 150 above the screen's middle: 384 - 150 = 234, 512 - 150 = 362.
    EXPECT_EQ(panel->frame(), (ui::Rect{20, 362, 59, 100}));
    // Back to landscape so later tests start from 1024 by 768.
    ui::ViewController::transitionScreenToSize({1024, 768}, false);
    settle();
}

TEST(PVConnectionPanelDeathTest, DestroyedWithoutInvalidateStopsTheProcess) {
    // The threadsafe style re-runs the test binary for the death check, a fresh process for the
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PVUTLogger::setDebugLevel(10);
            auto panel = PVConnectionPanel::make(std::make_shared<FakeController>());
            panel.reset();
        },
        "needs to be invalidated before deletion.*Pavirel SDK/Controllers/PVConnectionPanel:[0-9]+: "
        "_invalidated");
}

}  // namespace
