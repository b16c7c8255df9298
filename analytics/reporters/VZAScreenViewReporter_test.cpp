/*
 * Tests the screen reporter end to end. Each fixture installs the appearance hooks, creates a
 * reporter whose outlet records "_vs" events, screen changes and resign screens under a mutex, and
 * makes it the shared one so the hooks reach it. Views are driven on a window with a virtual
 * clock; settle() runs pending work, updates appearances and drains the reporter's queue before
 * any result is read. trail() renders each "_vs" as class#ID relative to kFirstID, together with
 * its previous screen, so an expected history reads as a few strings. Info.plist switches are
 * written to temporary bundles.
 */
#include "analytics/reporters/VZAScreenViewReporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/api/VZAAnalytics.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/reporters/VZAScreenClassName.h"
#include "analytics/reporters/VZAScreenViewHooks.h"
#include "analytics/reporters/VZATopTrackedViewController.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/ClassImages.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PageViewController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

// The app's own screens (global classes: they belong to the app's image).
class VZAScreenViewPlayer : public ui::ViewController {};
class VZAScreenViewTools : public ui::ViewController {};
class VZAScreenViewLibrary : public ui::ViewController {};

namespace {

struct VZAScreenViewLogged {
    std::string origin, name;
    VZAParameters parameters;
    std::optional<double> timestamp;

    int64_t integer(const char* key) const {
        const VZAValue* value = parameters.value(key);
        return value ? value->int64Value() : -1;
    }
    std::string text(const char* key) const {
        const VZAValue* value = parameters.value(key);
        return value && value->isString() ? value->stringValue() : "<none>";
    }
};

// A reporter of its own, made the shared one (the hooks call the shared one), with its
// events and screen changes recorded; a key window on the virtual clock.
class VZAScreenViewReporterTest : public ::testing::Test {
  protected:
    // Start of the instance-ID counter; the first screen gets kFirstID + 1, which trail() shows as
    // #1.
    static constexpr int64_t kFirstID = 1000;

    void SetUp() override {
        // install() also answers 0 when the hooks are already in, so every test can call it.
        ASSERT_EQ(VZAScreenViewHooks::install(), 0);
        VZAScreenViewReporter::Outlet outlet;
        outlet.logEvent = [this](const std::string& origin, const std::string& name,
                                 const VZAParameters& parameters, std::optional<double> timestamp) {
            std::lock_guard lock(mutex_);
            logged_.push_back({origin, name, parameters, timestamp});
            // inside_ runs on the reporter's queue while mutex_ is held, which lets a test act
            // from within the logging of a "_vs".
            if (inside_) inside_();
        };
        outlet.screenDidChange = [this](const VZAParameters* from, const VZAParameters& to) {
            std::lock_guard lock(mutex_);
            // Records the "_si" pair of each change, with -1 standing for no previous screen.
            changes_.push_back({from ? from->value("_si")->int64Value() : -1, to.value("_si")->int64Value()});
        };
        outlet.appDidBecomeActive = [] {};
        outlet.appWillResignActive = [this](const VZAParameters* screen) {
            std::lock_guard lock(mutex_);
            resignScreens_.push_back(screen ? screen->value("_si")->int64Value() : -1);
        };
        outlet.measurementEnabled = [] { return true; };
        outlet.cutEngagementTimeMillis = [this] { return engagement_.load(); };
        // A fixed start makes the IDs predictable, so the expectations can name them.
        outlet.firstInstanceID = kFirstID;
        reporter_ = VZAScreenViewReporter::create(outlet);
        // The hooks call sharedInstance(), so the test reporter has to be the shared one.
        VZAScreenViewReporter::setSharedInstanceForTesting(reporter_);
        window_ = std::make_shared<ui::Window>(ui::Rect{0, 0, 800, 600});
    }

    void TearDown() override {
        // Removing the root and running the clock lets the disappearances reach this reporter
        // before it is replaced by a fresh default one.
        ui::ViewController::setRootViewController(*window_, nullptr);
        clock_.runUntilIdle();
        ui::Application::shared().setKeyWindow(nullptr);
        VZAScreenViewReporter::setSharedInstanceForTesting(nullptr);
        // Undoes any useInfoPlist call from the test.
        fnd::Bundle::setMainResourcePath("");
    }

