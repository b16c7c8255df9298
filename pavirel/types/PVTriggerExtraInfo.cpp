/*
 * Writes and reads the 13-byte trigger extra info record. The writer puts the fields in order
 * after the frame that PVMessageWriter opens with. The reader tests each field's length on its
 * own, so a shorter record keeps the struct's defaults for the fields it lacks.
 */
#include "pavirel/types/PVTriggerExtraInfo.h"

#include "pavirel/types/PVMessageType.h"

std::vector<uint8_t> PVWriteTriggerExtraInfo(const PVTriggerExtraInfo& info) {
    PVMessageWriter w(PVMessageTypeTriggerExtraInfoRecord, kPVTriggerExtraInfoLength);
    w.put8(info.matrixColumn).put8(info.matrixRow).put8(info.localOnly ? 1 : 0).put32(info.peerID);
    w.put8(info.showInHub ? 1 : 0).put8(info.enableInHub ? 1 : 0).put8(info.transposable ? 1 : 0);
    return w.take();
}

std::optional<PVTriggerExtraInfo> PVReadTriggerExtraInfo(PVBytes r) {
    if (r.size() <= 3) return std::nullopt;
    PVTriggerExtraInfo info;
    info.matrixColumn = r[3];
    if (r.size() > 4) info.matrixRow = r[4];
    if (r.size() > 5) info.localOnly = r[5] != 0;
    // The ID needs all four bytes [6] to [9], so a 9-byte record leaves it 0.
    if (r.size() >= 10) info.peerID = PVRead32(r, 6);
    if (r.size() > 10) info.showInHub = r[10] != 0;
    if (r.size() > 11) info.enableInHub = r[11] != 0;
    if (r.size() > 12) info.transposable = r[12] != 0;
    return info;
}
