#pragma once

// The public interface reset to its state before configure, against the stand-in, so each
// test starts it for real.

#include <string>

#include "analytics/api/RUZAnalytics.h"
#include "analytics/api/VZAAnalytics.h"
#include "analytics/api/VZAAnalyticsEventListeners.h"
#include "analytics/api/VZAAnalyticsStartup.h"
#include "analytics/engine/VZAStandInMeasurementTest.h"

// The public interface as the app has it before configure (loaded, not started, collection
// off until the start turns it on); `startFacade` starts it as configure would.
class VZAFacadeTest : public VZAStandInMeasurementTest {
  protected:
    void SetUp() override {
        VZAStandInMeasurementTest::SetUp();
        loadTimestamp_ = VZAAnalytics::loadTimestamp();
        RUZAnalytics::load();
        VZAAnalyticsStartup::resetForTesting();
        VZAMeasurement::resetSharedInstanceForTesting();
        VZAAnalyticsEventListeners::shared().resetForTesting();
        VZAAnalytics::setAnalyticsEnabledFlag(false);
    }
    void TearDown() override {
        settle();
        VZAMeasurement::resetSharedInstanceForTesting();
        VZAAnalyticsStartup::resetForTesting();
        VZAAnalyticsEventListeners::shared().resetForTesting();
        settle();
        // A reset moves the process's load time to the test's virtual clock; a controller
        // made later takes it as its start and first-open time.
        VZAAnalytics::setLoadTimestamp(loadTimestamp_);
        VZAStandInMeasurementTest::TearDown();
    }
    void startFacade(const std::string& origin = "za") {
        VZAAnalytics::startWithAppID(kVZAMeasurementTestAppID, origin,
                                     fnd::Dictionary{{kVZAStartOptionLogTag, fnd::Value("[test]")}});
        for (int i = 0; i < 4; ++i) settle();
    }

  private:
    double loadTimestamp_ = 0;
};
