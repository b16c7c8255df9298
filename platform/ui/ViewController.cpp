/*
 * Manages a controller's root view, its appearance callbacks, child controllers, modal
 * presentation and window or screen size changes. Appearance is driven from the main run loop:
 * before each wait, updateAppearances walks every controller reachable from window roots and from
 * the registry of loaded controllers, compares isOnScreen with the stored state, and sends the
 * will and did callbacks. Presenting and dismissing always run on the presentation root. While it
 * is transitioning, further requests wait in its pending_ queue and run in order from
 * transitionFinished. Hooks, the loaded list and the observer flag live in one process-wide
 * Registry.
 */
#include "platform/ui/ViewController.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/PresentationContainerView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace ui {

// The view a controller makes by default: tells its controller about layout.
class ControllerRootView : public View {
public:
    explicit ControllerRootView(const Rect& frame) : View(frame) {}
    void layoutSubviews() override {
        // The view may outlive its controller; then it lays out alone.
        auto owner = std::dynamic_pointer_cast<ViewController>(controller());
        // controller() locks a weak pointer, so owner is null once the controller is gone or when
        // the controller is not a ViewController; layout then runs without the will/did calls.
        if (owner) owner->viewWillLayoutSubviews();
        View::layoutSubviews();
        if (owner) owner->viewDidLayoutSubviews();
    }
};

namespace {

// Process-wide state shared by every controller: appearance hooks keyed by id, loaded controllers
// held weakly so the registry never keeps one alive, and whether the run-loop observer is
// installed.
struct Registry {
    std::vector<std::pair<size_t, ViewController::AppearanceHook>> hooks;
    // Ids start at 1 and only grow, so a removed hook's id is not handed out again.
    size_t nextHook = 1;
    // Controllers whose view has been loaded, in load order.
    std::vector<std::weak_ptr<fnd::Object>> loaded;
    bool observing = false;
};

Registry& registry() {
    // Allocated and never deleted, so the registry stays valid during static destruction.
    static Registry* r = new Registry();
    return *r;
}

// Only this variable's address matters: it is the unique key for the window's associated root
// controller.
const char kRootControllerKey = 0;

// Called from every constructor; the flag makes the observer be installed once, after which every
// BeforeWaiting pass of the main loop runs updateAppearances.
void observeMainLoop() {
    Registry& r = registry();
    if (r.observing) return;
    r.observing = true;
    dispatch::RunLoop::main().addObserver(dispatch::RunLoop::BeforeWaiting,
                                          [](dispatch::RunLoop::Activity) { ViewController::updateAppearances(); });
}

// Posts to the main queue, so the function runs after the current call returns and never
// re-entrantly; an empty function is dropped.
void callSoon(std::function<void()> fn) {
    if (fn) dispatch::Queue::main().async(std::move(fn));
}

}  // namespace

