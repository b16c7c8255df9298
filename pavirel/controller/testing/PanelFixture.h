/*
 * Drives a real connection panel from a fake controller in an offscreen application. PanelTest
 * configures a 1024 × 768 screen, launches the application with an inert delegate, shows a key app
 * window and builds the panel from a FakeController. Tests set the fake's public fields and then
 * post a notification through post(), whose sender matches notificationSender(), so the panel
 * reacts. Timed behaviour moves only through the virtual clock: connectAndShow posts a connection
 * change and advances past the show delay and the slide. Taps reach buttons through the input
 * simulator, and activations records which activation path the panel chose.
 */
#pragma once
// Test helpers for the connection panel: a fake controller the test fills in, apps with
// icons and button triggers, and a fixture with a launched (offscreen) application, an app
// window filling a 1024 × 768 screen and a panel on the virtual clock.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/controller/PVButton.h"
#include "pavirel/controller/PVConnectionPanel.h"
#include "pavirel/controller/PVConnectionPanelController.h"
#include "pavirel/controller/PVConnectionPanelWindow.h"
#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVDrag.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVPeerImageResources.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "pavirel/types/testing/PeerRecords.h"
#include "pavirel/util/PVBuiltInImages.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace pvpaneltest {

// Its overrides read the public fields directly, so changing a field alone notifies nothing. Only
// hideConnectionPanel is observable, and only when set through setHideConnectionPanel.
class FakeController : public fnd::Object, public PVConnectionPanelController {
  public:
    // The pointer is taken through the PVConnectionPanelController base. With two bases it may
    // differ from the fnd::Object address, so post() and notificationSender() must both use it for
    // sender-filtered observers to match.
    const void* sender() const { return static_cast<const PVConnectionPanelController*>(this); }
    const void* notificationSender() const override { return sender(); }
    bool pavirelConnected() const override { return connected; }
    bool hideConnectionPanel() const override { return hide_; }
    void setHideConnectionPanel(bool h) { setObservable("hideConnectionPanel", hide_, h); }
    // The observer receives no change details: the payload is dropped and the options are None.
    fnd::ObservationToken observeHideConnectionPanel(std::function<void()> changed) override {
        return observe("hideConnectionPanel", fnd::ObservingOptions::None,
                       [changed](const auto&) { changed(); });
    }
    bool launchPeersOverPavirel() const override { return launchOverPavirel; }
    std::vector<std::shared_ptr<PVPeer>> connectedPeers() const override { return peers; }
    std::vector<std::shared_ptr<PVPort>> connectedPorts() const override { return ports; }
    std::shared_ptr<PVPeer> controllerPeer() const override { return hub; }
    std::shared_ptr<PVPeer> selfPeer() const override { return self; }
    std::vector<std::shared_ptr<PVPeerTrigger>> pavirelTriggersForPeer(
        const std::shared_ptr<PVPeer>& peer) const override {
        // Lookup is by PVPeer object identity, so another object with the same name gets no
        // triggers. An unknown peer yields an empty list.
        auto it = triggers.find(peer.get());
        return it == triggers.end() ? std::vector<std::shared_ptr<PVPeerTrigger>>{} : it->second;
    }
    ui::ImagePtr iconOfPeer(const std::shared_ptr<PVPeer>& peer) const override {
        auto it = icons.find(peer.get());
        return it == icons.end() ? nullptr : it->second;
    }
    // Entries read "direct:" or "hub:" plus the name, so a test can check both the path taken and
    // the order of activations.
    void activatePeer(const std::shared_ptr<PVPeer>& peer) override {
        activations.push_back("direct:" + peer->name());
    }
    void activatePeerThroughPavirel(const std::shared_ptr<PVPeer>& peer) override {
        activations.push_back("hub:" + peer->name());
    }

    void post(const char* name) { fnd::NotificationCenter::defaultCenter().post(name, sender()); }

    bool connected = false;
    // Defaults to true, so activations take the hub path unless a test turns this off.
    bool launchOverPavirel = true;
    std::vector<std::shared_ptr<PVPeer>> peers;
    std::vector<std::shared_ptr<PVPort>> ports;
    std::shared_ptr<PVPeer> hub, self;
    std::map<const PVPeer*, std::vector<std::shared_ptr<PVPeerTrigger>>> triggers;
    std::map<const PVPeer*, ui::ImagePtr> icons;
    std::vector<std::string> activations;

  private:
    bool hide_ = false;
};

// Trigger images by resource ID: the built-in pictures.
struct BuiltInTriggerImages : PVPeerImageResources {
    // IDs 1 to 5 map to built-in pictures and any other ID gives null, which lets a test give a
    // trigger no image.
    ui::ImagePtr imageResourceWithID(uint32_t id, const std::shared_ptr<PVPeer>&) override {
        switch (id) {
            case 1:
                return PVBuiltInImageNamed("Play.png");
            case 2:
                return PVBuiltInImageNamed("Record.png");
            case 3:
                return PVBuiltInImageNamed("Rewind.png");
            case 4:
                return PVBuiltInImageNamed("Skip.png");
            case 5:
                return PVBuiltInImageNamed("Pause.png");
            default:
                return nullptr;
        }
    }
};

