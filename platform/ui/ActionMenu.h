#pragma once
// ui::ActionMenu — a short list of options (icon and title) in a popover anchored to a view,
// for menus such as "import from" or "share to". An option added with Order::First goes
// above the options already there, one with Order::Last below them. Picking an option
// closes the menu and then runs its handler; a tap outside closes it and tells the
// delegate the menu was cancelled. Set popoverPresentation().sourceView before presenting
// (without one the menu is centred). Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Image.h"
#include "platform/ui/ViewController.h"

namespace ui {

class ActionMenu;
class Control;

class ActionMenuDelegate {
public:
    virtual ~ActionMenuDelegate() = default;
    virtual void actionMenuWasCancelled(ActionMenu&) {}
};

class ActionMenu : public ViewController {
public:
    enum class Order { First, Last };
    struct Option {
        std::string title;
        ImagePtr image;
        std::function<void()> handler;
    };
    static constexpr double kRowHeight = 50;
    static constexpr double kWidth = 300;

    ActionMenu();

    void addOption(std::string title, ImagePtr image, Order order, std::function<void()> handler);
    // In the order shown, top to bottom.
    const std::vector<Option>& options() const { return options_; }
    // The row of an option, for tests and accessibility (after the view loaded).
    Control* rowForOption(size_t index) const;
    // What a tap on the option's row does.
    void selectOption(size_t index);

    std::shared_ptr<ActionMenuDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ActionMenuDelegate> d) { delegate_ = std::move(d); }

    void loadView() override;

protected:
    void willBePresented() override;
    void didDismissByTapOutside() override;
    // Options a subclass always shows below the ones added (document providers).
    virtual std::vector<Option> fixedOptions() { return {}; }

private:
    void rebuild();
    std::vector<Option> options_;
    std::vector<Option> shown_;
    std::vector<std::shared_ptr<Control>> rows_;
    std::weak_ptr<ActionMenuDelegate> delegate_;
    bool picking_ = false;
};

}  // namespace ui
