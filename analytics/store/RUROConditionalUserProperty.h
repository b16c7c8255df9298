#pragma once
// RUROConditionalUserProperty — the name other components know a conditional user
// property by: the same type as VZAConditionalUserProperty.

#include "analytics/store/VZAConditionalUserProperty.h"

using RUROConditionalUserProperty = VZAConditionalUserProperty;
