#pragma once
// ui::ViewController — manages one screen's view: loads it on first use, is told when it
// appears and disappears, holds child controllers, and presents other controllers modally
// (full screen, form sheet, popover) over its window.
//
// Appearance: viewWillAppear / viewDidAppear / viewWillDisappear / viewDidDisappear come in
// pairs and in order (never two will-calls in a row for one controller). They are sent
//  - around a presentation or dismissal: present B over A (full screen) gives
//    A will-disappear, B will-appear, B did-appear, A did-disappear, then the completion;
//    dismissal gives B will-disappear, A will-appear, B did-disappear, A did-appear. A form
//    sheet or popover leaves the presenting controller on screen: it gets nothing;
//  - by containers (the navigation controller) around their transitions;
//  - otherwise whenever a controller's view enters or leaves a visible window (checked
//    before the main loop waits), parents before children.
// Every one of these calls passes through sendAppearance(), which runs the process-wide
// hooks (addAppearanceHook) right after the controller's own method: one place where a
// library can watch every screen of the app.
//
// Presentation: a controller presents from the root of its parent chain, one at a time.
// Presenting while that controller already presents something is refused with a log line
// (its completion is not called), like the platform. A present or dismiss asked for while
// a transition of the same presenter runs waits for it and then runs (the platform drops
// it; waiting keeps a progress alert that finishes early from staying up).
// Completions always run asynchronously on the main loop, after the did-callbacks.
//
// Ownership: a parent owns its children; a presenter owns what it presents; a window owns
// its root controller (setRootViewController). Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/Responder.h"

namespace ui {

class View;
class Window;
class NavigationController;
class NavigationItem;
class PresentationContainerView;
class ViewController;

// Alert: centred at its preferred size over a dimmed window, fading in (alert controllers).
enum class ModalPresentationStyle { FullScreen, OverFullScreen, FormSheet, Popover, Alert };

enum class AppearanceCallback { WillAppear, DidAppear, WillDisappear, DidDisappear };
const char* appearanceCallbackName(AppearanceCallback c);

// Arrow directions of a popover (a mask); 0 means no arrow (centred on the source rect).
enum PopoverArrowDirection : unsigned {
    PopoverArrowNone = 0,
    PopoverArrowUp = 1u << 0,
    PopoverArrowDown = 1u << 1,
    PopoverArrowLeft = 1u << 2,
    PopoverArrowRight = 1u << 3,
    PopoverArrowAny = 0xfu,
};

class PopoverPresentationDelegate {
public:
    virtual ~PopoverPresentationDelegate() = default;
    // A tap outside the popover: true lets it close.
    virtual bool popoverShouldDismiss(ViewController& /*presented*/) { return true; }
    // After a tap outside closed it (not after a dismiss asked for in code).
    virtual void popoverDidDismiss(ViewController& /*presented*/) {}
};

// Where a popover points; set on the controller before presenting it.
struct PopoverPresentation {
    std::weak_ptr<View> sourceView;
    Rect sourceRect;  // in sourceView's coordinates; empty: its bounds
    unsigned permittedArrowDirections = PopoverArrowAny;
    std::weak_ptr<PopoverPresentationDelegate> delegate;
    // Chosen when presented.
    PopoverArrowDirection arrowDirection = PopoverArrowNone;
};

// Handed to viewWillTransitionToSize: work to run alongside the size change and after it.
class TransitionCoordinator {
public:
    explicit TransitionCoordinator(double duration) : duration_(duration) {}
    double transitionDuration() const { return duration_; }
    // `alongside` runs inside the size change's animation block; `completion` after it.
    void animateAlongside(std::function<void()> alongside, std::function<void()> completion = {});

    // For whoever drives the transition.
    void runAlongside();
    void runCompletions();

private:
    double duration_;
    std::vector<std::function<void()>> alongside_, completions_;
};

class ViewController : public Responder {
public:
    using AppearanceHook = std::function<void(ViewController&, AppearanceCallback, bool animated)>;
    enum class AppearanceState { Disappeared, Appearing, Appeared, Disappearing };
    static constexpr double kTransitionDuration = 0.3;
    static constexpr Size kFormSheetSize{540, 620};
    static constexpr Size kPopoverSize{320, 480};
    static constexpr unsigned kAllInterfaceOrientations = 30;

    ViewController();
    ~ViewController() override;

    std::shared_ptr<ViewController> sharedController() {
        return std::static_pointer_cast<ViewController>(shared_from_this());
    }

    // --- the view
    // Loads the view when needed (loadView, then viewDidLoad) and answers it.
    std::shared_ptr<View> view();
    View* viewIfLoaded() const { return view_.get(); }
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(std::shared_ptr<View> view);
    // Makes the view. Default: a plain white view filling the main screen.
    virtual void loadView();
    virtual void viewDidLoad() {}
    // Called around the layout of a view made by the default loadView.
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}

    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    NavigationItem& navigationItem();
    // The nearest navigation controller among this controller and its parents.
    NavigationController* navigationController() const;
    Size preferredContentSize() const { return preferredContentSize_; }
    void setPreferredContentSize(Size s) { preferredContentSize_ = s; }
    virtual unsigned supportedInterfaceOrientations() const { return kAllInterfaceOrientations; }

