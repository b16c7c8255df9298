// Stored audience results read back from the measurement database: whatever the bytes,
// decoding must not crash, the word arrays must come out the same length, every filter
// lookup must stay inside them, and a result updated and encoded again must decode to what
// was written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "analytics/audiences/VZAAudience.h"
#include "analytics/audiences/VZAAudienceResultData.h"
#include "analytics/messages/NanoLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NanoLogCapture quiet;
    const fnd::Data bytes(data, data + size);
    auto decoded = VZAAudienceResultData::decode(&bytes);
    if (!decoded) return 0;
    if (decoded->status.size() != decoded->results.size()) std::abort();
    const int32_t words = static_cast<int32_t>(std::min<size_t>(decoded->status.size(), 64));
    for (int32_t filterID = 0; filterID <= words * 64 + 1; filterID += 7)
        (void)decoded->isFilterTrue(filterID);

    const VZAFilterResult stored(5, bytes, bytes);
    const int32_t filterID = size ? data[0] % 200 : 0;
    VZAAudienceTimestampsCache cache;
    cache.populateCachedTimestamps(&stored, 5);
    (void)VZAAudience::isFilterResultTrueForFilterID(&stored, filterID);
    VZAFilterResult next = VZAAudience::updatedFilterResult(filterID, 5, &stored, size % 2 == 0, cache);
    auto reread = VZAAudienceResultData::decode(&*next.currentResults());
    if (!reread || reread->isFilterTrue(filterID) != (size % 2 == 0)) std::abort();
    if (reread->encode() != VZAAudienceResultData::decode(&*next.currentResults())->encode()) std::abort();
    return 0;
}
