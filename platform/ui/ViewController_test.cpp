/*
 * Tests drive ui::ViewController through a real window, a virtual clock and simulated input, and
 * check the exact order of appearance callbacks as seen by a process-wide hook. The fixture
 * installs a hook that logs each call as "title:callback", makes controller A the root of a
 * 1024×768 key window and settles the clock, so every test starts with A appeared. Tests read and
 * reset the log with take(), advance the clock past kTransitionDuration to finish animated
 * transitions, and assert on the log and resulting geometry. The tests cover presentation styles,
 * popover placement and tap-outside handling, Escape, queued transitions, children, size changes
 * and navigation.
 */
#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/PresentationContainerView.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

using Log = std::vector<std::string>;

// A plain controller whose title becomes the prefix of every log line the fixture's hook writes
// for it, so tests can tell controllers apart in the log.
std::shared_ptr<ViewController> named(const std::string& name) {
    auto c = std::make_shared<ViewController>();
    c->setTitle(name);
    return c;
}

// Every appearance call of every controller, through the process-wide hook.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each appearance call of any controller appends "title:callbackName", e.g.
        // "A:viewWillAppear"; the id is kept so TearDown can remove the hook.
        hook = ViewController::addAppearanceHook([this](ViewController& c, AppearanceCallback cb, bool) {
            log.push_back(c.title() + ":" + appearanceCallbackName(cb));
        });
        window = std::make_shared<Window>(Rect{0, 0, 1024, 768});
        root = named("A");
        ViewController::setRootViewController(*window, root);
        window->makeKeyAndVisible();
        // Lets the window's showing be noticed, so A has already gone through will- and did-appear
        // before any test body runs.
        clock.runUntilIdle();
    }
    void TearDown() override {
        ViewController::removeAppearanceHook(hook);
        // Clearing the root lets the window release its controller; the shared touch dispatcher is
        // then reset so its state does not carry over into the next test.
        ViewController::setRootViewController(*window, nullptr);
        TouchDispatcher::shared().reset();
    }
    // The log since the last call.
    Log take() {
        // The moved-from vector is left valid but in an unspecified state; the clear() below makes
        // it reliably empty for the next round of logging.
        Log out = std::move(log);
        log.clear();
        return out;
    }

    dispatch::VirtualClock clock;
    InputSimulator input{&clock};
    size_t hook = 0;
    Log log;
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> root;
};

TEST_F(ControllerTest, RootAppearsWhenItsWindowShowsAndDisappearsWhenHidden) {
    // The two calls left over from SetUp; the root's view is given the window's bounds when it
    // becomes root.
    EXPECT_EQ(take(), (Log{"A:viewWillAppear", "A:viewDidAppear"}));
    EXPECT_EQ(root->appearanceState(), ViewController::AppearanceState::Appeared);
    EXPECT_EQ(root->view()->frame(), window->bounds());
    window->setHidden(true);
    // Hiding the window is only noticed when appearances are brought up to date, which happens
    // before the loop waits, hence runUntilIdle.
    clock.runUntilIdle();
    EXPECT_EQ(take(), (Log{"A:viewWillDisappear", "A:viewDidDisappear"}));
    window->setHidden(false);
    clock.runUntilIdle();
    EXPECT_EQ(take(), (Log{"A:viewWillAppear", "A:viewDidAppear"}));
}

