// The panel's geometry on a fake controller: where buttons, insets, the panel and its
// window sit at each edge, the off-centre rule, overflow, and a layout that changes nothing.

#include "pavirel/controller/PVConnectionPanelLayout.h"

#include <gtest/gtest.h>

#include "pavirel/controller/PVButtonScrollView.h"
#include "pavirel/controller/PVConnectionPanelInsetView.h"
#include "pavirel/controller/testing/PanelFixture.h"

namespace {

using namespace pvpaneltest;

// Shared helpers run on the panel fixture: atEdge sets the requested edge, and apps makes n apps
// named App0, App1 and so on.
class PVConnectionPanelLayoutTest : public PanelTest {
  protected:
    void atEdge(PVConnectionPanelPosition p) {
        panel->setPosition(p);
        settle();
    }
    std::vector<std::shared_ptr<PVPeer>> apps(int n) {
        std::vector<std::shared_ptr<PVPeer>> out;
        for (int i = 0; i < n; ++i) out.push_back(app("App" + std::to_string(i)));
        return out;
    }
};

TEST_F(PVConnectionPanelLayoutTest, ThreeAppsAtEachEdge) {
    struct Case {
        PVConnectionPanelPosition position;
        std::vector<ui::Point> buttons;  // in the scroll area
        ui::Size panelSize;
        ui::Rect scrollFrame, panelFrame, windowFrame;
    };
    // With a 1024 by 768 window: 59 is 9 + 50, 188 is 6 + 3 × 44 + 50, and the right panel x of 20
    // is 70 − 59 + 9 inside its 70-wide strip.
    const Case cases[] = {
        // Right: a column 59 wide; 188 high; its top 150 above the middle (384 - 150).
        {PVConnectionPanelPositionRight,
         {{6, 6}, {6, 50}, {6, 94}},
         {59, 188},
         {0, 50, 59, 132},
         {20, 234, 59, 188},
         {954, 0, 70, 768}},
        // Left: centred, overhanging the left edge by the corner radius.
        {PVConnectionPanelPositionLeft,
         {{15, 6}, {15, 50}, {15, 94}},
         {59, 188},
         {0, 50, 59, 132},
         {-9, 290, 59, 188},
         {0, 0, 70, 768}},
        // Bottom: a row 60 high (59 made even), its left end 150 before the middle.
        {PVConnectionPanelPositionBottom,
         {{6, 7}, {50, 7}, {94, 7}},
         {188, 60},
         {50, 0, 132, 60},
         {362, 19, 188, 60},
         {0, 698, 1024, 70}},
        {PVConnectionPanelPositionTop,
         {{6, 16}, {50, 16}, {94, 16}},
         {188, 60},
         {50, 0, 132, 60},
         {362, -9, 188, 60},
         {0, 0, 1024, 70}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        // Each case starts from a fresh fixture so that kept buttons, insets and the edge from the
        // previous case do not carry over.
        TearDown();
        SetUp();
        atEdge(c.position);
        auto peers = apps(3);
        connectAndShow(peers);
        for (size_t i = 0; i < peers.size(); ++i)
            EXPECT_EQ(buttonOf(peers[i]).frame(), (ui::Rect{c.buttons[i], {38, 38}})) << i;
        EXPECT_EQ(panel->existingView()->bounds().size, c.panelSize);
        EXPECT_EQ(panel->containerView()->frame(), c.scrollFrame);
        EXPECT_EQ(panel->existingView()->frame(), c.panelFrame);
        EXPECT_EQ(panel->window()->frame(), c.windowFrame);
        const bool horizontal = PVConnectionPanelPositionIsHorizontal(c.position);
        // The content is 3 × 44 = 132 along the axis and 50 across it.
        EXPECT_EQ(panel->containerView()->contentSize(),
                  (horizontal ? ui::Size{132, 50} : ui::Size{50, 132}));
    }
}

TEST_F(PVConnectionPanelLayoutTest, AnOpenAppOnThisDeviceGetsAnInsetOf144) {
    for (PVConnectionPanelPosition position :
         {PVConnectionPanelPositionRight, PVConnectionPanelPositionBottom}) {
        SCOPED_TRACE(position);
        TearDown();
        SetUp();
        atEdge(position);
        auto hub = app("Hub");
        // Two button triggers plus the switch-to-app button give three inner buttons and an inset
        // length of 3 × 44 + 12 = 144.
        controller->triggers[hub.get()] = {buttonTrigger(hub, 11, 1), buttonTrigger(hub, 12, 2)};
        connectAndShow({hub, app("Other")});
        // Pressing the app's button opens its inset; advancing past the toggle duration lets the
        // animated layout finish.
        buttonOf(hub).triggerAction();
        advance(PVConnectionPanel::kToggleDuration + 0.05);
        const auto& inset = panel->peerInsets().at(PVConnectionPanel::keyForPeer(*hub));
        ASSERT_TRUE(inset.container);
        const bool horizontal = position == PVConnectionPanelPositionBottom;
        EXPECT_EQ(inset.container->frame(),
                  (horizontal ? ui::Rect{50, 6, 144, 39} : ui::Rect{6, 50, 38, 145}));
        ASSERT_TRUE(inset.launch);
        ASSERT_EQ(inset.triggers.size(), 2u);
        const double along[] = {12, 56, 100};
        const PVButton* buttons[] = {inset.launch.get(), inset.triggers.at(11).get(),
                                     inset.triggers.at(12).get()};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(buttons[i]->frame(),
                      (horizontal ? ui::Rect{along[i], 0, 38, 38} : ui::Rect{0, along[i], 38, 38}));
        // The next app follows the inset.
        const ui::Rect other = buttonOf(controller->peers[1]).frame();
        // The hub's button ends at 44, so its inset starts at 50 and the next app starts after the
        // inset plus kGap.
        EXPECT_EQ(horizontal ? other.x() : other.y(), horizontal ? 50 + 144 + 6 : 50 + 145 + 6);
    }
}

TEST_F(PVConnectionPanelLayoutTest, AbsentAndRemoteAppsWhenOpen) {
    auto hub = app("Hub");
    auto remote = app("Remote", 1);
    auto absent = app("Absent", 0, false);
    auto standIn = app("StandIn", 5, false);
    controller->triggers[absent.get()] = {buttonTrigger(absent, 21, 1)};
    connectAndShow({hub, remote, absent, standIn});
    // All three insets are opened; the remote app's inset entry stays empty because its button is
    // never placed.
    for (const auto& p : {remote, absent, standIn}) buttonOf(p).triggerAction();
    advance(PVConnectionPanel::kToggleDuration + 0.05);
    // Another device: neither inset nor a button on the panel.
    EXPECT_EQ(buttonOf(remote).superview(), nullptr);
    EXPECT_FALSE(panel->peerInsets().at(PVConnectionPanel::keyForPeer(*remote)).container);
    // Not present: only room for the switch-to-app button; its trigger button is made anyway.
    const auto& a = panel->peerInsets().at(PVConnectionPanel::keyForPeer(*absent));
    // An absent app counts only its switch-to-app button: 1 × 44 + 12 + 1.
    EXPECT_EQ(a.container->frame().height(), 56 + 1);
    EXPECT_EQ(a.triggers.size(), 1u);
    EXPECT_EQ(panel->peerInsets().at(PVConnectionPanel::keyForPeer(*standIn)).container->frame().height(),
              57);
    // A grey border for an absent app, black for a present one.
    EXPECT_EQ(buttonOf(absent).layer().borderColor(), ui::Color::lightGray());
    EXPECT_EQ(buttonOf(hub).layer().borderColor(), ui::Color::black());
}

TEST_F(PVConnectionPanelLayoutTest, TheHubComesFirstAndThisAppIsLeftOut) {
    auto hub = app("Hub");
    hub->setShowInConnectionPanel(false);
    auto self = app("Self");
    auto far = app("Far", 1);  // not interactive: another device, no triggers, no ports
    auto near = app("Near");
    controller->hub = hub;
    controller->self = self;
    // The hub is hidden from the panel and not in the list, yet it is still shown first; the far
    // app is not interactive, so the near one follows the hub at 50.
    connectAndShow({far, self, near});
    EXPECT_EQ(panel->peerButtons().size(), 3u);
    EXPECT_EQ(panel->peerButtons().count(PVConnectionPanel::keyForPeer(*self)), 0u);
    EXPECT_EQ(buttonOf(hub).frame().y(), 6);
    EXPECT_EQ(buttonOf(near).frame().y(), 50);
    EXPECT_EQ(buttonOf(hub).accessibilityLabel(), "Hub");
}

TEST_F(PVConnectionPanelLayoutTest, OffCentreRuleAndTallPanels) {
    // Seven apps: 364 high, which is more than 300, so it stays centred.
    connectAndShow(apps(7));
    // 7 apps give a height of 6 + 7 × 44 + 50 = 364; the centred y of 202 is already above 234, so
    // the off-centre limit changes nothing.
    EXPECT_EQ(panel->existingView()->frame(), (ui::Rect{20, 202, 59, 364}));
}

TEST_F(PVConnectionPanelLayoutTest, WindowStripsFollowTheSafeAreaOfTheirEdge) {
    // Every safe-area side is 20, so the kept edge inset is 14 and a strip with its inset is 70 +
    // 20 − 6 = 84 wide, or 90 once the right strip overhangs by 6.
    appWindow->setSafeAreaInsets({20, 20, 20, 20});
    struct Case {
        PVConnectionPanelPosition position;
        int64_t orientation;
        ui::Rect window;
        double panelCross;  // 9 + 50 + the kept inset (20 - 6)
    };
    const Case cases[] = {
        {PVConnectionPanelPositionRight, ui::InterfaceOrientationPortrait, {940, 0, 90, 768}, 73},
        {PVConnectionPanelPositionRight, ui::InterfaceOrientationLandscapeRight, {954, 0, 70, 768}, 59},
        {PVConnectionPanelPositionLeft, ui::InterfaceOrientationPortrait, {0, 0, 84, 768}, 73},
        {PVConnectionPanelPositionLeft, ui::InterfaceOrientationLandscapeLeft, {0, 0, 70, 768}, 59},
        {PVConnectionPanelPositionBottom, ui::InterfaceOrientationPortrait, {0, 678, 1024, 90}, 74},
        {PVConnectionPanelPositionTop, ui::InterfaceOrientationPortrait, {0, 0, 1024, 90}, 74},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << "/" << c.orientation);
        ui::Application::shared().setStatusBarOrientation(c.orientation);
        atEdge(c.position);
        EXPECT_EQ(panel->frameForWindow(), c.window);
        panel->view();
        panel->layout();
        const ui::Size s = panel->existingView()->bounds().size;
        EXPECT_EQ(PVConnectionPanelPositionIsHorizontal(c.position) ? s.height : s.width, c.panelCross);
    }
}

// The second case: 30 apps give a cursor of 1326, so the panel width is min(1376, 1024 − 50) = 974
// and the height 59 + 8 = 67 is made even as 68; the scroll frame is 974 − 56 = 918 wide.
TEST_F(PVConnectionPanelLayoutTest, OverflowGrowsByEightAndScrolls) {
    connectAndShow(apps(20));
    // 20 buttons need 880; the panel stops 50 short of the window (718) and grows to 67.
    EXPECT_EQ(panel->existingView()->bounds().size, (ui::Size{67, 718}));
    EXPECT_EQ(panel->containerView()->frame(), (ui::Rect{0, 50, 67, 662}));
    EXPECT_EQ(panel->containerView()->contentSize(), (ui::Size{50, 880}));

    TearDown();
    SetUp();
    atEdge(PVConnectionPanelPositionBottom);
    connectAndShow(apps(30));
    EXPECT_EQ(panel->existingView()->bounds().size, (ui::Size{974, 68}));
    EXPECT_EQ(panel->containerView()->frame(), (ui::Rect{50, 0, 918, 68}));
}

TEST_F(PVConnectionPanelLayoutTest, AnUnchangedLayoutMovesNothing) {
    auto peers = apps(3);
    connectAndShow(peers);
    auto v = panel->existingView();
    // Moved by hand: a layout with the same sizes leaves it where it is.
    v->setFrame(v->frame().offsetBy(-5, 7));
    const ui::Rect moved = v->frame(), button = buttonOf(peers[1]).frame();
    panel->layout();
    EXPECT_EQ(v->frame(), moved);
    EXPECT_EQ(buttonOf(peers[1]).frame(), button);
    // A new app changes the size: the panel goes back to its resting place.
    controller->peers.push_back(app("Fourth"));
    panel->layout();
    // Four apps give 6 + 4 × 44 + 50 = 232; the centred y of 268 is limited to 234.
    EXPECT_EQ(v->frame(), (ui::Rect{20, 234, 59, 232}));
}

TEST_F(PVConnectionPanelLayoutTest, InteractiveAppsAndApplicablePorts) {
    auto remote = app("Remote", 1);
    // An app on another device with no triggers and no connected port is not interactive and has
    // no applicable ports.
    EXPECT_FALSE(panel->peerIsInteractive(remote));
    EXPECT_TRUE(panel->peerIsInteractive(app("Local", 0)));
    EXPECT_TRUE(panel->peerIsInteractive(app("Loopback", 2)));
    EXPECT_TRUE(panel->applicablePortsOfPeer(remote).empty());
}

// Only portrait is checked as unchanged; landscape-left swaps width and height, and the fixture
// does not run in split view.
TEST_F(PVConnectionPanelLayoutTest, ScreenTransformIsIdentityInPortrait) {
    const ui::Rect r{0, 0, 1024, 768};
    EXPECT_EQ(PVConnectionPanel::screenTransformForOrientation(ui::InterfaceOrientationPortrait).apply(r), r);
    const ui::Rect turned =
        PVConnectionPanel::screenTransformForOrientation(ui::InterfaceOrientationLandscapeLeft).apply(r);
    EXPECT_NEAR(turned.width(), 768, 1e-9);
    EXPECT_NEAR(turned.height(), 1024, 1e-9);
    EXPECT_FALSE(PVConnectionPanel::applicationIsRunningInSplitView());
}

}  // namespace
