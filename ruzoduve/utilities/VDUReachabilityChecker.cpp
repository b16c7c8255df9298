/*
 * Watches whether one host can be reached and turns the platform's reachability flags into a
 * coarse status for a delegate. start() builds a handle through the api_ function table and
 * registers the static callback with this as its context, so platform reports come back through
 * callback() into reachabilityFlagsChanged(). That method maps flags with statusForFlags(), drops
 * repeats, stores status_ and then tells the delegate. stop() unschedules and releases the handle,
 * and api_ can be swapped only while no handle exists.
 */
#include "ruzoduve/utilities/VDUReachabilityChecker.h"

#include "platform/net/Reachability.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

constexpr const char* kReachabilityService = "[VDUReachability]";

// %06ld zero-pads to six digits: ("I-REA", 42) gives "I-REA000042", while 902001 gives
// "I-REA902001".
std::string reachabilityCode(const char* prefix, long number) {
    return VDUFormat("%s%06ld", prefix, number);
}

const char* reachabilityStatusName(VDUReachabilityStatus s) {
    switch (s) {
        case VDUReachabilityUnknown:
            return "Unknown";
        case VDUReachabilityDisconnected:
            return "Disconnected";
        case VDUReachabilityConnected:
        case VDUReachabilityConnectedCellular:
            return "Connected";
    }
    // Reached only for a value outside the four enumerators.
    return "Unknown";
}

net::Reachability* asReachability(const VDUReachabilityRef& r) {
    return static_cast<net::Reachability*>(r.get());
}

}  // namespace

const VDUReachabilityApi* VDUDefaultReachabilityApi() {
    // The table is created once and never destroyed, so the returned pointer stays valid for the
    // whole program.
    static const VDUReachabilityApi& api = *new VDUReachabilityApi{
        [](const char* host) -> VDUReachabilityRef { return net::Reachability::createWithName(host); },
        [](const VDUReachabilityRef& r, VDUReachabilityCallback callback, void* info) {
            // The flags-plus-context callback is wrapped in a lambda that carries info along.
            return asReachability(r)->setCallback(
                [callback, info](uint32_t flags) { callback(flags, info); });
        },
        [](const VDUReachabilityRef& r) { return asReachability(r)->scheduleWithMainRunLoop(); },
        [](const VDUReachabilityRef& r) { return asReachability(r)->unscheduleFromMainRunLoop(); },
        [](const VDUReachabilityRef& r) { asReachability(r)->setCallback(nullptr); },
    };
    return &api;
}

std::shared_ptr<VDUReachabilityChecker> VDUReachabilityChecker::make(
    std::weak_ptr<VDUReachabilityDelegate> delegate, std::string host) {
    // An empty host is refused here, so a checker always has a non-empty host_.
    if (host.empty()) {
        VDULogError(kReachabilityService, false, reachabilityCode("I-REA", 902001), "Invalid host specified");
        return nullptr;
    }
    return std::make_shared<VDUReachabilityChecker>(Tag{}, std::move(delegate), std::move(host));
}

VDUReachabilityChecker::VDUReachabilityChecker(Tag, std::weak_ptr<VDUReachabilityDelegate> delegate,
                                               std::string host)
    : api_(VDUDefaultReachabilityApi()), host_(std::move(host)), delegate_(std::move(delegate)) {}

VDUReachabilityChecker::~VDUReachabilityChecker() {
    // The delegate is dropped before stop() so nothing is reported while the checker is being
    // destroyed.
    delegate_.reset();
    stop();
}

bool VDUReachabilityChecker::start() {
    // Calling start() again while active keeps the existing handle and still returns true.
    if (!reachability_) {
        VDUReachabilityRef r = api_->createWithNameFn(host_.c_str());
        if (!r) return false;
        // If registering or scheduling fails, the new handle is released and never stored, so the
        // checker stays inactive.
        if (!api_->setCallbackFn(r, &VDUReachabilityChecker::callback, this) ||
            !api_->scheduleWithMainRunLoopFn(r)) {
            api_->releaseFn(r);
            VDULogError(kReachabilityService, false, reachabilityCode("I-REA", 902002),
                        "Failed to start reachability handle");
            return false;
        }
        reachability_ = std::move(r);
    }
    VDULogDebug(kReachabilityService, false, reachabilityCode("I-REA", 902003),
                "Monitoring the network status");
    return true;
}

void VDUReachabilityChecker::stop() {
    if (!reachability_) return;
    // Resetting without notifying means the first report after a restart always counts as a
    // change.
    status_ = VDUReachabilityUnknown;
    api_->unscheduleFromMainRunLoopFn(reachability_);
    api_->releaseFn(reachability_);
    reachability_.reset();
}

void VDUReachabilityChecker::setReachabilityApi(const VDUReachabilityApi* api) {
    if (reachability_) {
        VDULogError(kReachabilityService, false, reachabilityCode("I-REA", 902000),
                    "Cannot change reachability API while reachability is running. Call stop first.");
        return;
    }
    api_ = api;
}

// For example, Reachable plus ConnectionRequired alone gives Disconnected. Adding OnDemand gives
// Connected, or ConnectedCellular with IsWWAN, and adding InterventionRequired on top gives
// Disconnected again.
VDUReachabilityStatus VDUReachabilityChecker::statusForFlags(uint32_t flags) {
    const bool reachable = flags & net::ReachabilityReachable;
    const bool required = flags & net::ReachabilityConnectionRequired;
    const bool automatic =
        flags & (net::ReachabilityConnectionOnTraffic | net::ReachabilityConnectionOnDemand);
    const bool intervention = flags & net::ReachabilityInterventionRequired;
    if (!reachable) return VDUReachabilityDisconnected;
    if (required && !automatic) return VDUReachabilityDisconnected;
    if (required && automatic && intervention) return VDUReachabilityDisconnected;
    return (flags & net::ReachabilityIsWWAN) ? VDUReachabilityConnectedCellular : VDUReachabilityConnected;
}

void VDUReachabilityChecker::reachabilityFlagsChanged(uint32_t flags) {
    const VDUReachabilityStatus status = statusForFlags(flags);
    // Repeated flag reports that map to the same status are dropped here.
    if (status == status_) return;
    VDULogDebug(kReachabilityService, false, reachabilityCode("I-REA", 902004),
                "Network status has changed. Code:%@, status:%@", int64_t(status),
                reachabilityStatusName(status));
    // status_ is stored before the delegate runs, so reachabilityStatus() already returns the new
    // value inside the delegate call.
    status_ = status;
    if (auto d = delegate_.lock()) d->reachabilityStatusChanged(*this, status);
}

void VDUReachabilityChecker::callback(uint32_t flags, void* info) {
    // info is the this pointer registered in start(), and the destructor's stop() clears the
    // callback before the object goes away.
    static_cast<VDUReachabilityChecker*>(info)->reachabilityFlagsChanged(flags);
}
