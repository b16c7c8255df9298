/*
 * Builds and lays out an alert or action sheet from its actions, text fields and content
 * controller, and turns button taps and keys into a dismissal followed by the action's handler.
 * Anything added after the view has loaded calls rebuild. rebuild recreates every button and
 * separator from actions_ and re-adds the fields and the content view. layoutAlert then stacks
 * them top to bottom and sets the view's frame and preferred content size. willBePresented picks
 * popover or alert presentation before rebuilding, so the layout uses the final width.
 * selectAction and its dismissal completion share the handling_ flag.
 */
#include "platform/ui/AlertController.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Error.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextField.h"

namespace ui {

namespace {

constexpr double kPad = 16;
constexpr double kTopPad = 20;
const Color kDestructive = Color::rgb255(255, 59, 48);
const Color kSeparator = Color::black().withAlpha(0.2);

}  // namespace

// Stores the state so buttons built later start with it, and also updates the current button if it
// still exists.
void AlertAction::setEnabled(bool on) {
    enabled_ = on;
    if (auto b = button_.lock()) b->setEnabled(on);
}

AlertController::AlertController(std::string title, std::string message, Style style)
    : message_(std::move(message)), style_(style) {
    setTitle(std::move(title));
    setModalPresentationStyle(ModalPresentationStyle::Alert);
}

void AlertController::setMessage(std::string message) {
    message_ = std::move(message);
    if (isViewLoaded()) rebuild();
}

void AlertController::addAction(std::shared_ptr<AlertAction> action) {
    if (!action) return;
    // The check runs before appending, so a refused second Cancel leaves actions_ unchanged.
    if (action->style() == AlertAction::Style::Cancel && cancelAction())
        throw fnd::Exception(fnd::kInvalidArgumentException, "An alert can have only one Cancel action");
    actions_.push_back(std::move(action));
    if (isViewLoaded()) rebuild();
}

std::shared_ptr<AlertAction> AlertController::addAction(std::string title, AlertAction::Style style,
                                                        AlertAction::Handler handler) {
    auto a = std::make_shared<AlertAction>(std::move(title), style, std::move(handler));
    addAction(a);
    return a;
}

AlertAction* AlertController::cancelAction() const {
    for (auto& a : actions_)
        if (a->style() == AlertAction::Style::Cancel) return a.get();
    return nullptr;
}

void AlertController::addTextField(std::function<void(TextField&)> configure) {
    if (style_ != Style::Alert)
        throw fnd::Exception(fnd::kInvalidArgumentException, "Text fields can only be added to an alert");
    auto field = std::make_shared<TextField>();
    if (configure) configure(*field);
    fields_.push_back(field);
    if (isViewLoaded()) rebuild();
}

void AlertController::setContentViewController(std::shared_ptr<ViewController> controller) {
    // Same pointer: nothing changes. Otherwise the old controller's view leaves the alert's view
    // and the controller leaves the child list before the new one is adopted.
    if (content_ == controller) return;
    if (content_) {
        if (View* v = content_->viewIfLoaded()) v->removeFromSuperview();
        content_->removeFromParentViewController();
    }
    content_ = std::move(controller);
    if (content_) addChildViewController(content_);
    if (isViewLoaded()) rebuild();
}

bool AlertController::inPopover() {
    // Only an action sheet whose source view is still alive counts as a popover; an Alert style is
    // never one, even with a source view set.
    return style_ == Style::ActionSheet && popoverPresentation().sourceView.lock() != nullptr;
}

void AlertController::willBePresented() {
    // The style is chosen at presentation time because the source view can be set at any point
    // after construction.
    setModalPresentationStyle(inPopover() ? ModalPresentationStyle::Popover : ModalPresentationStyle::Alert);
    rebuild();
}

Button* AlertController::buttonForAction(const AlertAction& action) const {
    for (auto& [a, b] : buttons_)
        if (a.get() == &action) return b.get();
    return nullptr;
}

void AlertController::loadView() {
    auto v = std::make_shared<View>(Rect{0, 0, kAlertWidth, 100});
    v->setBackgroundColor(Color::white(0.97));
    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setNumberOfLines(0);
    titleLabel_->setTextAlignment(TextAlignment::Center);
    titleLabel_->setAccessibilityTraits(TraitHeader);
    messageLabel_ = std::make_shared<Label>();
    messageLabel_->setNumberOfLines(0);
    messageLabel_->setTextAlignment(TextAlignment::Center);
    messageLabel_->setFont(Font::system(13));
    v->addSubview(titleLabel_);
    v->addSubview(messageLabel_);
    setView(v);
    rebuild();
}

void AlertController::rebuild() {
    View& v = *view();
    // Old buttons and separators are thrown away, so repeated calls never stack duplicates. Fields
    // and the content view keep their views and are added only if they are not already children.
    for (auto& [a, b] : buttons_) b->removeFromSuperview();
    for (auto& s : separators_) s->removeFromSuperview();
    buttons_.clear();
    separators_.clear();
    for (auto& f : fields_)
        if (f->superview() != &v) v.addSubview(f);
    if (content_) {
        auto cv = content_->view();
        if (cv->superview() != &v) v.addSubview(cv);
    }

    // Buttons in the order shown: Cancel last in a column, first in a pair.
    std::vector<std::shared_ptr<AlertAction>> shown;
    std::shared_ptr<AlertAction> cancel;
    for (auto& a : actions_) {
        if (a->style() == AlertAction::Style::Cancel) cancel = a;
        else shown.push_back(a);
    }
    const bool popover = inPopover();
    // A pair counts Cancel too. OK plus Cancel is a pair, so Cancel goes first (left). Three
    // actions make a column with Cancel at the bottom. In a popover Cancel gets no button at all,
    // because a tap outside stands for it.
    const bool pair = style_ == Style::Alert && shown.size() + (cancel ? 1 : 0) == 2;
    if (cancel && !popover) {
        if (pair) shown.insert(shown.begin(), cancel);
        else shown.push_back(cancel);
    }
    for (auto& a : shown) {
        auto b = std::make_shared<Button>(Button::Type::System);
        b->setTitle(a->title());
        bool bold = a->style() == AlertAction::Style::Cancel || a.get() == preferred_.get();
        // In an action sheet the preferred action is not bold; only Cancel is.
        if (style_ == Style::ActionSheet) bold = a->style() == AlertAction::Style::Cancel;
        b->titleLabel().setFont(Font::system(17, bold ? Font::Weight::Semibold : Font::Weight::Regular));
        if (a->style() == AlertAction::Style::Destructive) b->setTitleColor(kDestructive);
        b->setEnabled(a->isEnabled());
        // The closure holds weak references, so it keeps neither the action nor the alert alive; a
        // tap after either has gone does nothing.
        std::weak_ptr<AlertAction> weakAction = a;
        std::weak_ptr<fnd::Object> weakSelf = weak_from_this();
        b->addTarget(TouchUpInside, [weakAction, weakSelf](Control&) {
            auto self = std::static_pointer_cast<AlertController>(weakSelf.lock());
            auto action = weakAction.lock();
            if (self && action) self->selectAction(*action);
        });
        a->setButton(b);
        v.addSubview(b);
        buttons_.emplace_back(a, b);
    }
    layoutAlert();
}

void AlertController::layoutAlert() {
    View& v = *view();
    const bool sheet = style_ == Style::ActionSheet;
    const double w = inPopover() ? kSheetWidth : kAlertWidth;
    const double inner = w - 2 * kPad;
    titleLabel_->setText(title());
    if (sheet) {
        titleLabel_->setFont(Font::system(13, Font::Weight::Semibold));
        titleLabel_->setTextColor(Color::gray());
        messageLabel_->setTextColor(Color::gray());
    } else {
        titleLabel_->setFont(Font::system(17, Font::Weight::Semibold));
        titleLabel_->setTextColor(Color::black());
        messageLabel_->setTextColor(Color::black());
    }
    messageLabel_->setText(message_);

    double y = 0;
    bool header = false;
    // Empty labels are hidden and take no space. The first visible item gets the 20-point top gap
    // and later ones smaller gaps: 4 before a label, 16 before the content, 12 before each field.
    // Heights are rounded up to whole points.
    auto placeLabel = [&](Label& l) {
        if (l.text().empty()) {
            l.setHidden(true);
            return;
        }
        l.setHidden(false);
        y += header ? 4 : kTopPad;
        header = true;
        Size s = l.sizeThatFits({inner, 10000});
        l.setFrame({kPad, y, inner, std::ceil(s.height)});
        y += std::ceil(s.height);
    };
    placeLabel(*titleLabel_);
    placeLabel(*messageLabel_);
    if (content_) {
        View& cv = *content_->view();
        double h = content_->preferredContentSize().height;
        // The height falls back from the preferred content size to the fitting height, then to 44
        // when both are zero or negative.
        if (h <= 0) h = cv.sizeThatFits({inner, 10000}).height;
        if (h <= 0) h = 44;
        y += header ? 16 : kTopPad;
        header = true;
        cv.setFrame({kPad, y, inner, h});
        y += h;
    }
    for (auto& f : fields_) {
        y += header ? 12 : kTopPad;
        header = true;
        f->setFrame({kPad, y, inner, TextField::kHeight});
        y += TextField::kHeight;
    }
    // Bottom padding is added only when a title, message, content or field sits above the buttons.
    if (header) y += kTopPad;

    auto separator = [&](const Rect& r) {
        auto s = std::make_shared<View>(r);
        s->setBackgroundColor(kSeparator);
        s->setUserInteractionEnabled(false);
        v.addSubview(s);
        separators_.push_back(s);
    };
    // Counts buttons_ rather than actions, so the layout matches what rebuild made. In a 270-wide
    // alert each half is 135 wide, with the vertical separator at x = 135.
    const bool pair = style_ == Style::Alert && buttons_.size() == 2;
    if (pair) {
        separator({0, y, w, 0.5});
        buttons_[0].second->setFrame({0, y, w / 2, kButtonHeight});
        buttons_[1].second->setFrame({w / 2, y, w / 2, kButtonHeight});
        separator({w / 2, y, 0.5, kButtonHeight});
        y += kButtonHeight;
    } else {
        for (auto& [a, b] : buttons_) {
            // A button at y = 0 has nothing above it, so it gets no top separator.
            if (y > 0) separator({0, y, w, 0.5});
            b->setFrame({0, y, w, kButtonHeight});
            y += kButtonHeight;
        }
    }
    v.setFrame({0, 0, w, y});
    setPreferredContentSize({w, y});
}

void AlertController::selectAction(AlertAction& action) {
    // handling_ stops a second tap or key from starting another dismissal while one is under way.
    // A disabled action ignores taps and keys alike.
    if (!action.isEnabled() || handling_) return;
    std::shared_ptr<AlertAction> keep;
    // Finds the owning shared_ptr so the action outlives the dismissal callback; an action not in
    // this alert is ignored.
    for (auto& a : actions_)
        if (a.get() == &action) keep = a;
    if (!keep) return;
    // When the alert is not presented there is nothing to dismiss, so the handler runs at once.
    if (!presentingViewController()) {
        keep->run();
        return;
    }
    handling_ = true;
    // The completion holds a strong pointer to the alert, so it still exists when handling_ is
    // cleared. The handler runs only after the dismissal completes.
    auto self = sharedController();
    dismissViewController(true, [keep, self] {
        std::static_pointer_cast<AlertController>(self)->handling_ = false;
        keep->run();
    });
}

void AlertController::didDismissByTapOutside() {
    // A tap outside has already dismissed the alert, so Cancel's handler runs directly rather than
    // through selectAction. Without a Cancel action nothing runs.
    if (AlertAction* cancel = cancelAction()) {
        for (auto& a : actions_)
            if (a.get() == cancel) a->run();
    }
}

void AlertController::viewDidAppear(bool) {
    // The first text field takes typing. Otherwise the alert itself becomes first responder, so
    // Escape and Return reach keyPressed.
    if (!fields_.empty())
        fields_.front()->beginEditing();
    else
        becomeFirstResponder();
}

void AlertController::viewWillDisappear(bool) {
    // Every field stops editing before the alert goes, and the alert gives up first responder.
    for (auto& f : fields_) f->endEditing();
    resignFirstResponder();
}

bool AlertController::cancelPresentation() {
    AlertAction* cancel = cancelAction();
    if (!cancel) return false;
    selectAction(*cancel);
    return true;
}

bool AlertController::keyPressed(const KeyEvent& key) {
    if (key.key == Key::Escape) {
        // Escape is consumed even without a Cancel action, so it never reaches the base class.
        if (AlertAction* cancel = cancelAction()) selectAction(*cancel);
        return true;
    }
    if (key.key == Key::Return) {
        AlertAction* target = preferred_.get();
        // Without a preferred action, Return picks the single non-Cancel action; for OK plus
        // Cancel that is OK. With two or more such actions, or none, nothing is picked, but the
        // key is still consumed.
        if (!target) {
            std::vector<AlertAction*> others;
            for (auto& a : actions_)
                if (a->style() != AlertAction::Style::Cancel) others.push_back(a.get());
            if (others.size() == 1) target = others.front();
        }
        if (target) selectAction(*target);
        return true;
    }
    return ViewController::keyPressed(key);
}

}  // namespace ui
