#pragma once
// VZAFilterResult — one row of audience_filter_values: an audience's serialized current
// filter results and those before the last change (either may be absent). Immutable.

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/foundation/Value.h"

class VZAFilterResult {
  public:
    VZAFilterResult(int32_t audienceID, std::optional<fnd::Data> currentResults,
                    std::optional<fnd::Data> previousResults)
        : audienceID_(audienceID),
          currentResults_(std::move(currentResults)),
          previousResults_(std::move(previousResults)) {}

    int32_t audienceID() const { return audienceID_; }
    const std::optional<fnd::Data>& currentResults() const { return currentResults_; }
    const std::optional<fnd::Data>& previousResults() const { return previousResults_; }

  private:
    int32_t audienceID_;
    std::optional<fnd::Data> currentResults_;
    std::optional<fnd::Data> previousResults_;
};
