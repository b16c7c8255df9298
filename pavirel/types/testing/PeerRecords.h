#pragma once
// Test helper: the records apps publish in their metadata (ports, triggers) and a peer
// wrapping a bus peer that has no endpoint (enough for the metadata model).

#include <memory>
#include <string>

#include "pavirel/databus/DBPeer.h"
#include "pavirel/ports/PVPortRecord.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/audio/Types.h"

namespace pvtest {

using audio::fourCC;

// Raises the SDK's debug level for one scope (PVLog at level 1 then writes).
struct DebugLevel {
    int saved = PVUTLogger::debugLevel();
    explicit DebugLevel(int level) { PVUTLogger::setDebugLevel(level); }
    ~DebugLevel() { PVUTLogger::setDebugLevel(saved); }
};

inline fnd::Value portRecord(const std::string& name, uint32_t type = 0, uint32_t subtype = 0,
                             uint32_t manufacturer = 0, bool prototype = false,
                             const std::string& title = {}) {
    PVPortRecord r;
    r.name = name;
    r.title = title;
    r.componentType = type;
    r.componentSubtype = subtype;
    r.manufacturer = manufacturer;
    r.isMultiInstancePrototype = prototype;
    return fnd::Value(fnd::Data(PVWritePortRecord(r)));
}

// A 35-byte button record without titles.
inline fnd::Value buttonRecord(uint32_t id, uint8_t state = 0) {
    fnd::Data r(35, 0);
    r[0] = 35;
    for (int i = 0; i < 4; ++i) r[2 + i] = uint8_t(id >> (8 * i));
    r[7] = state;
    return fnd::Value(std::move(r));
}

inline fnd::Value text(const std::string& s) {
    return fnd::Value(fnd::Data(s.begin(), s.end()));
}

inline std::shared_ptr<PVPeer> peerWithMetadata(const std::string& name, fnd::Dictionary metadata,
                                                std::shared_ptr<DBPeer>* bus = nullptr) {
    auto db = DBPeer::make(nullptr);
    db->setName(name);
    db->setMetadata(std::move(metadata));
    db->setPresent(true);
    if (bus) *bus = db;
    return PVPeer::peerWithDBPeer(db);
}

}  // namespace pvtest
