/*
 * Keeps one process-wide pointer to an installed VZAControllerCalls and otherwise falls back to a
 * base instance whose answers are false or null and whose write does nothing.
 */
#include "analytics/engine/VZAControllerCalls.h"

#include <atomic>

namespace {

std::atomic<VZAControllerCalls*>& VZAControllerCallsInstalled() {
    static std::atomic<VZAControllerCalls*> installed{nullptr};
    return installed;
}

}  // namespace

VZAControllerCalls& VZAControllerCalls::shared() {
    // An installed object wins on every call, so install(nullptr) sends later calls back to the
    // base instance, which is created once and never deleted.
    if (VZAControllerCalls* calls = VZAControllerCallsInstalled().load()) return *calls;
    static auto* none = new VZAControllerCalls();
    return *none;
}

void VZAControllerCalls::install(VZAControllerCalls* calls) {
    VZAControllerCallsInstalled().store(calls);
}

bool VZAControllerCalls::hasController() {
    return false;
}

bool VZAControllerCalls::controllerIsEnabled() {
    return false;
}

VZADatabase* VZAControllerCalls::database() {
    return nullptr;
}

std::shared_ptr<VZAScheduler> VZAControllerCalls::scheduler() {
    return nullptr;
}

std::shared_ptr<VZASessionReporter> VZAControllerCalls::sessionReporter() {
    return nullptr;
}

void VZAControllerCalls::writeEventOnWorkerQueue(VZAEvent) {}
