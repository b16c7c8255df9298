/*
 * Keeps a list of child screens and one selected index, and shows the selected screen's view in
 * the area above a bottom bar that has one button per screen. setViewControllers rebuilds the list
 * and hands off to show. show moves the selection and updates the buttons; once the view is loaded
 * it also swaps the child views, with appearance calls around the swap when this controller is on
 * screen. loadView builds the bar and places whichever screen was selected before loading, so the
 * selection can change while the view is still unloaded. Button taps reach back through a weak
 * pointer and go through setSelectedIndex.
 */
#include "platform/ui/TabBarController.h"

#include <algorithm>

#include "platform/ui/Screen.h"

namespace ui {

void TabBarController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers) {
    size_t old = selected_;
    // Taken from the old list before it is replaced, so the screen that is leaving can be removed
    // first.
    auto oldSelected = old < tabs_.size() ? tabs_[old] : nullptr;
    // The outgoing screen leaves the screen first, then every old tab leaves the container.
    if (oldSelected && isViewLoaded()) {
        const bool onScreen =
            appearanceState() == AppearanceState::Appeared || appearanceState() == AppearanceState::Appearing;
        if (onScreen) oldSelected->beginAppearanceTransition(false, false);
        if (oldSelected->viewIfLoaded()) oldSelected->viewIfLoaded()->removeFromSuperview();
        if (onScreen) oldSelected->endAppearanceTransition();
    }
    // Tabs missing from the new list are detached from this parent; tabs that stay keep their
    // parent link and are not added again below.
    for (auto& tab : tabs_) {
        if (std::find(controllers.begin(), controllers.end(), tab) == controllers.end()) {
            tab->willMoveToParentViewController(nullptr);
            tab->removeFromParentViewController();
        }
    }
    tabs_.clear();
    for (auto& controller : controllers) {
        // Null entries and repeats are dropped, so {a, nullptr, a} gives a single tab.
        if (!controller || std::find(tabs_.begin(), tabs_.end(), controller) != tabs_.end()) continue;
        if (controller->parentViewController() != this) {
            addChildViewController(controller);
            controller->didMoveToParentViewController(this);
        }
        tabs_.push_back(controller);
    }
    // Reset before show, so show(kNoSelection, 0) finds no outgoing screen; the old one was
    // already taken off screen above.
    selected_ = kNoSelection;
    // The buttons are built while nothing is selected; show then marks button 0.
    rebuildButtons();
    if (!tabs_.empty()) show(kNoSelection, 0);
}

void TabBarController::setSelectedIndex(size_t index) {
    if (index >= tabs_.size() || index == selected_) return;
    show(selected_, index);
}

void TabBarController::show(size_t from, size_t to) {
    // The index and the buttons update even when the view is not loaded; loadView places the
    // selected screen later.
    selected_ = to;
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setSelected(i == to);
    if (!isViewLoaded()) return;
    auto outgoing = from < tabs_.size() ? tabs_[from] : nullptr;
    auto incoming = tabs_[to];
    const bool onScreen =
        appearanceState() == AppearanceState::Appeared || appearanceState() == AppearanceState::Appearing;
    if (onScreen) {
        if (outgoing) outgoing->beginAppearanceTransition(false, false);
        incoming->beginAppearanceTransition(true, false);
    }
    if (outgoing && outgoing->viewIfLoaded()) outgoing->viewIfLoaded()->removeFromSuperview();
    auto view = incoming->view();
    view->setFrame(contentFrame());
    view->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    // Inserted below the bar so the bar stays drawn over the content.
    viewIfLoaded()->insertSubviewBelow(view, bar_.get());
    if (onScreen) {
        if (outgoing) outgoing->endAppearanceTransition();
        incoming->endAppearanceTransition();
    }
}

Rect TabBarController::contentFrame() const {
    Rect b = viewIfLoaded() ? viewIfLoaded()->bounds() : Screen::main().bounds();
    // The bar's height is taken off the bottom, clamped at zero: a view 400 high gives a content
    // area 351 high, and one 30 high gives 0.
    return {0, 0, b.width(), std::max(0.0, b.height() - kTabBarHeight)};
}

View& TabBarController::tabBar() {
    // Forces the view to load, so bar_ and buttons_ exist before they are read.
    view();
    return *bar_;
}

Button* TabBarController::buttonForTab(size_t index) {
    view();
    return index < buttons_.size() ? buttons_[index].get() : nullptr;
}

void TabBarController::loadView() {
    auto v = std::make_shared<View>(Screen::main().bounds());
    v->setBackgroundColor(Color::white());
    v->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    v->setClipsToBounds(true);
    Rect b = v->bounds();
    bar_ = std::make_shared<View>(Rect{0, b.height() - kTabBarHeight, b.width(), kTabBarHeight});
    // FlexibleTopMargin keeps the bar on the bottom edge when the view is resized.
    bar_->setAutoresizingMask(FlexibleWidth | FlexibleTopMargin);
    bar_->setBackgroundColor(Color::white(0.97));
    v->addSubview(bar_);
    setView(v);
    // Needed here because setViewControllers may have run before loading, when bar_ was null and
    // rebuildButtons returned early.
    rebuildButtons();
    if (selected_ < tabs_.size()) {
        auto selectedView = tabs_[selected_]->view();
        selectedView->setFrame(contentFrame());
        selectedView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
        v->insertSubviewBelow(selectedView, bar_.get());
    }
}

void TabBarController::rebuildButtons() {
    if (!bar_) return;
    for (auto& button : buttons_) button->removeFromSuperview();
    buttons_.clear();
    if (tabs_.empty()) return;
    // Buttons share the bar equally: a bar 320 wide with two tabs gives buttons 160 wide at x 0
    // and 160.
    const double width = bar_->bounds().width() / double(tabs_.size());
    // Weak, so the closure held by a button inside this controller's own view does not keep the
    // controller alive.
    std::weak_ptr<TabBarController> weak = std::static_pointer_cast<TabBarController>(sharedController());
    for (size_t i = 0; i < tabs_.size(); ++i) {
        auto button =
            std::make_shared<Button>(Rect{width * double(i), 0, width, kTabBarHeight}, Button::Type::System);
        button->setTitle(tabs_[i]->title());
        button->setAutoresizingMask(FlexibleLeftMargin | FlexibleWidth | FlexibleRightMargin);
        button->setSelected(i == selected_);
        button->addTarget(TouchUpInside, [weak, i](Control&) {
            auto self = weak.lock();
            if (!self || i >= self->tabs_.size()) return;
            // Read before selecting, so didSelect gets the tapped screen. didSelect runs even for
            // a tab that is already selected, because only setSelectedIndex returns early.
            auto picked = self->tabs_[i];
            self->setSelectedIndex(i);
            if (self->didSelect) self->didSelect(*self, *picked);
        });
        bar_->addSubview(button);
        buttons_.push_back(button);
    }
}

}  // namespace ui
