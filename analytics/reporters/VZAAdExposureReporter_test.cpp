/*
 * Drives the ad-exposure reporter through a fake outlet: a clock that returns `now_` and is
 * advanced by hand, a switchable activity flag, a current screen name and a mutex-guarded record
 * of every logged event. Each begin is handed to the reporter's serial queue, while ends and the
 * other handlers wait for that queue. An assertion made right after one of those calls therefore
 * sees all earlier work. Monitor codes are checked through `VZAMonitorCapture`.
 */
#include "analytics/reporters/VZAAdExposureReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/reporters/RUROAdExposureReporter.h"

namespace {

// One logged event; `adUnit` stays empty for "_xa" and `screen` comes from "_sn".
struct VZAAdExposureReporterLogged {
    std::string name;
    std::string adUnit;
    int64_t millis;
    std::string screen;
};

class VZAAdExposureReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VZAAdExposureReporter::Outlet outlet;
        outlet.logInternalEvent = [this](const std::string& origin, const std::string& name,
                                         const VZAParameters& parameters) {
            EXPECT_EQ(origin, "az");
            std::lock_guard lock(mutex_);
            auto* unit = parameters.value("_ai");
            auto* screen = parameters.value("_sn");
            // "_xt" is dereferenced without a check, since both event kinds carry it.
            logged_.push_back({name, unit ? unit->stringValue() : std::string(),
                               parameters.value("_xt")->int64Value(),
                               screen ? screen->stringValue() : std::string()});
        };
        outlet.currentScreenParameters = [this] { return VZAParameters{{"_sn", VZAValue(currentScreen_)}}; };
        outlet.isAppActive = [this] { return active_.load(); };
        // The reporter reads the clock on the calling thread, so the test can change `now_`
        // between calls.
        outlet.currentTime = [this] { return now_; };
        reporter_ = VZAAdExposureReporter::create(outlet);
    }
    std::vector<VZAAdExposureReporterLogged> logged() {
        std::lock_guard lock(mutex_);
        return logged_;
    }
    // Waits for the handed-over begins (every call but begin waits for the queue).
    void settle() { reporter_->handleAppDidBecomeActive(); }

    std::shared_ptr<VZAAdExposureReporter> reporter_;
    double now_ = 100;
    std::string currentScreen_ = "Player";
    std::atomic<bool> active_{true};
    std::mutex mutex_;
    std::vector<VZAAdExposureReporterLogged> logged_;
};

// Begin at 100 s and end at 103 s give 3000 ms for the unit, then the same for the whole exposure.
TEST_F(VZAAdExposureReporterTest, OneUnitForThreeSeconds) {
    reporter_->beginAdUnitExposure("A");
    now_ += 3;
    reporter_->endAdUnitExposure("A");
    auto events = logged();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "_xu");
    EXPECT_EQ(events[0].adUnit, "A");
    EXPECT_EQ(events[0].millis, 3000);
    EXPECT_EQ(events[0].screen, "Player");
    EXPECT_EQ(events[1].name, "_xa");
    EXPECT_EQ(events[1].millis, 3000);
}

// The end at 102 s only lowers the count; the end at 104 s logs 4000 ms, measured from the first
// begin at 100 s.
TEST_F(VZAAdExposureReporterTest, NestedBeginsNeedAsManyEnds) {
    reporter_->beginAdUnitExposure("A");
    reporter_->beginAdUnitExposure("A");
    now_ += 2;
    reporter_->endAdUnitExposure("A");
    EXPECT_TRUE(logged().empty());
    now_ += 2;
    reporter_->endAdUnitExposure("A");
    ASSERT_EQ(logged().size(), 2u);
    EXPECT_EQ(logged()[0].millis, 4000);
}

// A runs from 100 to 102 s (2000 ms) and B from 101 to 104 s (3000 ms). "_xa" comes only when B
// closes, covering 100 to 104 s (4000 ms).
TEST_F(VZAAdExposureReporterTest, OverlappingUnits) {
    reporter_->beginAdUnitExposure("A");
    now_ += 1;
    reporter_->beginAdUnitExposure("B");
    now_ += 1;
    reporter_->endAdUnitExposure("A");
    now_ += 2;
    reporter_->endAdUnitExposure("B");
    auto events = logged();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].adUnit, "A");
    EXPECT_EQ(events[0].millis, 2000);
    EXPECT_EQ(events[1].adUnit, "B");
    EXPECT_EQ(events[1].millis, 3000);
    EXPECT_EQ(events[2].name, "_xa");
    EXPECT_EQ(events[2].millis, 4000);
}

// The clock keeps advancing across cases, and each case closes A, so every case starts a fresh
// span. 0.9999 s truncates to 999 ms, so both the unit and the whole exposure are refused, giving
// codes 1009 and 1006.
TEST_F(VZAAdExposureReporterTest, OneSecondIsTheThreshold) {
    struct Case {
        double seconds;
        bool logged;
    } cases[] = {{0.9999, false}, {1.0, true}, {0.5, false}, {1.25, true}};
    for (const auto& c : cases) {
        logged_.clear();
        VZAMonitorCapture capture;
        reporter_->beginAdUnitExposure("A");
        now_ += c.seconds;
        reporter_->endAdUnitExposure("A");
        EXPECT_EQ(logged().size(), c.logged ? 2u : 0u) << c.seconds;
        if (!c.logged) {
            EXPECT_TRUE(capture.containsCode(1009));
            EXPECT_TRUE(capture.containsCode(1006));
        }
    }
}

