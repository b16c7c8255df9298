/*
 * Test fixture holding a loopback analytics service and pointing the three service URL environment
 * variables at its base URL for each test, overwriting earlier values; teardown runs the base
 * teardown, stops the service, then removes the variables.
 */
#pragma once

// The controller's upload, configuration and attribution services aimed at the stand-in
// analytics service on loopback.

#include <cstdlib>

#include "analytics/config/VZAServiceEndpoints.h"
#include "analytics/engine/MeasurementTestSupport.h"
#include "tools/analytics-service/AnalyticsService.h"

class VZAStandInMeasurementTest : public VZAMeasurementTestBase {
  protected:
    void SetUp() override {
        VZAMeasurementTestBase::SetUp();
        for (const char* key : kServiceKeys) ::setenv(key, service_.baseURL().c_str(), 1);
    }
    void TearDown() override {
        VZAMeasurementTestBase::TearDown();
        service_.stop();
        for (const char* key : kServiceKeys) ::unsetenv(key);
    }

    static constexpr const char* kServiceKeys[] = {
        kVZAAnalyticsURLEnvironmentKey, kVZAConfigURLEnvironmentKey, kVZAAdAttributionURLEnvironmentKey};
    analytics_service::Service service_;
};
