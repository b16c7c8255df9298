#include "pavirel/types/PVMessageRead.h"

#include "pavirel/util/PVUTLogger.h"
#include "platform/foundation/Log.h"

std::string PVReadOutcome::logLine(std::string_view peer) const {
    if (!logFormat_) return {};
    std::string line = logFormat_;
    size_t at = line.find("%@");
    if (at != std::string::npos) line.replace(at, 2, peer);
    return line;
}

void PVReadOutcome::logFailure(std::string_view peer) const {
    switch (channel()) {
        case PVLogChannel::None:
            return;
        case PVLogChannel::SystemLog:
            fnd::log(logLine(peer));
            return;
        case PVLogChannel::SDKLog:
            PVLogMessage(1, logLine(peer));
            return;
    }
}

std::optional<PVBytes> PVMessagePayload(PVBytes message, uint8_t type) {
    if (message.size() < 3) return std::nullopt;
    size_t offset = message[1];
    // A payload offset inside the frame would read the frame as payload.
    if (offset < 3 || offset > message.size()) return std::nullopt;
    if (message[2] != type) return std::nullopt;
    return message.subspan(offset);
}
