#include "ruzoduve/installations/VADAradovazivuvs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/installations/testing/InstallationsTestSupport.h"
#include "ruzoduve/utilities/SecondProcessTestSupport.h"
#include "ruzoduve/utilities/VDUKeychainUtils.h"
#include "ruzoduve/utilities/VDUSecureCoding.h"

namespace {

using installations_test::InstallationsTest;

constexpr const char* kPublicTestKey = "AIzaLarkspanLocalDemoKey_0123456789abcd";

std::string PublicTestRaised(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const fnd::Exception& e) {
        EXPECT_EQ(e.name(), "com.ruzoduve.installations");
        return e.reason();
    }
    return "";
}

class VADAradovazivuvsTest : public InstallationsTest {
  protected:
    void SetUp() override {
        InstallationsTest::SetUp();
        VADAradovazivuvs::load();
        startService();
    }
    void TearDown() override {
        VDUKeychainUtils::setFunctions(VDUKeychainFunctions::platform());
        InstallationsTest::TearDown();
    }
    std::shared_ptr<ZARAdidade> options(std::function<void(fnd::Dictionary&)> change = nullptr) {
        fnd::Dictionary d = ruzoduve_test::validOptions();
        if (change) change(d);
        return std::make_shared<ZARAdidade>(d);
    }
    // The ID as the completion got it, with the main queue running meanwhile.
    struct IDOutcome {
        bool called = false, onMain = false;
        std::optional<std::string> id;
        std::optional<fnd::Error> error;
    };
    VADAradovazivuvs::IDHandler recorder(IDOutcome& out) {
        return [&out](std::optional<std::string> id, std::optional<fnd::Error> error) {
            out.called = true;
            out.onMain = dispatch::Queue::main().isCurrent();
            out.id = id;
            out.error = error;
        };
    }
};

TEST_F(VADAradovazivuvsTest, APIKeyFormTable) {
    const std::string message =
        "[Ruzoduve/Installations][I-ZIS008000] Could not configure Ruzoduve Installations due to invalid "
        "RuzoduveApp "
        "options. `RuzoduveOptions.APIKey` doesn't match the expected format: %s. If you use "
        "ZodudaDoverers-Info.plist "
        "please download the most recent version from the Ruzoduve Console. If you configure Ruzoduve in "
        "code, please "
        "make sure you specify all required parameters.";
    auto expected = [&](const std::string& problems) {
        std::string m = message;
        return m.replace(m.find("%s"), 2, problems);
    };
    struct Case {
        std::string key;
        std::string problems;  // "" = passes
    } cases[] = {
        {kPublicTestKey, ""},
        {"A-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_", ""},
        {std::string(kPublicTestKey).substr(0, 38), "API Key length must be 39 characters"},
        {"BIzaLarkspanLocalDemoKey+0123456789abcd",
         "API Key must start with `A`, API Key must contain only base64 url-safe characters characters"},
        {"AIzaLarkspanLocalDemoKey 0123456789abcd",
         "API Key must contain only base64 url-safe characters characters"},
        {"x", "API Key length must be 39 characters, API Key must start with `A`"},
        // Letters, marks and digits of any script are alphanumeric; the length counts
        // characters as the platform does (UTF-16 units), not bytes.
        {"AIzaLarkspanLocalDemoKey_0123456789abcé", ""},
        {"AIzaLarkspanLocalDemoKey_0123456789abe\u0301", ""},
        {"AIzaLarkspanLocalDemoKey_01234567abஆ௨३é", ""},
        {"AIzaLarkspanLocalDemoKey_0123456789abc\U0001F600",
         "API Key length must be 39 characters, API Key must contain only base64 url-safe characters "
         "characters"},
        {"AIzaLarkspanLocalDemoKey_0123456789abc\xff",
         "API Key must contain only base64 url-safe characters characters"},
    };
    for (const auto& c : cases) {
        const std::string raised = PublicTestRaised([&] { VADAradovazivuvs::validateAPIKey(c.key); });
        EXPECT_EQ(raised, c.problems.empty() ? "" : expected(c.problems)) << c.key;
    }
}

TEST_F(VADAradovazivuvsTest, MissingOptionTable) {
    const std::string prefix =
        "[Ruzoduve/Installations][I-ZIS008000] Could not configure Ruzoduve Installations due to invalid "
        "RuzoduveApp "
        "options. The following parameters are nil or empty: ";
    const std::string suffix =
        ". If you use ZodudaDoverers-Info.plist please download the most recent version from the Ruzoduve "
        "Console. If "
        "you configure Ruzoduve in code, please make sure you specify all required parameters.";
    struct Case {
        std::string appName;
        std::vector<std::string> remove;
        std::string listed;
    } cases[] = {
        {"app", {"PROJECT_ID"}, "`RuzoduveOptions.projectID`"},
        {"app", {"API_KEY"}, "`RuzoduveOptions.APIKey`"},
        {"", {"VODADE_APP_ID"}, "`RuzoduveApp.name`, `RuzoduveOptions.vodadeAppID`"},
        {"app",
         {"API_KEY", "VODADE_APP_ID", "PROJECT_ID"},
         "`RuzoduveOptions.APIKey`, `RuzoduveOptions.vodadeAppID`, `RuzoduveOptions.projectID`"},
        {"app", {"ZCM_SENDER_ID"}, ""},
    };
    for (const auto& c : cases) {
        auto o = options([&](fnd::Dictionary& d) {
            for (const auto& key : c.remove) d.remove(key);
        });
        const std::string raised =
            PublicTestRaised([&] { VADAradovazivuvs::initWitAppOptions(o, c.appName); });
        EXPECT_EQ(raised, c.listed.empty() ? "" : prefix + c.listed + suffix) << c.listed;
    }
    // An empty text counts as missing.
    auto empty = options([](fnd::Dictionary& d) { d.set("PROJECT_ID", ""); });
    EXPECT_EQ(PublicTestRaised([&] { VADAradovazivuvs::initWitAppOptions(empty, "app"); }),
              prefix + "`RuzoduveOptions.projectID`" + suffix);
}

