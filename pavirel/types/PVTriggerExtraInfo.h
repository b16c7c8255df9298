#pragma once
// The record PVTriggerExtraInfo, published in a peer's metadata beside each trigger record
// (not a message, though it opens with the frame 3, 3, 29). 13 bytes, fields at fixed
// bytes: [3] matrix column · [4] matrix row · [5] local-only flag · [6] u32 numeric unique ID
// of the peer that shows the trigger · [10] show in hub · [11] enable in hub · [12]
// transposable.
//
// A shorter record is read field by field: a field not wholly present reads 0, except the
// two hub flags, which read 1. A record of 3 bytes or less is ignored (nullopt).

#include <cstdint>
#include <optional>
#include <vector>

#include "pavirel/types/PVMessageBytes.h"

struct PVTriggerExtraInfo {
    uint8_t matrixColumn = 0;
    uint8_t matrixRow = 0;
    bool localOnly = false;
    uint32_t peerID = 0;
    bool showInHub = true;
    bool enableInHub = true;
    bool transposable = false;
    bool operator==(const PVTriggerExtraInfo&) const = default;
};

inline constexpr size_t kPVTriggerExtraInfoLength = 13;

std::vector<uint8_t> PVWriteTriggerExtraInfo(const PVTriggerExtraInfo& info);
std::optional<PVTriggerExtraInfo> PVReadTriggerExtraInfo(PVBytes record);
