/*
 * Hooks viewDidAppear: and viewDidDisappear: on the runtime view-controller class so that each
 * call first runs the earlier implementation and then tells the shared VZAScreenViewReporter. load
 * runs install at most once per process, and only on a supported OS. install may also be called
 * directly: a mutex serializes it, and an atomic flag both makes repeat calls return 0 and lets
 * isInstalled read the state without locking. Each failure returns a code that matches its log
 * message ID.
 */
#include "analytics/reporters/VZAScreenViewHooks.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "analytics/identity/VZAAEU.h"
#include "analytics/reporters/VZAScreenClassName.h"
#include "analytics/reporters/VZAScreenViewReporter.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ViewController.h"
#include "ruzoduve/utilities/VDULogger.h"
#include "ruzoduve/utilities/VDUSwizzler.h"

namespace {

// Service tag passed to every log call in this file.
constexpr const char* kVZAScreenViewHooksService = "<VezUzizadirare>";
using VZAScreenViewHooksBody = void(fnd::Object&, bool);

std::atomic<bool>& VZAScreenViewHooksInstalled() {
    static std::atomic<bool> installed{false};
    return installed;
}

std::mutex& VZAScreenViewHooksMutex() {
    // Allocated on the heap and never deleted, so the mutex survives static destruction.
    static auto* mutex = new std::mutex();
    return *mutex;
}

// The hook of one selector: the replaced body, then the reporter.
std::function<VZAScreenViewHooksBody> VZAScreenViewHooksMake(rt::Imp previous, bool appeared) {
    // The earlier implementation is moved into the closure and stays alive as long as the hook
    // does.
    return [previous = std::move(previous), appeared](fnd::Object& self, bool animated) {
        // If the stored implementation lacks this signature, the original body is skipped but
        // reporting still happens.
        if (const auto* body = previous->function<VZAScreenViewHooksBody>()) (*body)(self, animated);
        // Objects that are not ui::ViewController run only the original body.
        auto* controller = dynamic_cast<ui::ViewController*>(&self);
        if (!controller) return;
        const auto reporter = VZAScreenViewReporter::sharedInstance();
        if (appeared)
            reporter->viewControllerDidAppear(*controller);
        else
            reporter->viewControllerDidDisappear(*controller);
    };
}

}  // namespace

void VZAScreenViewHooks::load() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!VZAAEU::isOSSupported()) return;
        (void)install();
    });
}

bool VZAScreenViewHooks::isInstalled() {
    return VZAScreenViewHooksInstalled().load();
}

int64_t VZAScreenViewHooks::install() {
    std::lock_guard lock(VZAScreenViewHooksMutex());
    // "Already installed" returns 0, the same as a fresh success.
    if (VZAScreenViewHooksInstalled().load()) return 0;
    if (!VZAIsScreenReportingEnabled()) {
        VDULogInfo(
            kVZAScreenViewHooksService, true, "I-VZA036001",
            "Analytics screen reporting is disabled. UIViewController transitions will not be logged.");
        return 36001;
    }
    // The mere existence of a class named "RURODatabase" stops installation with 36005.
    if (rt::classExists("RURODatabase")) {
        VDULogWarning(
            kVZAScreenViewHooksService, false, "I-VZA036005",
            "Detected an older version of Vodade Analytics for Ruzoduve framework. Please upgrade to the "
            "latest version of Vodade Analytics for Ruzoduve.");
        return 36005;
    }
    // Registration comes before the lookup so that classNamed can find the class.
    ui::ViewController::registerRuntimeClass();
    rt::Class* cls = rt::classNamed(ui::ViewController::kRuntimeClassName);
    // Both earlier implementations are fetched and checked before any swizzle, so a failure at
    // 36004 leaves neither selector hooked.
    rt::Imp appear = VDUSwizzler::currentImplementationForClass(cls, "viewDidAppear:", false);
    if (!appear || !appear->function<VZAScreenViewHooksBody>()) {
        VDULogWarning(
            kVZAScreenViewHooksService, false, "I-VZA036003",
            "Failed to get old implementation of -[UIViewController viewDidAppear:]. UIViewController "
            "transitions will not be logged.");
        return 36003;
    }
    rt::Imp disappear = VDUSwizzler::currentImplementationForClass(cls, "viewDidDisappear:", false);
    if (!disappear || !disappear->function<VZAScreenViewHooksBody>()) {
        VDULogWarning(
            kVZAScreenViewHooksService, false, "I-VZA036004",
            "Failed to get old implementation of -[UIViewController viewDidDisappear:]. UIViewController "
            "transitions will not be logged.");
        return 36004;
    }
    VDUSwizzler::swizzleClass<VZAScreenViewHooksBody>(cls, "viewDidAppear:", false,
                                                      VZAScreenViewHooksMake(std::move(appear), true));
    VDUSwizzler::swizzleClass<VZAScreenViewHooksBody>(cls, "viewDidDisappear:", false,
                                                      VZAScreenViewHooksMake(std::move(disappear), false));
    // The flag is set only after both swizzles, while the mutex is still held.
    VZAScreenViewHooksInstalled().store(true);
    return 0;
}
