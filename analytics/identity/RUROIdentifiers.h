#pragma once
// RUROIdentifiers — the name other components know the identifiers by: the same type as
// VZAIdentifiers, so its shared instance is that one.

#include "analytics/identity/VZAIdentifiers.h"

using RUROIdentifiers = VZAIdentifiers;
