/*
 * Tests of VZAPersistedConfig and VZAUserDefaults, each run under a fresh temporary directory made
 * the sandbox root, with the Info.plist switch reset before and after so every test reads it anew.
 * Time is driven by a dispatch::VirtualClock, and onDisk parses the suite's preferences file so a
 * test can check what actually reached disk rather than what the store holds in memory. The cases
 * cover when writes synchronise, typed reads and their defaults, the midnight offset, refused keys
 * and values with their log codes, clearing on both routes, and choosing the route from
 * Info.plist.
 */
#include "analytics/model/VZAPersistedConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "analytics/model/VZAFileUtil.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

class VZAPersistedConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vza-persisted-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of the buffer in place, so templ holds the created path
        // afterwards; null means no directory was made and the test stops.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // Preferences files of every suite land under this test's own directory, so no test sees
        // another's files.
        fnd::FileManager::setSandboxRoot(root_);
        VZAUserDefaults::resetUserPreferenceForTesting();
    }
    void TearDown() override {
        // Undoes the bundle path InfoPlistChoosesTheRoute sets, then resets the switch so the next
        // test does not inherit its false.
        fnd::Bundle::setMainResourcePath("");
        VZAUserDefaults::resetUserPreferenceForTesting();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    // The suite as stored in its file.
    fnd::Dictionary onDisk(const std::string& suite) {
        auto bytes = fnd::FileManager::defaultManager().contentsOfFile(VZAPreferencesFilePath(suite));
        // A suite that has not written its file yet reads as an empty dictionary, as does a file
        // that is not a plist dictionary.
        if (!bytes) return {};
        auto value = fnd::plist::parse(*bytes);
        return value && value->isDictionary() ? value->dictionary() : fnd::Dictionary{};
    }
    std::string printed(fnd::LogCapture& log) {
        // Waits for pending logger writes first, so the capture holds every line logged so far.
        VDULoggerWaitForWrites();
        std::string all;
        for (const auto& line : log.lines()) all += line + "\n";
        return all;
    }

    std::string root_;
};

// Writes land at 0, 0.05, … 0.45 s and the loop ends with the clock at 0.5 s; the checks straddle
// the one-second mark after the last write at 0.45 s.
TEST_F(VZAPersistedConfigTest, ABurstOfWritesSynchronisesOnceASecondAfterTheLast) {
    dispatch::VirtualClock clock;
    auto config = VZAPersistedConfig::create("com.vodade.zav.measurement.test-burst");
    for (int i = 0; i < 10; ++i) {
        config->setLastBackoffTimestamp(100.0 + i);
        clock.advance(0.05);
    }
    clock.advance(0.949);  // 0.999 s after the tenth write
    EXPECT_EQ(config->synchronizeCount(), 0);
    // Now 1.001 s after the tenth write: exactly one synchronisation, and five more seconds bring
    // no second one.
    clock.advance(0.002);
    EXPECT_EQ(config->synchronizeCount(), 1);
    clock.advance(5);
    EXPECT_EQ(config->synchronizeCount(), 1);
    // The tenth write, 100 + 9, is the one stored.
    EXPECT_EQ(onDisk(config->name())["/vodade/measurement/last_backoff"].doubleValue(), 109.0);
    // The file was marked excluded from backup by that synchronisation, once.
    EXPECT_TRUE(config->userDefaults().isPreferenceFileExcluded());
    EXPECT_TRUE(
        fnd::FileManager::defaultManager().isExcludedFromBackup(VZAPreferencesFilePath(config->name())));
}

// Setters that schedule no synchronisation still reach the file through the store's own flush,
// while synchronizeCount stays 0.
TEST_F(VZAPersistedConfigTest, UnscheduledSettersReachDiskByTheStoresFlush) {
    dispatch::VirtualClock clock;
    auto config = VZAPersistedConfig::create("com.vodade.zav.measurement.test-flush");
    config->setStartNewSession(true);
    config->setAllowPersonalizedAds(fnd::Value(true));
    EXPECT_TRUE(config->startNewSession());
    clock.advance(1.01);
    EXPECT_EQ(config->synchronizeCount(), 0);
    auto stored = onDisk(config->name());
    EXPECT_TRUE(stored["/vodade/measurement/start_new_session"].boolValue());
    EXPECT_TRUE(stored["/vodade/measurement/allow_personalized_ads"].boolValue());
}

