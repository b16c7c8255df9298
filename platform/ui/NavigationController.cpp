/*
 * Keeps a stack of child view controllers, mirrors each one's navigation item onto its own
 * NavigationBar, and slides their views in and out of a content view that lies under the bar.
 * Every push, pop or replacement goes through enqueue. transition sets busy_, and its completion
 * calls finishedOne, which runs the operations that arrived in the meantime. Each queued operation
 * therefore rechecks the stack when it finally runs. The controller is also the bar's delegate, so
 * a tap on the back button becomes popViewController.
 */
#include "platform/ui/NavigationController.h"

#include <algorithm>

#include "platform/ui/Animation.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Screen.h"

namespace ui {

// The root becomes both a child and the stack's bottom; no view is loaded yet.
NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
    if (root) {
        addChildViewController(root);
        stack_.push_back(std::move(root));
    }
}

// Calling view() loads the view if needed, which creates bar_, so the dereference below has a bar.
NavigationBar& NavigationController::navigationBar() {
    view();
    return *bar_;
}

// The bar is added after the content view, so it draws above it. The bar holds this controller as
// its delegate only weakly. Of the stack, only the top controller's view is loaded and shown.
void NavigationController::loadView() {
    auto v = std::make_shared<View>(Screen::main().bounds());
    v->setBackgroundColor(Color::white());
    v->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    v->setClipsToBounds(true);
    content_ = std::make_shared<View>(v->bounds());
    content_->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    v->addSubview(content_);
    bar_ = std::make_shared<NavigationBar>(Rect{0, 0, v->bounds().width(), NavigationBar::kHeight});
    bar_->setAutoresizingMask(FlexibleWidth);
    bar_->setDelegate(std::static_pointer_cast<NavigationController>(shared_from_this()));
    v->addSubview(bar_);
    setView(v);
    std::vector<std::shared_ptr<NavigationItem>> items;
    for (auto& c : stack_) {
        c->navigationItem();
        items.push_back(c->navigationItem_);
    }
    bar_->setItems(items);
    if (!stack_.empty()) {
        auto top = stack_.back()->view();
        top->setFrame(contentFrame());
        top->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
        content_->addSubview(top);
    }
}

// Below the bar unless the bar is hidden, never negative in height. On content 568 tall with the
// bar shown, the frame is {0, 44, width, 524}.
Rect NavigationController::contentFrame() const {
    Rect b = content_ ? content_->bounds() : Screen::main().bounds();
    double top = barHidden_ ? 0 : NavigationBar::kHeight;
    return {0, top, b.width(), std::max(0.0, b.height() - top)};
}

void NavigationController::viewDidLayoutSubviews() {}

// A presented controller wins over the top of the stack.
ViewController* NavigationController::visibleViewController() const {
    ViewController* top = topViewController();
    if (presentedViewController()) return presentedViewController();
    return top;
}

// Runs the operation at once unless a transition is still animating; otherwise it waits in queue_
// in order.
void NavigationController::enqueue(std::function<void()> op) {
    if (busy_) {
        queue_.push_back(std::move(op));
        return;
    }
    op();
}

// Stops draining as soon as a queued operation starts a transition, because that sets busy_ again;
// that transition's completion resumes the queue. Operations that return early leave busy_ false,
// and the loop goes on.
void NavigationController::finishedOne() {
    busy_ = false;
    while (!busy_ && !queue_.empty()) {
        auto next = std::move(queue_.front());
        queue_.erase(queue_.begin());
        next();
    }
}

void NavigationController::transition(std::shared_ptr<ViewController> from, std::shared_ptr<ViewController> to,
                                      bool push, bool animated, std::function<void()> done) {
    // Without a loaded view or a destination there is no animation. The old view is just removed
    // and done runs, and busy_ is never set.
    if (!isViewLoaded() || !to) {
        if (from && from->isViewLoaded()) from->viewIfLoaded()->removeFromSuperview();
        if (done) done();
        return;
    }
    busy_ = true;
    // Only a controller on screen says anything about appearing.
    const bool onScreen = appearanceState() == AppearanceState::Appeared ||
                          appearanceState() == AppearanceState::Appearing;
    Rect frame = contentFrame();
    double w = frame.width();
    auto toView = to->view();
    toView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    Animation::performWithoutAnimation([&] {
        // A push starts the new view a full width to the right, above the old one. A pop starts it
        // a third of a width to the left, beneath the outgoing view.
        toView->setFrame(frame.offsetBy(push ? w : -w / 3, 0));
        if (push) content_->addSubview(toView);
        else if (from && from->viewIfLoaded()) content_->insertSubviewBelow(toView, from->viewIfLoaded());
        else content_->addSubview(toView);
    });
    // Appearance calls are made only while this controller is itself appearing or appeared, so
    // screens off the window get none.
    if (onScreen) {
        if (from) from->beginAppearanceTransition(false, animated);
        to->beginAppearanceTransition(true, animated);
    }
    auto self = std::static_pointer_cast<NavigationController>(sharedController());
    Animation::animate(animated ? kTransitionDuration : 0, [&] {
        toView->setFrame(frame);
        if (from && from->viewIfLoaded()) from->viewIfLoaded()->setFrame(frame.offsetBy(push ? -w / 3 : w, 0));
    }, [self, from, to, onScreen, done](bool) {
        if (from && from->viewIfLoaded()) from->viewIfLoaded()->removeFromSuperview();
        if (onScreen) {
            if (from) from->endAppearanceTransition();
            to->endAppearanceTransition();
        }
        if (done) done();
        self->finishedOne();
    });
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller, bool animated) {
    // A null controller is ignored. One already on the stack is ignored too, checked when the
    // queued operation runs, since the stack may change in between.
    if (!controller) return;
    auto self = std::static_pointer_cast<NavigationController>(sharedController());
    enqueue([self, controller, animated] {
        if (std::find(self->stack_.begin(), self->stack_.end(), controller) != self->stack_.end()) return;
        auto from = self->stack_.empty() ? nullptr : self->stack_.back();
        self->addChildViewController(controller);
        self->stack_.push_back(controller);
        if (self->bar_) self->bar_->pushItem(controller->navigationItem_ ? controller->navigationItem_ : [&] {
            controller->navigationItem();
            return controller->navigationItem_;
        }());
        self->transition(from, controller, true, animated, [controller, self] {
            controller->didMoveToParentViewController(self.get());
        });
    });
}