    void show(std::shared_ptr<ui::ViewController> root) {
        ui::ViewController::setRootViewController(*window_, std::move(root));
        window_->makeKeyAndVisible();
        settle();
    }
    // Appearance updates can schedule more work on the clock, hence the second run; the final
    // queue wait makes every queued "_vs" visible.
    void settle() {
        clock_.runUntilIdle();
        ui::ViewController::updateAppearances();
        clock_.runUntilIdle();
        reporter_->waitForQueueForTesting();
    }
    void activate() {
        fnd::NotificationCenter::defaultCenter().post("ui.ApplicationDidBecomeActive");
        // Draining the queue lets the screen view replayed at activation land before the checks
        // run.
        reporter_->waitForQueueForTesting();
    }
    // The resign handler queues nothing asynchronously, so no wait follows the post.
    void resign() { fnd::NotificationCenter::defaultCenter().post("ui.ApplicationWillResignActive"); }

    std::vector<VZAScreenViewLogged> views() {
        // Waits for the queue first, then copies the events under the mutex, keeping only "_vs".
        reporter_->waitForQueueForTesting();
        std::lock_guard lock(mutex_);
        std::vector<VZAScreenViewLogged> out;
        for (const auto& event : logged_)
            if (event.name == "_vs") out.push_back(event);
        return out;
    }
    // "_sc" and "_si" of each "_vs", with the previous screen's "_pc"/"_pi" when given.
    std::vector<std::string> trail() {
        std::vector<std::string> out;
        for (const auto& view : views()) {
            // For example, "_si" 1002 with "_pi" 1001 prints "VZAScreenViewTools#2 after
            // VZAScreenViewPlayer#1".
            std::string line = view.text("_sc") + "#" + std::to_string(view.integer("_si") - kFirstID);
            if (view.parameters.contains("_pi"))
                line += " after " + view.text("_pc") + "#" + std::to_string(view.integer("_pi") - kFirstID);
            out.push_back(line);
        }
        return out;
    }
    void useInfoPlist(const fnd::Dictionary& info) {
        // A new directory for each call, keyed by process and counter, so plists written within
        // one process never overwrite each other.
        const std::string dir = (std::filesystem::temp_directory_path() /
                                 ("vzascreen-" + std::to_string(getpid()) + "-" + std::to_string(++plists_)))
                                    .string();
        std::filesystem::create_directories(dir);
        auto bytes = fnd::plist::serialize(fnd::Value(info), fnd::plist::Format::Xml);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(fnd::FileManager::defaultManager().writeFile(dir + "/Info.plist", *bytes).ok());
        fnd::Bundle::setMainResourcePath(dir);
    }

