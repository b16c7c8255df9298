#pragma once
// The analytics name tables: public names of events, parameters and user properties and
// the short internal names the library's own ones carry; the name lists; and the small
// predicates over names, events and parameter dictionaries. The tables are built once and
// never change; every function here is safe on any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/model/VZAValue.h"

// A table in its written order: public name, short name.
using VZANameTable = std::vector<std::pair<std::string, std::string>>;

const VZANameTable& VZAPublicToInternalEventNames();
const VZANameTable& VZAEventNameAliases();
const VZANameTable& VZAEventParameterShortNames();
const VZANameTable& VZAUserPropertyShortNames();
// Whether the table has the public name.
bool VZANameTableHasPublicName(const VZANameTable& table, std::string_view publicName);

bool VZAIsEcommerceEventName(std::string_view name);
bool VZAIsItemParameterName(std::string_view name);
bool VZAIsPurchaseEventName(std::string_view name);
// "ruzoduve_", "vodade_" or "za_" at the start.
bool VZAHasReservedPrefixes(std::string_view name);

// A non-empty name not beginning with "_"; an empty name logs 18003 and answers false.
bool VZAIsCustomName(std::string_view name);
// An event name "_err"; an empty name logs 18004 and answers false.
bool VZAIsErrorEventName(std::string_view name);
bool VZAIsNotErrorName(std::string_view name);
// "_assc", "_assr", and "_iap" with the int64 parameter "subscription" = 1.
bool VZAIsSubscriptionEvent(std::string_view name, const VZAParameters& parameters);
// Any of "_si", "_sc", "_sn" present.
bool VZAHasScreenParameters(const VZAParameters& parameters);
// Only the present entries "_sn", "_sc", "_si".
VZAParameters VZAExtractScreenParameters(const VZAParameters& parameters);
// The items of all array parameters together.
size_t VZACountArrayParameters(const VZAParameters& parameters);