const char* appearanceCallbackName(AppearanceCallback c) {
    switch (c) {
        case AppearanceCallback::WillAppear: return "viewWillAppear";
        case AppearanceCallback::DidAppear: return "viewDidAppear";
        case AppearanceCallback::WillDisappear: return "viewWillDisappear";
        case AppearanceCallback::DidDisappear: return "viewDidDisappear";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// ---------------------------------------------------------------- coordinator

void TransitionCoordinator::animateAlongside(std::function<void()> alongside, std::function<void()> completion) {
    // Empty functions are ignored, so running the lists never calls an empty std::function.
    if (alongside) alongside_.push_back(std::move(alongside));
    if (completion) completions_.push_back(std::move(completion));
}

void TransitionCoordinator::runAlongside() {
    // The list is moved out before running, so a block that registers another block does not
    // change the vector being iterated; the new one waits for a later call.
    auto list = std::move(alongside_);
    for (auto& f : list) f();
}

void TransitionCoordinator::runCompletions() {
    auto list = std::move(completions_);
    for (auto& f : list) f();
}

// ---------------------------------------------------------------- life

namespace {

using AppearanceBody = std::function<void(fnd::Object&, bool)>;
// Never destroyed: view controllers may still appear or disappear during static teardown.
const AppearanceBody& originalAppearanceBody() {
    static const auto* body = new AppearanceBody([](fnd::Object&, bool) {});
    return *body;
}

}  // namespace

// Idempotent: returns at once when the class exists, and gives up silently if registration fails.
// Both appearance methods get the no-op body.
void ViewController::registerRuntimeClass() {
    if (rt::classExists(kRuntimeClassName)) return;
    if (!rt::registerClass({kRuntimeClassName, "", {}, sizeof(ViewController)})) return;
    rt::Class* cls = rt::classNamed(kRuntimeClassName);
    rt::addMethod(cls, "viewDidAppear:", rt::makeImp<void(fnd::Object&, bool)>(originalAppearanceBody()));
    rt::addMethod(cls, "viewDidDisappear:", rt::makeImp<void(fnd::Object&, bool)>(originalAppearanceBody()));
}

void ViewController::viewDidAppear(bool animated) {
    // Goes through the runtime class, with the no-op body as the fallback.
    rt::callBase<void, bool>(kRuntimeClassName, "viewDidAppear:", *this, originalAppearanceBody(), animated);
}

void ViewController::viewDidDisappear(bool animated) {
    rt::callBase<void, bool>(kRuntimeClassName, "viewDidDisappear:", *this, originalAppearanceBody(), animated);
}

ViewController::ViewController() {
    // Ensures the runtime class and the run-loop observer exist before any controller can appear.
    registerRuntimeClass();
    observeMainLoop();
}

ViewController::~ViewController() {
    // Children and the presented controller keep raw back pointers to this one; clearing them
    // prevents dangling pointers.
    for (auto& c : children_) c->parent_ = nullptr;
    if (presented_) presented_->presenting_ = nullptr;
    // A presentation whose controller goes away leaves the screen with it.
    if (container_) container_->removeFromSuperview();
    // Detaches the view so it lays out alone and no longer names this controller as its next
    // responder.
    if (view_) view_->setController({});
}

// Lazy load: loadView runs only while view_ is null. If an override leaves it null, an error is
// logged and the base loadView supplies a plain root view, so the result is never null;
// viewDidLoad runs after each load made here.
std::shared_ptr<View> ViewController::view() {
    if (!view_) {
        loadView();
        if (!view_) {
            fnd::logf(fnd::LogLevel::Error, "ui: %s made no view in loadView; using a plain one", className().c_str());
            ViewController::loadView();
        }
        viewDidLoad();
    }
    return view_;
}

// Requires this controller to be owned by a shared_ptr (shared_from_this). Setting the same view
// does nothing; setting null leaves no view, so the next view() loads again.
void ViewController::setView(std::shared_ptr<View> view) {
    if (view_ == view) return;
    if (view_) view_->setController({});
    view_ = std::move(view);
    if (!view_) return;
    view_->setController(std::static_pointer_cast<Responder>(shared_from_this()));
    auto& loaded = registry().loaded;
    // Expired entries are pruned on each call, and the any_of check keeps each live controller
    // listed once.
    loaded.erase(std::remove_if(loaded.begin(), loaded.end(), [](auto& w) { return w.expired(); }), loaded.end());
    bool listed = std::any_of(loaded.begin(), loaded.end(), [this](auto& w) { return w.lock().get() == this; });
    if (!listed) loaded.push_back(weak_from_this());
}

void ViewController::loadView() {
    // Sized to the whole screen, white, and stretching with its superview in both directions.
    auto v = std::make_shared<ControllerRootView>(Screen::main().bounds());
    v->setBackgroundColor(Color::white());
    v->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    setView(v);
}

void ViewController::setTitle(std::string title) {
    title_ = std::move(title);
    // The navigation item is updated only if it exists; otherwise it takes title_ when first
    // created.
    if (navigationItem_) navigationItem_->setTitle(title_);
}

NavigationItem& ViewController::navigationItem() {
    if (!navigationItem_) {
        navigationItem_ = std::make_shared<NavigationItem>(title_);
    }
    return *navigationItem_;
}

NavigationController* ViewController::navigationController() const {
    // Starts at this controller itself, so a NavigationController returns itself.
    for (const ViewController* c = this; c; c = c->parent_)
        if (auto* nav = dynamic_cast<const NavigationController*>(c)) return const_cast<NavigationController*>(nav);
    return nullptr;
}

// The view's superview first; with no superview, the presenting controller; otherwise the chain
// ends.
Responder* ViewController::nextResponder() const {
    if (view_ && view_->superview()) return view_->superview();
    if (presenting_) return presenting_;
    return nullptr;
}

// ---------------------------------------------------------------- appearance

size_t ViewController::addAppearanceHook(AppearanceHook hook) {
    Registry& r = registry();
    // Returns the id the caller must pass to removeAppearanceHook.
    size_t id = r.nextHook++;
    r.hooks.emplace_back(id, std::move(hook));
    return id;
}

void ViewController::removeAppearanceHook(size_t id) {
    auto& hooks = registry().hooks;
    hooks.erase(std::remove_if(hooks.begin(), hooks.end(), [id](auto& h) { return h.first == id; }), hooks.end());
}

void ViewController::sendAppearance(AppearanceCallback callback, bool animated) {
    // Keeps this controller alive through the callbacks, since a callback or hook may drop the
    // last other reference.
    auto keep = shared_from_this();
    switch (callback) {
        case AppearanceCallback::WillAppear: viewWillAppear(animated); break;
        case AppearanceCallback::DidAppear: viewDidAppear(animated); break;
        case AppearanceCallback::WillDisappear: viewWillDisappear(animated); break;
        case AppearanceCallback::DidDisappear: viewDidDisappear(animated); break;
    }
    auto hooks = registry().hooks;  // a hook may add or remove hooks
    for (auto& [id, hook] : hooks)
        if (hook) hook(*this, callback, animated);
}

void ViewController::forwardToChildren(bool begin, bool appearing, bool animated) {
    // Copies the children because callbacks may add or remove them; children whose view is
    // unloaded or outside this controller's view are skipped.
    if (!shouldAutomaticallyForwardAppearanceMethods() || !view_) return;
    auto children = children_;
    for (auto& c : children) {
        View* cv = c->viewIfLoaded();
        if (!cv || !cv->isDescendantOf(view_.get())) continue;
        if (begin)
            c->beginAppearanceTransition(appearing, animated);
        else
            c->endAppearanceTransition();
    }
}

// A repeated begin in the same direction is ignored, but the opposite direction is accepted
// mid-transition: Appearing then begin(false) sends WillDisappear with no DidAppear. The animated
// flag is saved for the matching end.
void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
    if (appearing) {
        if (appearance_ == AppearanceState::Appeared || appearance_ == AppearanceState::Appearing) return;
        appearance_ = AppearanceState::Appearing;
        pendingAnimated_ = animated;
        sendAppearance(AppearanceCallback::WillAppear, animated);
    } else {
        if (appearance_ == AppearanceState::Disappeared || appearance_ == AppearanceState::Disappearing) return;
        appearance_ = AppearanceState::Disappearing;
        pendingAnimated_ = animated;
        sendAppearance(AppearanceCallback::WillDisappear, animated);
    }
    forwardToChildren(true, appearing, animated);
}

void ViewController::endAppearanceTransition() {
    // With no transition in progress this does nothing, so an extra end call is harmless.
    if (appearance_ == AppearanceState::Appearing) {
        appearance_ = AppearanceState::Appeared;
        sendAppearance(AppearanceCallback::DidAppear, pendingAnimated_);
        forwardToChildren(false, true, pendingAnimated_);
    } else if (appearance_ == AppearanceState::Disappearing) {
        appearance_ = AppearanceState::Disappeared;
        sendAppearance(AppearanceCallback::DidDisappear, pendingAnimated_);
        forwardToChildren(false, false, pendingAnimated_);
    }
}

// Visible means in a window with no hidden view on the way up; alpha, frame and overlap are not
// considered.
bool ViewController::isOnScreen() const {
    if (!view_) return false;
    Window* w = view_->window();
    if (!w) return false;
    for (const View* v = view_.get(); v; v = v->superview())
        if (v->isHidden()) return false;
    return true;
}

// Walks window roots first, then the loaded registry, visiting children before the presented
// controller; seen stops duplicates and cycles. Only settled states change: a controller already
// Appearing or Disappearing is left alone. Every begin runs before any end, so all Will callbacks
// of a pass come before its Did callbacks, and all are sent as not animated.
void ViewController::updateAppearances() {
    std::vector<std::shared_ptr<ViewController>> order;
    auto seen = [&](ViewController* c) {
        return std::any_of(order.begin(), order.end(), [c](auto& o) { return o.get() == c; });
    };
    std::function<void(const std::shared_ptr<ViewController>&)> walk = [&](const std::shared_ptr<ViewController>& c) {
        if (!c || seen(c.get())) return;
        order.push_back(c);
        for (auto& child : c->children_) walk(child);
        walk(c->presented_);
    };
    for (Window* w : Application::shared().windows()) walk(rootViewController(*w));
    for (auto& weak : registry().loaded)
        if (auto obj = weak.lock()) walk(std::static_pointer_cast<ViewController>(obj));

    std::vector<std::shared_ptr<ViewController>> changing;
    for (auto& c : order) {
        bool visible = c->isOnScreen();
        if (visible && c->appearance_ == AppearanceState::Disappeared) {
            c->beginAppearanceTransition(true, false);
            changing.push_back(c);
        } else if (!visible && c->appearance_ == AppearanceState::Appeared) {
            c->beginAppearanceTransition(false, false);
            changing.push_back(c);
        }
    }
    for (auto& c : changing) c->endAppearanceTransition();
}

// ---------------------------------------------------------------- children

void ViewController::addChildViewController(std::shared_ptr<ViewController> child) {
    // Ignores null, self and a controller that is already a child; a child of another parent is
    // removed there first. willMoveToParentViewController runs before parent_ is set;
    // didMoveToParentViewController is not called here.
    if (!child || child.get() == this) return;
    if (child->parent_ == this) return;
    if (child->parent_) child->removeFromParentViewController();
    child->willMoveToParentViewController(this);
    child->parent_ = this;
    children_.push_back(std::move(child));
}

void ViewController::removeFromParentViewController() {
    ViewController* parent = parent_;
    if (!parent) return;
    // Erasing from the parent's list may drop the last owning reference, so this controller is
    // held until the end.
    auto keep = sharedController();
    auto& list = parent->children_;
    list.erase(std::remove_if(list.begin(), list.end(), [this](auto& c) { return c.get() == this; }), list.end());
    parent_ = nullptr;
    didMoveToParentViewController(nullptr);
}

// ---------------------------------------------------------------- windows

void ViewController::setRootViewController(Window& window, std::shared_ptr<ViewController> controller) {
    // Replacing the root removes the old root's view; null only clears the association. The new
    // view is loaded, fitted to the window and inserted at index 0, below containers added later
    // with addSubview. Appearance follows on the next run-loop pass.
    auto old = rootViewController(window);
    if (old == controller) return;
    if (old && old->view_) old->view_->removeFromSuperview();
    if (!controller) {
        window.removeAssociatedObject(&kRootControllerKey);
        return;
    }
    window.setAssociatedObject(&kRootControllerKey, controller);
    auto v = controller->view();
    v->setFrame(window.bounds());
    v->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    window.insertSubview(v, 0);
}

std::shared_ptr<ViewController> ViewController::rootViewController(const Window& window) {
    return window.associatedObject<ViewController>(&kRootControllerKey);
}

// Defaults to the key window and follows only presented controllers from the root, not children.
ViewController* ViewController::topViewController(Window* window) {
    if (!window) window = Application::shared().keyWindow();
    if (!window) return nullptr;
    ViewController* c = rootViewController(*window).get();
    while (c && c->presented_) c = c->presented_.get();
    return c;
}

// ---------------------------------------------------------------- presentation

ViewController* ViewController::presentationRoot() {
    // The top of the parent chain; presentation state is kept there.
    ViewController* c = this;
    while (c->parent_) c = c->parent_;
    return c;
}

void ViewController::presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                                           std::function<void()> completion) {
    if (!controller) return;
    // A child presents from its topmost ancestor, so one presentation per tree and one pending
    // queue.
    ViewController* p = presentationRoot();
    auto keep = p->sharedController();
    if (p->transitioning_) {
        // Queued work holds its controller weakly: the queue lives on that controller (or
        // on one it owns), so a strong reference would keep both alive for good if the
        // running transition never ends.
        p->pending_.push_back([weak = std::weak_ptr<ViewController>(keep), controller, animated, completion] {
            if (auto self = weak.lock()) self->runPresent(controller, animated, completion);
        });
        return;
    }
    p->runPresent(std::move(controller), animated, std::move(completion));
}

