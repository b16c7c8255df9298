/*
 * Holds the process-wide VZAFacadeCalls pointer and the base class's do-nothing bodies. shared()
 * returns whatever install() last stored, and falls back to one base instance when nothing, or
 * nullptr, was installed. The base logs and stores nothing, drops every queued block and answers
 * false, zero or empty values. Engine code can therefore call through shared() whether or not a
 * facade is present.
 */
#include "analytics/engine/VZAFacadeCalls.h"

#include <atomic>

namespace {

// A function-local static, so the atomic is set up on first use whatever the order of static
// initialization across files.
std::atomic<VZAFacadeCalls*>& VZAFacadeCallsInstalled() {
    static std::atomic<VZAFacadeCalls*> installed{nullptr};
    return installed;
}

}  // namespace

VZAFacadeCalls& VZAFacadeCalls::shared() {
    if (VZAFacadeCalls* calls = VZAFacadeCallsInstalled().load()) return *calls;
    // Allocated once and never freed, so the fallback reference stays valid even while static
    // objects are being destroyed.
    static auto* none = new VZAFacadeCalls();
    return *none;
}

void VZAFacadeCalls::install(VZAFacadeCalls* calls) {
    // Takes no ownership: the caller keeps the object alive for as long as shared() may return it.
    // Storing nullptr brings back the base fallback.
    VZAFacadeCallsInstalled().store(calls);
}

void VZAFacadeCalls::logInternalEvent(const std::string&, const std::string&, const VZAParameters&) {}
void VZAFacadeCalls::logInternalEventAt(const std::string&, const std::string&, double,
                                        const VZAParameters&) {}
void VZAFacadeCalls::logNonPublicEvent(const std::string&, const std::string&, const VZAParameters&) {}
void VZAFacadeCalls::setInternalUserProperty(const fnd::Value&, const std::string&, const std::string&) {}
void VZAFacadeCalls::logErrorEvent(int64_t) {}
void VZAFacadeCalls::logErrorEventWithValue(int64_t, const fnd::Value&, size_t, const fnd::Value*) {}
// Returns false, the header's answer for a dropped block; the block is never called.
bool VZAFacadeCalls::queueOperationWithBlock(std::function<void()>) {
    return false;
}
void VZAFacadeCalls::notifyEventListeners(const VZAEvent&) {}
double VZAFacadeCalls::loadTimestamp() {
    return 0;
}
void VZAFacadeCalls::persistConsentSettings(const fnd::Dictionary&, int64_t) {}
void VZAFacadeCalls::clearConsent() {}
bool VZAFacadeCalls::disableZMRMeasurement() {
    return false;
}
fnd::Value VZAFacadeCalls::deferredAnalyticsCollection() {
    return {};
}
void VZAFacadeCalls::setDeferredAnalyticsCollection(const fnd::Value&) {}
bool VZAFacadeCalls::needFirstOpenAfterReset() {
    return false;
}
void VZAFacadeCalls::removeNeedFirstOpenAfterReset() {}
fnd::Value VZAFacadeCalls::deferredResetOnDeniedConsent() {
    return {};
}
void VZAFacadeCalls::removeDeferredResetOnDeniedConsent() {}
void VZAFacadeCalls::removeStartUpConsentSettings() {}
fnd::Value VZAFacadeCalls::appInstanceIDAfterReset() {
    return {};
}
void VZAFacadeCalls::setAppInstanceIDAfterReset(std::optional<std::string>) {}
int64_t VZAFacadeCalls::resetRetryCount() {
    return 0;
}
void VZAFacadeCalls::setResetRetryCount(int64_t) {}
fnd::Value VZAFacadeCalls::consentSettings1PStart() {
    return {};
}
fnd::Value VZAFacadeCalls::consentSettings3P() {
    return {};
}
