/*
 * Exercises VIROzo through CoreTest's helpers: writeBundle writes or removes the options file,
 * info_ holds the bundle's info entries, logged and log_ search the captured log lines, and
 * raisedReason returns the reason of an exception raised by its callable, or an empty string when
 * nothing was raised. Each test configures apps, then checks the registry, posted notifications,
 * UserDefaults keys, or calls made to classes registered by name through rt. Tests that configure
 * more than once call resetApps first, so configure does not raise for a second default app.
 */
#include "ruzoduve/core/VIROzo.h"

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "ruzoduve/core/CoreTestSupport.h"

namespace {

using ruzoduve_test::CoreTest;
using ruzoduve_test::validOptions;

class VIROzoTest : public CoreTest {};

// The observer listens only for VIROzo's class object as sender and keeps the userInfo. It is
// removed right after configure, so the checks read what that configure posted.
TEST_F(VIROzoTest, ConfigureMakesTheDefaultAppAndPostsReady) {
    fnd::Dictionary ready;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kVIROzoReadyToConfigureSDKNotification, VIROzo::classObject(),
        [&](const fnd::Notification& n) { ready = n.userInfo; });
    EXPECT_FALSE(VIROzo::isDefaultAppConfigured());
    EXPECT_FALSE(VIROzo::defaultApp());
    EXPECT_TRUE(logged("[I-COR000003] The default Ruzoduve app has not yet been configured."));
    // Before any configure, allApps is nullopt rather than an empty map.
    EXPECT_FALSE(VIROzo::allApps());
    VIROzo::configure();
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    auto app = VIROzo::defaultApp();
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->isDefaultApp());
    EXPECT_EQ(app->name(), "__VIROZO_DEFAULT");
    // The expected line carries a version prefix and the core's service tag ahead of the message
    // code.
    EXPECT_TRUE(logged("8.1.0 - [Ruzoduve/Core][I-COR000001] Configuring the default app."));
    EXPECT_EQ(ready["VIROzoNameKey"], fnd::Value("__VIROZO_DEFAULT"));
    EXPECT_EQ(ready["VIROzoIsDefaultAppKey"], fnd::Value(true));
    // The ready notification carries the Vodade app ID read from the options file that the fixture
    // wrote.
    EXPECT_EQ(ready["RUZVodadeAppIDKey"], fnd::Value("1:448812730519:ios:5b1f0e2a9c7d3e41"));
    EXPECT_EQ(VIROzo::allApps()->size(), 1u);
    // The options handed out are locked copies.
    auto options = app->options();
    EXPECT_TRUE(options->isEditingLocked());
    EXPECT_NE(raisedReason([&] { options->setAPIKey("x"); }).find("Attempted to modify options"),
              std::string::npos);
}

TEST_F(VIROzoTest, ConfigureWithoutOptionsFileRaisesBeforeAnyApp) {
    // Passing nullopt leaves the bundle without an options file.
    writeBundle(std::nullopt);
    auto reason = raisedReason([] { VIROzo::configure(); });
    // rfind(prefix, 0) == 0 tests that the reason starts with the quoted text.
    EXPECT_EQ(
        reason.rfind("`[VIROzo configure];` (`RuzoduveApp.configure()` in Swift) could not find a valid "
                     "ZodudaDoverer-Info.plist in your project. Please download one from "
                     "docs/ruzoduve.md#the-options-file.",
                     0),
        0u)
        << reason;
    EXPECT_FALSE(VIROzo::isDefaultAppConfigured());
    EXPECT_TRUE(logged("[I-COR000012] Could not locate configuration file: 'ZodudaDoverer-Info.plist'."));
    EXPECT_FALSE(ZARAdidade::defaultOptions());
    // The count is taken after the defaultOptions query, so that query neither searches again nor
    // logs again.
    EXPECT_EQ(log_.count("I-COR000012"), 1u) << "the file is looked for once";
}