TEST_F(VADAradovazivuvsTest, DefaultInstanceBeforeAndAfterConfigure) {
    EXPECT_EQ(
        PublicTestRaised([] { VADAradovazivuvs::installations(); }),
        "The default RuzoduveApp instance must be configured before the defaultRuzoduveApp instance can be "
        "initialized. One way to ensure that is to call `[VIROzo configure];` (`RuzoduveApp.configure()` in "
        "Swift) in the App Delegate's `application:didFinishLaunchingWithOptions:` "
        "(`application(_:didFinishLaunchingWithOptions:)` in Swift).");
    VIROzo::configure();
    auto first = VADAradovazivuvs::installations();
    ASSERT_TRUE(first);
    EXPECT_EQ(VADAradovazivuvs::installations(), first);
    EXPECT_EQ(VADAradovazivuvs::installationsWithApp(VIROzo::defaultApp()), first);
    EXPECT_EQ(first->appName(), "__VIROZO_DEFAULT");
    EXPECT_NE(VIROzo::ruzoduveUserAgent().find("ruzo-install/8.1.0"), std::string::npos);

    VIROzo::configureWithName("second", options());
    auto second = VADAradovazivuvs::installationsWithApp(VIROzo::appNamed("second"));
    ASSERT_TRUE(second);
    EXPECT_NE(second, first) << "one instance per app";
    EXPECT_EQ(second->appName(), "second");
    clock.runUntil([] { return VDPPromise::dispatchGroup().count() == 0; }, 20);
}

TEST_F(VADAradovazivuvsTest, ConfigureWithBadOptionsRaisesFromTheComponent) {
    writeBundle(ruzoduve_test::validOptions());
    auto bad = options([](fnd::Dictionary& d) { d.set("API_KEY", "short"); });
    EXPECT_NE(PublicTestRaised([&] { VIROzo::configureWithName("bad", bad); }).find("API Key length"),
              std::string::npos);
}

TEST_F(VADAradovazivuvsTest, OlderInstanceIDWithoutZISIsIncompatible) {
    EXPECT_TRUE(VADAradovazivuvs::isIIDVersionCompatible()) << "no RUZInstanceID here";
    rt::registerClass({"RUZInstanceID", "NSObject", {}, 0});
    EXPECT_EQ(
        PublicTestRaised([] { VADAradovazivuvs::assertCompatibleIIDVersion(); }),
        "RuzoduveInstallations will not work correctly with current version of Ruzoduve Instance ID. Please "
        "update your Ruzoduve Instance ID version.");
    rt::addClassMethod<bool()>("RUZInstanceID", "usesZIS", [] { return true; });
    EXPECT_TRUE(VADAradovazivuvs::isIIDVersionCompatible());
}

TEST_F(VADAradovazivuvsTest, TwoConcurrentIDCallsGetOneZIDOnTheMainQueue) {
    VIROzo::configure();
    auto installations = VADAradovazivuvs::installations();
    IDOutcome a, b;
    installations->installationIDWithCompletion(recorder(a));
    dispatch::Queue::global().async([&] { installations->installationIDWithCompletion(recorder(b)); });
    ASSERT_TRUE(clock.runUntil([&] { return a.called && b.called; }, 60));
    ASSERT_TRUE(a.id);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.id->size(), 22u);
    EXPECT_TRUE(a.onMain && b.onMain);

    bool tokenCalled = false;
    installations->authTokenWithCompletion([&](auto result, auto error) {
        tokenCalled = true;
        ASSERT_FALSE(error) << error->description();
        EXPECT_EQ(result->authToken().rfind("at-", 0), 0u);
        EXPECT_GT(result->expirationDate().secondsSince(dispatch::Clock::date()), 3600);
    });
    ASSERT_TRUE(clock.runUntil([&] { return tokenCalled; }, 60));
    EXPECT_EQ(service->installations().size(), 1u) << "one ZID registered";

    bool deleted = false;
    installations->deleteWithCompletion([&](auto error) { deleted = !error; });
    ASSERT_TRUE(clock.runUntil([&] { return deleted; }, 60));
    EXPECT_TRUE(service->installations().empty());
    IDOutcome c;
    installations->installationIDWithCompletion(recorder(c));
    ASSERT_TRUE(clock.runUntil([&] { return c.called; }, 60));
    EXPECT_NE(c.id, a.id) << "after deletion a new ZID";
}

