// Stored event files and the names under the event store are read back at every batch and
// expiry: decoding must never crash on a damaged or foreign file. The input is a stored
// file's bytes; its first line (up to 255 bytes) is also parsed as an event and a batch name.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/PercentEncoding.h"
#include "ruzoduve/data_transport/ZVRCOREvent.h"
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"
#include "ruzoduve/data_transport/ZVRCORPlatform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZVRCOREvent::registerForCoding();
    fnd::Data bytes(data, data + size);
    auto event = ZVRCORUnarchiveObject<ZVRCOREvent>({"ZVRCOREvent", "ZVRCORClock"}, "", bytes);
    if (event && *event) {
        auto& e = **event;
        auto copy = e.copy();
        (void)(*copy == e);
        (void)e.hash();
        (void)e.eventCode();
        (void)e.networkConnectionInfoData();
        (void)e.needsNetworkConnectionInfoPopulated();
        (void)ZVRCORArchiveObject(e);
        if (e.clockSnapshot()) (void)e.clockSnapshot()->isAfter(*ZVRCORClock::snapshot());
    }
    std::string name(reinterpret_cast<const char*>(data), size < 255 ? size : 255);
    if (auto nl = name.find('\n'); nl != std::string::npos) name.resize(nl);
    if (auto c = ZVRCORFlatFileStorage::eventComponentsFromFilename(name)) (void)fnd::percentDecode(c->mappingID);
    (void)ZVRCORFlatFileStorage::batchComponentsFromFilename(name);
    (void)ZVRCORFlatFileStorage::encodeMappingID(name);
    return 0;
}