// The cut at 102 s logs 2000 ms with the old screen and restarts the pieces. The end at 102.5 s
// then measures 500 ms, which is refused, so the count stays at 2.
TEST_F(VZAAdExposureReporterTest, ScreenChangeCutsWithTheOldScreen) {
    reporter_->beginAdUnitExposure("A");
    now_ += 2;
    VZAParameters old{{"_sn", VZAValue("Settings")}};
    reporter_->handleScreenDidChangeFromScreen(&old, nullptr);
    auto events = logged();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].millis, 2000);
    EXPECT_EQ(events[0].screen, "Settings");
    EXPECT_EQ(events[1].screen, "Settings");
    now_ += 0.5;
    reporter_->endAdUnitExposure("A");
    EXPECT_EQ(logged().size(), 2u);
}

// The resign at 105 s logs 5000 ms. Activation at 160 s discards the 55 s in the background, so
// the end at 162 s logs 2000 ms for both events.
TEST_F(VZAAdExposureReporterTest, BackgroundTimeIsNeverCounted) {
    reporter_->beginAdUnitExposure("A");
    now_ += 5;
    reporter_->handleAppWillResignActiveWithScreen(nullptr);
    ASSERT_EQ(logged().size(), 2u);
    EXPECT_EQ(logged()[0].millis, 5000);
    active_ = false;
    now_ += 55;
    active_ = true;
    reporter_->handleAppDidBecomeActive();
    now_ += 2;
    reporter_->endAdUnitExposure("A");
    ASSERT_EQ(logged().size(), 4u);
    EXPECT_EQ(logged()[2].millis, 2000);
    EXPECT_EQ(logged()[3].millis, 2000);
}

// The posted notification reaches `handleEngagementTimer` through the observer that `create`
// registers, and the cut uses the screen current at that moment.
TEST_F(VZAAdExposureReporterTest, EngagementTickCutsWithTheCurrentScreen) {
    reporter_->beginAdUnitExposure("A");
    now_ += 3;
    currentScreen_ = "Tools";
    fnd::NotificationCenter::defaultCenter().post("kVZASessionReporterEngagementTimerDidFire");
    auto events = logged();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].screen, "Tools");
}

// After the 1002 refusal, "extra" is unknown to end (1004). Ending "u0" frees a slot; its piece
// measures 0 ms because `settle` restarted it. "extra" then logs its 2000 ms unit event last, and
// no "_xa" follows while 99 units stay open.
TEST_F(VZAAdExposureReporterTest, AtMostOneHundredOpenUnits) {
    for (int i = 0; i < 100; ++i) reporter_->beginAdUnitExposure("u" + std::to_string(i));
    VZAMonitorCapture capture;
    reporter_->beginAdUnitExposure("extra");
    settle();
    EXPECT_TRUE(capture.containsCode(1002));
    reporter_->endAdUnitExposure("extra");
    EXPECT_TRUE(capture.containsCode(1004));
    reporter_->endAdUnitExposure("u0");
    reporter_->beginAdUnitExposure("extra");
    now_ += 2;
    reporter_->endAdUnitExposure("extra");
    auto events = logged();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().adUnit, "extra");
}

// Empty IDs give 1000 and 1003, an unknown ID gives 1004, and a null previous screen cuts nothing.
// With reporting off, A's last end still closes it but records 1007 and 1005 instead of logging.
TEST_F(VZAAdExposureReporterTest, RefusalsChangeNothing) {
    VZAMonitorCapture capture;
    reporter_->beginAdUnitExposure("");
    reporter_->endAdUnitExposure("");
    reporter_->endAdUnitExposure("never");
    reporter_->beginAdUnitExposure("A");
    now_ += 2;
    reporter_->handleScreenDidChangeFromScreen(nullptr, nullptr);
    EXPECT_TRUE(logged().empty());
    for (int64_t code : {1000, 1003, 1004}) EXPECT_TRUE(capture.containsCode(code)) << code;
    reporter_->setReportingEnabled(false);
    reporter_->endAdUnitExposure("A");
    EXPECT_TRUE(logged().empty());
    EXPECT_TRUE(capture.containsCode(1007));
    EXPECT_TRUE(capture.containsCode(1005));
}

TEST_F(VZAAdExposureReporterTest, SharedInstanceAndBootRelativeClock) {
    EXPECT_EQ(RUROAdExposureReporter::sharedInstance(), VZAAdExposureReporter::sharedInstance());
    const double uptime = VZAAdExposureReporter::bootRelativeTime();
    // Expects the host's boot time to be known.
    EXPECT_GT(uptime, 0);
}

}  // namespace