    dispatch::VirtualClock clock_;
    std::shared_ptr<VZAScreenViewReporter> reporter_;
    std::shared_ptr<ui::Window> window_;
    std::mutex mutex_;
    std::vector<VZAScreenViewLogged> logged_;
    std::vector<std::pair<int64_t, int64_t>> changes_;
    std::vector<int64_t> resignScreens_;
    std::function<void()> inside_;
    std::atomic<int64_t> engagement_{0};
    int plists_ = 0;
};

// A replaced shared reporter stops hearing of the app and lives only while someone still
// holds it: replacing reporters over and over keeps none of them.
TEST_F(VZAScreenViewReporterTest, AReplacedSharedReporterGoesOnceNobodyHoldsIt) {
    std::weak_ptr<VZAScreenViewReporter> first = reporter_;
    auto held = VZAScreenViewReporter::sharedInstance();
    EXPECT_EQ(held, reporter_);
    // Dropping the fixture's reference leaves `held` as the only owner of the first reporter.
    reporter_.reset();
    auto replaced = VZAScreenViewReporter::setSharedInstanceForTesting(nullptr);
    EXPECT_EQ(replaced, held);
    replaced.reset();
    EXPECT_FALSE(first.expired()) << "still held by its caller";
    held.reset();
    EXPECT_TRUE(first.expired());
    // A reporter created by sharedInstance and then replaced has no holder left, so it goes at
    // once.
    std::weak_ptr<VZAScreenViewReporter> second = VZAScreenViewReporter::sharedInstance();
    (void)VZAScreenViewReporter::setSharedInstanceForTesting(nullptr);
    EXPECT_TRUE(second.expired());
}

TEST_F(VZAScreenViewReporterTest, NavigationPushAndPopReturnToTheFirstScreenWithItsInstanceID) {
    engagement_ = 250;  // engagement cut at each change comes along as "_et"
    auto player = std::make_shared<VZAScreenViewPlayer>();
    auto navigation = std::make_shared<ui::NavigationController>(player);
    show(navigation);
    navigation->pushViewController(std::make_shared<VZAScreenViewTools>(), false);
    settle();
    // Set to 0 before the pop, so the third view shows that a zero cut is left out.
    engagement_ = 0;
    navigation->popViewController(false);
    settle();
    EXPECT_EQ(trail(), (std::vector<std::string>{"VZAScreenViewPlayer#1",
                                                 "VZAScreenViewTools#2 after VZAScreenViewPlayer#1",
                                                 "VZAScreenViewPlayer#1 after VZAScreenViewTools#2"}));
    // Every hook-driven view carries origin "auto".
    for (const auto& view : views()) EXPECT_EQ(view.origin, "auto");
    // The first screen has no previous one to have engaged with; a cut of 0 is left out.
    EXPECT_EQ(views()[0].integer("_et"), -1);
    EXPECT_EQ(views()[1].integer("_et"), 250);
    EXPECT_EQ(views()[2].integer("_et"), -1);
    // The container itself never became a screen.
    EXPECT_EQ(VZAViewControllerScreen(*navigation), nullptr);
}

// A full-screen modal and a popover each become the screen while shown; after each dismissal the
// player returns with its original #1.
TEST_F(VZAScreenViewReporterTest, ModalAndPopoverScreensComeAndGo) {
    auto player = std::make_shared<VZAScreenViewPlayer>();
    show(player);
    player->presentViewController(std::make_shared<VZAScreenViewTools>(), false);
    settle();
    player->dismissViewController(false);
    settle();
    auto popover = std::make_shared<VZAScreenViewLibrary>();
    popover->setModalPresentationStyle(ui::ModalPresentationStyle::Popover);
    popover->popoverPresentation().sourceView = player->view();
    player->presentViewController(popover, false);
    settle();
    player->dismissViewController(false);
    settle();
    EXPECT_EQ(trail(), (std::vector<std::string>{"VZAScreenViewPlayer#1",
                                                 "VZAScreenViewTools#2 after VZAScreenViewPlayer#1",
                                                 "VZAScreenViewPlayer#1 after VZAScreenViewTools#2",
                                                 "VZAScreenViewLibrary#3 after VZAScreenViewPlayer#1",
                                                 "VZAScreenViewPlayer#1 after VZAScreenViewLibrary#3"}));
}

// The containers never report themselves: tab switches and page changes report the visible child,
// and the first tab's player keeps #1 when selected again.
TEST_F(VZAScreenViewReporterTest, TabAndPageContainersReportTheShownChild) {
    auto tabs = std::make_shared<ui::TabBarController>();
    auto pages = std::make_shared<ui::PageViewController>();
    auto firstPage = std::make_shared<VZAScreenViewTools>();
    auto secondPage = std::make_shared<VZAScreenViewLibrary>();
    pages->setViewControllers({firstPage}, ui::PageViewController::Direction::Forward, false);
    tabs->setViewControllers({std::make_shared<VZAScreenViewPlayer>(), pages});
    show(tabs);
    tabs->setSelectedIndex(1);
    settle();
    pages->setViewControllers({secondPage}, ui::PageViewController::Direction::Forward, false);
    settle();
    tabs->setSelectedIndex(0);
    settle();
    EXPECT_EQ(trail(), (std::vector<std::string>{"VZAScreenViewPlayer#1",
                                                 "VZAScreenViewTools#2 after VZAScreenViewPlayer#1",
                                                 "VZAScreenViewLibrary#3 after VZAScreenViewTools#2",
                                                 "VZAScreenViewPlayer#1 after VZAScreenViewLibrary#3"}));
}

TEST_F(VZAScreenViewReporterTest, TheBottomEntryStaysWhenItDisappears) {
    auto player = std::make_shared<VZAScreenViewPlayer>();
    auto tools = std::make_shared<VZAScreenViewTools>();
    show(player);
    player->presentViewController(tools, false);
    settle();
    auto stack = VZAKeyWindowStack();
    ASSERT_TRUE(stack);
    // The full-screen presentation took the player off screen; it stays at the bottom.
    ASSERT_EQ(stack->entries.size(), 2u);
    EXPECT_EQ(stack->entries[0].lock(), player);
    // Direct calls on the reporter: the bottom player stays at index 0, while the presented tools
    // entry is removed.
    reporter_->viewControllerDidDisappear(*player);
    EXPECT_EQ(VZAIndexOfViewController(*player, *stack), 0u);
    reporter_->viewControllerDidDisappear(*tools);
    EXPECT_EQ(VZAIndexOfViewController(*tools, *stack), kVZAStackNotFound);
    player->dismissViewController(false);
    settle();
    EXPECT_EQ(trail().back(), "VZAScreenViewPlayer#1 after VZAScreenViewTools#2");
}

// A second window becoming key reports its root, and handing key back to the first window reports
// the player again with #1.
TEST_F(VZAScreenViewReporterTest, AKeyWindowChangeFollowsTheNewKeyWindowsScreen) {
    auto player = std::make_shared<VZAScreenViewPlayer>();
    show(player);
    auto other = std::make_shared<ui::Window>(ui::Rect{0, 0, 400, 300});
    ui::ViewController::setRootViewController(*other, std::make_shared<VZAScreenViewTools>());
    other->makeKeyAndVisible();
    settle();
    window_->makeKeyWindow();
    settle();
    EXPECT_EQ(trail(), (std::vector<std::string>{"VZAScreenViewPlayer#1",
                                                 "VZAScreenViewTools#2 after VZAScreenViewPlayer#1",
                                                 "VZAScreenViewPlayer#1 after VZAScreenViewTools#2"}));
    // TearDown clears only window_, so the second window's root is cleared here.
    ui::ViewController::setRootViewController(*other, nullptr);
}

// Sees every appearance with whether analytics tracked it.
class VZAScreenViewRecordingDelegate : public VZAScreenViewReporterDelegate {
  public:
    // Appearances and disappearances in order; only controllers analytics took carry the tracked
    // suffix.
    std::vector<std::string> seen;
    void viewControllerDidAppear(ui::ViewController& controller, bool tracked) override {
        seen.push_back("appear " + controller.className() + (tracked ? " tracked" : ""));
    }
    void viewControllerDidDisappear(ui::ViewController& controller) override {
        seen.push_back("disappear " + controller.className());
    }
};

// Runtime classes of another module: a private "_" class, and one whose superclass is.
void VZAScreenViewDeclareForeignClasses() {
    // Runtime classes persist across tests, so they are registered once; the image assignments are
    // repeated because this test resets them at its end.
    ui::ViewController::registerRuntimeClass();
    if (!rt::classExists("_SheetKitSheet")) {
        rt::registerClass({"_SheetKitSheet", ui::ViewController::kRuntimeClassName, {}, 0});
        rt::registerClass({"_SheetKitBase", ui::ViewController::kRuntimeClassName, {}, 0});
        rt::registerClass({"SheetKit.HostController", "_SheetKitBase", {}, 0});
        rt::registerClass({"_AppOwnSheet", ui::ViewController::kRuntimeClassName, {}, 0});
    }
    rt::setImageOfClassPrefix("_SheetKit", "SheetKit");
    rt::setImageOfClass("SheetKit.HostController", "SheetKit");
}

TEST_F(VZAScreenViewReporterTest, AnotherModulesPrivateClassIsNeverTracked) {
    VZAScreenViewDeclareForeignClasses();
    // _AppOwnSheet has no image assignment, so it counts as the app's own class and is tracked.
    struct Case {
        const char* runtimeClass;
        bool tracked;
        const char* reported;
    } cases[] = {
        {"_SheetKitSheet", false, ""},
        {"SheetKit.HostController", false, ""},
        {"_AppOwnSheet", true, "_AppOwnSheet"},  // the app's own "_" class is a screen
    };
    auto delegate = std::make_shared<VZAScreenViewRecordingDelegate>();
    reporter_->setRuzoduvePerfDelegate(delegate);
    {
        VZAMonitorCapture capture;
        // A second non-null delegate while the first is alive is refused with 31016, and the first
        // keeps recording.
        reporter_->setRuzoduvePerfDelegate(std::make_shared<VZAScreenViewRecordingDelegate>());
        EXPECT_TRUE(capture.containsCode(31016));
    }
    auto player = std::make_shared<VZAScreenViewPlayer>();
    show(player);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtimeClass);
        auto sheet = std::make_shared<ui::ViewController>();
        // Retypes a plain controller to the runtime class under test.
        ASSERT_TRUE(rt::setClass(*sheet, rt::classNamed(c.runtimeClass)));
        sheet->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
        const size_t before = views().size();
        player->presentViewController(sheet, false);
        settle();
        EXPECT_EQ(VZAIsTrackableViewController(*sheet), c.tracked);
        // An untracked sheet never enters the stack, so the player stays the screen and no "_vs"
        // is logged.
        EXPECT_EQ(VZAIndexOfViewController(*sheet, *VZAKeyWindowStack()) != kVZAStackNotFound, c.tracked);
        if (c.tracked) {
            ASSERT_EQ(views().size(), before + 1);
            EXPECT_EQ(views().back().text("_sc"), c.reported);
        } else {
            EXPECT_EQ(views().size(), before);
            EXPECT_EQ(VZAViewControllerScreen(*sheet), nullptr);
        }
        player->dismissViewController(false);
        settle();
    }
    // Untracked appearances still reach the delegate, only without the tracked mark.
    EXPECT_EQ(delegate->seen,
              (std::vector<std::string>{"appear VZAScreenViewPlayer tracked", "appear _SheetKitSheet",
                                        "disappear _SheetKitSheet", "appear SheetKit.HostController",
                                        "disappear SheetKit.HostController", "appear _AppOwnSheet tracked",
                                        "disappear _AppOwnSheet"}));
    rt::resetClassImagesForTesting();
}

