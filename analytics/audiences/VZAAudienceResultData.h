#pragma once
// VZAAudienceResultData — one audience's stored filter results, decoded: the status and
// result bit words, and the evaluation times of its dynamic, session-scoped and sequence
// filters. Filter f lives in word f / 64 at bit f % 64 of both word arrays; it has a result
// when its status bit is set and is true when its result bit is set too.
//
// What a caller may rely on:
// - decode() answers nothing only for bytes that do not decode; no bytes decode to the
//   empty data. Word arrays of different lengths (data written elsewhere or damaged) are
//   padded with zero words to the longer length, so no reader goes past either end.
// - encode() writes the four fields of the wire message; times are whole seconds.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "analytics/messages/VZAPBResultData.h"
#include "platform/foundation/Value.h"

inline int VZAFilterWordIndex(int32_t filterID) {
    return filterID / 64;
}
inline int VZAFilterBitIndex(int32_t filterID) {
    return filterID % 64;
}
bool VZAAnyResultWordSet(const std::vector<uint64_t>& words);

struct VZAAudienceResultData {
    std::vector<uint64_t> status;
    std::vector<uint64_t> results;
    // Filter ID and time, as stored.
    std::vector<std::pair<int32_t, int64_t>> dynamicTimestamps;
    std::vector<std::pair<int32_t, std::vector<int64_t>>> sequenceTimestamps;

    static std::optional<VZAAudienceResultData> decode(const fnd::Data* bytes);
    static std::optional<VZAAudienceResultData> fromMessage(const VZAPBResultData& message);
    VZAPBResultData message() const;
    fnd::Data encode() const;

    // Both word arrays at least `words` long (zero words appended).
    void padTo(size_t words);
    bool isFilterTrue(int32_t filterID) const;
    void setFilter(int32_t filterID, std::optional<bool> value);
    bool operator==(const VZAAudienceResultData&) const = default;
};
