#pragma once
// What analytics keeps on the app's view controllers and windows to follow its screens,
// and the rules that decide which view controllers count as screens.
//
// What a caller may rely on:
// - VZAIsScreenReportingEnabled reads the Info.plist switch "RuzoduveScreenReportingEnabled"
//   (when absent, "RuzoduveAutomaticScreenReportingEnabled"): a boolean or number gives its
//   truth, anything else (absent, a string "NO") counts as enabled.
// - VZAScreenClassNameForClass reports a module-qualified class name ("Module.Type") by its
//   type name; a name whose only dot is its last character is kept whole.
// - A view controller keeps its screen (VZAViewControllerScreen) and a window its stack
//   (VZAWindowStack) for as long as they live. Both are attached under keys private to
//   analytics, so nothing else can put a foreign object there. Main thread.
// - VZAIsTrackableViewController: a view controller from another image whose class or
//   superclass name (after the module) begins with "_" is never tracked; any other one is
//   when its view is loaded and inside the key window.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class VZAScreen;

namespace ui {
class ViewController;
class Window;
}  // namespace ui

bool VZAIsScreenReportingEnabled();

std::string VZAScreenClassNameForClass(std::string_view className);
// The view controller's reported class name (its runtime or C++ class name, by the rule above).
std::string VZAScreenClassNameOfViewController(const ui::ViewController& viewController);

std::shared_ptr<VZAScreen> VZAViewControllerScreen(const ui::ViewController& viewController);
void VZASetViewControllerScreen(ui::ViewController& viewController, std::shared_ptr<VZAScreen> screen);

// A window's stack: the view controllers that appeared in it, first entry at the bottom,
// held weakly (an entry reads null once its controller is gone).
struct VZAScreenStack {
    std::vector<std::weak_ptr<ui::ViewController>> entries;
};
std::shared_ptr<VZAScreenStack> VZAWindowStack(const ui::Window& window);
void VZASetWindowStack(ui::Window& window, std::shared_ptr<VZAScreenStack> stack);

bool VZAIsTrackableViewController(const ui::ViewController& viewController);