void ViewController::runPresent(std::shared_ptr<ViewController> controller, bool animated,
                                std::function<void()> completion) {
    // Only one presentation at a time per presenter; a second request is logged and dropped, and
    // its completion never runs.
    if (presented_) {
        fnd::logf(fnd::LogLevel::Error, "ui: Attempt to present %s on %s which is already presenting %s",
                  controller->className().c_str(), className().c_str(), presented_->className().c_str());
        return;
    }
    // Rejects a controller that is already presented, is a child elsewhere, or is this controller.
    if (controller->presenting_ || controller->parent_ || controller.get() == this) {
        fnd::logf(fnd::LogLevel::Error, "ui: Attempt to present %s, which is already shown elsewhere",
                  controller->className().c_str());
        return;
    }
    // The container goes into the presenter's window, so the presenter's view must be in one.
    Window* window = view_ ? view_->window() : nullptr;
    if (!window) {
        fnd::logf(fnd::LogLevel::Error, "ui: Attempt to present %s on %s whose view is not in the window hierarchy",
                  controller->className().c_str(), className().c_str());
        return;
    }
    presented_ = controller;
    controller->presenting_ = this;
    controller->beingPresented_ = true;
    transitioning_ = true;
    controller->view();  // loaded before anything is said about appearing
    controller->willBePresented();
    const ModalPresentationStyle style = controller->style_;
    // Only FullScreen covers the presenter; with other styles the presenter stays Appeared.
    const bool coversPresenter = style == ModalPresentationStyle::FullScreen;

    // The container fills the window, goes on top of its subviews, and is laid out before the show
    // animation starts.
    auto container = std::make_shared<PresentationContainerView>(*controller, style, window->bounds());
    controller->container_ = container;
    window->addSubview(container);
    container->layoutIfNeeded();

    auto self = sharedController();
    // Begin order: the presenter's WillDisappear, then the presented WillAppear; in the completion
    // the presented DidAppear comes before the presenter's DidDisappear.
    if (coversPresenter) beginAppearanceTransition(false, animated);
    controller->beginAppearanceTransition(true, animated);
    container->show(animated, controller->presentationDuration(),
                    [self, controller, coversPresenter, completion] {
                        controller->endAppearanceTransition();
                        if (coversPresenter) {
                            // What the full-screen controller covers leaves the screen.
                            View* under = self->container_ ? self->container_.get() : self->view_.get();
                            if (under) under->setHidden(true);
                            self->endAppearanceTransition();
                        }
                        controller->beingPresented_ = false;
                        // The completion first: what it asks for joins the queue after what
                        // was already waiting.
                        if (completion) completion();
                        self->transitionFinished();
                    });
}