    // --- appearance
    virtual void viewWillAppear(bool /*animated*/) {}
    // The base bodies of viewDidAppear and viewDidDisappear run whatever implementation
    // the runtime class "ViewController" has now for "viewDidAppear:" / "viewDidDisappear:"
    // (the original, empty body until a hook replaces it), so a subclass that calls its
    // base, or does not override, passes through a hook.
    virtual void viewDidAppear(bool animated);
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool animated);
    // Registers the runtime class with the original bodies. Idempotent.
    static void registerRuntimeClass();
    static constexpr const char* kRuntimeClassName = "ViewController";
    AppearanceState appearanceState() const { return appearance_; }
    bool isBeingPresented() const { return beingPresented_; }
    bool isBeingDismissed() const { return beingDismissed_; }

    // Runs after every controller's appearance method; returns an id for removal.
    static size_t addAppearanceHook(AppearanceHook hook);
    static void removeAppearanceHook(size_t id);
    // Containers drive their children with these (will now, did at endAppearanceTransition).
    // A call that would not change the state does nothing. Children whose views are inside
    // this controller's view follow when shouldAutomaticallyForwardAppearanceMethods().
    void beginAppearanceTransition(bool appearing, bool animated);
    void endAppearanceTransition();
    virtual bool shouldAutomaticallyForwardAppearanceMethods() const { return true; }

    // --- children
    void addChildViewController(std::shared_ptr<ViewController> child);
    void removeFromParentViewController();
    const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
    ViewController* parentViewController() const { return parent_; }
    virtual void willMoveToParentViewController(ViewController* /*parent*/) {}
    virtual void didMoveToParentViewController(ViewController* /*parent*/) {}

    // --- modal presentation
    ModalPresentationStyle modalPresentationStyle() const { return style_; }
    void setModalPresentationStyle(ModalPresentationStyle s) { style_ = s; }
    PopoverPresentation& popoverPresentation() { return popover_; }
    void presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                               std::function<void()> completion = {});
    // Dismisses what this controller presents, or, when it presents nothing, itself from its
    // presenter. Controllers presented above the dismissed one go with it.
    void dismissViewController(bool animated, std::function<void()> completion = {});
    ViewController* presentedViewController() const { return presented_.get(); }
    ViewController* presentingViewController() const { return presenting_; }
    // What Escape does while this controller is the front-most one presented: a popover
    // closes as after a tap outside, any other presented controller is dismissed. Those with
    // a cancel of their own (an alert's cancel button, a mail sheet, a picker) override it.
    // False when there was nothing to cancel (not presented, or busy presenting).
    virtual bool cancelPresentation();
    // Seconds a presentation of this controller takes when animated (alerts are quicker).
    virtual double presentationDuration() const { return kTransitionDuration; }

    // --- size changes
    // The window's size is about to change to `size`. Default: tells children and the
    // presented controller.
    virtual void viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator);
    // Resizes the window to `size`, telling its controllers first.
    static void transitionWindowToSize(Window& window, Size size, bool animated);
    // The screen changes size (the desktop window was resized): every window's root
    // controller hears of it, with one coordinator, before windows that filled the screen
    // take the new size; the coordinator's completions run once the change is over.
    static void transitionScreenToSize(Size size, bool animated);

    // --- windows
    // Puts the controller's view into the window (filling it) and makes it the window's
    // root; the window keeps the controller alive.
    static void setRootViewController(Window& window, std::shared_ptr<ViewController> controller);
    static std::shared_ptr<ViewController> rootViewController(const Window& window);
    // The front-most controller of the window (key window when null): its root's presented
    // chain followed to the end.
    static ViewController* topViewController(Window* window = nullptr);
    // Brings appearance in line with what is on screen now (runs before the main loop
    // waits; tests may call it).
    static void updateAppearances();

    // The view's superview, else the presenter, else the window.
    Responder* nextResponder() const override;

protected:
    // The view layout callbacks of the default view come through here.
    friend class ControllerRootView;
    // After a tap outside closed this controller's popover (and its delegate was told).
    virtual void didDismissByTapOutside() {}
    // Right before this controller is presented (its style and preferred size may change here).
    virtual void willBePresented() {}

private:
    friend class PresentationContainerView;
    friend class NavigationController;
    struct PendingOperation;
    void sendAppearance(AppearanceCallback callback, bool animated);
    void forwardToChildren(bool begin, bool appearing, bool animated);
    ViewController* presentationRoot();
    void runPresent(std::shared_ptr<ViewController> controller, bool animated, std::function<void()> completion);
    void runDismiss(bool animated, std::function<void()> completion);
    void transitionFinished();
    void dismissForPopoverTap();
    bool isOnScreen() const;

    std::shared_ptr<View> view_;
    std::string title_;
    std::shared_ptr<NavigationItem> navigationItem_;
    Size preferredContentSize_;
    AppearanceState appearance_ = AppearanceState::Disappeared;
    bool pendingAppearing_ = false;  // direction of a begun transition
    bool pendingAnimated_ = false;
    bool beingPresented_ = false, beingDismissed_ = false;

    ViewController* parent_ = nullptr;
    std::vector<std::shared_ptr<ViewController>> children_;

    ModalPresentationStyle style_ = ModalPresentationStyle::FullScreen;
    PopoverPresentation popover_;
    std::shared_ptr<ViewController> presented_;
    ViewController* presenting_ = nullptr;
    std::shared_ptr<PresentationContainerView> container_;  // on the presented controller
    bool transitioning_ = false;                             // on the presenter
    std::vector<std::function<void()>> pending_;             // on the presenter
};

}  // namespace ui