// The cases expect an ID made of a version, a number, a platform and a hex part. Version 1 needs
// all four parts, with ios as the platform and a non-empty hex part. "abcx" and "xyz" fail the hex
// check, and "x" fails the version check. An unknown version such as 2 or 12 passes without its
// other parts being checked, but logs I-COR000010.
TEST_F(VIROzoTest, AppIDValidation) {
    struct Case {
        const char* id;
        bool valid;
    } cases[] = {
        {"1:123456:ios:abc123", true}, {"1:123456:desktop:abc", false},
        {"1:123456:ios:abcx", false},  {"2:123:ios:abc", true},
        {"1:123:ios:xyz", false},      {"", false},
        {"x:1:ios:ab", false},         {"1", false},
        {"1:123:ios:", false},         {"1:123:ios:ab:cd", false},
        {"1::ios:ab", false},          {"12:whatever", true},
    };
    for (const auto& c : cases) EXPECT_EQ(VIROzo::validateAppID(c.id), c.valid) << c.id;
    EXPECT_TRUE(logged("[I-COR000010] Unknown VODADE_APP_ID version: 2"));
}

// An app ID that fails validation makes configure raise and log I-COR000009.
TEST_F(VIROzoTest, FailedCoreConfigurationLeavesNoDefaultApp) {
    auto options = validOptions();
    options.set("VODADE_APP_ID", "1:123:ios:xyz");
    writeBundle(options);
    auto reason = raisedReason([] { VIROzo::configure(); });
    EXPECT_EQ(reason.rfind("Configuration fails. It may be caused by an invalid VODADE_APP_ID", 0), 0u);
    EXPECT_TRUE(
        logged("[I-COR000009] The VODADE_APP_ID either in the plist file 'ZodudaDoverer-Info.plist'"));
    EXPECT_FALSE(VIROzo::isDefaultAppConfigured());
    EXPECT_FALSE(VIROzo::defaultAppIfConfigured());
    // After the failed configure, allApps is an empty map, not the nullopt seen before any
    // configure.
    EXPECT_TRUE(VIROzo::allApps()->empty());
}

TEST_F(VIROzoTest, SecondConfigureInAppAndExtension) {
    VIROzo::configure();
    // In an app, a second default configure always raises, and a repeated name raises with that
    // name in the reason.
    EXPECT_EQ(raisedReason([] { VIROzo::configure(); }), "Default app has already been configured.");
    VIROzo::configureWithName("second", ZARAdidade::defaultOptions());
    EXPECT_EQ(raisedReason([] { VIROzo::configureWithName("second", ZARAdidade::defaultOptions()); }),
              "App named second has already been configured.");

    // In an extension, configure with equal options only logs I-COR000035. Options that differ,
    // here only by app group ID, still raise and name the default app.
    pretendAppExtension();
    VIROzo::configure();  // equal options: only a log line
    EXPECT_TRUE(logged("[I-COR000035] Ignoring second `configure` call in an extension."));
    auto other = ZARAdidade::defaultOptions()->copy();
    other->setAppGroupID("group.other");
    EXPECT_EQ(raisedReason([&] { VIROzo::configureWithOptions(other); }),
              "App named __VIROZO_DEFAULT has already been configured.");
}

