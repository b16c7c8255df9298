// An experiments answer body as it arrives from the network: inflated, decoded, turned into
// snapshots and per-SDK errors, each snapshot written back to the wire and read again.
#include <cstdint>
#include <cstdlib>

#include "analytics/experiments/VZAETaskManager.h"
#include "ruzoduve/utilities/VDUGzip.h"

namespace {

// Checks the rules the parsers keep for any body: a message that does not decode yields neither
// snapshots nor errors; one that decodes yields both, every error is named with a code from -4 to
// -1, and every snapshot encodes, decodes and comes back with the same SDK name and experiment
// count.
void VZAETaskManagerFuzzCheck(const fnd::Data& body) {
    auto response = VZAPBExperimentResponse::withBuffer(&body);
    auto snapshots = VZAETaskManager::experimentSnapshotsFromExperimentResponse(response.get());
    auto errors = VZAETaskManager::errorsFromExperimentResponse(response.get());
    if (!response) {
        if (snapshots || errors) std::abort();
        return;
    }
    if (!snapshots || !errors) std::abort();
    for (const auto& [name, error] : *errors)
        if (name.empty() || error.code() > -1 || error.code() < -4) std::abort();
    for (const auto& snapshot : *snapshots) {
        if (snapshot.SDKName().empty()) std::abort();
        auto bytes = snapshot.proto().protoBuffer();
        if (!bytes) std::abort();
        auto again = VZAPBSnapshot::withBuffer(&*bytes);
        if (!again) std::abort();
        auto back = VZAESnapshot::withProtobuf(*again);
        if (!back || back->SDKName() != snapshot.SDKName() ||
            back->experiments().size() != snapshot.experiments().size())
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Valid gzip input is checked once inflated and then again raw, so both the inflated path and
    // the decoder's handling of arbitrary bytes are exercised.
    if (auto inflated = vdu_dataByInflatingGzippedData(data, size)) VZAETaskManagerFuzzCheck(*inflated);
    VZAETaskManagerFuzzCheck(fnd::Data(data, data + size));
    (void)VZAETaskManager::experimentSnapshotsFromData(fnd::Data(data, data + size));
    return 0;
}
