/*
 * Holds one audience's stored filter results and converts them to and from their message form.
 * Results live in two parallel arrays of 64-bit words: a status bit records that a filter was
 * evaluated, and the result bit at the same position records that it was true. Per-filter dynamic
 * and sequence timestamps are carried alongside. decode parses bytes and fromMessage reads the
 * fields. setFilter and isFilterTrue work on the word and bit that VZAFilterWordIndex and
 * VZAFilterBitIndex give. message and encode write everything back.
 */
#include "analytics/audiences/VZAAudienceResultData.h"

#include <algorithm>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBDynamicFilterResultTimestamp.h"
#include "analytics/messages/VZAPBSequenceFilterResultTimestamp.h"

namespace {

namespace VZAAudienceResultDataRD = VZAPBSlot::ResultData;
namespace VZAAudienceResultDataDT = VZAPBSlot::DynamicFilterResultTimestamp;
namespace VZAAudienceResultDataST = VZAPBSlot::SequenceFilterResultTimestamp;

// Reads a word array. Elements that are not plain values are skipped. Signed values are cast bit
// for bit, so -1 becomes a word with all 64 bits set.
std::vector<uint64_t> VZAAudienceResultDataWords(const NANOMessageBase* message, int slot) {
    std::vector<uint64_t> out;
    if (auto array = NanoGetArray(message, slot)) {
        for (const auto& element : *array) {
            const auto* value = std::get_if<fnd::Value>(&element);
            if (!value) continue;
            out.push_back(value->kind() == fnd::Value::Kind::UInt
                              ? value->unsignedValue()
                              : static_cast<uint64_t>(value->integerValue()));
        }
    }
    return out;
}

// Writes each word back as an unsigned value, the form the reader above takes without a cast.
NanoObjectArray VZAAudienceResultDataWordArray(const std::vector<uint64_t>& words) {
    NanoObjectArray out;
    for (uint64_t word : words) out.emplace_back(std::in_place_type<fnd::Value>, word);
    return out;
}

}  // namespace

// True when any bit of any word is set; an empty array answers false.
bool VZAAnyResultWordSet(const std::vector<uint64_t>& words) {
    return std::any_of(words.begin(), words.end(), [](uint64_t w) { return w != 0; });
}

// Answers nothing only when the bytes do not parse as a result message; fromMessage itself always
// produces a value.
std::optional<VZAAudienceResultData> VZAAudienceResultData::decode(const fnd::Data* bytes) {
    auto message = VZAPBResultData::withBuffer(bytes);
    if (!message) return std::nullopt;
    return fromMessage(*message);
}

std::optional<VZAAudienceResultData> VZAAudienceResultData::fromMessage(const VZAPBResultData& message) {
    VZAAudienceResultData data;
    data.status = VZAAudienceResultDataWords(&message, VZAAudienceResultDataRD::kStatus);
    data.results = VZAAudienceResultDataWords(&message, VZAAudienceResultDataRD::kResults);
    for (const auto& entry : NanoGetMessageArray<VZAPBDynamicFilterResultTimestamp>(
             &message, VZAAudienceResultDataRD::kDynamicFilterTimestamps))
        data.dynamicTimestamps.emplace_back(NanoGetInt32(entry.get(), VZAAudienceResultDataDT::kFilterId),
                                            NanoGetInt64(entry.get(), VZAAudienceResultDataDT::kTimestamp));
    for (const auto& entry : NanoGetMessageArray<VZAPBSequenceFilterResultTimestamp>(
             &message, VZAAudienceResultDataRD::kSequenceFilterTimestamps)) {
        std::vector<int64_t> times;
        // Timestamps are read with the same unsigned-or-signed rule as the words, here cast to
        // int64_t.
        if (auto array = NanoGetArray(entry.get(), VZAAudienceResultDataST::kEvalTimestamps))
            for (const auto& element : *array)
                if (const auto* value = std::get_if<fnd::Value>(&element))
                    times.push_back(value->kind() == fnd::Value::Kind::UInt
                                        ? static_cast<int64_t>(value->unsignedValue())
                                        : value->integerValue());
        data.sequenceTimestamps.emplace_back(NanoGetInt32(entry.get(), VZAAudienceResultDataST::kFilterId),
                                             std::move(times));
    }
    // Arrays of different lengths cannot come from this evaluator; reading them as they
    // are would run past the shorter one, so the shorter is padded with zero words.
    data.padTo(std::max(data.status.size(), data.results.size()));
    return data;
}

