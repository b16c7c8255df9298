#include "pavirel/ports/PVPortAppLife.h"

#include <gtest/gtest.h>

#include "pavirel/controller/PVGraphApplier.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/testing/GraphMessageBuilder.h"
#include "pavirel/ports/PVAudioFilterPort.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "platform/audio/Component.h"
#include "platform/audio/OutputUnit.h"
#include "platform/audio/Session.h"
#include "platform/ui/Application.h"

using namespace pvtest;

namespace {

// The controller with its own graph applier and a real sender or filter port around the
// app's own unit, connected to the hub or not by the graphs the hub would send.
class PVPortAppLifeTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        sessionWasActive = audio::Session::shared().isActive();
        audio::Session::shared().setActive(true);  // a connected port starts its unit in an active session
        auto e = environment();
        e.graph = nullptr;  // the controller's own applier
        c = PVPavirelController::make(std::move(e));
        made.push_back(c);
        applier = dynamic_cast<PVGraphApplier*>(&c->graph());
        ASSERT_NE(applier, nullptr);
        hub = PVPeer::peerWithDBPeer(busPeer("Pavirel", "hub-1", 1));
        c->peerRegistry()->addPeer(hub);
        // The app's own output unit, as the player gives its port.
        std::shared_ptr<audio::Unit> u;
        audio::Component::find({audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                audio::component::manufacturerSystem})
            ->newInstance(&u);
        unit = std::dynamic_pointer_cast<audio::OutputUnit>(u);
        ASSERT_TRUE(unit);
        const auto format = PVAudioStreamFormatStereoFloat(44100);
        unit->setStreamFormat(audio::Scope::Input, 0, format);
        unit->setStreamFormat(audio::Scope::Output, 0, format);
        unit->initialize();
    }
    void addPort(bool filter) {
        if (filter) {
            port = PVAudioFilterPort::create("Fx", "Fx", effectComponent(), unit);
            sender.reset();
            c->addAudioFilterPort(port);
        } else {
            port = sender = PVAudioSenderPort::create(
                "Out", "Out", {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")}, unit);
            c->addAudioSenderPort(port);
        }
        clock.runUntilIdle();
    }
    void removePort() {
        c->removePort(port);
        port.reset();
        sender.reset();
        ui::Application::shared().setState(ui::Application::State::Active);
        unit->stop();
        clock.runUntilIdle();
    }
    void TearDown() override {
        ui::Application::shared().setState(ui::Application::State::Active);
        port.reset();
        sender.reset();
        if (unit) unit->stop();
        unit.reset();
        ControllerTest::TearDown();
        audio::Session::shared().setActive(sessionWasActive);
    }
    // The port feeding the hub's port 2, or the hub alone.
    void applyGraph(bool connected) {
        GraphMessageBuilder b;
        const uint8_t h = b.peer("Pavirel", "hub-1");
        if (connected)
            b.edge(b.peer(c->selfPeer()->name(), c->selfPeer()->uniqueID()), port->numericIdentifier(), h, 2);
        else
            b.lonePort(h, 2);
        applier->applyConnectionGraph(PVConnectionGraph::dataRepresentation(b.message(), *c->peerRegistry()),
                                      nullptr);
        clock.runUntilIdle();
    }
    void setState(ui::Application::State state) {
        ui::Application::shared().setState(state);
        clock.runUntilIdle();
    }

    std::shared_ptr<PVPavirelController> c;
    PVGraphApplier* applier = nullptr;
    std::shared_ptr<PVPeer> hub;
    std::shared_ptr<audio::OutputUnit> unit;
    std::shared_ptr<PVPublishedAudioPort> port;
    std::shared_ptr<PVAudioSenderPort> sender;  // the port, when it is a sender (its mute is public)
    bool sessionWasActive = false;
};

}  // namespace

// Hidden while connected the port plays on; the hub letting it go while the app is hidden
// mutes it ("recently disconnected"); shown again, it is unmuted. Let go while shown, it
// is not muted at all. Sender and filter ports alike (a filter's mute is its own affair:
// only its "recently disconnected" shows).
TEST_F(PVPortAppLifeTest, AHiddenAppLetGoByTheHubMutesItsPortUntilItIsShown) {
    for (bool filter : {false, true}) {
        SCOPED_TRACE(filter ? "filter port" : "sender port");
        addPort(filter);
        const auto muted = [&](bool expected) {
            if (sender) {
                EXPECT_EQ(sender->muted(), expected);
            }
        };
        applyGraph(true);
        ASSERT_TRUE(port->pavirelConnected());
        muted(false);

        setState(ui::Application::State::Background);
        muted(false);
        EXPECT_FALSE(port->recentlyDisconnectedFromPavirel());

        applyGraph(false);
        EXPECT_FALSE(port->pavirelConnected());
        EXPECT_TRUE(port->recentlyDisconnectedFromPavirel());
        muted(true);

        setState(ui::Application::State::Active);
        EXPECT_FALSE(port->recentlyDisconnectedFromPavirel());
        muted(false);

        applyGraph(true);
        applyGraph(false);
        EXPECT_FALSE(port->recentlyDisconnectedFromPavirel());
        muted(false);
        removePort();
    }
}

// A connected port whose unit an interruption stopped gets it running again when the
// interruption ends with the advice to resume; without that advice it stays stopped.
TEST_F(PVPortAppLifeTest, AnInterruptionAndItsEndAreRecovered) {
    auto& session = audio::Session::shared();
    const auto interrupt = [&] {
        session.postInterruption(audio::Session::InterruptionType::Began);
        unit->stop();  // the system silences the app
        clock.runUntilIdle();
    };
    const auto end = [&](unsigned options) {
        session.postInterruption(audio::Session::InterruptionType::Ended, options);
        clock.runUntilIdle();
    };
    for (bool filter : {false, true}) {
        SCOPED_TRACE(filter ? "filter port" : "sender port");
        addPort(filter);
        applyGraph(true);
        ASSERT_TRUE(unit->running());

        interrupt();
        end(0);
        EXPECT_FALSE(unit->running());

        interrupt();
        end(audio::Session::interruptionOptionShouldResume);
        EXPECT_TRUE(unit->running());

        // Let go by the hub, the port leaves the unit to the app.
        applyGraph(false);
        unit->stop();
        interrupt();
        end(audio::Session::interruptionOptionShouldResume);
        EXPECT_FALSE(unit->running());
        removePort();
    }
}