TEST_F(VZAScreenViewReporterTest, ClassNamesDropTheModuleAndAreCutAtAHundredCharacters) {
    struct Case {
        const char* name;
        const char* reported;
    } cases[] = {
        {"Player.LarkspanViewController", "LarkspanViewController"},
        {"A.B.Tools", "Tools"},
        {"Trailing.", "Trailing."},
        {"Plain", "Plain"},
        {"", ""},
    };
    // The part after the last dot is kept, except when nothing follows the dot: "A.B.Tools" gives
    // "Tools", while "Trailing." stays whole.
    for (const Case& c : cases) EXPECT_EQ(VZAScreenClassNameForClass(c.name), c.reported) << c.name;

    // A 150-character class name is reported as its first 100 characters.
    const std::string longName = "Module." + std::string(150, 'L');
    ui::ViewController::registerRuntimeClass();
    // Registered only once per process, because runtime classes outlive a single test.
    if (!rt::classExists(longName))
        rt::registerClass({longName, ui::ViewController::kRuntimeClassName, {}, 0});
    auto controller = std::make_shared<ui::ViewController>();
    ASSERT_TRUE(rt::setClass(*controller, rt::classNamed(longName)));
    VZAMonitorCapture capture;
    show(controller);
    ASSERT_EQ(views().size(), 1u);
    // The "Module." prefix is dropped first, then the 150 'L' characters are cut to 100.
    EXPECT_EQ(views()[0].text("_sc"), std::string(100, 'L'));
    EXPECT_TRUE(capture.containsCode(31007));
}

