#pragma once
// ui::AlertController — a message with buttons: an alert (centred, over a dimmed screen)
// or an action sheet (a popover pointing at its source view when one is set, else centred
// like an alert). Actions have a style: at most one Cancel (bold; last in a column, left of
// a pair; left out of an action sheet in a popover, where a tap outside stands for it) and
// Destructive ones (red). An alert may also hold text fields and a content controller (for
// example a progress bar) between the message and the buttons.
//
// A button dismisses the alert and, once it has gone, runs its action's handler. Escape
// does what the Cancel action does, Return what the preferred action does (or the only
// action that is not Cancel). Dismissing in code runs no handler.
//
// Misuse raises fnd::Exception (kInvalidArgumentException): a second Cancel action, or a
// text field on an action sheet. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ViewController.h"

namespace ui {

class Button;
class Label;
class TextField;

class AlertAction {
public:
    enum class Style { Default, Cancel, Destructive };
    using Handler = std::function<void(AlertAction&)>;

    AlertAction(std::string title, Style style = Style::Default, Handler handler = {})
        : title_(std::move(title)), style_(style), handler_(std::move(handler)) {}

    const std::string& title() const { return title_; }
    Style style() const { return style_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);
    void run() {
        if (handler_) handler_(*this);
    }

    // The button showing the action (set by the alert).
    void setButton(std::weak_ptr<Button> b) { button_ = std::move(b); }

private:
    std::string title_;
    Style style_;
    Handler handler_;
    bool enabled_ = true;
    std::weak_ptr<Button> button_;
};

class AlertController : public ViewController {
public:
    enum class Style { ActionSheet, Alert };
    static constexpr double kAlertWidth = 270;
    static constexpr double kSheetWidth = 304;
    static constexpr double kButtonHeight = 44;

    AlertController(std::string title, std::string message, Style style = Style::Alert);

    const std::string& message() const { return message_; }
    void setMessage(std::string message);
    Style preferredStyle() const { return style_; }

    void addAction(std::shared_ptr<AlertAction> action);
    std::shared_ptr<AlertAction> addAction(std::string title, AlertAction::Style style,
                                           AlertAction::Handler handler = {});
    const std::vector<std::shared_ptr<AlertAction>>& actions() const { return actions_; }
    AlertAction* preferredAction() const { return preferred_.get(); }
    void setPreferredAction(std::shared_ptr<AlertAction> action) { preferred_ = std::move(action); }

    void addTextField(std::function<void(TextField&)> configure = {});
    const std::vector<std::shared_ptr<TextField>>& textFields() const { return fields_; }

    // A controller whose view is shown between the message and the buttons, as tall as its
    // preferred content height (else its view's fitting height), inset 16 points at the sides.
    ViewController* contentViewController() const { return content_.get(); }
    void setContentViewController(std::shared_ptr<ViewController> controller);

    // The button of an action (nullptr before the view loads, and for the Cancel action of
    // an action sheet in a popover).
    Button* buttonForAction(const AlertAction& action) const;
    // What a tap on the action's button does.
    void selectAction(AlertAction& action);

    void loadView() override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    double presentationDuration() const override { return 0.2; }
    bool canBecomeFirstResponder() const override { return true; }
    bool keyPressed(const KeyEvent& key) override;
    // Escape takes the cancel action; an alert without one stays until a button is pressed.
    bool cancelPresentation() override;

protected:
    void didDismissByTapOutside() override;
    void willBePresented() override;

private:
    bool inPopover();
    void rebuild();
    void layoutAlert();
    AlertAction* cancelAction() const;

    std::string message_;
    Style style_;
    std::vector<std::shared_ptr<AlertAction>> actions_;
    std::shared_ptr<AlertAction> preferred_;
    std::vector<std::shared_ptr<TextField>> fields_;
    std::shared_ptr<ViewController> content_;

    std::shared_ptr<Label> titleLabel_, messageLabel_;
    std::vector<std::pair<std::shared_ptr<AlertAction>, std::shared_ptr<Button>>> buttons_;
    std::vector<std::shared_ptr<View>> separators_;
    bool handling_ = false;
};

}  // namespace ui
