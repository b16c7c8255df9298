#pragma once
// Debug names: in log texts an internal name is shown with its public name, "session_start
// (_s)", while analytics debug mode is on and the public interface is linked in. Outside
// debug mode, for custom names and for names no table knows, the name is shown as it is.

#include <string>
#include <string_view>

#include "analytics/model/VZANameTables.h"
#include "analytics/model/VZAValue.h"

std::string VZADebugName(std::string_view name, const VZANameTable& table);
std::string VZADebugEventName(std::string_view name);
std::string VZADebugParameterName(std::string_view name);
// "_exp_" names read "experiment_id (_exp_...)" in any mode.
std::string VZADebugUserPropertyName(std::string_view name);
// In debug mode one "    name = value;\n" line per entry, sorted case-insensitively,
// between "{\n" and "}"; "_err" shows its error name. Else a plain description.
std::string VZADebugParameters(const VZAParameters& parameters);
