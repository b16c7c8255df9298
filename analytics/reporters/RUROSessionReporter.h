#pragma once
// RUROSessionReporter — the name other components know the session reporter by: the same
// type as VZASessionReporter.

#include "analytics/reporters/VZASessionReporter.h"

using RUROSessionReporter = VZASessionReporter;
