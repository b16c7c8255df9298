// libFuzzer target: arbitrary metadata through the peer model's update. The input is a
// series of updates separated by a 0xFF byte; each update is a list of records
// [key byte][index byte][length byte][bytes], where the key byte picks one of the keys the
// model reads (port lists, trigger lists, their extra info, flags). A key byte of 0xFE
// marks one existing port as updated live just now with a launch state, so the matching
// rules meet protected ports too. No update may crash or raise.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVPeer.h"
#include "platform/dispatch/Clock.h"

namespace {

const char* const kKeys[] = {
    "inputs",        "filters",     "outputs",           "MIDISenders",       "MIDIFilters",
    "MIDIReceivers", "triggers",    "remoteTriggers",    "triggersExtraInfo", "remoteTriggersExtraInfo",
    "inForeground",  "beatEnabled", "appIconResourceID", "displayName"};
constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto bus = DBPeer::make(nullptr);
    bus->setName("Fuzz");
    auto peer = PVPeer::peerWithDBPeer(bus);
    fnd::Dictionary metadata;
    size_t i = 0;
    auto apply = [&] {
        bus->setMetadata(metadata);
        metadata = {};
    };
    while (i < size) {
        uint8_t key = data[i++];
        if (key == 0xFF) {
            apply();
            continue;
        }
        if (key == 0xFE) {
            if (i + 2 > size) break;
            auto ports = peer->allPorts();
            if (!ports.empty()) {
                auto& port = ports[data[i] % ports.size()];
                port->setLastStateUpdate(dispatch::Clock::now());
                port->setLaunchState(data[i + 1] % 13);
            }
            i += 2;
            continue;
        }
        if (i + 2 > size) break;
        size_t index = data[i] % 8;
        size_t length = data[i + 1];
        i += 2;
        if (length > size - i) length = size - i;
        fnd::Data bytes(data + i, data + i + length);
        i += length;
        const char* name = kKeys[key % kKeyCount];
        std::string k = key % kKeyCount < 10 ? std::string(name) + "[" + std::to_string(index) + "]" : name;
        metadata.set(k, fnd::Value(std::move(bytes)));
    }
    apply();
    // Everything the model answers stays consistent: no port in two lists.
    auto all = peer->allPorts();
    for (size_t a = 0; a < all.size(); ++a)
        for (size_t b = a + 1; b < all.size(); ++b)
            if (all[a] == all[b]) __builtin_trap();
    (void)peer->triggers();
    (void)peer->appIconResourceID();
    return 0;
}
