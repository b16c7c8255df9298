/*
 * Checks ScreenSaverInhibitor against a screen-saver service served on the test session bus by
 * ScreenSaverInhibitorService, which answers Inhibit and UnInhibit and records each call.
 * ScreenSaverInhibitorFallback records what the display's own switch is told. Each bus test builds
 * the service before the inhibitor and drives the inhibitor either directly or through
 * ui::Application's idle-timer switch. The replies come back asynchronously, so each test pumps
 * the main loop until the expected state shows. The last two tests run with no service or no bus
 * at all and show the fallback taking over.
 */
#include "platform/media/ScreenSaverInhibitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/media/SessionBus.h"
#include "platform/media/testing/SessionBusClient.h"
#include "platform/media/testing/SessionBusService.h"
#include "platform/ui/Application.h"

namespace media {
namespace {

// Introspection data the fake service serves at kScreenSaverPath. Inhibit takes two strings and
// returns a uint32 cookie, and UnInhibit takes that cookie back, matching the "(&s&s)" and "(u)"
// formats that answer() reads.
constexpr const char* kScreenSaverInhibitorIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg direction="in" name="application_name" type="s"/>
      <arg direction="in" name="reason_for_inhibit" type="s"/>
      <arg direction="out" name="cookie" type="u"/>
    </method>
    <method name="UnInhibit"><arg direction="in" name="cookie" type="u"/></method>
  </interface>
</node>
)XML";

// The desktop's screen-saver service as the desktops run it: Inhibit hands out a new
// cookie per call, UnInhibit takes back one it handed out to the same caller and refuses
// any other. It records every call.
class ScreenSaverInhibitorService {
  public:
    // One recorded method call. For UnInhibit, application and reason stay empty and cookie is the
    // one the caller sent.
    struct Call {
        std::string method;
        std::string sender;
        std::string application;
        std::string reason;
        uint32_t cookie = 0;
    };

    // Registers under kScreenSaverService and serves at kScreenSaverPath. The handler passes every
    // incoming call to answer() and ignores the interface argument. EXPECT is used here because a
    // constructor cannot stop the test with ASSERT.
    ScreenSaverInhibitorService() : service_(kScreenSaverService) {
        EXPECT_TRUE(service_.ready());
        EXPECT_TRUE(service_.serve(kScreenSaverPath, kScreenSaverInhibitorIntrospection,
                                   [this](const std::string& sender, const std::string&, const std::string& method,
                                          GVariant* parameters, GDBusMethodInvocation* invocation) {
                                       answer(sender, method, parameters, invocation);
                                   }));
    }

    // Returns a copy taken under the lock, so a reader never sees calls_ while answer() is
    // appending to it.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Cookies handed out and not taken back.
    std::vector<uint32_t> held() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint32_t> cookies;
        for (auto& h : held_) cookies.push_back(h.cookie);
        return cookies;
    }

  private:
    // Inhibit always succeeds and is recorded in both calls_ and held_. Any other method is
    // treated as UnInhibit: it reads a cookie and records the call, then succeeds only if that
    // same sender holds that cookie. Otherwise it replies with InvalidArgs, so a cookie given back
    // twice, or by another connection, is refused.
    void answer(const std::string& sender, const std::string& method, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        std::lock_guard<std::mutex> lock(mutex_);
        Call call;
        call.method = method;
        call.sender = sender;
        if (method == "Inhibit") {
            const gchar* application = nullptr;
            const gchar* reason = nullptr;
            // &s borrows the strings from parameters, so they are copied into call before the
            // invocation is answered.
            g_variant_get(parameters, "(&s&s)", &application, &reason);
            call.application = application;
            call.reason = reason;
            // Cookies count up from next_, so the first Inhibit gets 7001 and the next gets 7002.
            // Two inhibitions therefore never share a cookie, which the on-again step of the first
            // test relies on.
            call.cookie = next_++;
            held_.push_back(call);
            calls_.push_back(call);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.cookie));
            return;
        }
        g_variant_get(parameters, "(u)", &call.cookie);
        calls_.push_back(call);
        // Returning right after erase keeps the iterator use valid, and only the first matching
        // entry is removed.
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->cookie == call.cookie && it->sender == sender) {
                held_.erase(it);
                g_dbus_method_invocation_return_value(invocation, nullptr);
                return;
            }
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such cookie for this caller");
    }

    // Guards calls_, held_ and next_, all of which answer() changes.
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<Call> held_;
    uint32_t next_ = 7001;
    // Declared last, so it is constructed after, and destroyed before, the state that answer()
    // uses.
    testing::SessionBusService service_;
};

// What the display's own switch was asked, in order.
struct ScreenSaverInhibitorFallback {
    // Each bool the inhibitor passed to the fallback, in call order.
    std::vector<bool> asked;
    std::function<void(bool)> function() {
        // Captures this, so this object must outlive any inhibitor given the function. The tests
        // keep it as a fixture member or as a local declared before the inhibitor.
        return [this](bool on) { asked.push_back(on); };
    }
};