void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
    ViewController* p = nullptr;
    // The first controller up the parent chain that presents something dismisses what it presents;
    // otherwise a presented one asks its presenter. So calling this on either the presenter or the
    // presented controller dismisses the same one.
    for (ViewController* c = this; c && !p; c = c->parent_) {
        if (c->presented_) p = c;
        else if (c->presenting_) p = c->presenting_;
    }
    if (!p) {
        // Nothing to dismiss: the completion still runs, later and asynchronously.
        callSoon(std::move(completion));
        return;
    }
    auto keep = p->sharedController();
    if (p->transitioning_) {
        p->pending_.push_back([weak = std::weak_ptr<ViewController>(keep), animated, completion] {
            if (auto self = weak.lock()) self->runDismiss(animated, completion);
        });
        return;
    }
    p->runDismiss(animated, std::move(completion));
}

void ViewController::runDismiss(bool animated, std::function<void()> completion) {
    auto target = presented_;
    if (!target) {
        callSoon(std::move(completion));
        return;
    }
    // Whatever the dismissed controller presents goes first, at once.
    if (target->presented_) target->runDismiss(false, {});
    // If the target is still in a transition of its own, the dismissal waits in the target's queue
    // and retries from there.
    if (target->transitioning_) {
        target->pending_.push_back([weak = std::weak_ptr<ViewController>(sharedController()), animated, completion] {
            if (auto self = weak.lock()) self->runDismiss(animated, completion);
        });
        return;
    }
    const bool coversPresenter = target->style_ == ModalPresentationStyle::FullScreen;
    transitioning_ = true;
    target->beingDismissed_ = true;
    auto self = sharedController();
    target->beginAppearanceTransition(false, animated);
    if (coversPresenter) {
        // Unhidden before WillAppear so isOnScreen agrees with the callbacks that follow.
        View* under = container_ ? container_.get() : view_.get();
        if (under) under->setHidden(false);
        beginAppearanceTransition(true, animated);
    }
    auto container = target->container_;
    auto finish = [self, target, container, coversPresenter, completion] {
        if (container) container->removeFromSuperview();
        // After a popover, the view's corner radius and clipping are reset to 0 and off.
        if (container && container->style() == ModalPresentationStyle::Popover) {
            if (View* v = target->viewIfLoaded()) {
                v->layer().setCornerRadius(0);
                v->setClipsToBounds(false);
            }
        }
        // Order: remove the container, end both appearance transitions, unlink both controllers,
        // run the completion, then drain the queue.
        target->container_.reset();
        target->endAppearanceTransition();
        if (coversPresenter) self->endAppearanceTransition();
        self->presented_.reset();
        target->presenting_ = nullptr;
        target->beingDismissed_ = false;
        if (completion) completion();
        self->transitionFinished();
    };
    if (container)
        container->hide(animated, target->presentationDuration(), finish);
    else
        callSoon(finish);
}

