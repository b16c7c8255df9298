// The panel as it is drawn, offscreen, against stored pictures (with tolerance): shown at
// each edge, an open app with its switch and trigger buttons, an absent app in grey, an
// overflowing panel, the handle tab out and half-way in. The picture in docs/ is one of them.
// Regenerate with LK_UPDATE_SNAPSHOTS=1 after an intended change, and look at the pictures.

#include <gtest/gtest.h>

#include "pavirel/controller/testing/PanelFixture.h"
#include "platform/ui/SnapshotComparison.h"

namespace {

using namespace pvpaneltest;

const std::string kPVConnectionPanelSnapshots = std::string(LK_SOURCE_DIR) + "/pavirel/controller/snapshots/";

class PVConnectionPanelSnapshotTest : public PanelTest {
  protected:
    void SetUp() override {
        PanelTest::SetUp();
        hub = app("Hub");
        synth = app("Synth");
        drums = app("Drums");
        controller->icons[hub.get()] = icon(ui::Color::rgb255(230, 110, 40));
        controller->icons[synth.get()] = icon(ui::Color::rgb255(60, 120, 210));
        controller->icons[drums.get()] = icon(ui::Color::rgb255(70, 160, 90));
        controller->hub = hub;
    }
    // The screen, or the part of it in `area`.
    ui::ImagePtr shot(ui::Rect area = {0, 0, 1024, 768}) {
        ui::ImagePtr screen = ui::Application::shared().screenshot();
        ui::BitmapContext ctx(area.size, 1);
        ctx.drawImage(*screen, {-area.x(), -area.y(), 1024, 768});
        return ctx.makeImage();
    }
    void check(const ui::ImagePtr& image, const std::string& path) {
        fnd::Status st = ui::SnapshotComparison::check(*image, path);
        EXPECT_TRUE(st.ok()) << st.error().localizedDescription();
    }
    void open(const std::shared_ptr<PVPeer>& p) {
        buttonOf(p).triggerAction();
        advance(0.21);
    }
    std::shared_ptr<PVPeer> hub, synth, drums;
};

TEST_F(PVConnectionPanelSnapshotTest, ShownAtEachEdge) {
    struct Case {
        PVConnectionPanelPosition position;
        const char* name;
        ui::Rect area;
    };
    const Case cases[] = {
        {PVConnectionPanelPositionRight, "panel-right.png", {904, 200, 120, 260}},
        {PVConnectionPanelPositionLeft, "panel-left.png", {0, 260, 120, 260}},
        {PVConnectionPanelPositionBottom, "panel-bottom.png", {330, 668, 260, 100}},
        {PVConnectionPanelPositionTop, "panel-top.png", {330, 0, 260, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        panel->setPosition(c.position);
        settle();
        connectAndShow({hub, synth, drums});
        check(shot(c.area), kPVConnectionPanelSnapshots + c.name);
    }
}

TEST_F(PVConnectionPanelSnapshotTest, AnOpenAppWithSwitchAndTriggers) {
    controller->triggers[hub.get()] = {buttonTrigger(hub, 1, 1), buttonTrigger(hub, 2, 2, 1),
                                       buttonTrigger(hub, 3, 3, 2)};  // normal, selected, inactive
    connectAndShow({hub, synth, drums});
    open(hub);
    check(shot({904, 150, 120, 420}), kPVConnectionPanelSnapshots + "panel-open.png");
}

TEST_F(PVConnectionPanelSnapshotTest, AnAbsentAppInGrey) {
    auto gone = app("Gone", 0, false);
    controller->icons[gone.get()] = icon(ui::Color::rgb255(200, 40, 40));
    connectAndShow({hub, gone, synth});
    check(shot({904, 200, 120, 260}), kPVConnectionPanelSnapshots + "panel-absent.png");
}

TEST_F(PVConnectionPanelSnapshotTest, AnOverflowingPanel) {
    std::vector<std::shared_ptr<PVPeer>> many{hub};
    for (int i = 0; i < 19; ++i) {
        auto p = app("App" + std::to_string(i));
        controller->icons[p.get()] = icon(ui::Color::rgb255(40 + 10 * i, 90, 200 - 8 * i));
        many.push_back(p);
    }
    connectAndShow(many);
    check(shot({904, 0, 120, 768}), kPVConnectionPanelSnapshots + "panel-overflow.png");
}

TEST_F(PVConnectionPanelSnapshotTest, TheTabOutAndHalfWayIn) {
    controller->connected = true;
    controller->peers = {hub, synth, drums};
    panel->hide();
    input.touchDown({1014, 400});
    input.wait(0.05);
    input.touchMove({990, 400});
    input.touchUp({990, 400});
    advance(0.11);
    ASSERT_TRUE(panel->handleTabView());
    check(shot({904, 200, 120, 260}), kPVConnectionPanelSnapshots + "panel-tab.png");

    const auto& tab = *panel->handleTabView();
    const ui::Point t = onScreen(tab, {12, 24});
    input.touchDown(t);
    input.wait(0.05);
    input.touchMove({t.x - 10, t.y});
    input.wait(0.05);
    input.touchMove({t.x - 30, t.y});  // about half of the panel's 59 - 9
    check(shot({904, 200, 120, 260}), kPVConnectionPanelSnapshots + "panel-tab-half.png");
    input.wait(0.1);
    input.touchUp({t.x - 30, t.y});
    advance(0.31);
    EXPECT_TRUE(panel->visible());
}

// The picture of the panel in the documentation: the hub first, its inset open on its triggers.
TEST_F(PVConnectionPanelSnapshotTest, DocumentationPicture) {
    controller->triggers[hub.get()] = {buttonTrigger(hub, 1, 1, 1), buttonTrigger(hub, 2, 2),
                                       buttonTrigger(hub, 3, 3), buttonTrigger(hub, 4, 4)};
    connectAndShow({hub, synth, drums});
    open(hub);
    check(shot(), std::string(LK_SOURCE_DIR) + "/docs/bus-connection-panel.png");
}

}  // namespace
