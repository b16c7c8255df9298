#pragma once
// RUROValue — the name other components know an analytics value by: the same type as
// VZAValue.

#include "analytics/model/VZAValue.h"

using RUROValue = VZAValue;
