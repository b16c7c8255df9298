/*
 * Builds and advances the bundle bookkeeping. make rejects a negative index with monitor code 4000
 * and otherwise stores the three values as given. incrementLastBundleIndex wraps from the int32
 * maximum to 0, logging 4001, so the index never goes negative.
 */
#include "analytics/store/VZAAppMetadata.h"

#include <limits>

#include "analytics/engine/VZAMonitor.h"

std::optional<VZAAppMetadata> VZAAppMetadata::make(int32_t lastBundleIndex, double lastBundleStartTimestamp,
                                                   double lastBundleEndTimestamp) {
    if (lastBundleIndex < 0) {
        VZAMonitor::shared()->logWithLevel(
            2, 4000, "Failed to create app metadata object. Received negative last bundle index.");
        return std::nullopt;
    }
    VZAAppMetadata metadata;
    metadata.lastBundleIndex_ = lastBundleIndex;
    metadata.lastBundleStartTimestamp_ = lastBundleStartTimestamp;
    metadata.lastBundleEndTimestamp_ = lastBundleEndTimestamp;
    return metadata;
}

void VZAAppMetadata::incrementLastBundleIndex() {
    // Checking before the increment avoids signed overflow, which is undefined behavior in C++.
    if (lastBundleIndex_ == std::numeric_limits<int32_t>::max()) {
        lastBundleIndex_ = 0;
        VZAMonitor::shared()->logWithLevel(5, 4001, "Bundle index overflow. Bundle index reset to 0.");
        return;
    }
    ++lastBundleIndex_;
}