TEST_F(VZAScreenViewReporterTest, ScreensSetByTheApp) {
    VZAMonitorCapture capture;
    // With no controller shown yet there is nothing to attach the screen to: 31003, and no event.
    reporter_->setScreenName("Early", std::nullopt);
    EXPECT_TRUE(capture.containsCode(31003));
    EXPECT_TRUE(views().empty());

    auto player = std::make_shared<VZAScreenViewPlayer>();
    show(player);
    reporter_->setScreenName("Mixer", std::nullopt);
    // Same name, and the same class resolved from the player, so 31004 is logged and no second
    // event.
    reporter_->setScreenName("Mixer", std::nullopt);
    EXPECT_TRUE(capture.containsCode(31004));
    auto logged = views();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].text("_sn"), "Mixer");
    EXPECT_EQ(logged[1].text("_sc"), "VZAScreenViewPlayer");
    // "_pi" links the set screen to the automatic one it replaced, and the set screen has a new ID
    // of its own.
    EXPECT_EQ(logged[1].integer("_pi"), logged[0].integer("_si"));
    EXPECT_NE(logged[1].integer("_si"), logged[0].integer("_si"));
    // The screen set by hand stays the player's: it wins when the player shows again.
    player->presentViewController(std::make_shared<VZAScreenViewTools>(), false);
    settle();
    player->dismissViewController(false);
    settle();
    EXPECT_EQ(views().back().text("_sn"), "Mixer");
    EXPECT_EQ(views().back().integer("_si"), logged[1].integer("_si"));

    // A name the screen-value check refuses changes nothing.
    const size_t before = views().size();
    // A 101-character name fails the screen-value check (31001).
    reporter_->setScreenName(std::string(101, 'x'), std::nullopt);
    EXPECT_TRUE(capture.containsCode(31001));
    EXPECT_EQ(views().size(), before);
}

