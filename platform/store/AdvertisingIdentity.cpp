/*
 * Keeps at most one manager in a shared state guarded by a mutex. manager() returns a copy taken
 * under the lock, and setManager(nullopt) removes any installed manager.
 */
#include "platform/store/AdvertisingIdentity.h"

#include <mutex>

namespace store {

namespace {

struct AdvertisingIdentityState {
    std::mutex mutex;
    std::optional<AdvertisingIdentityManager> manager;
};

AdvertisingIdentityState& AdvertisingIdentityShared() {
    // Allocated on first use and never freed, so the state is still there during static
    // destruction at exit.
    static auto* state = new AdvertisingIdentityState;
    return *state;
}

}  // namespace

std::optional<AdvertisingIdentityManager> AdvertisingIdentity::manager() {
    std::lock_guard lock(AdvertisingIdentityShared().mutex);
    return AdvertisingIdentityShared().manager;
}

void AdvertisingIdentity::setManager(std::optional<AdvertisingIdentityManager> manager) {
    std::lock_guard lock(AdvertisingIdentityShared().mutex);
    AdvertisingIdentityShared().manager = std::move(manager);
}

}  // namespace store