// Options with a fixed application name, which the first test finds in the recorded Inhibit, and
// with the fallback wired to record into fallback.
ScreenSaverInhibitor::Options screenSaverInhibitorOptions(ScreenSaverInhibitorFallback& fallback) {
    ScreenSaverInhibitor::Options options;
    options.applicationName = "Larkspan Test";
    options.fallback = fallback.function();
    return options;
}

// Pumps the main loop until done() holds. Returns false when it never does within the limit passed
// to pumpMainLoopUntil.
bool screenSaverInhibitorWaitFor(const std::function<bool()>& done) {
    return testing::pumpMainLoopUntil(done, 20);
}

class ScreenSaverInhibitorBus : public ::testing::Test {
  protected:
    // Every test of this fixture needs the test session bus that LK_REQUIRE_TEST_SESSION_BUS
    // checks for.
    void SetUp() override { LK_REQUIRE_TEST_SESSION_BUS(); }
    // The shared application outlives each test, and its keeper captures that test's inhibitor by
    // reference. The keeper is therefore cleared first, so the final off never reaches an
    // inhibitor that is already gone.
    void TearDown() override {
        ui::Application::shared().setScreenKeeper({});
        ui::Application::shared().setIdleTimerDisabled(false);
    }
    ScreenSaverInhibitorFallback fallback;
};

TEST_F(ScreenSaverInhibitorBus, TheSwitchTakesOneInhibitionAndGivesItsCookieBack) {
    ScreenSaverInhibitorService service;
    ScreenSaverInhibitor inhibitor(screenSaverInhibitorOptions(fallback));
    // Through the application, as the settings' switch goes.
    ui::Application::shared().setScreenKeeper([&](bool on) { inhibitor.setKeepScreenOn(on); });
    // Saying on twice must still produce a single Inhibit, as the size check below confirms.
    ui::Application::shared().setIdleTimerDisabled(true);
    ui::Application::shared().setIdleTimerDisabled(true);
    // The cookie exists only once the Inhibit reply has been handled on the main loop, hence the
    // wait.
    ASSERT_TRUE(screenSaverInhibitorWaitFor([&] { return inhibitor.cookie().has_value(); }));
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u) << "one inhibition, however often the switch says on";
    EXPECT_EQ(calls[0].method, "Inhibit");
    EXPECT_EQ(calls[0].application, "Larkspan Test");
    EXPECT_EQ(calls[0].reason, "Keep Screen On");
    EXPECT_EQ(*inhibitor.cookie(), calls[0].cookie);
    EXPECT_EQ(service.held(), std::vector<uint32_t>{calls[0].cookie});

    // Turning off clears the inhibitor's cookie at once, before the UnInhibit reaches the service,
    // which is why held() is waited on separately.
    ui::Application::shared().setIdleTimerDisabled(false);
    EXPECT_FALSE(inhibitor.cookie());
    ASSERT_TRUE(screenSaverInhibitorWaitFor([&] { return service.held().empty(); }));
    calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "UnInhibit");
    EXPECT_EQ(calls[1].cookie, calls[0].cookie);
    // Same sender matters because the service accepts a cookie back only from the connection that
    // received it.
    EXPECT_EQ(calls[1].sender, calls[0].sender);

    // On again: a new inhibition.
    ui::Application::shared().setIdleTimerDisabled(true);
    ASSERT_TRUE(screenSaverInhibitorWaitFor([&] { return service.held().size() == 1; }));
    // A fresh cookie, for example 7002 after 7001, not the one already given back.
    EXPECT_NE(service.held()[0], calls[0].cookie);
    ui::Application::shared().setIdleTimerDisabled(false);
    ASSERT_TRUE(screenSaverInhibitorWaitFor([&] { return service.held().empty(); }));
    EXPECT_TRUE(fallback.asked.empty()) << "the display's switch stays out of it while the service answers";
    EXPECT_FALSE(inhibitor.usesFallback());
}

TEST_F(ScreenSaverInhibitorBus, OffBeforeTheServiceAnswersLeavesNothingHeld) {
    ScreenSaverInhibitorService service;
    ScreenSaverInhibitor inhibitor(screenSaverInhibitorOptions(fallback));
    // On and off before the bus is even reached: nothing is asked.
    inhibitor.setKeepScreenOn(true);
    inhibitor.setKeepScreenOn(false);
    // These three calls happen before the first connection completes. Only the final state counts,
    // so the net result is a single Inhibit.
    inhibitor.setKeepScreenOn(true);
    ASSERT_TRUE(screenSaverInhibitorWaitFor([&] { return inhibitor.cookie().has_value(); }));
    // Exactly one Inhibit, for the last on.
    EXPECT_EQ(service.calls().size(), 1u);
    inhibitor.setKeepScreenOn(false);
    ASSERT_TRUE(screenSaverInhibitorWaitFor([&] { return service.held().empty(); }));

    // Connected: on and off while the Inhibit is on its way.
    inhibitor.setKeepScreenOn(true);
    inhibitor.setKeepScreenOn(false);
    inhibitor.setKeepScreenOn(true);
    inhibitor.setKeepScreenOn(false);
    // Once connected, the first on sends an Inhibit. The offs and ons that follow while it is in
    // flight end in one UnInhibit of the cookie it returns. That makes four calls in all, counting
    // the two from the first half.
    ASSERT_TRUE(screenSaverInhibitorWaitFor([&] { return service.calls().size() == 4; }));
    auto calls = service.calls();
    EXPECT_EQ(calls[2].method, "Inhibit");
    EXPECT_EQ(calls[3].method, "UnInhibit");
    EXPECT_EQ(calls[3].cookie, calls[2].cookie);
    EXPECT_TRUE(service.held().empty());
    EXPECT_FALSE(inhibitor.cookie());
    EXPECT_TRUE(fallback.asked.empty());
}

