/*
 * Tests VZAAppActivityRelay against a real session reporter and ad exposure reporter. Both
 * reporters log through one closure that records each event's name, its "_et"/"_xt" time and its
 * "_sn" screen. The relay reaches the reporters only through its Targets closures. Each test
 * drives the relay either by posting application notifications or by calling it directly, advances
 * the virtual clock, and then checks what was logged.
 */
#include "analytics/reporters/VZAAppActivityRelay.h"

#include <gtest/gtest.h>

#include <mutex>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAAppNotifications.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/reporters/VZAAdExposureReporter.h"
#include "analytics/reporters/VZASessionReporter.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// What reached the facade, from either reporter: "name" plus the parameters that tell the
// cases apart.
struct VZAAppActivityRelayLogged {
    std::string name;
    // Stays -1 when neither key is present; when both are present, "_xt" wins because it is read
    // second.
    int64_t millis = -1;  // "_et" or "_xt"
    std::string screen;   // "_sn"
};

class VZAAppActivityRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Seeds the persisted state as session 1, with no new session requested and its last
        // activity at the current clock time.
        persisted_ = VZAPersistedConfig::create("com.larkspan.test.activity-relay");
        persisted_->setSessionNumber(1);
        persisted_->setStartNewSession(false);
        persisted_->setLastSessionActivityClockTime(VZASessionReporter::currentClockTime());
        VZAPBMeasurementConfig message;
        NanoSetString(&message, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value("1:app"));
        config_ = VZARemoteConfig::create("1:app", &message);

        // One closure serves both reporters. It appends under mutex_, the same lock that names(),
        // entry() and clear() take to read or reset logged_.
        auto log = [this](const std::string&, const std::string& name, const VZAParameters& parameters) {
            std::lock_guard lock(mutex_);
            VZAAppActivityRelayLogged entry;
            entry.name = name;
            for (const char* key : {"_et", "_xt"})
                if (auto* value = parameters.value(key)) entry.millis = value->int64Value();
            if (auto* screen = parameters.value("_sn")) entry.screen = screen->stringValue();
            logged_.push_back(entry);
        };
        VZASessionReporter::Outlet session;
        session.logInternalEvent = log;
        session.setInternalUserProperty = [](const std::string&, std::optional<VZAValue>,
                                             const std::string&) {};
        session.isAppActive = [] { return true; };
        session.remoteConfig = [this] { return config_; };
        session_ = std::make_shared<VZASessionReporter>(persisted_, session);
        session_->setReportingEnabled(true);
        // Runs any work queued by enabling reporting before a test begins.
        clock_.runUntilIdle();

        VZAAdExposureReporter::Outlet exposure;
        exposure.logInternalEvent = log;
        exposure.currentScreenParameters = [] { return VZAParameters{{"_sn", VZAValue("Settings")}}; };
        exposure.isAppActive = [] { return true; };
        exposure.currentTime = [this] { return VZASessionReporter::currentSystemUptime(); };
        exposure_ = VZAAdExposureReporter::create(exposure);

        VZAAppActivityRelay::Targets targets;
        // These closures read the members when called, so the relay always reaches the current
        // session_ and exposure_.
        targets.sessionReporter = [this] { return session_; };
        targets.adExposureReporter = [this] { return exposure_; };
        targets.currentScreenParameters = [] { return VZAParameters{{"_sn", VZAValue("Settings")}}; };
        relay_ = std::make_unique<VZAAppActivityRelay>(targets);
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& entry : logged_) out.push_back(entry.name);
        return out;
    }
    // Returns the first entry with this name. If there is none, it returns a default entry with
    // millis -1 and an empty screen.
    VZAAppActivityRelayLogged entry(const std::string& name) {
        std::lock_guard lock(mutex_);
        for (auto& logged : logged_)
            if (logged.name == name) return logged;
        return {};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        logged_.clear();
    }
    // Posts to the process-wide default center, which the relay listens to only after
    // followApplicationNotifications().
    static void post(const char* name) { fnd::NotificationCenter::defaultCenter().post(name); }

    dispatch::VirtualClock clock_;
    std::shared_ptr<VZAPersistedConfig> persisted_;
    std::shared_ptr<VZARemoteConfig> config_;
    std::shared_ptr<VZASessionReporter> session_;
    std::shared_ptr<VZAAdExposureReporter> exposure_;
    std::unique_ptr<VZAAppActivityRelay> relay_;
    std::mutex mutex_;
    std::vector<VZAAppActivityRelayLogged> logged_;
};

