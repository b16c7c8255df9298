/*
 * Keeps per-object analytics state on view controllers (their screen) and windows (their screen
 * stack) through runtime associated objects. It also holds the rules that decide whether screen
 * reporting is on and which view controllers count as screens. Class names are reduced to the part
 * after the last dot before the "_" checks.
 */
#include "analytics/reporters/VZAScreenClassName.h"

#include "analytics/reporters/VZAScreen.h"
#include "platform/foundation/Bundle.h"
#include "platform/runtime/ClassImages.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace {

// Association keys: addresses only this file hands out.
const char kVZAScreenClassNameScreenKey = 0;
// Only each constant's address is used as a key, never its value. The two are separate objects, so
// a screen and a stack can never overwrite each other.
const char kVZAScreenClassNameStackKey = 0;

}  // namespace

bool VZAIsScreenReportingEnabled() {
    const fnd::Bundle& bundle = fnd::Bundle::main();
    fnd::Value value = bundle.objectForInfoDictionaryKey("RuzoduveScreenReportingEnabled");
    // The older key is read only when the newer one is absent (null). A present but non-numeric
    // value does not fall back.
    if (value.isNull()) value = bundle.objectForInfoDictionaryKey("RuzoduveAutomaticScreenReportingEnabled");
    // A number such as 0 disables reporting. Any non-number, including a missing key, leaves
    // reporting enabled.
    if (value.isNumber()) return value.boolValue();
    return true;
}

std::string VZAScreenClassNameForClass(std::string_view className) {
    const size_t dot = className.rfind('.');
    // Examples: "Home" stays "Home", "Home." stays whole because nothing follows the dot, and
    // "A.B.C" gives "C" because rfind finds the last dot.
    if (dot == std::string_view::npos || dot + 1 == className.size()) return std::string(className);
    return std::string(className.substr(dot + 1));
}

std::string VZAScreenClassNameOfViewController(const ui::ViewController& viewController) {
    return VZAScreenClassNameForClass(viewController.className());
}

std::shared_ptr<VZAScreen> VZAViewControllerScreen(const ui::ViewController& viewController) {
    return viewController.associatedObject<VZAScreen>(&kVZAScreenClassNameScreenKey);
}

void VZASetViewControllerScreen(ui::ViewController& viewController, std::shared_ptr<VZAScreen> screen) {
    viewController.setAssociatedObject(&kVZAScreenClassNameScreenKey, std::move(screen));
}

std::shared_ptr<VZAScreenStack> VZAWindowStack(const ui::Window& window) {
    return window.associatedObject<VZAScreenStack>(&kVZAScreenClassNameStackKey);
}

void VZASetWindowStack(ui::Window& window, std::shared_ptr<VZAScreenStack> stack) {
    window.setAssociatedObject(&kVZAScreenClassNameStackKey, std::move(stack));
}

bool VZAIsTrackableViewController(const ui::ViewController& viewController) {
    // View controllers from the main image skip the "_" checks, so an app's own "_Foo" controller
    // can still be tracked.
    if (!rt::isMainImageObject(viewController)) {
        if (VZAScreenClassNameOfViewController(viewController).starts_with("_")) return false;
        // Only the direct superclass is checked, not further ancestors.
        if (rt::Class* cls = viewController.runtimeClass()) {
            if (rt::Class* superclass = rt::superclassOf(cls);
                superclass && VZAScreenClassNameForClass(rt::nameOf(superclass)).starts_with("_"))
                return false;
        }
    }
    // viewIfLoaded avoids forcing the view to load. An unloaded view means the controller is not
    // trackable.
    const ui::View* view = viewController.viewIfLoaded();
    if (!view) return false;
    ui::Window* key = ui::Application::shared().keyWindow();
    // With no key window the result is false.
    return key && view->isDescendantOf(key);
}
