/*
 * Drives alerts and action menus through a virtual clock, simulated input and a real window. The
 * tests check appearance callbacks, layout, key handling and when handlers run. The fixture's
 * appearance hook logs every controller except the root as "title:callback". take() drains that
 * log, so each check sees only the events since the last one. settle() advances the clock by one
 * virtual second so presentations and dismissals finish, and handlers that wait for a dismissal
 * show up only after it.
 */
#include "platform/ui/AlertController.h"

#include <gtest/gtest.h>

#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/ActionMenu.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

using Log = std::vector<std::string>;

class AlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping the root keeps its own appearance callbacks out of the log, so only presented
        // controllers and their children are recorded.
        hook = ViewController::addAppearanceHook([this](ViewController& c, AppearanceCallback cb, bool) {
            if (&c != root.get()) log.push_back(c.title() + ":" + appearanceCallbackName(cb));
        });
        window = std::make_shared<Window>(Rect{0, 0, 1024, 768});
        root = std::make_shared<ViewController>();
        ViewController::setRootViewController(*window, root);
        window->makeKeyAndVisible();
        // Runs whatever window setup queued, so each test starts with the clock idle.
        clock.runUntilIdle();
    }
    // Clears the root, the first responder and the touch state, so one test's alert or focus
    // cannot leak into the next.
    void TearDown() override {
        ViewController::removeAppearanceHook(hook);
        ViewController::setRootViewController(*window, nullptr);
        Application::shared().setFirstResponder(nullptr);
        TouchDispatcher::shared().reset();
    }
    // One virtual second outlasts the alert's 0.2-second presentation duration.
    void settle() { clock.advance(1); }
    Log take() {
        Log out = std::move(log);
        // Clearing after the move leaves log in a known empty state for the next events.
        log.clear();
        return out;
    }
    void key(Key k, std::string text = {}) {
        KeyEvent e;
        e.key = k;
        e.text = std::move(text);
        Application::shared().sendKey(e);
    }

    dispatch::VirtualClock clock;
    InputSimulator input{&clock};
    size_t hook = 0;
    Log log;
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> root;
};

