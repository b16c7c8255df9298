#pragma once
// The state of a trigger, local or another app's, as records and messages carry it.

#include <cstdint>

using PVTriggerState = int32_t;
enum : PVTriggerState {
    PVTriggerStateNormal = 0,
    PVTriggerStateSelected = 1,
    PVTriggerStateInactive = 2,  // a peer trigger in it sends nothing; its button is disabled
    PVTriggerStateAlternate = 3,
};
