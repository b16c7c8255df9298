#include "platform/ui/TabBarController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/Application.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

std::shared_ptr<ViewController> tabBarTestScreen(const std::string& title) {
    auto c = std::make_shared<ViewController>();
    c->setTitle(title);
    return c;
}

class TabBarControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hook = ViewController::addAppearanceHook([this](ViewController& c, AppearanceCallback cb, bool) {
            if (!c.title().empty()) log.push_back(c.title() + ":" + appearanceCallbackName(cb));
        });
        window = std::make_shared<Window>(Rect{0, 0, 600, 400});
        tabs = std::make_shared<TabBarController>();
        a = tabBarTestScreen("A");
        b = tabBarTestScreen("B");
        tabs->setViewControllers({a, b});
        ViewController::setRootViewController(*window, tabs);
        window->makeKeyAndVisible();
        clock.runUntilIdle();
    }
    void TearDown() override {
        ViewController::removeAppearanceHook(hook);
        ViewController::setRootViewController(*window, nullptr);
        TouchDispatcher::shared().reset();
        Application::shared().setKeyWindow(nullptr);
    }
    std::vector<std::string> take() { return std::exchange(log, {}); }

    dispatch::VirtualClock clock;
    InputSimulator input{&clock};
    size_t hook = 0;
    std::vector<std::string> log;
    std::shared_ptr<Window> window;
    std::shared_ptr<TabBarController> tabs;
    std::shared_ptr<ViewController> a, b;
};

TEST_F(TabBarControllerTest, TheSelectedScreenIsTheOnlyOneOnScreen) {
    EXPECT_EQ(take(), (std::vector<std::string>{"A:viewWillAppear", "A:viewDidAppear"}));
    EXPECT_EQ(tabs->childViewControllers().size(), 2u);
    EXPECT_EQ(a->parentViewController(), tabs.get());
    EXPECT_EQ(tabs->selectedViewController(), a.get());
    EXPECT_FALSE(b->isViewLoaded());
    EXPECT_EQ(a->view()->window(), window.get());
    EXPECT_LE(a->view()->frame().maxY(), 400 - TabBarController::kTabBarHeight);

    tabs->setSelectedIndex(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"A:viewWillDisappear", "B:viewWillAppear",
                                                "A:viewDidDisappear", "B:viewDidAppear"}));
    EXPECT_EQ(a->view()->window(), nullptr);
    tabs->setSelectedIndex(1);
    tabs->setSelectedIndex(7);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(tabs->selectedIndex(), 1u);
}

TEST_F(TabBarControllerTest, TappingATabSelectsItAndTellsTheOwner) {
    take();
    ASSERT_NE(tabs->buttonForTab(0), nullptr);
    EXPECT_EQ(tabs->buttonForTab(0)->currentTitle(), "A");
    EXPECT_TRUE(tabs->buttonForTab(0)->isSelected());
    std::string picked;
    tabs->didSelect = [&](TabBarController&, ViewController& c) { picked = c.title(); };
    input.tap(*tabs->buttonForTab(1));
    clock.runUntilIdle();
    EXPECT_EQ(picked, "B");
    EXPECT_EQ(tabs->selectedViewController(), b.get());
    EXPECT_TRUE(tabs->buttonForTab(1)->isSelected());
    EXPECT_FALSE(tabs->buttonForTab(0)->isSelected());
    EXPECT_EQ(take().back(), "B:viewDidAppear");
}

TEST_F(TabBarControllerTest, ReplacingTheScreensReleasesTheOldOnes) {
    take();
    auto c = tabBarTestScreen("C");
    tabs->setViewControllers({c});
    EXPECT_EQ(take(), (std::vector<std::string>{"A:viewWillDisappear", "A:viewDidDisappear",
                                                "C:viewWillAppear", "C:viewDidAppear"}));
    EXPECT_EQ(a->parentViewController(), nullptr);
    EXPECT_EQ(tabs->childViewControllers().size(), 1u);
    tabs->setViewControllers({});
    EXPECT_EQ(tabs->selectedViewController(), nullptr);
}

}  // namespace
}  // namespace ui
