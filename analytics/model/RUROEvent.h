#pragma once
// RUROEvent — the name other components know an analytics event by: the same (copyable)
// type as VZAEvent.

#include "analytics/model/VZAEvent.h"

using RUROEvent = VZAEvent;
