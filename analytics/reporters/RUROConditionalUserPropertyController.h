#pragma once
// RUROConditionalUserPropertyController — the name other components know the conditional
// user-property controller by: the same type as VZAConditionalUserPropertyController, so
// its shared instance is that controller's.

#include "analytics/reporters/VZAConditionalUserPropertyController.h"

using RUROConditionalUserPropertyController = VZAConditionalUserPropertyController;