TEST_F(ScreenSaverInhibitorBus, QuittingGivesTheCookieBackBeforeTheAppEnds) {
    ScreenSaverInhibitorService service;
    ScreenSaverInhibitor inhibitor(screenSaverInhibitorOptions(fallback));
    inhibitor.setKeepScreenOn(true);
    ASSERT_TRUE(screenSaverInhibitorWaitFor([&] { return inhibitor.cookie().has_value(); }));
    // As on the application's will-terminate: the cookie is back when it returns, without
    // the main loop running again.
    inhibitor.releaseNow();
    // Checked without pumping the loop: releaseNow must already have completed the UnInhibit
    // itself.
    EXPECT_TRUE(service.held().empty());
    ASSERT_EQ(service.calls().size(), 2u);
    EXPECT_EQ(service.calls()[1].method, "UnInhibit");
    // releaseNow also turns the inhibitor's own state off, not just the service's hold.
    EXPECT_FALSE(inhibitor.keepsScreenOn());
}

// No service is registered, so the inhibitor turns to the fallback only after its attempt on the
// bus fails, hence the wait.
TEST_F(ScreenSaverInhibitorBus, WithoutTheServiceTheDisplaysSwitchKeepsTheScreenOn) {
    ScreenSaverInhibitor inhibitor(screenSaverInhibitorOptions(fallback));
    inhibitor.setKeepScreenOn(true);
    ASSERT_TRUE(screenSaverInhibitorWaitFor([&] { return !fallback.asked.empty(); }));
    EXPECT_TRUE(inhibitor.usesFallback());
    EXPECT_EQ(fallback.asked, std::vector<bool>{true});
    inhibitor.setKeepScreenOn(false);
    // A repeated off is passed on to the fallback only once.
    inhibitor.setKeepScreenOn(false);
    EXPECT_EQ(fallback.asked, (std::vector<bool>{true, false}));
    inhibitor.setKeepScreenOn(true);
    inhibitor.releaseNow();
    // releaseNow says off to the fallback when it was on, which gives the fourth entry.
    EXPECT_EQ(fallback.asked, (std::vector<bool>{true, false, true, false}));
}

// Without any session bus (a headless run) the display's switch is used at once.
TEST(ScreenSaverInhibitor, WithoutASessionBusTheDisplaysSwitchIsUsedAtOnce) {
    ScreenSaverInhibitorFallback fallback;
    auto options = screenSaverInhibitorOptions(fallback);
    // With kNoBusAddress the inhibitor skips the bus entirely, so the fallback is called
    // synchronously, with no main loop pumping.
    options.address = SessionBus::kNoBusAddress;
    ScreenSaverInhibitor inhibitor(std::move(options));
    inhibitor.setKeepScreenOn(true);
    EXPECT_EQ(fallback.asked, std::vector<bool>{true});
    EXPECT_TRUE(inhibitor.usesFallback());
    inhibitor.setKeepScreenOn(false);
    EXPECT_EQ(fallback.asked, (std::vector<bool>{true, false}));
    EXPECT_FALSE(inhibitor.cookie());
}

// The application without a keeper uses the display's switch, and a display opened later
// learns the last word.
TEST(ScreenSaverInhibitor, AnApplicationWithoutAKeeperUsesTheDisplaysSwitch) {
    // Works on the shared application, so the keeper is cleared before the test and again at the
    // end.
    auto& app = ui::Application::shared();
    app.setScreenKeeper({});
    app.setIdleTimerDisabled(true);
    // With no keeper, the application's own display flag follows the switch directly.
    EXPECT_TRUE(app.displayKeepsScreenOn());
    app.setIdleTimerDisabled(false);
    EXPECT_FALSE(app.displayKeepsScreenOn());
    bool asked = false;
    app.setScreenKeeper([&](bool on) { asked = on; });
    app.setIdleTimerDisabled(true);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(app.displayKeepsScreenOn()) << "a keeper decides for itself";
    app.setScreenKeeper({});
    app.setIdleTimerDisabled(false);
}

}  // namespace
}  // namespace media
