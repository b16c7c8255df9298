#pragma once
// RUROMeasurement — the name other components know the measurement controller by; its
// shared instance is VZAMeasurement's, and userAttributeWithName() is the controller's.

#include <memory>

#include "analytics/engine/VZAMeasurement.h"

class RUROMeasurement : public VZAMeasurement {
  public:
    static std::shared_ptr<VZAMeasurement> sharedInstance() { return VZAMeasurement::sharedInstance(); }
};
