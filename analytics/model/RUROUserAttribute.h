#pragma once
// RUROUserAttribute — the name other components know a user attribute by: the same type as
// VZAUserAttribute.

#include "analytics/model/VZAUserAttribute.h"

using RUROUserAttribute = VZAUserAttribute;
