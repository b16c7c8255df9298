// Ending a backgrounded app on the hub's request, through the host app's exit path.
#include "pavirel/controller/PVTerminationManager.h"

#include <gtest/gtest.h>

#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "platform/foundation/Log.h"

namespace {

class TerminationTest : public pvtest::ControllerTest {
  protected:
    // The manager comes from the controller, so it is the one the controller registered with its
    // request layer.
    void SetUp() override {
        ControllerTest::SetUp();
        controller = make();
        manager = controller->terminationManager();
        // The handler records each exit instead of ending the test process.
        PVTerminationManager::setExitHandler([this](int status, const std::optional<std::string>& message) {
            exits.push_back({status, message});
        });
        // The probe reads the fixture's flag, so each test can choose whether standard error
        // counts as a terminal.
        PVTerminationManager::setStandardErrorIsTerminal([this] { return terminal; });
        // Counts will-terminate notifications, which are posted as soon as a background request
        // arrives and before the delayed check.
        token = fnd::NotificationCenter::defaultCenter().addObserver(
            kPVApplicationWillTerminateNotification, nullptr, [this](const auto&) { ++notices; });
    }
    // The handler, the probe and the application state are process-wide, so they are reset here to
    // keep one test from affecting the next.
    void TearDown() override {
        fnd::NotificationCenter::defaultCenter().removeObserver(token);
        PVTerminationManager::setExitHandler({});
        PVTerminationManager::setStandardErrorIsTerminal({});
        ui::Application::shared().setState(ui::Application::State::Active);
        ControllerTest::TearDown();
    }
    // The two requests as the hub sends them.
    void request(const std::optional<std::string>& message) {
        // Without a message no will-terminate request is sent, so the manager keeps no message.
        if (message)
            manager->didReceiveRequest("PVWillTerminatePeer", std::nullopt,
                                       fnd::Dictionary{{"message", *message}});
        manager->didReceiveRequest("PVDoTerminatePeer", std::nullopt, fnd::Dictionary{});
    }
    std::shared_ptr<PVPavirelController> controller;
    std::shared_ptr<PVTerminationManager> manager;
    std::vector<std::pair<int, std::optional<std::string>>> exits;
    bool terminal = false;
    int notices = 0;
    fnd::NotificationCenter::Token token;
};

TEST_F(TerminationTest, BackgroundWithoutTerminalExitsThroughTheHandler) {
    ui::Application::shared().setState(ui::Application::State::Background);
    fnd::LogCapture log;
    request("Memory is low");
    EXPECT_EQ(notices, 1);
    // At 0.09 s the 0.1 s delay has not passed, so no exit has happened yet.
    clock.advance(0.09);
    EXPECT_TRUE(exits.empty());
    // The total is now 0.11 s, past the delay, so exactly one exit with status 0 has run.
    clock.advance(0.02);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].first, 0);
    EXPECT_EQ(exits[0].second, "Memory is low");
    EXPECT_TRUE(log.contains("Exiting: Memory is low"));
}

TEST_F(TerminationTest, WithATerminalOnlyTheDebuggerSentence) {
    terminal = true;
    ui::Application::shared().setState(ui::Application::State::Background);
    fnd::LogCapture log;
    request("Bye");
    // 0.2 s is past the delay, so the delayed check has run and logged only the debugger sentence.
    clock.advance(0.2);
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(log.contains(
        "Pavirel requested a termination (Bye), but the app is running in the debugger, so not terminating"));
}

TEST_F(TerminationTest, ForegroundAppIsNeverEnded) {
    // Both foreground states are tried, and neither posts the notification.
    for (auto state : {ui::Application::State::Active, ui::Application::State::Inactive}) {
        ui::Application::shared().setState(state);
        request("Bye");
        clock.advance(0.2);
    }
    EXPECT_EQ(notices, 0);
    EXPECT_TRUE(exits.empty());
}

// The notification has already been posted, but the second background check at 0.1 s stops the
// exit.
TEST_F(TerminationTest, BackInTheForegroundWithinTheDelayCancelsTheExit) {
    ui::Application::shared().setState(ui::Application::State::Background);
    request("Bye");
    clock.advance(0.05);
    ui::Application::shared().setState(ui::Application::State::Active);
    clock.advance(0.1);
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(exits.empty());
}

TEST_F(TerminationTest, WithoutAnEarlierMessageLogsNone) {
    ui::Application::shared().setState(ui::Application::State::Background);
    fnd::LogCapture log;
    request(std::nullopt);
    clock.advance(0.2);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].second, std::nullopt);
    EXPECT_TRUE(log.contains("Exiting: (null)"));
}

// A later make() neither replaces the default nor returns it.
TEST_F(TerminationTest, TheFirstManagerStaysTheDefault) {
    auto first = PVTerminationManager::defaultManager();
    ASSERT_TRUE(first);
    auto later = PVTerminationManager::make(nullptr, [] { return false; });
    EXPECT_EQ(PVTerminationManager::defaultManager(), first);
    EXPECT_NE(later, first);
}

// Checks the registration that make() performs with the controller's request manager, for both
// request names.
TEST_F(TerminationTest, RequestsReachTheManagerThroughTheRequestLayer) {
    auto* listener = controller->requestResponseManager()->listenerForName("PVDoTerminatePeer", std::nullopt);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->listener(), std::static_pointer_cast<PVRequestListenerDelegate>(manager));
    EXPECT_TRUE(controller->requestResponseManager()->listenerForName("PVWillTerminatePeer", std::nullopt));
}

}  // namespace