// Runs queued requests in order and stops as soon as one starts a new transition; the rest wait
// for that transition's end.
void ViewController::transitionFinished() {
    transitioning_ = false;
    while (!transitioning_ && !pending_.empty()) {
        auto next = std::move(pending_.front());
        pending_.erase(pending_.begin());
        next();
    }
}

bool ViewController::cancelPresentation() {
    // Refused while not presented or mid-transition. Returns true once a dismissal is requested,
    // even if a popover delegate later vetoes it.
    if (!presenting_ || beingPresented_ || beingDismissed_) return false;
    if (style_ == ModalPresentationStyle::Popover) {
        dismissForPopoverTap();
        return true;
    }
    presenting_->dismissViewController(true);
    return true;
}

void ViewController::dismissForPopoverTap() {
    if (!presenting_ || beingPresented_ || beingDismissed_) return;
    auto delegate = popover_.delegate.lock();
    // The delegate may veto a dismissal caused by a tap outside.
    if (delegate && !delegate->popoverShouldDismiss(*this)) return;
    auto self = sharedController();
    // After the popover is gone, the delegate is told and then the controller itself.
    presenting_->dismissViewController(true, [self, delegate] {
        if (delegate) delegate->popoverDidDismiss(*self);
        self->didDismissByTapOutside();
    });
}