// A button trigger of `peer` with identifier `id`, icon `iconID` (BuiltInTriggerImages) and state.
inline std::shared_ptr<PVPeerTrigger> buttonTrigger(const std::shared_ptr<PVPeer>& peer, uint32_t id,
                                                    uint32_t iconID, uint8_t state = 0) {
    // Bytes 8 to 11 of the record are overwritten with iconID, least significant byte first:
    // iconID 2 becomes 02 00 00 00.
    fnd::Data r = pvtest::buttonRecord(id, state).data();
    for (int i = 0; i < 4; ++i) r[8 + i] = uint8_t(iconID >> (8 * i));
    // A function-local static, so every trigger made here shares one image source.
    static auto images = std::make_shared<BuiltInTriggerImages>();
    return PVPeerTrigger::remoteTriggerWithPeer(peer, r, images);
}

// An app of bus type `type` (0 this device, 1 another device; 5 none) named `name`.
inline std::shared_ptr<PVPeer> app(const std::string& name, int32_t type = 0, bool present = true) {
    if (type == 5) {
        auto p = PVPeer::localStandInPeerWithName(name, std::nullopt, name, "3.0.0");
        p->setUniqueID(name + "-id");
        p->setPresent(present);
        return p;
    }
    auto db = DBPeer::make(nullptr);
    db->setName(name);
    db->setUniqueID(name + "-id");
    db->setType(type);
    db->setPresent(present);
    return PVPeer::peerWithDBPeer(db);
}

// A 76 × 76 icon: a coloured square with a white disc.
inline ui::ImagePtr icon(ui::Color colour) {
    // Drawn at scale 1. The disc starts at 22 and is 32 wide, ending at 54, which leaves 22 on
    // each side, so it is centred.
    ui::BitmapContext ctx({76, 76}, 1);
    ctx.setFillColor(colour);
    ctx.fillRect({0, 0, 76, 76});
    ctx.setFillColor(ui::Color::white());
    ctx.fillEllipse({22, 22, 32, 32});
    return ctx.makeImage();
}

struct QuietDelegate : ui::ApplicationDelegate {};

class PanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The screen is sized before launch, so the application and its windows start on 1024 ×
        // 768.
        ui::Screen::main().configure({1024, 768}, 1);
        ui::Application::shared().launch(std::make_shared<QuietDelegate>());
        ui::Application::shared().setStatusBarOrientation(ui::InterfaceOrientationPortrait);
        appWindow = std::make_shared<ui::Window>();
        appWindow->setBackgroundColor(ui::Color::white(0.85));
        appWindow->makeKeyAndVisible();
        controller = std::make_shared<FakeController>();
        panel = PVConnectionPanel::make(controller);
    }
    void TearDown() override {
        // The panel is invalidated before the application shuts down, and touch state is reset, so
        // nothing from one test reaches the next.
        if (panel) panel->invalidate();
        panel.reset();
        appWindow.reset();
        ui::TouchDispatcher::shared().reset();
        ui::Application::shared().shutdown();
    }

    // Runs queued work on the virtual clock without a fixed time step. advance moves virtual time
    // by s seconds.
    void settle() { clock.runUntilIdle(); }
    void advance(double s) { clock.advance(s); }
    // Connects with `peers` (hub first) and lets the panel slide in.
    void connectAndShow(std::vector<std::shared_ptr<PVPeer>> peers) {
        // The fields are set before the notification is posted, so the panel reads the new state.
        // The hub defaults to the first peer unless a test set one. The extra 0.05 s after the
        // slide duration makes sure the slide has finished.
        controller->connected = true;
        controller->peers = std::move(peers);
        if (!controller->peers.empty() && !controller->hub) controller->hub = controller->peers.front();
        controller->post(kPVConnectionsChangedNotification);
        advance(PVConnectionPanel::kShowDelay);
        advance(PVConnectionPanel::kSlideDuration + 0.05);
    }
    PVButton& buttonOf(const std::shared_ptr<PVPeer>& p) {
        // at() throws when the panel has no button for the peer's key, so a missing button fails
        // the test.
        return *panel->peerButtons().at(PVConnectionPanel::keyForPeer(*p));
    }
    // A point of `view` on the screen.
    static ui::Point onScreen(const ui::View& view, ui::Point p) { return view.transformToScreen().apply(p); }

    dispatch::VirtualClock clock;
    // Driven by the same clock, so simulated touches and the panel's timers share one timeline.
    ui::InputSimulator input{&clock};
    std::shared_ptr<ui::Window> appWindow;
    std::shared_ptr<FakeController> controller;
    std::shared_ptr<PVConnectionPanel> panel;
};

}  // namespace pvpaneltest