TEST_F(VZAScreenViewReporterTest, AppLoggedScreenViewsAreRefusedInTheBackgroundOnly) {
    VZAMonitorCapture capture;
    // Before the first activation the reporter counts as active.
    reporter_->trackScreenWithParameters(
        {{"screen_name", fnd::Value("Intro")}, {"level", fnd::Value(int64_t(3))}}, 1'700'000'000.5);
    auto logged = views();
    // The timestamp passes through unchanged, "level" survives normalization, and screen_name
    // becomes "_sn".
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].origin, "app");
    EXPECT_EQ(logged[0].timestamp, 1'700'000'000.5);
    EXPECT_EQ(logged[0].text("_sn"), "Intro");
    EXPECT_EQ(logged[0].integer("level"), 3);
    EXPECT_FALSE(logged[0].parameters.contains("screen_name"));
    // Reporting is enabled with the default empty plist, so no mark is added.
    EXPECT_FALSE(logged[0].parameters.contains("_mst"));

    activate();
    resign();
    // After an activation and a resign the reporter is inactive: the event is refused with 31026
    // and screenParameters() is empty.
    reporter_->trackScreenWithParameters({{"screen_name", fnd::Value("Away")}}, 1'700'000'100);
    EXPECT_TRUE(capture.containsCode(31026));
    EXPECT_EQ(views().size(), 1u);
    EXPECT_TRUE(reporter_->screenParameters().empty());
}

TEST_F(VZAScreenViewReporterTest, ReactivationLogsTheScreenViewHeldInTheBackground) {
    auto player = std::make_shared<VZAScreenViewPlayer>();
    auto navigation = std::make_shared<ui::NavigationController>(player);
    // Activation comes first, so screen changes reach the outlet.
    activate();
    show(navigation);
    resign();
    ASSERT_EQ(resignScreens_.size(), 1u);
    // The resign outlet got the player's screen, kFirstID + 1.
    EXPECT_EQ(resignScreens_[0], kFirstID + 1);
    VZAMonitorCapture capture;
    navigation->pushViewController(std::make_shared<VZAScreenViewTools>(), false);
    settle();
    // The push happens while the app is inactive, so it is held (31013) and not logged.
    EXPECT_TRUE(capture.containsCode(31013));
    EXPECT_EQ(trail(), (std::vector<std::string>{"VZAScreenViewPlayer#1"}));
    activate();
    // Activation replays the held change, with the player as previous.
    EXPECT_EQ(trail(), (std::vector<std::string>{"VZAScreenViewPlayer#1",
                                                 "VZAScreenViewTools#2 after VZAScreenViewPlayer#1"}));
    // Nothing changed since: another round of resign and activation logs nothing.
    resign();
    activate();
    // The current and last-logged screens already match, so the replay logs nothing.
    EXPECT_EQ(trail().size(), 2u);
    // Screen changes reached the other reporters only while the app was active.
    std::lock_guard lock(mutex_);
    // Only the player's change, made while the app was active, was posted; the tools change made
    // while inactive is not re-posted at activation.
    EXPECT_EQ(changes_, (std::vector<std::pair<int64_t, int64_t>>{{-1, kFirstID + 1}}));
}

TEST_F(VZAScreenViewReporterTest, SwitchedOffNoHooksAndAppScreenViewsCarryTheMark) {
    useInfoPlist({{"RuzoduveScreenReportingEnabled", false}});
    rt::Imp before =
        rt::methodImplementation(rt::classNamed(ui::ViewController::kRuntimeClassName), "viewDidAppear:");
    // When an earlier test installed the hooks, install answers 0; otherwise the switch refuses
    // with 36001. Either way viewDidAppear: keeps the implementation it had.
    EXPECT_EQ(VZAScreenViewHooks::install(), VZAScreenViewHooks::isInstalled() ? 0 : 36001);
    EXPECT_EQ(
        rt::methodImplementation(rt::classNamed(ui::ViewController::kRuntimeClassName), "viewDidAppear:"),
        before);

    VZAMonitorCapture capture;
    // With reporting switched off, setting a screen name is refused (31000).
    reporter_->setScreenName("Mixer", std::nullopt);
    EXPECT_TRUE(capture.containsCode(31000));
    EXPECT_TRUE(reporter_->screenParameters().empty());
    reporter_->trackScreenWithParameters({{"screen_name", fnd::Value("Mixer")}}, 1'700'000'000);
    auto logged = views();
    ASSERT_EQ(logged.size(), 1u);
    // App-logged views still go through, carry "_mst" 1 and become the current screen.
    EXPECT_EQ(logged[0].integer("_mst"), 1);
    EXPECT_EQ(reporter_->screenParameters().value("_sn")->stringValue(), "Mixer");
}

TEST(VZAScreenViewSwitch, InfoPlistValues) {
    // Only a boolean false turns reporting off, and the string "NO" leaves it on. The automatic
    // key counts when the main key is absent (integer 0 turns it off), and a main key set true
    // wins over an automatic false.
    struct Case {
        fnd::Dictionary info;
        bool enabled;
    } cases[] = {
        {{}, true},
        {{{"RuzoduveScreenReportingEnabled", false}}, false},
        {{{"RuzoduveScreenReportingEnabled", "NO"}}, true},
        {{{"RuzoduveAutomaticScreenReportingEnabled", int64_t(0)}}, false},
        {{{"RuzoduveScreenReportingEnabled", true}, {"RuzoduveAutomaticScreenReportingEnabled", false}},
         true},
    };
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("vzascreen-switch-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    int index = 0;
    for (const Case& c : cases) {
        // A bundle of its own for each case.
        const std::string bundle = dir + "/" + std::to_string(index++);
        std::filesystem::create_directories(bundle);
        auto bytes = fnd::plist::serialize(fnd::Value(c.info), fnd::plist::Format::Xml);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(fnd::FileManager::defaultManager().writeFile(bundle + "/Info.plist", *bytes).ok());
        fnd::Bundle::setMainResourcePath(bundle);
        EXPECT_EQ(VZAIsScreenReportingEnabled(), c.enabled) << index;
    }
    fnd::Bundle::setMainResourcePath("");
    std::filesystem::remove_all(dir);
}

TEST_F(VZAScreenViewReporterTest, TheFacadeHandsScreenViewsOverAndEventsLoggedFromInsideDoNotReenter) {
    // "screen_view" goes to the reporter at once and is not queued as an event.
    VZAAnalytics::logEventWithName("screen_view", {{"screen_name", fnd::Value("Lesson")}});
    ASSERT_EQ(views().size(), 1u);
    EXPECT_EQ(views()[0].text("_sn"), "Lesson");

    // An event logged from the reporter's queue carries its screen, so the facade does not
    // read the screen back from that queue (which would wait on itself).
    bool loggedInside = false;
    inside_ = [&] {
        EXPECT_TRUE(reporter_->queue().isCurrent());
        VZAAnalytics::logEventWithOrigin("auto", false, "_e", {{"_si", VZAValue(int64_t(7))}});
        loggedInside = true;
    };
    auto player = std::make_shared<VZAScreenViewPlayer>();
    show(player);
    EXPECT_TRUE(loggedInside);
    inside_ = nullptr;

    // Reading the screen from inside is a programming error that stops at once, never a hang.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(reporter_->queue().sync([&] { (void)reporter_->screenParameters(); }),
                 "sync onto queue \"VZAScreenViewReporter\"");

    // Off the main thread the screen is not set (25025).
    VZAMonitorCapture capture;
    std::thread([] { VZAAnalytics::setScreenName("Elsewhere", std::nullopt); }).join();
    EXPECT_TRUE(capture.containsCode(25025));
    // On the main thread the name is set, attached to the player shown earlier.
    VZAAnalytics::setScreenName("Here", std::nullopt);
    EXPECT_EQ(views().back().text("_sn"), "Here");
}

}  // namespace
