#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

TEST(WindowKeyStatus, KeyChangesAreAnnouncedWithTheWindow) {
    dispatch::VirtualClock clock;
    auto first = std::make_shared<Window>(Rect{0, 0, 400, 300});
    auto second = std::make_shared<Window>(Rect{0, 0, 400, 300});
    std::vector<std::string> seen;
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto name = [&](const fnd::Notification& n) {
        return n.object == first.get() ? "first" : n.object == second.get() ? "second" : "other";
    };
    auto resign = center.addObserver(
        kWindowDidResignKeyNotification, static_cast<const void*>(nullptr),
        [&](const fnd::Notification& n) { seen.push_back(std::string("resign ") + name(n)); });
    auto become = center.addObserver(
        kWindowDidBecomeKeyNotification, static_cast<const void*>(nullptr),
        [&](const fnd::Notification& n) { seen.push_back(std::string("become ") + name(n)); });
    first->makeKeyAndVisible();
    EXPECT_TRUE(first->isKeyWindow());
    second->makeKeyAndVisible();
    EXPECT_FALSE(first->isKeyWindow());
    EXPECT_TRUE(second->isKeyWindow());
    second->makeKeyWindow();  // already key: nothing is said
    center.removeObserver(resign);
    center.removeObserver(become);
    EXPECT_EQ(seen, (std::vector<std::string>{"become first", "resign first", "become second"}));
    Application::shared().setKeyWindow(nullptr);
}

// What a screen observer reads while a controller is presented: the presented controller is
// "being presented" through its appear calls, its view is loaded and in the key window.
class WindowKeyStatusPresented : public ViewController {
  public:
    std::vector<std::string> seen;
    void viewWillAppear(bool animated) override {
        ViewController::viewWillAppear(animated);
        record("will");
    }
    void viewDidAppear(bool animated) override {
        ViewController::viewDidAppear(animated);
        record("did");
    }
    void record(const std::string& when) {
        Window* window = isViewLoaded() ? view()->window() : nullptr;
        seen.push_back(when + (isBeingPresented() ? " presented" : "") +
                       (window && window->isKeyWindow() ? " key" : ""));
    }
};

TEST(WindowKeyStatus, BeingPresentedLastsThroughTheAppearCalls) {
    dispatch::VirtualClock clock;
    auto window = std::make_shared<Window>(Rect{0, 0, 400, 300});
    auto root = std::make_shared<ViewController>();
    ViewController::setRootViewController(*window, root);
    window->makeKeyAndVisible();
    clock.runUntilIdle();
    auto presented = std::make_shared<WindowKeyStatusPresented>();
    root->presentViewController(presented, false, nullptr);
    clock.runUntilIdle();
    EXPECT_EQ(root->presentedViewController(), presented.get());
    EXPECT_EQ(presented->seen, (std::vector<std::string>{"will presented key", "did presented key"}));
    EXPECT_FALSE(presented->isBeingPresented());
    root->dismissViewController(false, nullptr);
    clock.runUntilIdle();
    ViewController::setRootViewController(*window, nullptr);
    Application::shared().setKeyWindow(nullptr);
}

}  // namespace
}  // namespace ui