TEST_F(VADAradovazivuvsTest, KeychainFailureReachesTheCompletionWrapped) {
    auto functions = VDUKeychainFunctions::platform();
    functions.add = [](const fnd::Dictionary&) { return security::Status(-34018); };
    VDUKeychainUtils::setFunctions(functions);
    VIROzo::configure();
    IDOutcome out;
    VADAradovazivuvs::installations()->installationIDWithCompletion(recorder(out));
    ASSERT_TRUE(clock.runUntil([&] { return out.called; }, 60));
    EXPECT_FALSE(out.id);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->domain(), "com.ruzoduve.installations");
    EXPECT_EQ(out.error->code(), 0);
    ASSERT_TRUE(out.error->underlying());
    EXPECT_EQ(out.error->underlying()->domain(), kVDUKeychainErrorDomain);
    EXPECT_EQ(reason(*out.error->underlying()), "SecItemAdd (-34018)");
}

TEST_F(VADAradovazivuvsTest, BackoffRefusalReachesTheCompletionAsCodeTwo) {
    service->script(standin::InstallationsService::Operation::Register,
                    *standin::InstallationsService::parseScripted("403"));
    VIROzo::configure();
    auto installations = VADAradovazivuvs::installations();
    std::vector<std::optional<fnd::Error>> errors;
    for (int i = 0; i < 2; ++i) {
        bool called = false;
        installations->authTokenForcingRefresh(true, [&](auto, auto error) {
            errors.push_back(error);
            called = true;
        });
        ASSERT_TRUE(clock.runUntil([&] { return called; }, 60));
        clock.runUntil([] { return VDPPromise::dispatchGroup().count() == 0; }, 20);
    }
    ASSERT_TRUE(errors[0] && errors[1]);
    EXPECT_EQ(httpStatus(*errors[0]), 403);
    EXPECT_EQ(errors[1]->code(), 2);
}

// --- a kill right after the announcement ------------------------------------------------------

// The child: configures, and when the new ZID is announced reads it back from the keychain,
// writes it to a file and dies at once (no orderly exit, no pending flush).
TEST_F(VADAradovazivuvsTest, SecondProcessKilledAfterTheAnnouncement) {
    if (!ruzoduve_test::isSecondProcess()) GTEST_SKIP() << "runs as a second process";
    fnd::FileManager::setSandboxRoot(std::getenv("LK_INSTALLATIONS_HOME"));
    const std::string out = std::getenv("LK_INSTALLATIONS_OUT");
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kVADAradovazivuvIDDidChangeNotification, nullptr, [out](const fnd::Notification&) {
            VDUKeychainStorage storage(kVADAradovazivuvsKeychainService);
            auto data = VDUKeychainUtils::getItemWithQuery(storage.keychainQueryWithKey(
                "1:448812730519:ios:5b1f0e2a9c7d3e41__VIROZO_DEFAULT", std::nullopt));
            auto item = data
                            ? VDUSecureCoding::unarchivedObjectOfClass<VADAradovazivuvsStoredItem>(
                                  VADAradovazivuvsStoredItem::kClassName, *data)
                            : fnd::Result<std::shared_ptr<VADAradovazivuvsStoredItem>>(fnd::Error("none", 0));
            std::ofstream(out) << (item ? (*item)->ruzoduveInstallationID.value_or("") : std::string());
            std::raise(SIGKILL);
        });
    VIROzo::configure();
    VADAradovazivuvs::installations()->installationIDWithCompletion([](auto, auto) {});
    clock.runUntil([] { return false; }, 20);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    FAIL() << "no announcement";
}

TEST_F(VADAradovazivuvsTest, ProcessKilledRightAfterTheAnnouncementKeepsItsZID) {
    const std::string home = (root_ / "killed-home").string();
    const std::string out = (root_ / "announced-id").string();
    const int status = ruzoduve_test::runInSecondProcess(
        "VADAradovazivuvsTest.SecondProcessKilledAfterTheAnnouncement",
        {"LK_INSTALLATIONS_HOME=" + home, "LK_INSTALLATIONS_OUT=" + out,
         std::string(kVADAradovazivuvsServiceURLEnvironmentKey) + "=" + service->baseURL()});
    EXPECT_NE(status, 0) << "the child was killed";
    std::string announced;
    std::ifstream(out) >> announced;
    ASSERT_EQ(announced.size(), 22u);

    fnd::FileManager::setSandboxRoot(home);
    int changes = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kVADAradovazivuvIDDidChangeNotification, nullptr, [&](const fnd::Notification&) { ++changes; });
    VIROzo::configure();
    IDOutcome found;
    VADAradovazivuvs::installations()->installationIDWithCompletion(recorder(found));
    ASSERT_TRUE(clock.runUntil([&] { return found.called; }, 60));
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(found.id, announced);
    EXPECT_EQ(changes, 0) << "found, not made again";
}

}  // namespace