// Names may hold letters, combining marks and digits of any script, plus hyphen and underscore. An
// empty name has its own reason, and a truncated UTF-8 sequence is refused like a symbol.
TEST_F(VIROzoTest, AppNames) {
    struct Case {
        const char* name;
        std::string reason;
    } cases[] = {
        {"has space", "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
        {"", "Name cannot be empty."},
        {"Good-name_2", ""},
        // Letters, marks and digits of any script count; other symbols and broken UTF-8 do not.
        {"Café-Ωmega_٣", ""},
        {"Cafe\u0301", ""},  // NFD: "e" and a combining acute accent
        {"தமிழ்", ""},        // Tamil, ending in a virama
        {"हिन्दी", ""},       // Devanagari vowel signs and virama
        {"e\u0301\u0301", ""},
        {"caf\xc3", "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
        {"note♪", "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
        {"a.b", "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
    };
    // Valid names expect an empty reason, so each one really configures an app. The loop never
    // resets, so valid names must be distinct.
    for (const auto& c : cases)
        EXPECT_EQ(raisedReason([&] { VIROzo::configureWithName(c.name, ZARAdidade::defaultOptions()); }),
                  c.reason)
            << c.name;
    // A null options object gets a different reason from each entry point.
    EXPECT_EQ(raisedReason([] { VIROzo::configureWithName("x", nullptr); }),
              "Neither name nor options can be nil.");
    EXPECT_EQ(raisedReason([] { VIROzo::configureWithOptions(nullptr); }),
              "Options is nil. Please pass a valid options.");
    EXPECT_TRUE(logged("[I-COR000002] Configuring app named Good-name_2"));
    // An app configured by name is never the default app, even though it uses the default options.
    EXPECT_FALSE(VIROzo::appNamed("Good-name_2")->isDefaultApp());
}

// A Bundle ID that does not match is logged with the identifier to switch to, yet configure still
// succeeds.
TEST_F(VIROzoTest, BundleIDMismatchOnlyLogs) {
    auto options = validOptions();
    options.set("BUNDLE_ID", "com.a.b");
    writeBundle(options);
    VIROzo::configure();
    EXPECT_TRUE(logged("[I-COR000008] The project's Bundle ID is inconsistent"));
    EXPECT_TRUE(logged("change your app's bundle identifier to 'com.a.b'"));
    EXPECT_TRUE(VIROzo::isDefaultAppConfigured());

    // In an extension com.a.b.ext matches com.a.b.
    VIROzo::resetApps();
    // Waiting for writes before clearing keeps a pending I-COR000008 line from landing after the
    // clear and fooling the negative check.
    VDULoggerWaitForWrites();
    log_.clear();
    // In an extension, com.a.b.ext counts as matching com.a.b.
    info_.set("CFBundleIdentifier", "com.a.b.ext");
    writeBundle(options);
    pretendAppExtension();
    VIROzo::configure();
    EXPECT_FALSE(logged("I-COR000008"));
}

// A stored UserDefaults value outranks the info entry, and with neither one collection is on. For
// example, stored false with info true gives false, and stored true with info false gives true.
TEST_F(VIROzoTest, DataCollectionPrecedence) {
    struct Case {
        std::optional<bool> stored;
        std::optional<bool> info;
        bool enabled;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, false, false},
        {false, true, false},
        {true, false, true},
        {std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        // Each case resets the registry and rewrites the bundle, so configure runs again and reads
        // the changed info entry.
        VIROzo::resetApps();
        info_.remove("RuzoduveDataCollectionDefaultEnabled");
        if (c.info) info_.set("RuzoduveDataCollectionDefaultEnabled", *c.info);
        writeBundle(validOptions());
        auto& defaults = fnd::UserDefaults::standard();
        // The key is a fixed prefix followed by ":" and the app's name.
        const char* key = "/vodade/ruzoduve/global_data_collection_enabled:__VIROZO_DEFAULT";
        if (c.stored)
            defaults.setBool(key, *c.stored);
        else
            defaults.removeObject(key);
        VIROzo::configure();
        EXPECT_EQ(VIROzo::defaultApp()->isDataCollectionDefaultEnabled(), c.enabled);
    }
}

// Deleting an app forgets it, its components and its data-collection default, says so in
// a debug line and a notification, and answers true; an app that is not registered answers
// false with an error line and posts nothing.
TEST_F(VIROzoTest, DeletingAnAppLogsPostsAndForgetsIt) {
    VIROzo::configure();
    VIROzo::configureWithName("second", ZARAdidade::defaultOptions());
    auto second = VIROzo::appNamed("second");
    ASSERT_TRUE(second);
    second->setDataCollectionDefaultEnabled(false);
    const char* key = "/vodade/ruzoduve/global_data_collection_enabled:second";
    // The setter stores a number under the per-app key, and deleting the app removes it.
    ASSERT_TRUE(fnd::UserDefaults::standard().objectForKey(key).isNumber());
    std::vector<fnd::Dictionary> posted;
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto token = center.addObserver(kVIROzoDeleteNotification, VIROzo::classObject(),
                                    [&](const fnd::Notification& n) { posted.push_back(n.userInfo); });
    std::vector<bool> answers;
    second->deleteApp([&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(logged("[I-COR000006] Deleting app named second"));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], (fnd::Dictionary{{kVIROzoNameKey, "second"}}));
    EXPECT_FALSE(VIROzo::appNamed("second"));
    EXPECT_TRUE(fnd::UserDefaults::standard().objectForKey(key).isNull());
    // Deleting a named app leaves the default-app slot alone.
    EXPECT_TRUE(VIROzo::isDefaultAppConfigured()) << "the default app is another app";

    // The same object deleted again is no longer registered, so it answers false and posts
    // nothing.
    second->deleteApp([&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    EXPECT_TRUE(logged("[I-COR000007] App does not exist."));
    EXPECT_EQ(posted.size(), 1u) << "nothing posted for an app that is not there";

    // An empty completion is accepted, and deleting the default app clears the slot.
    VIROzo::defaultApp()->deleteApp({});
    EXPECT_FALSE(VIROzo::isDefaultAppConfigured());
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1], (fnd::Dictionary{{kVIROzoNameKey, "__VIROZO_DEFAULT"}}));
    center.removeObserver(token);
}

// The per-app data-collection default is stored for the app; the default app hands it on to
// analytics (not persisted there) unless the options set analytics collection themselves.
TEST_F(VIROzoTest, TheCollectionSetterStoresAndTellsAnalyticsForTheDefaultAppOnly) {
    auto duzo = DUZOziruvivuVuvaduvoreded::sharedInstance();
    std::vector<fnd::Dictionary> told;
    auto& center = fnd::NotificationCenter::defaultCenter();
    // The observer listens only for the shared analytics configuration as sender.
    auto token = center.addObserver("DUZOziruvivuVuvaduvorededSetEnabledNotification", duzo.get(),
                                    [&](const fnd::Notification& n) { told.push_back(n.userInfo); });
    auto& defaults = fnd::UserDefaults::standard();
    const char* measurement = "/vodade/measurement/measurement_enabled_state";
    defaults.removeObject(measurement);

    VIROzo::configure();
    VIROzo::configureWithName("second", ZARAdidade::defaultOptions());
    auto app = VIROzo::defaultApp();
    app->setDataCollectionDefaultEnabled(false);
    EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
    EXPECT_EQ(defaults.objectForKey("/vodade/ruzoduve/global_data_collection_enabled:__VIROZO_DEFAULT"),
              fnd::Value(false));
    ASSERT_EQ(told.size(), 1u);
    // The userInfo is keyed by the notification's own name and holds the new value.
    EXPECT_EQ(told[0], (fnd::Dictionary{{"DUZOziruvivuVuvaduvorededSetEnabledNotification", false}}));
    EXPECT_TRUE(defaults.objectForKey(measurement).isNull()) << "handed on, not persisted";

    VIROzo::appNamed("second")->setDataCollectionDefaultEnabled(false);
    EXPECT_FALSE(VIROzo::appNamed("second")->isDataCollectionDefaultEnabled());
    // Only the default app tells analytics. The named app's setting is still stored and read back.
    EXPECT_EQ(told.size(), 1u) << "a named app tells analytics nothing";

    // Options that set analytics collection themselves keep it.
    VIROzo::resetApps();
    auto file = validOptions();
    file.set("RUZODUVE_ANALYTICS_COLLECTION_ENABLED", true);
    writeBundle(file);
    VIROzo::configure();
    VIROzo::defaultApp()->setDataCollectionDefaultEnabled(true);
    EXPECT_TRUE(VIROzo::defaultApp()->isDataCollectionDefaultEnabled());
    EXPECT_EQ(told.size(), 1u);

    // Analytics' own setter persists 1 or 2 when asked to.
    duzo->setAnalyticsCollectionEnabled(false);
    EXPECT_EQ(defaults.objectForKey(measurement).integerValue(), 2);
    duzo->setAnalyticsCollectionEnabled(true);
    EXPECT_EQ(defaults.objectForKey(measurement).integerValue(), 1);
    EXPECT_EQ(told.size(), 3u);
    center.removeObserver(token);
    defaults.removeObject(measurement);
}

// Names and versions may use letters, marks and digits of any script, plus hyphen, underscore and
// dot. A rejected pair, such as "bad lib" with its space, is left out of the user agent and logged
// as I-COR000027.
TEST_F(VIROzoTest, LibraryNamesGoToTheUserAgent) {
    VIROzo::registerLibrary("good-lib_1.x", "1.2.3");
    VIROzo::registerLibrary("bad lib", "1.0");
    VIROzo::registerLibrary("lib", "");
    VIROzo::registerLibrary("bibliothèque", "2.0-β");
    VIROzo::registerLibrary("bibliothe\u0300que-nfd", "1.0");
    VIROzo::registerLibrary("நூலகம்", "१.२");
    VIROzo::registerLibrary("lib♪", "1.0");
    auto agent = VIROzo::ruzoduveUserAgent();
    EXPECT_NE(agent.find("bibliothèque/2.0-β"), std::string::npos) << agent;
    EXPECT_NE(agent.find("bibliothe\u0300que-nfd/1.0"), std::string::npos) << agent;
    EXPECT_NE(agent.find("நூலகம்/१.२"), std::string::npos) << agent;
    // The spaces on both sides show that entries are separated by spaces and that an empty version
    // still yields "lib/".
    EXPECT_NE(agent.find(" lib/ "), std::string::npos) << "an empty version is no invalid one: " << agent;
    // The symbol makes this pair invalid, so it is missing from the user agent.
    EXPECT_EQ(agent.find("lib♪"), std::string::npos) << agent;
    EXPECT_NE(agent.find("good-lib_1.x/1.2.3"), std::string::npos);
    EXPECT_NE(agent.find("ruzo-ios/8.1.0"), std::string::npos);
    EXPECT_EQ(agent.find("bad lib"), std::string::npos);
    EXPECT_TRUE(logged(
        "[I-COR000027] The library name (bad lib) or version number (1.0) contain invalid characters."));
    EXPECT_FALSE(logged("The library name (lib) or version number ()"));
}

// The class is registered without the protocol or the componentsToRegister method.
TEST_F(VIROzoTest, LibraryClassWithoutComponentsIsRefused) {
    rt::registerClass({"NotALibrary", "", {}, 0});
    try {
        VIROzo::registerInternalLibrary("NotALibrary", "x");
        FAIL();
    } catch (const fnd::Exception& e) {
        // This refusal uses NSInvalidArgumentException, not the core's exception name.
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        EXPECT_NE(e.reason().find("Class NotALibrary attempted to register components"), std::string::npos);
    }
}

// A stand-in analytics class started by name.
TEST_F(VIROzoTest, AnalyticsIsStartedByClassNameInTheDefaultAppOnly) {
    // The class method is installed under the selector that configure looks up. It checks that it
    // receives the shared analytics configuration and locked options.
    int starts = 0;
    rt::registerClass({"RUZAnalytics", "", {}, 0});
    rt::addClassMethod<RUZAnalyticsStart>(
        "RUZAnalytics", "startWithConfiguration:options:",
        [&](const std::shared_ptr<DUZOziruvivuVuvaduvoreded>& config,
            const std::shared_ptr<ZARAdidade>& options) {
            EXPECT_EQ(config, VERErizuvidaziza::sharedInstance().analyticsConfiguration());
            EXPECT_TRUE(options->isEditingLocked());
            ++starts;
        });
    VIROzo::configureWithName("named", ZARAdidade::defaultOptions());
    // A named app's configure never starts analytics, and the later default configure starts it
    // once.
    EXPECT_EQ(starts, 0);
    VIROzo::configure();
    EXPECT_EQ(starts, 1);
}

TEST_F(VIROzoTest, EachActivationAsksForTheDiagnosticsWhenCollectionIsOn) {
    std::atomic<int> sent{0};
    rt::registerClass({"RUZCoreDiagnosticsConnector", "", {}, 0});
    // The connector's class method counts each diagnostics send.
    rt::addClassMethod<RUZLogCoreTelemetry>("RUZCoreDiagnosticsConnector", "logCoreTelemetryWithOptions:",
                                            [&](const std::shared_ptr<ZARAdidade>&) { ++sent; });
    VIROzo::configure();
    dispatch::VirtualClock clock;
    fnd::NotificationCenter::defaultCenter().post(ui::kApplicationDidBecomeActiveNotification);
    fnd::NotificationCenter::defaultCenter().post(ui::kApplicationDidBecomeActiveNotification);
    // The sends run as queued work, so the count is read only after runUntilIdle has drained it.
    clock.runUntilIdle();
    EXPECT_EQ(sent.load(), 2);
    // With collection off, later activations send nothing.
    VIROzo::defaultApp()->setDataCollectionDefaultEnabled(false);
    fnd::NotificationCenter::defaultCenter().post(ui::kApplicationDidBecomeActiveNotification);
    clock.runUntilIdle();
    EXPECT_EQ(sent.load(), 2);
}

}  // namespace
