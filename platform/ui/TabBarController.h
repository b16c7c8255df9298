#pragma once
// ui::TabBarController — screens side by side behind a tab bar along the bottom edge: one
// button per screen, titled with the screen's title; the selected screen fills the area
// above the bar and is the only one on screen. Every screen is a child; the selected one is
// its only visible child.
//
// Appearance when the selection moves from A to B while the tab controller is on screen:
// A will-disappear, B will-appear, A did-disappear, B did-appear (no animation). Selecting
// the selected screen again, or an index out of range, does nothing. Main thread only.

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/ViewController.h"

namespace ui {

class TabBarController : public ViewController {
  public:
    static constexpr double kTabBarHeight = 49;
    static constexpr size_t kNoSelection = static_cast<size_t>(-1);

    TabBarController() = default;

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return tabs_; }
    // Replaces the screens; the first one is selected (none when the list is empty).
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers);
    size_t selectedIndex() const { return selected_; }
    void setSelectedIndex(size_t index);
    ViewController* selectedViewController() const {
        return selected_ < tabs_.size() ? tabs_[selected_].get() : nullptr;
    }
    // Called after the user picked a tab by its button.
    std::function<void(TabBarController&, ViewController&)> didSelect;

    // The tab bar and its buttons (loads the view).
    View& tabBar();
    Button* buttonForTab(size_t index);

    void loadView() override;

  private:
    Rect contentFrame() const;
    void rebuildButtons();
    void show(size_t from, size_t to);

    std::vector<std::shared_ptr<ViewController>> tabs_;
    size_t selected_ = kNoSelection;
    std::shared_ptr<View> bar_;
    std::vector<std::shared_ptr<Button>> buttons_;
};

}  // namespace ui