// With fewer than two screens, nothing is popped and null is returned. Otherwise the current top
// is returned at once, even when the pop waits in the queue; when it runs, it does nothing if that
// controller is no longer the top.
std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
    if (stack_.size() < 2) return nullptr;
    auto popped = stack_.back();
    auto self = std::static_pointer_cast<NavigationController>(sharedController());
    enqueue([self, popped, animated] {
        if (self->stack_.size() < 2 || self->stack_.back() != popped) return;
        self->stack_.pop_back();
        popped->willMoveToParentViewController(nullptr);
        // After navigationBarShouldPop the bar's top is still this item, so this call is what
        // takes it off the bar; popping twice would drop the item underneath too.
        if (self->bar_ && self->bar_->topItem() == popped->navigationItem_.get()) self->bar_->popItem();
        self->transition(popped, self->stack_.back(), false, animated, [popped] {
            popped->removeFromParentViewController();
        });
    });
    return popped;
}

// The returned list is what the stack held at call time; the queued operation recomputes from the
// stack as it is when it runs. The screens in between leave at once, and only the top animates
// out.
std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewController(bool animated) {
    std::vector<std::shared_ptr<ViewController>> popped;
    if (stack_.size() < 2) return popped;
    popped.assign(stack_.begin() + 1, stack_.end());
    auto self = std::static_pointer_cast<NavigationController>(sharedController());
    enqueue([self, animated] {
        if (self->stack_.size() < 2) return;
        auto top = self->stack_.back();
        std::vector<std::shared_ptr<ViewController>> gone(self->stack_.begin() + 1, self->stack_.end());
        self->stack_.resize(1);
        std::vector<std::shared_ptr<NavigationItem>> items{self->stack_[0]->navigationItem_};
        if (self->bar_) self->bar_->setItems(items);
        for (auto& g : gone)
            if (g != top) g->removeFromParentViewController();
        top->willMoveToParentViewController(nullptr);
        self->transition(top, self->stack_[0], false, animated, [top] { top->removeFromParentViewController(); });
    });
    return popped;
}

// Old controllers missing from the new list leave at once, except the current top, which leaves
// after the slide if it is not kept. Every new controller is added as a child and given a bar
// item. The change always animates as a push. An empty list goes down transition's no-destination
// path and just removes the old view.
void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                                              bool animated) {
    auto self = std::static_pointer_cast<NavigationController>(sharedController());
    enqueue([self, controllers, animated] {
        auto from = self->stack_.empty() ? nullptr : self->stack_.back();
        for (auto& old : std::vector<std::shared_ptr<ViewController>>(self->stack_))
            if (std::find(controllers.begin(), controllers.end(), old) == controllers.end() && old != from)
                old->removeFromParentViewController();
        self->stack_.clear();
        std::vector<std::shared_ptr<NavigationItem>> items;
        for (auto& c : controllers) {
            self->addChildViewController(c);
            self->stack_.push_back(c);
            c->navigationItem();
            items.push_back(c->navigationItem_);
        }
        if (self->bar_) self->bar_->setItems(items);
        auto to = self->stack_.empty() ? nullptr : self->stack_.back();
        // The same top means nothing moves, so no transition runs and the queue is not held.
        if (to == from) {
            self->busy_ = false;
            return;
        }
        bool fromGone = from && std::find(controllers.begin(), controllers.end(), from) == controllers.end();
        self->transition(from, to, true, animated, [from, fromGone] {
            if (fromGone) from->removeFromParentViewController();
        });
    });
}

// Before the view loads, only the flag is stored, and contentFrame reads it at load. After that,
// the bar slides up by its own height and the top view is resized to the new content frame.
void NavigationController::setNavigationBarHidden(bool hidden, bool animated) {
    if (hidden == barHidden_) return;
    barHidden_ = hidden;
    if (!bar_) return;
    Animation::animate(animated ? kTransitionDuration : 0, [&] {
        bar_->setFrame({0, hidden ? -NavigationBar::kHeight : 0, bar_->bounds().width(), NavigationBar::kHeight});
        if (auto top = topViewController(); top && top->viewIfLoaded()) top->viewIfLoaded()->setFrame(contentFrame());
    });
}

// popViewController removes the bar item itself, so returning false keeps the bar from popping a
// second item.
bool NavigationController::navigationBarShouldPop(NavigationBar&, NavigationItem&) {
    popViewController(true);
    return false;  // the pop above takes the item off the bar
}

}  // namespace ui
