/*
 * Shows one child page at a time and changes it with a horizontal slide. setViewControllers,
 * turnForward, turnBackward and the swipe action all end in turn(). turn() swaps page_, places the
 * new view to one side, slides both views by one view width, and finishes the containment and
 * appearance calls in the animation's completion. turning_ stays set for the length of a
 * loaded-view turn, and setViewControllers, turnForward and turnBackward refuse a new turn until
 * it clears.
 */
#include "platform/ui/PageViewController.h"

#include <cmath>

#include "platform/ui/Animation.h"
#include "platform/ui/PanGestureRecognizer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"

namespace ui {

namespace {
// How far (points) a swipe must travel to turn the page.
constexpr double kPageViewSwipeDistance = 60;
}  // namespace

// Answers at most one controller, the page set by the last accepted turn. page_ is assigned before
// any animation starts, so during a turn this already reports the destination.
std::vector<std::shared_ptr<ViewController>> PageViewController::viewControllers() const {
    if (!page_) return {};
    return {page_};
}

void PageViewController::loadView() {
    // The container fills the main screen, resizes with its superview and clips its content, so a
    // page parked one width to either side during a turn stays hidden.
    auto v = std::make_shared<View>(Screen::main().bounds());
    v->setBackgroundColor(Color::white());
    v->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    v->setClipsToBounds(true);
    setView(v);
    // A page set before the view loaded was never given a frame by turn(), so it is placed here to
    // fill the container.
    if (page_) {
        auto pageView = page_->view();
        pageView->setFrame(v->bounds());
        pageView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
        v->addSubview(pageView);
    }
    // The action holds only a weak reference because the controller owns swipe_ and its view holds
    // the recognizer; a strong capture would form a reference cycle.
    std::weak_ptr<PageViewController> weak = std::static_pointer_cast<PageViewController>(sharedController());
    swipe_ = std::make_shared<PanGestureRecognizer>();
    swipe_->addAction([weak](GestureRecognizer& recognizer) {
        auto self = weak.lock();
        // Only a finished pan counts; Began and Changed updates are ignored, and nothing happens
        // once the controller is gone.
        if (!self || recognizer.state() != GestureRecognizer::State::Ended) return;
        double dx = static_cast<PanGestureRecognizer&>(recognizer).translationInView(self->viewIfLoaded()).x;
        // Translation is measured in the container's own coordinates. With the 60-point threshold,
        // a dx of -80 (finger moved left) turns forward, +80 turns backward and -40 does nothing.
        if (std::fabs(dx) < kPageViewSwipeDistance) return;
        bool turned = dx < 0 ? self->turnForward(true) : self->turnBackward(true);
        (void)turned;
    });
    v->addGestureRecognizer(swipe_);
}

void PageViewController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                                            Direction direction, bool animated,
                                            std::function<void(bool)> completion) {
    // The call is refused when the front controller is missing or null, or when a turn is running;
    // completion(false) is the only sign of refusal. Controllers after the first are ignored.
    if (controllers.empty() || !controllers.front() || turning_) {
        if (completion) completion(false);
        return;
    }
    turn(controllers.front(), direction, animated, std::move(completion));
}

// Returns false with no side effects when the data source is gone, no page is shown, a turn runs
// or the source has no next page. On success, didFinishAnimating fires after the turn completes,
// whether the turn came from a swipe or a direct call.
bool PageViewController::turnForward(bool animated) {
    auto source = dataSource_.lock();
    if (!source || !page_ || turning_) return false;
    auto next = source->pageAfter(*this, *page_);
    if (!next) return false;
    auto self = std::static_pointer_cast<PageViewController>(sharedController());
    // The captured strong pointer keeps the controller alive until the turn's completion has run.
    turn(next, Direction::Forward, animated, [self](bool) {
        if (self->didFinishAnimating && self->page_) self->didFinishAnimating(*self, *self->page_);
    });
    return true;
}

// Works like turnForward, but asks pageBefore and slides in the Reverse direction.
bool PageViewController::turnBackward(bool animated) {
    auto source = dataSource_.lock();
    if (!source || !page_ || turning_) return false;
    auto previous = source->pageBefore(*this, *page_);
    if (!previous) return false;
    auto self = std::static_pointer_cast<PageViewController>(sharedController());
    turn(previous, Direction::Reverse, animated, [self](bool) {
        if (self->didFinishAnimating && self->page_) self->didFinishAnimating(*self, *self->page_);
    });
    return true;
}

void PageViewController::turn(std::shared_ptr<ViewController> to, Direction direction, bool animated,
                              std::function<void(bool)> done) {
    auto from = page_;
    // Turning to the page already shown completes at once with true and changes nothing.
    if (to == from) {
        if (done) done(true);
        return;
    }
    // page_ is replaced before willMove is sent, so every callback from here on already sees the
    // new page.
    if (to->parentViewController() != this) addChildViewController(to);
    page_ = to;
    if (from) from->willMoveToParentViewController(nullptr);
    // Without a loaded view there is nothing to animate, so containment finishes synchronously and
    // turning_ is never set.
    if (!isViewLoaded()) {
        if (from) from->removeFromParentViewController();
        to->didMoveToParentViewController(this);
        if (done) done(true);
        return;
    }
    turning_ = true;
    // Appearance callbacks are forwarded only while the container itself is appearing or has
    // appeared, so an off-screen turn produces no will or did events.
    const bool onScreen =
        appearanceState() == AppearanceState::Appeared || appearanceState() == AppearanceState::Appearing;
    Rect frame = viewIfLoaded()->bounds();
    // Forward parks the new page one width to the right and pushes the old page left; Reverse
    // flips both. With a 320-point width, Forward starts toView at x=320 and ends the old view at
    // x=-320.
    const double w = direction == Direction::Forward ? frame.width() : -frame.width();
    auto toView = to->view();
    toView->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    // The starting position is set without animation, so only the slide into place is animated.
    Animation::performWithoutAnimation([&] {
        toView->setFrame(frame.offsetBy(w, 0));
        viewIfLoaded()->addSubview(toView);
    });
    if (onScreen) {
        if (from) from->beginAppearanceTransition(false, animated);
        to->beginAppearanceTransition(true, animated);
    }
    auto self = std::static_pointer_cast<PageViewController>(sharedController());
    // A non-animated turn still goes through Animation with zero duration, so cleanup always runs
    // in the completion block.
    Animation::animate(
        animated ? kTransitionDuration : 0,
        [&] {
            toView->setFrame(frame);
            if (from && from->viewIfLoaded()) from->viewIfLoaded()->setFrame(frame.offsetBy(-w, 0));
        },
        [self, from, to, onScreen, done](bool) {
            if (from && from->viewIfLoaded()) from->viewIfLoaded()->removeFromSuperview();
            if (onScreen) {
                if (from) from->endAppearanceTransition();
                to->endAppearanceTransition();
            }
            if (from) from->removeFromParentViewController();
            to->didMoveToParentViewController(self.get());
            self->turning_ = false;
            if (done) done(true);
        });
}

}  // namespace ui