// The fault this guards against: engagement never fed by the app's activity, so a quit
// after minutes of use reported "_et" = 1.
TEST_F(VZAAppActivityRelayTest, FollowedNotificationsTimeEngagementAndExposureUpToTheResign) {
    relay_->followApplicationNotifications();
    relay_->followApplicationNotifications();  // once only: one "_e" per resign
    post(kVZAApplicationDidBecomeActiveNotification);
    exposure_->beginAdUnitExposure("banner");
    // 14 virtual seconds should appear as 14'000 ms on both "_e" and "_xu".
    clock_.advance(14);
    // Drops whatever activation logged, so only the resign's events are checked.
    clear();
    post(kVZAApplicationWillResignActiveNotification);
    EXPECT_EQ(names(), (std::vector<std::string>{"_e", "_ab", "_xu", "_xa"}));
    EXPECT_EQ(entry("_e").millis, 14'000);
    // The resign carries the screen the user saw.
    EXPECT_EQ(entry("_e").screen, "Settings");
    EXPECT_EQ(entry("_xu").millis, 14'000);
    EXPECT_EQ(entry("_xa").screen, "Settings");
    // The resign must leave the engagement timer unscheduled.
    EXPECT_FALSE(session_->userEngagementTimer().scheduledTimestamp());
}

TEST_F(VZAAppActivityRelayTest, ActivationRestartsTheClocksSoTheBackgroundIsNotCounted) {
    relay_->followApplicationNotifications();
    post(kVZAApplicationDidBecomeActiveNotification);
    // These 5 engaged seconds were already reported by the first resign.
    clock_.advance(5);
    post(kVZAApplicationWillResignActiveNotification);
    clock_.advance(60);  // in the background (within the session timeout)
    post(kVZAApplicationDidBecomeActiveNotification);
    EXPECT_TRUE(session_->userEngagementTimer().scheduledTimestamp());
    clock_.advance(2);
    clear();
    post(kVZAApplicationWillResignActiveNotification);
    // Only the 2 seconds since reactivation count, not 5 + 60 + 2.
    EXPECT_EQ(entry("_e").millis, 2'000);
}

TEST_F(VZAAppActivityRelayTest, AClaimingScreenReporterIsTheOnlySource) {
    relay_->followApplicationNotifications();
    // Claiming stops notification following, and a later follow call cannot resume it.
    relay_->screenReporterForwardsActivity();
    EXPECT_FALSE(relay_->isFollowingApplicationNotifications());
    relay_->followApplicationNotifications();  // too late: claimed
    EXPECT_FALSE(relay_->isFollowingApplicationNotifications());
    clock_.advance(3);
    // With following stopped, the resign notification must log nothing.
    post(kVZAApplicationWillResignActiveNotification);
    EXPECT_TRUE(names().empty());
    // What the screen reporter calls instead, with its own screen.
    const VZAParameters player{{"_sn", VZAValue("Player")}};
    relay_->appWillResignActiveWithScreen(&player);
    EXPECT_EQ(names(), (std::vector<std::string>{"_e", "_ab"}));
    EXPECT_EQ(entry("_e").screen, "Player");
}

TEST_F(VZAAppActivityRelayTest, AScreenChangeLogsTheEngagementOfTheScreenLeft) {
    const VZAParameters player{{"_sn", VZAValue("Player")}}, tools{{"_sn", VZAValue("Tools")}};
    // Called directly, without following notifications.
    relay_->appDidBecomeActive();
    exposure_->beginAdUnitExposure("banner");
    clock_.advance(3);
    clear();
    relay_->screenDidChange(nullptr, &player);  // the first screen: nothing to cut
    EXPECT_TRUE(names().empty());
    relay_->screenDidChange(&player, &tools);
    EXPECT_EQ(names(), (std::vector<std::string>{"_e", "_xu", "_xa"}));
    EXPECT_EQ(entry("_e").millis, 3'000);
    EXPECT_EQ(entry("_e").screen, "Player");
    EXPECT_EQ(entry("_xu").screen, "Player");
    clear();
    // Half a second on "Tools" produces no events when leaving it.
    clock_.advance(0.5);  // under a second on a screen: no engagement of its own
    relay_->screenDidChange(&tools, &player);
    EXPECT_TRUE(names().empty());
}

}  // namespace
