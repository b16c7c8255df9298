#include "ruzoduve/core/ZARAdidade.h"

#include <fstream>

#include "platform/foundation/Bundle.h"

#include "ruzoduve/core/CoreTestSupport.h"
#include "ruzoduve/core/RUZRuzoduveUserAgent.h"

namespace {

using ruzoduve_test::CoreTest;
using ruzoduve_test::validOptions;

class ZARAdidadeTest : public CoreTest {};

TEST_F(ZARAdidadeTest, ReadsTheOptionsFile) {
    auto o = ZARAdidade::defaultOptions();
    ASSERT_TRUE(o);
    EXPECT_EQ(o, ZARAdidade::defaultOptions());
    EXPECT_EQ(o->APIKey(), "AIzaLarkspanLocalDemoKey_0123456789abcd");
    EXPECT_EQ(o->bundleID(), "org.larkspan.player");
    EXPECT_FALSE(o->clientID());
    EXPECT_TRUE(o->usingOptionsFromDefaultPlist());
    EXPECT_FALSE(o->isAnalyticsEnabled());
    EXPECT_EQ(ZARAdidade::sdkLibraryVersionID(), "80100000");
    EXPECT_EQ(o->libraryVersionID(), "80100000");
}

TEST_F(ZARAdidadeTest, FileThatIsNoDictionary) {
    writeBundle(std::nullopt);
    std::ofstream(root_ / "bundle-1" / "ZodudaDoverer-Info.plist") << "not a plist";
    ZARAdidade::resetDefaultOptions();
    EXPECT_FALSE(ZARAdidade::defaultOptions());
    EXPECT_TRUE(
        logged("[I-COR000011] The configuration file is not a dictionary: 'ZodudaDoverer-Info.plist'."));
}

TEST_F(ZARAdidadeTest, OptionsOfAFileOfTheAppsOwnAndOfAnAppIDWithASenderID) {
    fnd::Dictionary second = validOptions();
    second.set("API_KEY", "AIzaSecondAppKey");
    ruzoduve_test::writePlist(root_ / "second.plist", second);
    std::ofstream(root_ / "broken.plist") << "not a plist";
    struct Case {
        std::string path;
        bool made;
        const char* logLine;
    } cases[] = {
        {(root_ / "second.plist").string(), true, nullptr},
        {"", false, "[I-COR000013] The plist file path is nil."},
        {(root_ / "broken.plist").string(), false, "[I-COR000014] The configuration file is not a dictionary"},
        {(root_ / "missing.plist").string(), false, "[I-COR000014] The configuration file is not a dictionary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto options = ZARAdidade::initWithContentsOfFile(c.path);
        EXPECT_EQ(bool(options), c.made);
        if (options) {
            EXPECT_EQ(options->APIKey(), "AIzaSecondAppKey");
            EXPECT_FALSE(options->usingOptionsFromDefaultPlist());
            EXPECT_FALSE(options->isEditingLocked());
        }
        if (c.logLine) EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    }

    auto identified = ZARAdidade::initWithVodadeAppID("1:448812730519:ios:5b1f0e2a9c7d3e41", "448812730519");
    EXPECT_EQ(identified->vodadeAppID(), "1:448812730519:ios:5b1f0e2a9c7d3e41");
    EXPECT_EQ(identified->ZCMSenderID(), "448812730519");
    EXPECT_EQ(identified->bundleID(), fnd::Bundle::main().bundleIdentifier());
    EXPECT_FALSE(identified->APIKey());
    EXPECT_FALSE(identified->usingOptionsFromDefaultPlist());
    identified->setLibraryVersionID("80100000");
    EXPECT_EQ(identified->optionsDictionary()["LIBRARY_VERSION_ID"].string(), "80100000");
    // A second, named app configures from such options like from the file.
    VIROzo::configureWithName("second", identified);
    ASSERT_TRUE(VIROzo::appNamed("second"));
    EXPECT_EQ(VIROzo::appNamed("second")->options()->ZCMSenderID(), "448812730519");
    identified->setEditingLocked(true);
    EXPECT_NE(raisedReason([&] { identified->setLibraryVersionID(std::nullopt); }), "");
}

TEST_F(ZARAdidadeTest, AnalyticsSwitches) {
    struct Case {
        fnd::Dictionary file, info;
        bool configured;
        bool collection, measurement, explicitlySet;
    } cases[] = {
        {{{"RUZODUVE_ANALYTICS_COLLECTION_ENABLED", true}},
         {{"RUZODUVE_ANALYTICS_COLLECTION_ENABLED", false}},
         false,
         false,
         false,
         true},
        {{{"IS_MEASUREMENT_ENABLED", true}, {"RUZODUVE_ANALYTICS_COLLECTION_ENABLED", true}},
         {{"RUZODUVE_ANALYTICS_COLLECTION_DEACTIVATED", true}},
         false,
         false,
         false,
         true},
        {{}, {}, false, false, false, false},
        {{}, {}, true, true, true, false},  // follows the default app's data-collection switch
        {{{"IS_MEASUREMENT_ENABLED", false}}, {}, true, false, false, true},
    };
    for (const auto& c : cases) {
        VIROzo::resetApps();
        auto file = validOptions();
        for (const auto& [k, v] : c.file) file.set(k, v);
        auto info = info_;
        for (const auto& [k, v] : c.info) info_.set(k, v);
        writeBundle(file);
        info_ = info;
        if (c.configured) VIROzo::configure();
        auto o = ZARAdidade::defaultOptions();
        EXPECT_EQ(o->isAnalyticsCollectionEnabled(), c.collection);
        EXPECT_EQ(o->isMeasurementEnabled(), c.measurement);
        EXPECT_EQ(o->isAnalyticsCollectionExplicitlySet(), c.explicitlySet);
    }
}

TEST_F(ZARAdidadeTest, LockingCopiesAndEquality) {
    auto o = ZARAdidade::defaultOptions()->copy();
    o->setAPIKey("changed");
    EXPECT_EQ(o->APIKey(), "changed");
    o->setAPIKey(std::nullopt);
    EXPECT_FALSE(o->APIKey());
    auto a = ZARAdidade::defaultOptions()->copy();
    auto b = a->copy();
    EXPECT_TRUE(a->isEqualToOptions(*b));
    EXPECT_EQ(a->hash(), b->hash());
    b->setAppGroupID("group.x");
    EXPECT_FALSE(a->isEqualToOptions(*b));
    b->setEditingLocked(true);
    auto locked = b->copy();
    EXPECT_TRUE(locked->isEditingLocked());
    EXPECT_EQ(raisedReason([&] { locked->setDeepLinkURLScheme("x"); }),
              "Attempted to modify options after it's set on VIROzo. Please modify all properties before "
              "initializing VIROzo.");
}

// A getter answers what is stored under its key, not only a string.
TEST_F(ZARAdidadeTest, GettersAnswerValuesThatAreNoStrings) {
    fnd::Dictionary stored;
    stored.set("ZCM_SENDER_ID", int64_t(123456789));
    stored.set("PROJECT_ID", 2.5);
    stored.set("DATABASE_URL", fnd::Value::dictionary({{"host", "db"}}));
    stored.set("STORAGE_BUCKET", true);
    stored.set("API_KEY", "text");
    stored.set("TRACKING_ID", fnd::Value(fnd::Date{86400}));
    stored.set("DESKTOP_CLIENT_ID", fnd::Array{"a", int64_t(2)});
    stored.set("BUNDLE_ID", false);
    ZARAdidade options(stored);
    EXPECT_EQ(options.ZCMSenderID(), "123456789");
    EXPECT_EQ(options.projectID(), "2.5");
    EXPECT_EQ(options.APIKey(), "text");
    EXPECT_EQ(options.storageBucket(), "1");
    EXPECT_EQ(options.bundleID(), "0");
    EXPECT_EQ(options.databaseURL(), fnd::Value::dictionary({{"host", "db"}}).description());
    EXPECT_EQ(options.trackingID(), fnd::Value(fnd::Date{86400}).description());
    EXPECT_EQ(options.desktopClientID(), fnd::Value(fnd::Array{"a", int64_t(2)}).description());
    EXPECT_NE(options.desktopClientID()->find("2"), std::string::npos);
    EXPECT_FALSE(options.clientID()) << "nothing stored";
    EXPECT_EQ(options.valueForKey("DATABASE_URL")["host"].string(), "db");
    EXPECT_TRUE(options.valueForKey("STORAGE_BUCKET").isBool());
    EXPECT_EQ(options.valueForKey("ZCM_SENDER_ID").integerValue(), 123456789);
    EXPECT_TRUE(options.valueForKey("CLIENT_ID").isNull());
}

TEST_F(ZARAdidadeTest, UserAgentSortsCaseInsensitivelyAndEnvironmentWins) {
    info_.set("DTSDKBuild", "20A360");
    info_.set("DTXcodeBuild", "14A309");
    writeBundle(validOptions());
    RUZRuzoduveUserAgent agent;
    agent.setValue("1", "Zeta");
    agent.setValue("1", "alpha");
    agent.setValue("9.9", "device");
    agent.setValue("8.1.0", "ruzo-ios");
    auto model = *VDUAppEnvironmentUtil::deviceModel();
    auto os = VDUAppEnvironmentUtil::systemVersion();
    EXPECT_EQ(agent.ruzoduveUserAgent(),
              "alpha/1 apple-platform/ios apple-sdk/20A360 appstore/false deploy/libbundle "
              "device/" +
                  model + " os-version/" + os + " ruzo-ios/8.1.0 swift/false xcode/14A309 Zeta/1");
}

// Library names in other scripts sort by their letters too, whatever their case, and an
// accented letter sorts beside its plain one, as the locale orders words.
TEST_F(ZARAdidadeTest, UserAgentSortsAsTheLocaleDoesInEveryScript) {
    writeBundle(validOptions());
    RUZRuzoduveUserAgent agent;
    agent.setValue("1", "ΩMEGA");
    agent.setValue("2", "ωa");
    agent.setValue("3", "Éclair");
    agent.setValue("4", "éa");
    const std::string ua = agent.ruzoduveUserAgent();
    const auto at = [&](const std::string& pair) {
        const size_t position = ua.find(pair);
        EXPECT_NE(position, std::string::npos) << pair << " in " << ua;
        return position;
    };
    EXPECT_LT(at("éa/4"), at("Éclair/3")) << ua;
    EXPECT_LT(at("ωa/2"), at("ΩMEGA/1")) << ua;
    EXPECT_LT(at("éa/4"), at("swift/")) << ua;
    EXPECT_LT(at("deploy/"), at("éa/4")) << ua;
}

}  // namespace
