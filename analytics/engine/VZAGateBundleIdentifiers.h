#pragma once
// VZAGateBundleIdentifiers — which identifiers a bundle may carry, from the consent string
// (field 52), the tracking-authorization status (field 53) and what identity knows. Runs
// when a raw event's metadata record is built and again on every bundle just before
// upload, with the consent of that moment.
//
// What a caller may rely on:
// - A bundle carries either the advertising identifier (19) or the vendor identifier (27);
//   the app instance ID (21) goes with either unless analytics storage is denied.
// - Identifiers already present are kept unless consent now denies them: denied ad
//   storage removes 19, denied analytics storage removes 21 and 27.
// - An empty or missing consent string removes field 52; one of 1 to 3 characters leaves
//   it as it is and denies nothing. Status 6 is never written to field 53.

#include <optional>
#include <string>

class VZAIdentity;
class VZAPBMeasurementBundle;

void VZAGateBundleIdentifiers(VZAPBMeasurementBundle& bundle,
                              const std::optional<std::string>& consentSignals, bool gateIDFAOnATTMASEnabled,
                              VZAIdentity& identity);
