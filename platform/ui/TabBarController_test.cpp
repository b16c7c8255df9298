/*
 * Checks the tab controller's child bookkeeping, which screen's view is in the window, the order
 * of appearance calls recorded by the shared container fixture, the tab buttons, and the release
 * of screens when the list is replaced. Each test starts with tabs A and B, with A selected and
 * already on screen.
 */
#include "platform/ui/TabBarController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/ContainerControllerTest.h"

namespace ui {
namespace {

// A plain screen whose title becomes its tab button's title.
std::shared_ptr<ViewController> tabBarTestScreen(const std::string& title) {
    auto c = std::make_shared<ViewController>();
    c->setTitle(title);
    return c;
}

class TabBarControllerTest : public ContainerControllerTest {
  protected:
    void SetUp() override {
        ContainerControllerTest::SetUp();
        // Both tabs are set before the controller goes on screen, so only A's appearance is
        // recorded.
        tabs = std::make_shared<TabBarController>();
        a = tabBarTestScreen("A");
        b = tabBarTestScreen("B");
        tabs->setViewControllers({a, b});
        show(tabs);
    }

    std::shared_ptr<TabBarController> tabs;
    std::shared_ptr<ViewController> a, b;
};

TEST_F(TabBarControllerTest, TheSelectedScreenIsTheOnlyOneOnScreen) {
    EXPECT_EQ(take(), (std::vector<std::string>{"A:viewWillAppear", "A:viewDidAppear"}));
    EXPECT_EQ(tabs->childViewControllers().size(), 2u);
    EXPECT_EQ(a->parentViewController(), tabs.get());
    EXPECT_EQ(tabs->selectedViewController(), a.get());
    // B's view was never asked for, because B has not been selected yet.
    EXPECT_FALSE(b->isViewLoaded());
    EXPECT_EQ(a->view()->window(), window.get());
    // The selected screen's content ends above the bar.
    EXPECT_LE(a->view()->frame().maxY(), 400 - TabBarController::kTabBarHeight);

    tabs->setSelectedIndex(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"A:viewWillDisappear", "B:viewWillAppear",
                                                "A:viewDidDisappear", "B:viewDidAppear"}));
    EXPECT_EQ(a->view()->window(), nullptr);
    // Selecting the current index again and selecting an index past the end both return early,
    // with no appearance calls.
    tabs->setSelectedIndex(1);
    tabs->setSelectedIndex(7);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(tabs->selectedIndex(), 1u);
}

TEST_F(TabBarControllerTest, TappingATabSelectsItAndTellsTheOwner) {
    // Discards the events from SetUp, so later checks see only this test's calls.
    take();
    ASSERT_NE(tabs->buttonForTab(0), nullptr);
    EXPECT_EQ(tabs->buttonForTab(0)->currentTitle(), "A");
    EXPECT_TRUE(tabs->buttonForTab(0)->isSelected());
    std::string picked;
    tabs->didSelect = [&](TabBarController&, ViewController& c) { picked = c.title(); };
    input.tap(*tabs->buttonForTab(1));
    // Lets the tap be delivered before the results are checked.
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
    // The old selected screen finishes disappearing before C begins to appear, and A is detached
    // because it is not in the new list.
    tabs->setViewControllers({c});
    EXPECT_EQ(take(), (std::vector<std::string>{"A:viewWillDisappear", "A:viewDidDisappear",
                                                "C:viewWillAppear", "C:viewDidAppear"}));
    EXPECT_EQ(a->parentViewController(), nullptr);
    EXPECT_EQ(tabs->childViewControllers().size(), 1u);
    // An empty list leaves no screen selected.
    tabs->setViewControllers({});
    EXPECT_EQ(tabs->selectedViewController(), nullptr);
}

}  // namespace
}  // namespace ui
