#pragma once
// RUROAdExposureReporter — the name other components know the ad exposure reporter by; its
// shared instance is VZAAdExposureReporter's.

#include "analytics/reporters/VZAAdExposureReporter.h"

class RUROAdExposureReporter : public VZAAdExposureReporter {
  public:
    static std::shared_ptr<VZAAdExposureReporter> sharedInstance() {
        return VZAAdExposureReporter::sharedInstance();
    }
};
