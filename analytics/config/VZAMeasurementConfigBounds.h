#pragma once
// VZAMeasurementConfigBounds — how much of a measurement configuration the library keeps.
// The body cap bounds a configuration's bytes, not its entries: a well-formed answer under
// the cap can still carry a hundred thousand entries, and a configuration is kept whole in
// memory and loaded at every launch. So before one is stored (and when one stored earlier
// is loaded) it is trimmed to what any reader can use.
//
// What a caller may rely on:
// - Settings: only the entries of the settings table (VZARemoteConfigSettings.h) are kept,
//   each once, with the value of its last occurrence (the one that was in force anyway).
//   Entries without a reader, without a name or without a value are dropped.
// - Event entries: named ones are kept, one per internal event name with the values of
//   its last occurrence, the first kMaxEventConfigs names in order; the rest are dropped.
//   An app logs at most 2,000 custom names (the event-name cardinality's largest limit),
//   and the library's own names are far fewer.
// - The dynamic-event-editing programs, carried but never read, are kept up to
//   kMaxPrograms.
// - Everything else (version, app IDs, audiences, the other fields) is left as it is.
// - trim() answers whether it dropped anything, and then logs one warning (29026) with the
//   number of settings, event entries and programs it dropped.

#include <cstddef>

#include "analytics/messages/VZAPBMeasurementConfig.h"

class VZAMeasurementConfigBounds {
  public:
    static constexpr size_t kMaxEventConfigs = 4000;
    static constexpr size_t kMaxPrograms = 4000;

    static bool trim(VZAPBMeasurementConfig& config);
};
