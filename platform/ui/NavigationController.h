#pragma once
// ui::NavigationController — a stack of screens under a navigation bar. Pushing slides the
// new screen in from the right, popping slides it back out; the bar follows with each
// screen's navigation item and a back button. The top screen is its only visible child.
//
// Appearance around a push of B over A: A will-disappear, B will-appear, A did-disappear,
// B did-appear; a pop mirrors it. A push or pop asked for while one runs waits for it.
// Main thread only.

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/NavigationBar.h"
#include "platform/ui/ViewController.h"

namespace ui {

class NavigationController : public ViewController, public NavigationBarDelegate {
public:
    NavigationController() = default;
    explicit NavigationController(std::shared_ptr<ViewController> root);

    std::vector<std::shared_ptr<ViewController>> viewControllers() const { return stack_; }
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated);
    ViewController* topViewController() const { return stack_.empty() ? nullptr : stack_.back().get(); }
    // The top screen, or what it presents.
    ViewController* visibleViewController() const;

    void pushViewController(std::shared_ptr<ViewController> controller, bool animated);
    std::shared_ptr<ViewController> popViewController(bool animated);
    std::vector<std::shared_ptr<ViewController>> popToRootViewController(bool animated);

    NavigationBar& navigationBar();
    bool isNavigationBarHidden() const { return barHidden_; }
    void setNavigationBarHidden(bool hidden, bool animated);

    void loadView() override;
    void viewDidLayoutSubviews() override;

    // NavigationBarDelegate: the back button pops the top screen.
    BarPosition positionForBar(NavigationBar&) override { return BarPosition::TopAttached; }
    bool navigationBarShouldPop(NavigationBar&, NavigationItem&) override;

private:
    Rect contentFrame() const;
    void transition(std::shared_ptr<ViewController> from, std::shared_ptr<ViewController> to, bool push,
                    bool animated, std::function<void()> done);
    void enqueue(std::function<void()> op);
    void finishedOne();

    std::vector<std::shared_ptr<ViewController>> stack_;
    std::shared_ptr<NavigationBar> bar_;
    std::shared_ptr<View> content_;
    bool barHidden_ = false;
    bool busy_ = false;
    std::vector<std::function<void()>> queue_;
};

}  // namespace ui