TEST_F(VZAPersistedConfigTest, TypedReadsDefaultsAndSwitch) {
    dispatch::VirtualClock clock;
    auto config = VZAPersistedConfig::create("com.vodade.zav.measurement.test-typed");
    // A string under the session-number key reads back as the default 0, not as an error.
    config->setString("seven", "/vodade/measurement/session_number");
    EXPECT_EQ(config->sessionNumber(), 0);
    config->setSessionNumber(7);
    EXPECT_EQ(config->sessionNumber(), 7);
    // A string campaign value is not kept (reads null); an integer one is.
    config->setSearchAdCampaignValue(fnd::Value("yes"));
    EXPECT_TRUE(config->searchAdCampaignValue().isNull());
    config->setSearchAdCampaignValue(fnd::Value(1));
    EXPECT_EQ(config->searchAdCampaignValue().integerValue(), 1);
    config->setUnmatchedFirstOpenWithoutIDFA(true);
    EXPECT_TRUE(config->unmatchedFirstOpenWithoutIDFA());
    config->setDefaultEventParameters(fnd::Dictionary{{"a", 1}});
    EXPECT_EQ(config->defaultEventParameters()["a"].integerValue(), 1);
    // An empty suite name yields no config.
    EXPECT_FALSE(VZAPersistedConfig::create(""));

    // The collection switch is in the application's domain and on disk at once.
    config->setAppInstanceID(std::string("instance"));
    // The enabled state is also written to the application's standard domain, read back here from
    // its file.
    config->setMeasurementEnabledState(2);
    auto standard = fnd::plist::parse(
        *fnd::FileManager::defaultManager().contentsOfFile(fnd::UserDefaults::standard().filePath()));
    ASSERT_TRUE(standard);
    EXPECT_EQ((*standard)["/vodade/measurement/measurement_enabled_state"].integerValue(), 2);
    // clearValues drops the instance ID and the session number but leaves the enabled state at 2.
    config->clearValues();
    EXPECT_TRUE(config->appInstanceID().isNull());
    EXPECT_EQ(config->measurementEnabledState(), 2);
    EXPECT_EQ(config->sessionNumber(), 0);
    // The standard instance never marks its file.
    VZAUserDefaults::standardUserDefaults().synchronize();
    EXPECT_FALSE(
        fnd::FileManager::defaultManager().isExcludedFromBackup(fnd::UserDefaults::standard().filePath()));
    VZAUserDefaults::standardUserDefaults().removeObjectForKey(
        "/vodade/measurement/measurement_enabled_state");
}

// The offset lies in [0, 86400) seconds, has at most millisecond precision, and reads the same
// until clearValues lets a new one be drawn.
TEST_F(VZAPersistedConfigTest, MidnightOffsetIsDrawnOnceAndKept) {
    dispatch::VirtualClock clock;
    auto config = VZAPersistedConfig::create("com.vodade.zav.measurement.test-midnight");
    double first = config->midnightOffset();
    EXPECT_GE(first, 0.0);
    EXPECT_LT(first, 86400.0);
    EXPECT_NEAR(first * 1000, std::round(first * 1000), 1e-6);
    EXPECT_EQ(config->midnightOffset(), first);
    config->clearValues();
    double second = config->midnightOffset();
    EXPECT_GE(second, 0.0);
    EXPECT_LT(second, 86400.0);
}

TEST_F(VZAPersistedConfigTest, UserDefaultsRefuseBadKeysAndValues) {
    fnd::LogCapture log;
    VZAUserDefaults defaults("com.vodade.zav.measurement.test-refuse");
    defaults.setObject(fnd::Value(1), "");
    // A null value is a removal, not a refusal, so it logs nothing.
    defaults.setObject(fnd::Value(), "x");
    EXPECT_TRUE(defaults.objectForKey("").isNull());
    std::string text = printed(log);
    EXPECT_NE(text.find("I-VZA041002"), std::string::npos) << text;
    EXPECT_NE(text.find("Cannot set object for invalid user default key."), std::string::npos);
    EXPECT_NE(text.find("I-VZA041001"), std::string::npos);
    EXPECT_NE(text.find("<VezUzizadirare>"), std::string::npos);

    // One null element inside an array refuses the whole value with 41003.
    defaults.setObject(fnd::Value(fnd::Array{fnd::Value(1), fnd::Value()}), "bad");
    EXPECT_TRUE(defaults.objectForKey("bad").isNull());
    EXPECT_NE(printed(log).find("I-VZA041003"), std::string::npos);
    defaults.setObject(fnd::Value(5), "n");
    EXPECT_EQ(defaults.stringForKey("n").integerValue(), 5);  // no type check
}

TEST_F(VZAPersistedConfigTest, BothRoutesClearAllData) {
    // Each route uses its own suite name, so the two passes never share a file.
    for (bool library : {true, false}) {
        VZAUserDefaults defaults(std::string("com.vodade.zav.measurement.test-route-") +
                                 (library ? "cf" : "ns"));
        defaults.setUseCFPreferencesLibrary(library);
        EXPECT_EQ(defaults.useCFPreferencesLibrary(), library);
        defaults.setObject(fnd::Value("v"), "a");
        defaults.setDouble(2.5, "b");
        defaults.clearAllData();
        EXPECT_TRUE(defaults.objectForKey("a").isNull());
        EXPECT_TRUE(defaults.objectForKey("b").isNull());
    }
}

// With no Info.plist key the library route is on; an Info.plist saying false, read again after the
// reset, turns it off for the switch and for any new instance.
TEST_F(VZAPersistedConfigTest, InfoPlistChoosesTheRoute) {
    EXPECT_TRUE(VZAUserDefaults::userPreferenceEnabled());
    const std::string bundle = root_ + "/bundle";
    ASSERT_TRUE(fnd::FileManager::defaultManager().createDirectory(bundle).ok());
    auto plist = fnd::plist::serialize(fnd::Value(fnd::Dictionary{{"UseCFPreferencesLibrary", false}}),
                                       fnd::plist::Format::Xml);
    ASSERT_TRUE(plist);
    ASSERT_TRUE(fnd::FileManager::defaultManager().writeFile(bundle + "/Info.plist", *plist).ok());
    fnd::Bundle::setMainResourcePath(bundle);
    VZAUserDefaults::resetUserPreferenceForTesting();
    EXPECT_FALSE(VZAUserDefaults::userPreferenceEnabled());
    EXPECT_FALSE(VZAUserDefaults("com.vodade.zav.measurement.test-plist").useCFPreferencesLibrary());
}

}  // namespace
