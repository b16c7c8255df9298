#pragma once
// RUROScreenViewReporter — the name other components know the screen reporter by; its
// shared instance is VZAScreenViewReporter's.

#include "analytics/reporters/VZAScreenViewReporter.h"

class RUROScreenViewReporter : public VZAScreenViewReporter {
  public:
    static std::shared_ptr<VZAScreenViewReporter> sharedInstance() { return VZAScreenViewReporter::sharedInstance(); }
};