// The export's progress alert: a message, a progress bar as content and a Cancel button.
TEST_F(AlertTest, ProgressAlertWithCancelRunsTheHandlerAfterItHasGone) {
    auto alert = std::make_shared<AlertController>("Saving for Export...", "Song (excerpt).m4a\nEstimated size: 1.2 MB");
    alert->addAction("Cancel", AlertAction::Style::Cancel, [this](AlertAction& a) { log.push_back("handler " + a.title()); });
    auto content = std::make_shared<ViewController>();
    content->setTitle("content");
    auto progress = std::make_shared<ProgressView>();
    content->setView(progress);
    alert->setContentViewController(content);
    EXPECT_EQ(content->parentViewController(), alert.get());

    root->presentViewController(alert, true, [this] { log.push_back("presented"); });
    settle();
    const std::string t = "Saving for Export...";
    // The content controller, as a child, gets each appearance callback right after the alert, and
    // the completion runs last.
    EXPECT_EQ(take(), (Log{t + ":viewWillAppear", "content:viewWillAppear", t + ":viewDidAppear",
                           "content:viewDidAppear", "presented"}));
    EXPECT_EQ(alert->modalPresentationStyle(), ModalPresentationStyle::Alert);

    // Laid out top to bottom: title, message, progress bar, the button; centred on screen.
    Rect box = alert->view()->convertRectTo(alert->view()->bounds(), nullptr);
    EXPECT_EQ(box.width(), AlertController::kAlertWidth);
    EXPECT_DOUBLE_EQ(box.midX(), 512);
    EXPECT_NEAR(box.midY(), 384, 0.5);
    Rect bar = progress->convertRectTo(progress->bounds(), alert->view().get());
    Button* cancel = alert->buttonForAction(*alert->actions()[0]);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->currentTitle(), "Cancel");
    // The bar is inset 16 points on each side: 270 − 32 = 238.
    EXPECT_EQ(bar.width(), AlertController::kAlertWidth - 32);
    // The 20-point top gap, title, message and 16-point gap before the content put the bar below y
    // = 40.
    EXPECT_GT(bar.minY(), 40);
    EXPECT_LT(bar.maxY(), cancel->frame().minY());
    // A lone Cancel is a column of one, so its button ends the view.
    EXPECT_EQ(cancel->frame().maxY(), alert->view()->bounds().height());

    progress->setProgress(0.5);
    EXPECT_EQ(progress->progress(), 0.5);

    // Touches behind the alert do not reach the screen underneath.
    int behind = 0;
    auto under = std::make_shared<Button>(Rect{10, 10, 100, 40});
    under->addTarget(TouchUpInside, [&](Control&) { ++behind; });
    root->view()->addSubview(under);
    // The alert covers the screen underneath, so this tap never reaches the button behind it.
    input.tap(*under);
    EXPECT_EQ(behind, 0);

    input.tap(*cancel);
    // Right after the tap, only the start-of-disappearance callbacks have run; the handler waits
    // for the dismissal.
    EXPECT_EQ(take(), (Log{t + ":viewWillDisappear", "content:viewWillDisappear"}));
    settle();
    EXPECT_EQ(take(), (Log{t + ":viewDidDisappear", "content:viewDidDisappear", "handler Cancel"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(AlertTest, DismissingInCodeRunsNoHandlerAndKeysPickCancelOrTheDefault) {
    std::vector<std::string> ran;
    // Each round needs a fresh alert; the lambda captures ran by reference, so every round logs
    // into the same list.
    auto make = [&] {
        auto a = std::make_shared<AlertController>("T", "M");
        a->addAction("OK", AlertAction::Style::Default, [&](AlertAction&) { ran.push_back("OK"); });
        a->addAction("Cancel", AlertAction::Style::Cancel, [&](AlertAction&) { ran.push_back("Cancel"); });
        return a;
    };
    auto a = make();
    root->presentViewController(a, false);
    settle();
    // Two buttons side by side, Cancel on the left.
    Button* ok = a->buttonForAction(*a->actions()[0]);
    Button* cancel = a->buttonForAction(*a->actions()[1]);
    // OK and Cancel form a pair: Cancel fills the left half from x = 0 and OK starts at 135.
    EXPECT_EQ(cancel->frame().minX(), 0);
    EXPECT_EQ(ok->frame().minX(), AlertController::kAlertWidth / 2);
    // Dismissing from the presenter runs neither handler.
    root->dismissViewController(false);
    settle();
    EXPECT_TRUE(ran.empty());

    a = make();
    root->presentViewController(a, false);
    settle();
    key(Key::Escape);
    settle();
    a = make();
    root->presentViewController(a, false);
    settle();
    // No preferred action is set, so Return falls to OK, the only non-Cancel action.
    key(Key::Return);
    settle();
    EXPECT_EQ(ran, (std::vector<std::string>{"Cancel", "OK"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // A disabled action's button does nothing.
    a = make();
    // Disabled before presenting, so rebuild creates the button already disabled.
    a->actions()[0]->setEnabled(false);
    root->presentViewController(a, false);
    settle();
    input.tap(*a->buttonForAction(*a->actions()[0]));
    settle();
    EXPECT_EQ(ran.size(), 2u);
    // The alert is still presented, because selectAction returned before dismissing.
    EXPECT_EQ(root->presentedViewController(), a.get());
    root->dismissViewController(false);
    settle();
}

TEST_F(AlertTest, ColumnsOfButtonsPutCancelLastAndMisuseIsRefused) {
    auto a = std::make_shared<AlertController>("Title", "");
    a->addAction("Cancel", AlertAction::Style::Cancel);
    a->addAction("Delete", AlertAction::Style::Destructive);
    a->addAction("Keep", AlertAction::Style::Default);
    // Loading the view builds and lays out the buttons without presenting the alert.
    a->view();
    std::vector<double> ys;
    for (auto& act : a->actions()) ys.push_back(a->buttonForAction(*act)->frame().minY());
    // Cancel was added first but sits lowest, because three buttons form a column.
    EXPECT_GT(ys[0], ys[1]);
    EXPECT_GT(ys[0], ys[2]);
    EXPECT_LT(ys[1], ys[2]) << "the others keep the order they were added in";
    EXPECT_THROW(a->addAction("Another", AlertAction::Style::Cancel), fnd::Exception);
    auto sheet = std::make_shared<AlertController>("", "", AlertController::Style::ActionSheet);
    // The style check refuses the field before any field is made.
    EXPECT_THROW(sheet->addTextField(), fnd::Exception);
}

TEST_F(AlertTest, TextFieldsTakeTypingAndReturnPicksTheAction) {
    auto a = std::make_shared<AlertController>("Name", "");
    std::string got;
    a->addTextField([](TextField& f) { f.setPlaceholder("Title"); });
    a->addTextField([](TextField& f) { f.setSecureTextEntry(true); });
    a->addAction("Save", AlertAction::Style::Default, [&](AlertAction&) { got = a->textFields()[0]->text(); });
    root->presentViewController(a, false);
    settle();
    TextField& first = *a->textFields()[0];
    // viewDidAppear started editing in the first field, so typed keys go straight to it.
    EXPECT_TRUE(first.isEditing());
    for (const char* c : {"m", "y", " ", "s", "o", "n", "g"}) key(Key::Other, c);
    key(Key::Backspace);
    key(Key::Other, "x");
    // Backspace removed the final g, then x was appended.
    EXPECT_EQ(first.text(), "my sonx");
    input.tap(*a->textFields()[1]);
    EXPECT_TRUE(a->textFields()[1]->isEditing());
    key(Key::Other, "p");
    // The secure field reports one bullet for its one character instead of the text.
    EXPECT_EQ(a->textFields()[1]->accessibilityValue(), "\u2022");
    // Return picks Save as the only non-Cancel action, and its handler reads the first field after
    // the dismissal.
    key(Key::Return);
    settle();
    EXPECT_EQ(got, "my sonx");
    // viewWillDisappear ended editing in every field.
    EXPECT_FALSE(first.isEditing());
}

TEST_F(AlertTest, ActionSheetWithASourceIsAPopoverWhoseCancelIsATapOutside) {
    auto anchor = std::make_shared<View>(Rect{40, 40, 60, 30});
    root->view()->addSubview(anchor);
    std::vector<std::string> ran;
    auto sheet = std::make_shared<AlertController>("", "", AlertController::Style::ActionSheet);
    sheet->addAction("Open", AlertAction::Style::Default, [&](AlertAction&) { ran.push_back("Open"); });
    sheet->addAction("Cancel", AlertAction::Style::Cancel, [&](AlertAction&) { ran.push_back("Cancel"); });
    // The source view is set before presenting, so willBePresented chooses the popover style.
    sheet->popoverPresentation().sourceView = anchor;
    root->presentViewController(sheet, false);
    settle();
    EXPECT_EQ(sheet->modalPresentationStyle(), ModalPresentationStyle::Popover);
    EXPECT_EQ(sheet->buttonForAction(*sheet->actions()[1]), nullptr) << "no Cancel button in a popover";
    // A point far from the popover counts as a tap outside, which runs Cancel's handler through
    // didDismissByTapOutside.
    input.tap({900, 700});
    settle();
    EXPECT_EQ(ran, (std::vector<std::string>{"Cancel"}));
}

// --- action menus

struct MenuWatcher : ActionMenuDelegate {
    int cancelled = 0;
    void actionMenuWasCancelled(ActionMenu&) override { ++cancelled; }
};

TEST_F(AlertTest, ActionMenuPutsOptionsAddedFirstOnTopAndRunsThePickedOneAfterClosing) {
    auto songs = std::make_shared<Button>(Rect{20, 20, 80, 44});
    root->view()->addSubview(songs);
    std::vector<std::string> ran;
    auto menu = std::make_shared<ActionMenu>();
    // Each Order::First option goes above the earlier ones, so these three end up in reverse.
    for (const char* title : {"Take a Video", "Video Library", "Music Library"})
        menu->addOption(title, nullptr, ActionMenu::Order::First, [&ran, title] { ran.push_back(title); });
    // An entry inserted first later still goes on top; one added last goes at the bottom.
    menu->addOption("Load Demo Video", nullptr, ActionMenu::Order::First, [&] { ran.push_back("demo video"); });
    menu->addOption("Browse", nullptr, ActionMenu::Order::Last, [&] { ran.push_back("browse"); });
    std::vector<std::string> titles;
    for (auto& o : menu->options()) titles.push_back(o.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Load Demo Video", "Music Library", "Video Library", "Take a Video",
                                                "Browse"}));
    auto watcher = std::make_shared<MenuWatcher>();
    menu->setDelegate(watcher);
    menu->popoverPresentation().sourceView = songs;
    root->presentViewController(menu, true);
    settle();
    // The source button sits near the top of the window, and the popover points up at it.
    EXPECT_EQ(menu->popoverPresentation().arrowDirection, PopoverArrowUp);
    // Rows exist only once the menu's view has loaded during presentation.
    ASSERT_NE(menu->rowForOption(1), nullptr);
    EXPECT_EQ(menu->rowForOption(1)->accessibilityLabel(), "Music Library");
    input.tap(*menu->rowForOption(1));
    EXPECT_TRUE(ran.empty()) << "the handler waits for the menu to close";
    settle();
    EXPECT_EQ(ran, (std::vector<std::string>{"Music Library"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);

    root->presentViewController(menu, false);
    settle();
    // The same menu can be presented again. A tap outside cancels it, tells the delegate once and
    // runs no handler.
    input.tap({900, 700});
    settle();
    EXPECT_EQ(watcher->cancelled, 1);
    EXPECT_EQ(ran.size(), 1u);
}

}  // namespace
}  // namespace ui
