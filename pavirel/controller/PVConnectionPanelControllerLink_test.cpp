// The controller makes its connection panel at start-up, the panel reads the controller
// through the link, and the controller's teardown hides and invalidates it.

#include "pavirel/controller/PVConnectionPanelControllerLink.h"

#include <gtest/gtest.h>

#include "pavirel/controller/PVConnectionPanel.h"
#include "pavirel/controller/testing/ControllerFixture.h"

namespace {

using pvtest::ControllerTest;

TEST_F(ControllerTest, MakesItsConnectionPanelAndTearsItDown) {
    auto c = make();
    ASSERT_TRUE(c);
    auto panel = c->connectionPanel();
    ASSERT_TRUE(panel);
    auto link = panel->pavirelController();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->notificationSender(), static_cast<const void*>(c.get()));
    EXPECT_FALSE(link->pavirelConnected());
    EXPECT_EQ(link->selfPeer(), c->selfPeer());

    auto other = PVPeer::peerWithDBPeer(busPeer("Synth", "synth-1", 1));
    graph->peers = {other};
    EXPECT_EQ(link->connectedPeers(), graph->peers);
    EXPECT_TRUE(link->connectedPorts().empty());

    int changes = 0;
    auto token = link->observeHideConnectionPanel([&] { ++changes; });
    c->setHideConnectionPanel(true);
    c->setHideConnectionPanel(true);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(link->hideConnectionPanel());
    token->invalidate();

    c->setConnectionPanelPosition(PVConnectionPanelPositionTop);
    EXPECT_EQ(c->connectionPanelPosition(), PVConnectionPanelPositionTop);
    EXPECT_FALSE(c->connectionPanelVisible());
    EXPECT_EQ(c->connectionPanelFrame(), ui::Rect{});

    c->invalidate();
    EXPECT_TRUE(panel->isInvalidated());
}

// Observers of the controller's "connectionPanelVisible" hear the panel's own changes,
// whichever side made them; "connectionPanelFrame" follows the panel's "frame" the same way.
TEST_F(ControllerTest, ConnectionPanelVisibilityIsObservableOnTheController) {
    auto c = make();
    ASSERT_TRUE(c->connectionPanel());
    EXPECT_EQ(c->objectForKey("connectionPanel"), c->connectionPanel());
    std::vector<bool> heard;
    auto token = c->observe("connectionPanelVisible", fnd::ObservingOptions::None,
                            [&](const auto&) { heard.push_back(c->valueForKey("connectionPanelVisible").boolValue()); });
    int frames = 0;
    auto frameToken = c->observe("connectionPanelFrame", fnd::ObservingOptions::None, [&](const auto&) { ++frames; });
    c->setConnectionPanelVisible(true);
    EXPECT_EQ(heard, std::vector<bool>{true});
    c->connectionPanel()->setVisible(false);  // the panel's side
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    EXPECT_EQ(frames, 0);  // never shown: its frame stayed empty
    token->invalidate();
    frameToken->invalidate();
}

}  // namespace