VZAPBResultData VZAAudienceResultData::message() const {
    VZAPBResultData message;
    NanoSetArray(&message, VZAAudienceResultDataRD::kStatus, VZAAudienceResultDataWordArray(status));
    NanoSetArray(&message, VZAAudienceResultDataRD::kResults, VZAAudienceResultDataWordArray(results));
    NanoObjectArray dynamic;
    for (const auto& [filterID, time] : dynamicTimestamps) {
        auto entry = std::make_shared<VZAPBDynamicFilterResultTimestamp>();
        NanoSetInt32(entry.get(), VZAAudienceResultDataDT::kFilterId, filterID);
        NanoSetInt64(entry.get(), VZAAudienceResultDataDT::kTimestamp, time);
        dynamic.emplace_back(std::move(entry));
    }
    NanoSetArray(&message, VZAAudienceResultDataRD::kDynamicFilterTimestamps, dynamic);
    NanoObjectArray sequence;
    for (const auto& [filterID, times] : sequenceTimestamps) {
        auto entry = std::make_shared<VZAPBSequenceFilterResultTimestamp>();
        NanoSetInt32(entry.get(), VZAAudienceResultDataST::kFilterId, filterID);
        NanoObjectArray timeArray;
        for (int64_t time : times) timeArray.emplace_back(std::in_place_type<fnd::Value>, time);
        NanoSetArray(entry.get(), VZAAudienceResultDataST::kEvalTimestamps, timeArray);
        sequence.emplace_back(std::move(entry));
    }
    NanoSetArray(&message, VZAAudienceResultDataRD::kSequenceFilterTimestamps, sequence);
    return message;
}

// A message that fails to serialise encodes as empty data.
fnd::Data VZAAudienceResultData::encode() const {
    return message().protoBuffer().value_or(fnd::Data{});
}

// Only grows the arrays, filling with zero words, which mean not evaluated and not true; longer
// arrays are left as they are.
void VZAAudienceResultData::padTo(size_t words) {
    if (status.size() < words) status.resize(words, 0);
    if (results.size() < words) results.resize(words, 0);
}

// Both bits must be set. A negative ID, or a word past either array's end, answers false, as for a
// filter never evaluated.
bool VZAAudienceResultData::isFilterTrue(int32_t filterID) const {
    if (filterID < 0) return false;
    const size_t word = static_cast<size_t>(VZAFilterWordIndex(filterID));
    if (word >= status.size() || word >= results.size()) return false;
    const uint64_t bit = uint64_t(1) << VZAFilterBitIndex(filterID);
    return (status[word] & bit) && (results[word] & bit);
}

// Nothing clears both bits, true sets both, and false sets the status bit and clears the result
// bit. padTo first grows both arrays to cover the word, which keeps them the same length. Negative
// IDs are ignored.
void VZAAudienceResultData::setFilter(int32_t filterID, std::optional<bool> value) {
    if (filterID < 0) return;
    const size_t word = static_cast<size_t>(VZAFilterWordIndex(filterID));
    padTo(word + 1);
    const uint64_t bit = uint64_t(1) << VZAFilterBitIndex(filterID);
    if (value)
        status[word] |= bit;
    else
        status[word] &= ~bit;
    if (value.value_or(false))
        results[word] |= bit;
    else
        results[word] &= ~bit;
}
