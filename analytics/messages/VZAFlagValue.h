#pragma once
// The two conversions between a Flag message and a plain value.
// - VZAFlagValue(flag): null for a null flag; else the first present of int_value (an
//   integer), double_value (a double), string_value (a string) and bool_value (a bool), in
//   that order; null when none is present.
// - VZAFlagWithDefaultValue(name, value): a Flag for a default flag value, or null. A null
//   name logs 850000, a name that is not a string 850001, a value that is neither a number
//   nor a string 850002 (level 1, on the experiments log channel). A string value becomes
//   string_value, a floating-point number double_value, any other number (a bool too)
//   int_value.

#include <memory>

#include "analytics/messages/VZAPBFlag.h"
#include "platform/foundation/Value.h"

fnd::Value VZAFlagValue(const VZAPBFlag* flag);
std::unique_ptr<VZAPBFlag> VZAFlagWithDefaultValue(const fnd::Value& name, const fnd::Value& value);
