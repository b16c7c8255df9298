/*
 * Chooses which view controller's screen the user is looking at, from a window's stack of weak
 * controller references. Small helpers decide whether a controller is on screen (its view is
 * loaded and attached to a window), whether it is a navigation, tab or page container, and where
 * one step down a container or presentation leads. VZATopTrackedViewController locks every entry
 * once, scans top down in two passes (hand-set screens first, then any screen or a descent to an
 * on-screen controller), and falls back to the bottom entry. Compaction happens only on that
 * fallback path.
 */
#include "analytics/reporters/VZATopTrackedViewController.h"

#include <algorithm>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/reporters/VZAScreen.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PageViewController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace {

bool VZATopTrackedIsOnScreen(const ui::ViewController& controller) {
    const ui::View* view = controller.viewIfLoaded();
    return view && view->window();
}

bool VZATopTrackedIsContainer(const ui::ViewController& controller) {
    return dynamic_cast<const ui::NavigationController*>(&controller) ||
           dynamic_cast<const ui::TabBarController*>(&controller) ||
           dynamic_cast<const ui::PageViewController*>(&controller);
}

// One step of the descent: what a container shows, what a controller presents, or the
// controller itself while it is being presented.
ui::ViewController* VZATopTrackedStep(ui::ViewController& controller) {
    // Containers are checked before presentations, so a container that also presents something
    // still answers its own child.
    if (auto* navigation = dynamic_cast<ui::NavigationController*>(&controller))
        return navigation->visibleViewController();
    if (auto* tabs = dynamic_cast<ui::TabBarController*>(&controller)) return tabs->selectedViewController();
    if (auto* pages = dynamic_cast<ui::PageViewController*>(&controller)) {
        auto shown = pages->viewControllers();
        // A page controller showing no pages answers null, which ends the descent.
        return shown.empty() ? nullptr : shown.front().get();
    }
    if (ui::ViewController* presented = controller.presentedViewController()) return presented;
    // A plain controller answers what it presents, itself while it is being presented, and null
    // otherwise.
    return controller.isBeingPresented() ? &controller : nullptr;
}

// Always takes one step, then keeps stepping only while the result is a container, for at most 64
// further steps. For example, tab, then navigation, then content stops at the content controller.
// If the bound is hit, the result may still be a container.
ui::ViewController* VZATopTrackedDescend(ui::ViewController& start) {
    ui::ViewController* given = VZATopTrackedStep(start);
    // Containers nest only so deep; the bound keeps a malformed chain from looping.
    for (int depth = 0; given && VZATopTrackedIsContainer(*given) && depth < 64; ++depth)
        given = VZATopTrackedStep(*given);
    return given;
}

// Answers null for a null pointer or for a controller that no shared_ptr owns, because then the
// weak reference locks to empty.
std::shared_ptr<ui::ViewController> VZATopTrackedShared(ui::ViewController* controller) {
    if (!controller) return nullptr;
    return std::dynamic_pointer_cast<ui::ViewController>(controller->weak_from_this().lock());
}

}  // namespace

// Attaches an empty stack to the key window the first time it is asked for, so later calls answer
// the same stack.
std::shared_ptr<VZAScreenStack> VZAKeyWindowStack() {
    ui::Window* key = ui::Application::shared().keyWindow();
    if (!key) return nullptr;
    auto stack = VZAWindowStack(*key);
    if (!stack) {
        stack = std::make_shared<VZAScreenStack>();
        VZASetWindowStack(*key, stack);
    }
    return stack;
}

void VZACompactStack(VZAScreenStack& stack) {
    std::erase_if(stack.entries,
                  [](const std::weak_ptr<ui::ViewController>& entry) { return entry.expired(); });
}

// Compares the locked pointers with the controller's address. Expired entries never match, and the
// lowest matching index wins.
size_t VZAIndexOfViewController(const ui::ViewController& viewController, const VZAScreenStack& stack) {
    for (size_t i = 0; i < stack.entries.size(); ++i)
        if (stack.entries[i].lock().get() == &viewController) return i;
    return kVZAStackNotFound;
}

std::shared_ptr<ui::ViewController> VZATopTrackedViewController(VZAScreenStack& stack) {
    // Locking every entry up front keeps the controllers alive during the whole choice and keeps
    // positions aligned with stack.entries. Entries that are gone become null and are skipped.
    std::vector<std::shared_ptr<ui::ViewController>> entries;
    entries.reserve(stack.entries.size());
    for (const auto& entry : stack.entries) entries.push_back(entry.lock());

    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto& entry = *it;
        if (!entry || !entry->isViewLoaded()) continue;
        auto screen = VZAViewControllerScreen(*entry);
        // First pass: a screen the app set by hand takes precedence over any higher controller
        // that has only an automatic screen.
        if (screen && screen->isManuallySet() && VZATopTrackedIsOnScreen(*entry)) return entry;
    }

    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto& entry = *it;
        if (!entry || !VZATopTrackedIsOnScreen(*entry)) continue;
        // Second pass: an on-screen controller with any screen answers itself before any descent
        // is tried.
        if (VZAViewControllerScreen(*entry)) return entry;
        ui::ViewController* start = entry.get();
        if (ui::ViewController* parent = entry->parentViewController()) {
            const auto& children = parent->childViewControllers();
            // Requires at least two children and at least one other child that is off screen, as
            // with the pages of a tab or page container. Only then does the parent stand in for
            // the entry.
            const bool siblingOffScreen =
                children.size() >= 2 && std::any_of(children.begin(), children.end(), [&](const auto& child) {
                    return child.get() != entry.get() && !VZATopTrackedIsOnScreen(*child);
                });
            if (siblingOffScreen) {
                // A parent with its own screen is the answer. Otherwise the descent starts from
                // the parent, so it follows what the parent shows.
                if (VZAViewControllerScreen(*parent)) return VZATopTrackedShared(parent);
                start = parent;
            }
        }
        ui::ViewController* given = VZATopTrackedDescend(*start);
        // The descent's result must itself be on screen and owned by a shared_ptr; otherwise the
        // scan goes on with the next lower entry.
        if (given && VZATopTrackedIsOnScreen(*given)) {
            if (auto shared = VZATopTrackedShared(given)) return shared;
        }
    }

    if (stack.entries.empty()) {
        VZAMonitor::shared()->logWithLevel(5, 31011, "Root view controller not found");
        return nullptr;
    }
    // The bottom entry is taken from the locked copy before compaction, so it is the controller
    // that was locked at the start of the scan.
    auto bottom = entries.front();
    VZACompactStack(stack);
    return bottom;
}