TEST_F(ControllerTest, FormSheetLeavesThePresenterAloneAndCompletesAfterItAppeared) {
    take();
    auto sheet = named("B");
    sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    sheet->setPreferredContentSize({400, 300});
    // Only B gets callbacks: a form sheet leaves A on screen, so A sees neither will- nor
    // did-disappear.
    root->presentViewController(sheet, true, [this] { log.push_back("presented"); });
    EXPECT_EQ(take(), (Log{"B:viewWillAppear"}));
    EXPECT_TRUE(sheet->isBeingPresented());
    EXPECT_EQ(root->presentedViewController(), sheet.get());
    EXPECT_EQ(sheet->presentingViewController(), root.get());
    clock.advance(0.1);
    // At 0.1 s the 0.3 s slide is not over, so neither viewDidAppear nor the completion has run
    // yet.
    EXPECT_TRUE(take().empty()) << "still sliding in";
    clock.advance(ViewController::kTransitionDuration);
    // The completion is queued after the did-callback, so it always follows it in the log.
    EXPECT_EQ(take(), (Log{"B:viewDidAppear", "presented"}));
    EXPECT_FALSE(sheet->isBeingPresented());
    // Centred in the window at its preferred size.
    EXPECT_EQ(sheet->view()->convertRectTo(sheet->view()->bounds(), nullptr), (Rect{312, 234, 400, 300}));
    // Centring: x = (1024 − 400) / 2 = 312 and y = (768 − 300) / 2 = 234.
    EXPECT_EQ(ViewController::topViewController(window.get()), sheet.get());

    // One presentation at a time: another is refused and its completion never runs.
    fnd::LogCapture capture;
    // A already presents B, so this request is refused with a log line and "never" must not appear
    // even after a full second.
    root->presentViewController(named("C"), false, [this] { log.push_back("never"); });
    clock.advance(1);
    EXPECT_TRUE(capture.contains("Attempt to present ViewController on ViewController which is already presenting"));
    EXPECT_TRUE(take().empty());

    // Dismissing is asked of the sheet itself; it presents nothing, so it dismisses itself from A.
    sheet->dismissViewController(true, [this] { log.push_back("dismissed"); });
    EXPECT_EQ(take(), (Log{"B:viewWillDisappear"}));
    EXPECT_TRUE(sheet->isBeingDismissed());
    clock.advance(ViewController::kTransitionDuration + 0.05);
    EXPECT_EQ(take(), (Log{"B:viewDidDisappear", "dismissed"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(sheet->presentingViewController(), nullptr);
    EXPECT_EQ(sheet->view()->window(), nullptr);
    // The sheet's container is gone from the window along with its view, leaving only A's view as
    // a subview.
    EXPECT_EQ(window->subviews().size(), 1u) << "only the root view is left";
}

TEST_F(ControllerTest, FullScreenTakesThePresenterOffScreenInThePlatformsOrder) {
    take();
    auto full = named("F");
    root->presentViewController(full, true, [this] { log.push_back("presented"); });
    clock.advance(ViewController::kTransitionDuration + 0.05);
    // A starts disappearing first, B fully appears, then A finishes; the completion comes last.
    EXPECT_EQ(take(), (Log{"A:viewWillDisappear", "F:viewWillAppear", "F:viewDidAppear", "A:viewDidDisappear",
                           "presented"}));
    EXPECT_EQ(full->view()->frame(), window->bounds());
    clock.runUntilIdle();
    EXPECT_TRUE(take().empty()) << "nothing changes once settled";

    // Asked of the presenter this time: it dismisses the controller it presents.
    root->dismissViewController(true, [this] { log.push_back("dismissed"); });
    clock.advance(ViewController::kTransitionDuration + 0.05);
    EXPECT_EQ(take(), (Log{"F:viewWillDisappear", "A:viewWillAppear", "F:viewDidDisappear", "A:viewDidAppear",
                           "dismissed"}));
}

// Records each delegate call in the test's log; allow sets the answer to popoverShouldDismiss.
struct PopoverWatcher : PopoverPresentationDelegate {
    Log& log;
    bool allow = true;
    explicit PopoverWatcher(Log& l) : log(l) {}
    bool popoverShouldDismiss(ViewController&) override {
        log.push_back("should dismiss");
        return allow;
    }
    void popoverDidDismiss(ViewController& c) override { log.push_back("did dismiss " + c.title()); }
};

TEST_F(ControllerTest, PopoverPointsAtItsSourceAndATapOutsideClosesIt) {
    take();
    // The anchor spans y 100–140 with its centre at x 140, inside the root view, which fills the
    // window.
    auto anchor = std::make_shared<View>(Rect{100, 100, 80, 40});
    root->view()->addSubview(anchor);
    auto pop = named("P");
    pop->setModalPresentationStyle(ModalPresentationStyle::Popover);
    pop->setPreferredContentSize({300, 200});
    pop->popoverPresentation().sourceView = anchor;
    auto watcher = std::make_shared<PopoverWatcher>(log);
    pop->popoverPresentation().delegate = watcher;
    root->presentViewController(pop, true, [this] { log.push_back("presented"); });
    clock.advance(ViewController::kTransitionDuration + 0.05);
    EXPECT_EQ(take(), (Log{"P:viewWillAppear", "P:viewDidAppear", "presented"}));

    // Below the anchor (arrow up), centred under it as far as the window allows.
    EXPECT_EQ(pop->popoverPresentation().arrowDirection, PopoverArrowUp);
    Rect shown = pop->view()->convertRectTo(pop->view()->bounds(), nullptr);
    // There is room below the anchor, so the arrow points up and the top sits at 140 plus the
    // arrow's height. Centring 300 wide under x 140 would start at −10, so x is pushed in to the
    // margin.
    EXPECT_EQ(shown, (Rect{PresentationContainerView::kMargin, 140 + PresentationContainerView::kArrowHeight, 300, 200}));

    // A tap on the popover itself does not close it; outside asks the delegate.
    input.tap({shown.midX(), shown.midY()});
    watcher->allow = false;
    // Outside the popover: the delegate is asked and refuses, so the popover stays presented.
    input.tap({900, 700});
    clock.advance(1);
    EXPECT_EQ(take(), (Log{"should dismiss"}));
    EXPECT_EQ(root->presentedViewController(), pop.get());

    watcher->allow = true;
    input.tap({900, 700});
    clock.advance(ViewController::kTransitionDuration + 0.05);
    // With allow true the same tap closes it; didDismiss is only told after viewDidDisappear.
    EXPECT_EQ(take(), (Log{"should dismiss", "P:viewWillDisappear", "P:viewDidDisappear", "did dismiss P"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(ControllerTest, EscapeClosesTheFrontMostPresentationOneAtATime) {
    auto sheet = named("S");
    sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    // Not animated, but the presentation still completes on the clock; the advance(1) further down
    // settles both presentations.
    root->presentViewController(sheet, false);
    auto anchor = std::make_shared<View>(Rect{20, 20, 80, 40});
    sheet->view()->addSubview(anchor);
    auto pop = named("P");
    pop->setModalPresentationStyle(ModalPresentationStyle::Popover);
    pop->popoverPresentation().sourceView = anchor;
    auto watcher = std::make_shared<PopoverWatcher>(log);
    pop->popoverPresentation().delegate = watcher;
    // The sheet has no parent, so it is its own presentation root and presents the popover itself,
    // above A's sheet.
    sheet->presentViewController(pop, false);
    clock.advance(1);
    take();

    // The popover first, as a click outside it would close it (its delegate hears of it).
    input.key(Key::Escape);
    clock.advance(ViewController::kTransitionDuration + 0.05);
    EXPECT_EQ(take(), (Log{"should dismiss", "P:viewWillDisappear", "P:viewDidDisappear", "did dismiss P"}));
    EXPECT_EQ(sheet->presentedViewController(), nullptr);
    EXPECT_EQ(root->presentedViewController(), sheet.get());
    // Then the sheet under it.
    input.key(Key::Escape);
    clock.advance(ViewController::kTransitionDuration + 0.05);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(take(), (Log{"S:viewWillDisappear", "S:viewDidDisappear"}));
    // With nothing presented the key changes nothing.
    input.key(Key::Escape);
    clock.advance(1);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(ViewController::topViewController(window.get()), root.get());
}

// The popover's watch for taps outside leaves taps inside to the content: a switch in a
// table in it (whose touches the table holds back for a moment) gets the whole tap, quick
// or held.
struct OneSwitchList : TableViewDataSource {
    // A single switch, shared by every cell the source makes; the table has one row, so it sits in
    // exactly one cell.
    std::shared_ptr<Switch> control = std::make_shared<Switch>();
    int numberOfRows(TableView&, int) override { return 1; }
    std::shared_ptr<TableViewCell> cellForRow(TableView&, IndexPath) override {
        auto cell = std::make_shared<TableViewCell>();
        cell->setAccessoryView(control);
        return cell;
    }
};

TEST_F(ControllerTest, ControlsInsideAPopoverGetTheirTaps) {
    auto pop = named("P");
    pop->setModalPresentationStyle(ModalPresentationStyle::Popover);
    pop->setPreferredContentSize({300, 200});
    pop->popoverPresentation().sourceView = root->view();
    // No arrow, so the popover is centred on its source, the root view, leaving the table well
    // away from the window's edges.
    pop->popoverPresentation().permittedArrowDirections = PopoverArrowNone;
    auto list = std::make_shared<TableView>(Rect{0, 0, 300, 200}, TableView::Style::Grouped);
    auto source = std::make_shared<OneSwitchList>();
    list->setDataSource(source);
    pop->view()->addSubview(list);
    root->presentViewController(pop, true);
    clock.advance(1);
    list->layoutIfNeeded();
    // A quick tap flips the switch on even though the table holds touches back for a moment.
    input.tap(*source->control);
    EXPECT_TRUE(source->control->isOn());
    // Held 0.4 s: the switch still receives the whole touch and flips back off, and the popover's
    // outside-tap watch leaves it alone.
    input.tap(*source->control, 0.4);
    EXPECT_FALSE(source->control->isOn());
    clock.advance(1);
    // Neither tap counted as outside, so the popover is still presented.
    EXPECT_EQ(root->presentedViewController(), pop.get());
}

TEST_F(ControllerTest, PopoverWithoutArrowsIsCentredOnItsSourceAndFlipsAboveWhenThereIsNoRoomBelow) {
    auto pop = named("P");
    pop->setModalPresentationStyle(ModalPresentationStyle::Popover);
    pop->setPreferredContentSize({540, 620});
    pop->popoverPresentation().sourceView = root->view();
    // The source rect is the root view's full frame, centre (512, 384).
    pop->popoverPresentation().sourceRect = root->view()->frame();
    pop->popoverPresentation().permittedArrowDirections = PopoverArrowNone;
    root->presentViewController(pop, false);
    clock.runUntilIdle();
    EXPECT_EQ(pop->popoverPresentation().arrowDirection, PopoverArrowNone);
    // Centred on (512, 384): x = 512 − 540 / 2 = 242 and y = 384 − 620 / 2 = 74, the same 540×620
    // as a form sheet.
    EXPECT_EQ(pop->view()->convertRectTo(pop->view()->bounds(), nullptr), (Rect{242, 74, 540, 620}));
    root->dismissViewController(false);
    clock.runUntilIdle();

    // This anchor ends at y 730, so a 100-high popover cannot fit below it in a 768-high window.
    auto low = std::make_shared<View>(Rect{500, 700, 60, 30});
    root->view()->addSubview(low);
    auto pop2 = named("Q");
    pop2->setModalPresentationStyle(ModalPresentationStyle::Popover);
    pop2->setPreferredContentSize({200, 100});
    pop2->popoverPresentation().sourceView = low;
    root->presentViewController(pop2, false);
    clock.runUntilIdle();
    EXPECT_EQ(pop2->popoverPresentation().arrowDirection, PopoverArrowDown);
    Rect shown = pop2->view()->convertRectTo(pop2->view()->bounds(), nullptr);
    // Flipped above the anchor: its bottom stops the arrow's height above the anchor's top at y
    // 700.
    EXPECT_EQ(shown.maxY(), 700 - PresentationContainerView::kArrowHeight);
    // Still centred horizontally on the anchor: 500 + 60 / 2 = 530.
    EXPECT_EQ(shown.midX(), 530);
}

TEST_F(ControllerTest, DismissAskedForDuringThePresentationWaitsForIt) {
    take();
    auto alertish = named("B");
    alertish->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    root->presentViewController(alertish, true, [this] { log.push_back("presented"); });
    // Asked while the presentation is still running, so it is queued and runs only once B has
    // fully appeared.
    root->dismissViewController(true, [this] { log.push_back("dismissed"); });
    clock.advance(1);
    // The whole presentation, with its completion, comes before any sign of the dismissal.
    EXPECT_EQ(take(), (Log{"B:viewWillAppear", "B:viewDidAppear", "presented", "B:viewWillDisappear",
                           "B:viewDidDisappear", "dismissed"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

// Work queued behind a running transition must not keep its controllers alive: a screen
// that is let go in the middle of a presentation goes, with what it presented.
TEST_F(ControllerTest, ControllersLetGoWithWorkQueuedBehindATransitionAreFreed) {
    auto screen = named("S");
    ViewController::setRootViewController(*window, screen);
    clock.runUntilIdle();
    auto sheet = named("B");
    sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    std::weak_ptr<ViewController> weakScreen = screen, weakSheet = sheet;
    screen->presentViewController(sheet, true);
    screen->dismissViewController(true);
    // Queued behind the running presentation together with the dismissal above.
    screen->presentViewController(named("C"), true);
    // Replacing the window's root drops the window's hold on S; after the resets below, only the
    // queued work could keep S and B alive.
    ViewController::setRootViewController(*window, root);
    screen.reset();
    sheet.reset();
    clock.advance(2);
    // Once the clock has run the queue out, nothing holds S or B, so both weak pointers must have
    // expired.
    EXPECT_TRUE(weakScreen.expired());
    EXPECT_TRUE(weakSheet.expired());
}

TEST_F(ControllerTest, DismissingTheLowerOfTwoPresentationsTakesBoth) {
    auto b = named("B");
    auto c = named("C");
    b->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    c->setModalPresentationStyle(ModalPresentationStyle::Popover);
    // Loading B's view here gives C a source view before B is even presented.
    c->popoverPresentation().sourceView = b->view();
    root->presentViewController(b, false);
    clock.runUntilIdle();
    b->presentViewController(c, false);
    clock.runUntilIdle();
    EXPECT_EQ(ViewController::topViewController(window.get()), c.get());
    take();
    // A presents B, which presents C; dismissing from A takes the upper one down first, and the
    // single completion runs once both are gone.
    root->dismissViewController(true, [this] { log.push_back("done"); });
    clock.advance(1);
    EXPECT_EQ(take(), (Log{"C:viewWillDisappear", "C:viewDidDisappear", "B:viewWillDisappear",
                           "B:viewDidDisappear", "done"}));
    EXPECT_EQ(window->subviews().size(), 1u);
}

TEST_F(ControllerTest, ChildrenFollowTheirParentAndTheirViewsComingAndGoing) {
    take();
    auto child = named("child");
    root->addChildViewController(child);
    EXPECT_EQ(child->parentViewController(), root.get());
    clock.runUntilIdle();
    // Adding the child only links the controllers; callbacks wait until its view is in a visible
    // window.
    EXPECT_TRUE(take().empty()) << "its view is not on screen yet";
    root->view()->addSubview(child->view());
    // Called by the test, since adding a child leaves this step to the caller; the child's
    // appearance comes from its view entering the window, not from this call.
    child->didMoveToParentViewController(root.get());
    clock.runUntilIdle();
    EXPECT_EQ(take(), (Log{"child:viewWillAppear", "child:viewDidAppear"}));

    // The parent leaving the screen takes its child with it, parent first.
    auto full = named("F");
    root->presentViewController(full, false);
    clock.runUntilIdle();
    // The child follows its parent within each phase, parent first: both will-calls before F's,
    // both did-calls after.
    EXPECT_EQ(take(), (Log{"A:viewWillDisappear", "child:viewWillDisappear", "F:viewWillAppear",
                           "F:viewDidAppear", "A:viewDidDisappear", "child:viewDidDisappear"}));
    root->dismissViewController(false);
    clock.runUntilIdle();
    take();

    // The container protocol for removal: announce the move, take the view out, then unlink.
    child->willMoveToParentViewController(nullptr);
    child->view()->removeFromSuperview();
    child->removeFromParentViewController();
    clock.runUntilIdle();
    // The child's view leaving the window is what makes it disappear.
    EXPECT_EQ(take(), (Log{"child:viewWillDisappear", "child:viewDidDisappear"}));
    EXPECT_TRUE(root->childViewControllers().empty());
}

TEST_F(ControllerTest, HooksSeeEveryCallUntilRemoved) {
    take();
    int seen = 0;
    // A second hook alongside the fixture's: hiding gives it two calls, will- and did-disappear.
    size_t id = ViewController::addAppearanceHook([&](ViewController&, AppearanceCallback, bool) { ++seen; });
    window->setHidden(true);
    clock.runUntilIdle();
    EXPECT_EQ(seen, 2);
    ViewController::removeAppearanceHook(id);
    window->setHidden(false);
    clock.runUntilIdle();
    EXPECT_EQ(seen, 2);
    // Two calls from hiding and two from showing again, all seen by the fixture's hook.
    EXPECT_EQ(take().size(), 4u) << "the fixture's hook still runs";
}

struct SizeWatcher : ViewController {
    Log& log;
    explicit SizeWatcher(Log& l) : log(l) {}
    // Logs the size first, then forwards through the base, which passes it on to children and the
    // presented controller; that gives the R, K, S order of the log.
    void viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator) override {
        log.push_back(title() + ":size " + toString(size));
        coordinator.animateAlongside([this] { log.push_back(title() + ":alongside"); },
                                     [this] { log.push_back(title() + ":after"); });
        ViewController::viewWillTransitionToSize(size, coordinator);
    }
};

TEST_F(ControllerTest, SizeTransitionsReachChildrenAndPresentedControllers) {
    auto top = std::make_shared<SizeWatcher>(log);
    top->setTitle("R");
    auto kid = std::make_shared<SizeWatcher>(log);
    kid->setTitle("K");
    auto shown = std::make_shared<SizeWatcher>(log);
    shown->setTitle("S");
    shown->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    ViewController::setRootViewController(*window, top);
    top->addChildViewController(kid);
    clock.runUntilIdle();
    top->presentViewController(shown, false);
    clock.runUntilIdle();
    take();
    ViewController::transitionWindowToSize(*window, {768, 1024}, true);
    // Every controller hears the size before any alongside block runs, and the alongside blocks
    // have already run by the time the call returns.
    EXPECT_EQ(take(), (Log{"R:size {768, 1024}", "K:size {768, 1024}", "S:size {768, 1024}", "R:alongside",
                           "K:alongside", "S:alongside"}));
    clock.advance(ViewController::kTransitionDuration + 0.05);
    // Completions wait for the duration of the animated change and keep the order in which they
    // were registered.
    EXPECT_EQ(take(), (Log{"R:after", "K:after", "S:after"}));
    EXPECT_EQ(window->bounds().size, (Size{768, 1024}));
    EXPECT_EQ(top->view()->bounds().size, (Size{768, 1024})) << "the root view follows the window";
    // The sheet is centred again in the new size.
    Rect sheet = shown->view()->convertRectTo(shown->view()->bounds(), nullptr);
    // The form sheet is centred again in the new 768-wide window: 768 / 2 = 384.
    EXPECT_EQ(sheet.midX(), 384);
    top->dismissViewController(false);
    clock.runUntilIdle();
}

// --- navigation

TEST_F(ControllerTest, NavigationPushAndPopInOrderWithTheBarFollowing) {
    auto first = named("one");
    auto nav = std::make_shared<NavigationController>(first);
    nav->setTitle("nav");
    ViewController::setRootViewController(*window, nav);
    clock.runUntilIdle();
    take();
    NavigationBar& bar = nav->navigationBar();
    EXPECT_EQ(bar.topItem()->title(), "one");
    EXPECT_EQ(bar.backButton(), nullptr);
    EXPECT_EQ(first->navigationController(), nav.get());
    // The first controller's view fills the window below the bar: it starts at kHeight and is
    // kHeight shorter.
    EXPECT_EQ(first->view()->frame(), (Rect{0, NavigationBar::kHeight, 1024, 768 - NavigationBar::kHeight}));

    auto second = named("two");
    int done = 0;
    second->navigationItem().setRightBarButtonItem(
        BarButtonItem::system(BarButtonItem::SystemItem::Done, [&](BarButtonItem&) { ++done; }));
    nav->pushViewController(second, true);
    clock.advance(ViewController::kTransitionDuration + 0.05);
    // A push forms a pair of transitions: both will-calls, then both did-calls.
    EXPECT_EQ(take(), (Log{"one:viewWillDisappear", "two:viewWillAppear", "one:viewDidDisappear",
                           "two:viewDidAppear"}));
    EXPECT_EQ(nav->topViewController(), second.get());
    window->layoutIfNeeded();
    ASSERT_NE(bar.backButton(), nullptr);
    // The back button carries the title of the controller below.
    EXPECT_EQ(bar.backButton()->accessibilityLabel(), "one");
    ASSERT_EQ(bar.rightButtons().size(), 1u);
    // Tapping the bar's Done button runs the item's action, so the counter goes to one.
    input.tap(*bar.rightButtons()[0]);
    EXPECT_EQ(done, 1);

    // The back button pops.
    input.tap(*bar.backButton());
    clock.advance(ViewController::kTransitionDuration + 0.05);
    EXPECT_EQ(take(), (Log{"two:viewWillDisappear", "one:viewWillAppear", "two:viewDidDisappear",
                           "one:viewDidAppear"}));
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    EXPECT_EQ(second->parentViewController(), nullptr);
    EXPECT_EQ(bar.items().size(), 1u);

    // Pushes asked for back to back run one after the other.
    nav->pushViewController(named("x"), true);
    // Asked while the first push still runs; it waits for it, so after one second the stack is
    // one, x, y.
    nav->pushViewController(named("y"), true);
    clock.advance(1);
    EXPECT_EQ(nav->viewControllers().size(), 3u);
    EXPECT_EQ(nav->topViewController()->title(), "y");
    take();
    nav->popToRootViewController(false);
    clock.runUntilIdle();
    // Only the old top and the new top get callbacks; x is removed in between without any.
    EXPECT_EQ(take(), (Log{"y:viewWillDisappear", "one:viewWillAppear", "y:viewDidDisappear", "one:viewDidAppear"}));
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

}  // namespace
}  // namespace ui
