/*
 * Counts registrations in a process-wide atomic counter created on first use; a reset stores zero,
 * so counts run from the last reset.
 */
#include "platform/store/AdNetwork.h"

#include <atomic>

namespace {

std::atomic<size_t>& AdNetworkRegistrations() {
    static std::atomic<size_t> count{0};
    return count;
}

}  // namespace

namespace store {

void AdNetwork::registerAppForAdNetworkAttribution() {
    AdNetworkRegistrations().fetch_add(1);
}

size_t AdNetwork::registrationCount() {
    return AdNetworkRegistrations().load();
}

void AdNetwork::resetForTesting() {
    AdNetworkRegistrations().store(0);
}

}  // namespace store
