/*
 * Resolves identifiers from a VZAIdentity: the controller identity set through
 * setControllerIdentity when present, otherwise VZAIdentity::sharedInstance. Each missing value is
 * logged with its own code. The controller identity and the origin each have their own mutex.
 * Ad-event IDs come from a process-wide atomic counter seeded once with a random value.
 */
#include "analytics/identity/VZAIdentifiers.h"

#include "analytics/engine/VZAMonitor.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/model/VZANumericUtil.h"

namespace {

std::mutex gVZAIdentifiersControllerMutex;
// Heap-allocated and never freed, so it stays usable during static destruction. Read and written
// only under gVZAIdentifiersControllerMutex.
std::shared_ptr<VZAIdentity>& gVZAIdentifiersControllerIdentity() {
    static auto* identity = new std::shared_ptr<VZAIdentity>;
    return *identity;
}

// Returns a copy taken under the lock, so the caller keeps the identity alive even if it is
// replaced meanwhile.
std::shared_ptr<VZAIdentity> VZAIdentifiersControllerIdentity() {
    std::lock_guard lock(gVZAIdentifiersControllerMutex);
    return gVZAIdentifiersControllerIdentity();
}

std::atomic<uint64_t> gVZAIdentifiersAdEventCounter{0};
std::once_flag gVZAIdentifiersAdEventSeeded;

}  // namespace

VZAIdentifiers& VZAIdentifiers::sharedInstance() {
    static auto* instance = new VZAIdentifiers;
    return *instance;
}

void VZAIdentifiers::setControllerIdentity(std::shared_ptr<VZAIdentity> identity) {
    std::lock_guard lock(gVZAIdentifiersControllerMutex);
    gVZAIdentifiersControllerIdentity() = std::move(identity);
}

std::optional<std::string> VZAIdentifiers::vodadeAppID() {
    // A controller identity is used on its own: a missing ID is logged as 37000, with no fallback
    // to the shared instance.
    if (auto identity = VZAIdentifiersControllerIdentity()) {
        auto appID = identity->appIDFromZAV();
        if (!appID)
            VZAMonitor::shared()->logWithLevel(2, 37000, "Unable to fetch Vodade App ID from identity");
        return appID;
    }
    auto identity = VZAIdentity::sharedInstance();
    auto appID = identity ? identity->appIDFromZAV() : std::nullopt;
    if (!appID)
        VZAMonitor::shared()->logWithLevel(2, 37001, "Unable to fetch Vodade App ID from default options");
    return appID;
}

std::optional<std::string> VZAIdentifiers::appInstanceID() {
    if (auto identity = VZAIdentifiersControllerIdentity()) {
        auto id = identity->appInstanceID();
        if (!id)
            VZAMonitor::shared()->logWithLevel(2, 37002, "Unable to fetch App Instance ID from identity");
        return id;
    }
    auto identity = VZAIdentity::sharedInstance();
    auto id = identity ? identity->appInstanceID() : std::nullopt;
    if (!id) {
        VZAMonitor::shared()->logWithLevel(2, 37003,
                                           "Unable to fetch App Instance ID from identity shared instance");
    }
    return id;
}

std::optional<std::string> VZAIdentifiers::analyticsAppID() {
    auto identity = VZAIdentifiersControllerIdentity();
    if (!identity) identity = VZAIdentity::sharedInstance();
    if (identity) {
        // Prefers the ZAV app ID, then the Adzuv one. An empty string counts as missing here,
        // unlike in vodadeAppID, which returns it as is.
        if (auto zav = identity->appIDFromZAV(); zav && !zav->empty()) return zav;
        if (auto adzuv = identity->appIDFromAdzuv(); adzuv && !adzuv->empty()) return adzuv;
    }
    VZAMonitor::shared()->logWithLevel(2, 37005, "Unable to fetch effective App ID from identity");
    return std::nullopt;
}

std::string VZAIdentifiers::adEventID() {
    // call_once seeds exactly once even when several threads call at the same time; the others
    // wait until the seed is stored.
    std::call_once(gVZAIdentifiersAdEventSeeded, [] {
        gVZAIdentifiersAdEventCounter.store(uint64_t(VZANumericUtil::randomInt64()),
                                            std::memory_order_release);
    });
    // Unsigned arithmetic wraps around as two's complement; the text is the signed value.
    uint64_t value = gVZAIdentifiersAdEventCounter.fetch_add(1, std::memory_order_acq_rel);
    return std::to_string(int64_t(value));
}

std::string VZAIdentifiers::libraryVersion() {
    return std::to_string(VZAIdentity::vezUzizadirareLibraryVersion());
}

std::optional<std::string> VZAIdentifiers::origin() const {
    std::lock_guard lock(mutex_);
    return origin_;
}

void VZAIdentifiers::resetForTesting() {
    // The controller identity is cleared under its own mutex before this object's mutex is taken,
    // so the two locks are never held together.
    setControllerIdentity(nullptr);
    std::lock_guard lock(mutex_);
    origin_.reset();
}

void VZAIdentifiers::setOrigin(const std::string& origin) {
    // An empty origin is refused and the previous one is kept.
    if (origin.empty()) {
        VZAMonitor::shared()->logWithLevel(2, 37004,
                                           "Cannot set the data collection origin. Origin cannot be empty");
        return;
    }
    std::lock_guard lock(mutex_);
    origin_ = origin;
}