// ---------------------------------------------------------------- size changes

void ViewController::viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator) {
    // Forwards to children, then the presented controller; an override that skips this stops the
    // propagation below it.
    auto children = children_;
    for (auto& c : children) c->viewWillTransitionToSize(size, coordinator);
    if (presented_) presented_->viewWillTransitionToSize(size, coordinator);
}

void ViewController::transitionWindowToSize(Window& window, Size size, bool animated) {
    // Duration 0 when not animated, so the change and the alongside blocks are applied without
    // animation.
    auto coordinator = std::make_shared<TransitionCoordinator>(animated ? kTransitionDuration : 0);
    if (auto root = rootViewController(window)) root->viewWillTransitionToSize(size, *coordinator);
    Rect frame = window.frame();
    Animation::animate(coordinator->transitionDuration(), [&] {
        // The origin is kept; only the size changes.
        window.setFrame({frame.origin, size});
        window.layoutIfNeeded();
        coordinator->runAlongside();
    }, [coordinator](bool) { coordinator->runCompletions(); });
}

// The screen is reconfigured first, keeping its scale. Every root controller is told, but only
// windows whose frame equalled the old screen bounds are resized: with a 1024×768 screen, a window
// at (0,0,1024,768) takes the new size while one at (100,100,300,200) keeps its frame.
void ViewController::transitionScreenToSize(Size size, bool animated) {
    const Rect oldScreen = Screen::main().bounds();
    Screen::main().configure(size, Screen::main().scale());
    auto coordinator = std::make_shared<TransitionCoordinator>(animated ? kTransitionDuration : 0);
    std::vector<Window*> filling;
    for (Window* w : Application::shared().windows()) {
        if (w->frame() == oldScreen) filling.push_back(w);
        if (auto root = rootViewController(*w)) root->viewWillTransitionToSize(size, *coordinator);
    }
    Animation::animate(
        coordinator->transitionDuration(),
        [&] {
            for (Window* w : filling) {
                w->setFrame({oldScreen.origin, size});
                w->layoutIfNeeded();
            }
            coordinator->runAlongside();
        },
        [coordinator](bool) { coordinator->runCompletions(); });
}

}  // namespace ui
