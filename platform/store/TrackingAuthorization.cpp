/*
 * Keeps the tracking status in one atomic word, where a reserved value with bit 63 set means no
 * service. Reads and writes take no lock, and the release store pairs with the acquire load.
 */
#include "platform/store/TrackingAuthorization.h"

#include <atomic>

namespace store {

namespace {

// Bit 63 set: no service; else the status.
constexpr uint64_t kTrackingAuthorizationAbsent = uint64_t(1) << 63;
std::atomic<uint64_t> gTrackingAuthorizationStatus{kTrackingAuthorizationAbsent};

}  // namespace

bool TrackingAuthorization::isAvailable() {
    return status().has_value();
}

std::optional<uint64_t> TrackingAuthorization::status() {
    uint64_t value = gTrackingAuthorizationStatus.load(std::memory_order_acquire);
    if (value == kTrackingAuthorizationAbsent) return std::nullopt;
    return value;
}

void TrackingAuthorization::setStatus(std::optional<uint64_t> status) {
    // The reserved value cannot be stored as a status: passing it removes the service, just as
    // nullopt does.
    gTrackingAuthorizationStatus.store(
        status && *status != kTrackingAuthorizationAbsent ? *status : kTrackingAuthorizationAbsent,
        std::memory_order_release);
}

}  // namespace store
