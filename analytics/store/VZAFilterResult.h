#pragma once
// VZAFilterResult — one row of audience_filter_values: an audience's serialized current
// filter results and those before the last change (either may be absent).

#include <cstdint>
#include <optional>

#include "platform/foundation/Value.h"

struct VZAFilterResult {
    int32_t audienceID = 0;
    std::optional<fnd::Data> currentResults;
    std::optional<fnd::Data> previousResults;
};
