/*
 * Formats a read outcome's failure line and routes it to the system log or the SDK log, optionally
 * through a per-peer rejection limiter, and locates a message's payload under the frame rule.
 */
#include "pavirel/types/PVMessageRead.h"

#include "pavirel/util/PVRejectionLog.h"
#include "pavirel/util/PVUTLogger.h"
#include "pavirel/util/PVUtilities.h"
#include "platform/foundation/Log.h"

std::string PVReadOutcome::logLine(std::string_view peer) const {
    if (!logFormat_) return {};
    return PVTextWithObject(logFormat_, peer);
}

void PVReadOutcome::logFailure(std::string_view peer, PVRejectionLog* limit) const {
    if (channel() == PVLogChannel::None) return;
    std::string line = logLine(peer);
    if (limit) {
        // The limiter can refuse the line, which then goes unwritten, or hand back a replacement
        // text to write instead.
        auto admitted = limit->admit(std::string(peer), logFormat_, line);
        if (!admitted) return;
        line = std::move(*admitted);
    }
    if (channel() == PVLogChannel::SystemLog)
        fnd::log(line);
    else
        PVLogMessage(1, line);
}

std::optional<PVBytes> PVMessagePayload(PVBytes message, uint8_t type) {
    if (message.size() < 3) return std::nullopt;
    size_t offset = message[1];
    // A payload offset inside the frame would read the frame as payload.
    if (offset < 3 || offset > message.size()) return std::nullopt;
    // Byte 2 is the type; a frame of the wrong type is treated as a bad frame, not as an invalid
    // message.
    if (message[2] != type) return std::nullopt;
    return message.subspan(offset);
}
