/*
 * Tests how VZAMeasurement starts, through the VZAMeasurementTestBase fixture. Each test adjusts
 * persisted state, user defaults or the collaborators struct, then calls start() or
 * VZAMeasurement::create. It waits with settle() for queued work before it checks the instance,
 * the fakes (planner_, attribution_) or the stored values. Log output is checked through a
 * VZAMonitorCapture, which collects the message codes logged while it exists. The cases cover the
 * enable decision, switching on and off, failed component creation, the wipe rules, start-event
 * order, stored deep links, rollouts, consent resolution, the shared instance and an older
 * measurement library registered in the runtime.
 */
#include "analytics/engine/VZAMeasurement.h"

#include <atomic>
#include <mutex>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/MeasurementTestSupport.h"
#include "analytics/engine/VZAMeasurementStartup.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBSetting.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Runtime.h"

namespace {

class VZAMeasurementStartupTest : public VZAMeasurementTestBase {};

// The table shows the precedence. Deactivation gives false in every row. A persisted state of 1
// gives true even with the option off, {false,false,1,true}. A state of 2 gives false even with it
// on, {true,false,2,false}. A state of 0 follows the option. The three getters must agree in every
// row.
TEST_F(VZAMeasurementStartupTest, EnableMatrix) {
    struct Case {
        bool optionEnabled;
        bool deactivated;
        int64_t persistedState;
        bool expected;
    };
    const Case cases[] = {
        {true, false, 0, true}, {false, false, 0, false}, {true, false, 2, false},  {false, false, 1, true},
        {true, true, 1, false}, {true, true, 0, false},   {false, false, 2, false}, {true, false, 1, true},
    };
    for (const auto& c : cases) {
        // Each row overwrites the persisted state first, so one row's value cannot carry into the
        // next.
        persisted_->setMeasurementEnabledState(static_cast<VZAMeasurementEnabledState>(c.persistedState));
        auto collab = collaborators();
        collab.isAnalyticsCollectionEnabled = c.optionEnabled;
        collab.isAnalyticsCollectionDeactivated = c.deactivated;
        auto m = VZAMeasurement::create(collab);
        settle();
        EXPECT_EQ(m->wasEnabledDuringInitialization(), c.expected)
            << c.optionEnabled << c.deactivated << c.persistedState;
        EXPECT_EQ(m->isEnabled(), c.expected);
        EXPECT_EQ(m->didInitializeComponents(), c.expected);
        // The instance is dropped and its queued work drained, so the next row starts with no live
        // measurement.
        m.reset();
        settle();
    }
}

// A deactivated instance refuses setEnabled(true). It logs 23206, and because components were
// never created, database() stays null.
TEST_F(VZAMeasurementStartupTest, DeactivatedNeverSwitchesOn) {
    auto collab = collaborators();
    collab.isAnalyticsCollectionDeactivated = true;
    VZAMonitorCapture capture;
    auto& m = start(collab);
    EXPECT_FALSE(m.wasEnabledDuringInitialization());
    m.setEnabled(true);
    settle();
    EXPECT_TRUE(capture.containsCode(23206));
    EXPECT_FALSE(m.isEnabled());
    EXPECT_FALSE(m.didInitializeComponents());
    EXPECT_EQ(m.database(), nullptr);
}

// Turning off and on again keeps the same database pointer, so components are not rebuilt. The
// planner's update count still rises, and the search-ad starts stay at 1 while the search-ad flag
// comes back on.
TEST_F(VZAMeasurementStartupTest, SwitchingOnTwiceCreatesComponentsOnceAndRunsStartTasksEachTime) {
    auto& m = start();
    ASSERT_TRUE(m.didInitializeComponents());
    auto* database = m.database();
    const int updates = planner_->updates.load();
    m.setEnabled(false);
    m.setEnabled(true);
    settle();
    EXPECT_EQ(m.database(), database);
    EXPECT_GT(planner_->updates.load(), updates);
    EXPECT_EQ(attribution_->searchAdStarts.load(), 1);
    EXPECT_TRUE(attribution_->searchAdEnabled.load());
}

// Switching off keeps the components, with database() not null, but turns the search-ad flag off
// and logs 23013.
TEST_F(VZAMeasurementStartupTest, DisablingCancelsReportersAndKeepsComponents) {
    VZAMonitorCapture capture;
    auto& m = start();
    m.setEnabled(false);
    settle();
    EXPECT_FALSE(m.isEnabled());
    EXPECT_NE(m.database(), nullptr);
    EXPECT_FALSE(attribution_->searchAdEnabled.load());
    EXPECT_TRUE(capture.containsCode(23013));
    // The first open took the switch-on's mark; the switch-off leaves its own.
    EXPECT_EQ(VZAAnalytics::deferredAnalyticsCollection().integerValue(), 1);
}

// The identity provider fails once. The first start logs 23011 and stays off with no components.
// The next setEnabled(true) calls the provider again, gets an identity and completes the start.
TEST_F(VZAMeasurementStartupTest, FailedComponentCreationSwitchesOffAndRetriesNextTime) {
    auto collab = collaborators();
    std::atomic<int> attempts{0};
    auto persisted = persisted_;
    // The first call returns null and every later call builds a real identity from the shared
    // persisted store.
    collab.identityProvider = [&attempts, persisted]() -> std::shared_ptr<VZAIdentity> {
        return ++attempts == 1 ? nullptr : VZAIdentity::create(persisted);
    };
    VZAMonitorCapture capture;
    auto& m = start(collab);
    EXPECT_TRUE(capture.containsCode(23011));
    EXPECT_FALSE(m.isEnabled());
    EXPECT_FALSE(m.didInitializeComponents());
    m.setEnabled(true);
    settle();
    EXPECT_TRUE(m.isEnabled());
    EXPECT_TRUE(m.didInitializeComponents());
}

// While collection is off, the stored load timestamp becomes initTimestamp() and stays stored. The
// first open that follows switching on clears it.
TEST_F(VZAMeasurementStartupTest, PersistedLoadTimestampIsUsedUntilFirstOpenClearsIt) {
    persisted_->setLoadTimestampValue(fnd::Value(1'600'000'000.5));
    auto collab = collaborators();
    collab.isAnalyticsCollectionEnabled = false;
    auto& m = start(collab);
    EXPECT_DOUBLE_EQ(m.initTimestamp(), 1'600'000'000.5);
    EXPECT_FALSE(persisted_->loadTimestampValue().isNull());
    m.setEnabled(true);
    settle();
    EXPECT_TRUE(persisted_->loadTimestampValue().isNull());
}

// One wipe-rule row: a label for failure output, the retry count to seed, the app ID, four
// optional strings passed in order after the ID (null means unset), and the expected decision.
struct VZAMeasurementWipeCase {
    const char* rule;
    int64_t retryCount;
    const char* id;
    const char* g;
    const char* a;
    const char* gP;
    const char* aP;
    bool wipe;
};

class VZAMeasurementWipeRulesTest : public VZAMeasurementTestBase,
                                    public ::testing::WithParamInterface<VZAMeasurementWipeCase> {};

// Maps a null pointer to nullopt so the table can express an unset value. An empty string stays a
// present string, and the last row shows that shouldWipeDataWithAppID treats it as unset.
std::optional<std::string> VZAMeasurementWipeText(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

TEST_P(VZAMeasurementWipeRulesTest, Decides) {
    const auto& c = GetParam();
    // The retry count is process-wide, so it is seeded per row and put back to 0 afterwards.
    // EXPECT_EQ does not return early, so the reset always runs.
    VZAAnalytics::setResetRetryCount(c.retryCount);
    EXPECT_EQ(VZAMeasurement::shouldWipeDataWithAppID(
                  c.id, VZAMeasurementWipeText(c.g), VZAMeasurementWipeText(c.a),
                  VZAMeasurementWipeText(c.gP), VZAMeasurementWipeText(c.aP)),
              c.wipe)
        << c.rule;
    VZAAnalytics::setResetRetryCount(0);
}

// A retry count of 3 forces a wipe even with matching values. With 10 the remaining arguments
// decide. With a count of 0, each labelled rule is shown once with differing values and once with
// equal or missing ones.
INSTANTIATE_TEST_SUITE_P(
    Rules, VZAMeasurementWipeRulesTest,
    ::testing::Values(
        VZAMeasurementWipeCase{"retry 3 wipes whatever", 3, "x", "g", nullptr, "g", nullptr, true},
        VZAMeasurementWipeCase{"retry 10 leaves it to the rules", 10, "x", "g", nullptr, "g", nullptr, false},
        VZAMeasurementWipeCase{"2: ZAV IDs differ", 0, "x", "g2", nullptr, "g1", nullptr, true},
        VZAMeasurementWipeCase{"2: ZAV IDs equal", 0, "x", "g", "a", "g", "b", false},
        VZAMeasurementWipeCase{"3a", 0, "x", "g", nullptr, nullptr, "aP", true},
        VZAMeasurementWipeCase{"3b differ", 0, "x", "g", "a", nullptr, "aP", true},
        VZAMeasurementWipeCase{"3b equal", 0, "x", "g", "a", nullptr, "a", false},
        VZAMeasurementWipeCase{"3c", 0, "x", nullptr, "a", "gP", nullptr, true},
        VZAMeasurementWipeCase{"3c without id", 0, "", nullptr, "a", "gP", nullptr, false},
        VZAMeasurementWipeCase{"3d differ", 0, "x", nullptr, nullptr, nullptr, "aP", true},
        VZAMeasurementWipeCase{"3d equal", 0, "aP", nullptr, nullptr, nullptr, "aP", false},
        VZAMeasurementWipeCase{"nothing set", 0, "x", nullptr, nullptr, nullptr, nullptr, false},
        VZAMeasurementWipeCase{"empty strings are not set", 0, "x", "", "", "", "", false}));

// Leaves a "level_up" event stored, stops, then seeds a retry count of 2 before starting again.
// The restart must log 23171, zero the count and leave no "level_up" among the raw events.
TEST_F(VZAMeasurementStartupTest, WipeAtStartClearsStoredDataAndRetryCount) {
    {
        auto& m = start();
        logPublic("level_up");
        settle();
        ASSERT_FALSE(rawEvents().empty());
        (void)m;
    }
    // measurement_ is the fixture's instance that start() fills; resetting it and settling ends
    // the first run before the second begins.
    measurement_.reset();
    settle();
    VZAAnalytics::setResetRetryCount(2);  // an earlier wipe did not finish
    VZAMonitorCapture capture;
    start();
    EXPECT_TRUE(capture.containsCode(23171));
    EXPECT_EQ(VZAAnalytics::resetRetryCount(), 0);
    for (const auto& name : rawEventNames()) EXPECT_NE(name, "level_up");
}

TEST_F(VZAMeasurementStartupTest, CreationOrderOfTheStartEvents) {
    // Earlier app and OS versions are persisted before the start; among the queued events the test
    // then expects one named "_ou".
    persisted_->setAppVersion(std::string("0.9"));
    persisted_->setOSVersion(std::string("16.0"));
    start();
    // First open: "_f", then the session start, then the engagement; then the updates,
    // which go through the facade's queue.
    auto names = rawEventNames();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "_f");
    EXPECT_EQ(names[1], "_s");
    EXPECT_EQ(names[2], "_e");
    // queued() holds the events handed to the facade's queue, which are separate from the raw
    // events stored directly.
    auto held = queued();
    std::vector<std::string> queuedNames;
    for (const auto& e : held) queuedNames.push_back(e.name);
    EXPECT_NE(std::find(queuedNames.begin(), queuedNames.end(), "_ou"), queuedNames.end());
    EXPECT_EQ(attribution_->deferredDeepLinkRequests.load(), 1);
    EXPECT_EQ(attribution_->searchAdStarts.load(), 1);
}

// After one earlier start, a deep link stored 60 s ago is picked up by the next start instead of a
// deferred-link request. The link reaches the attribution fake with no click time, and the stored
// link is removed.
TEST_F(VZAMeasurementStartupTest, StoredDeepLinkGivesTheStoredCampaignNotARequest) {
    start();  // the first open is behind us
    measurement_.reset();
    settle();
    // The counter is zeroed so that only requests made by the second start are counted.
    attribution_->deferredDeepLinkRequests = 0;
    auto& defaults = VZAUserDefaults::standardUserDefaults();
    const double now = dispatch::Clock::date().unixSeconds();
    defaults.setObject(fnd::Value("larkspan://open?utm_source=news"), "/vodade/measurement/deep_link");
    defaults.setDouble(now - 60, "/vodade/measurement/deep_link_timestamp_seconds");
    start();
    EXPECT_EQ(attribution_->deferredDeepLinkRequests.load(), 0);
    // The fake's opened list is guarded by its mutex because it is filled from the engine's
    // queues.
    std::lock_guard lock(attribution_->mutex);
    ASSERT_GE(attribution_->opened.size(), 1u);
    EXPECT_EQ(attribution_->opened[0].url, "larkspan://open?utm_source=news");
    EXPECT_FALSE(attribution_->opened[0].clickMs);
    // Worked example: if now - 60 is 1,700,000,000 s, ms is 1,700,000,000,000. Flooring to the
    // hour gives 1,699,999,200,000, and one hour less gives 1,699,995,600,000 for "_cc".
    const int64_t ms = static_cast<int64_t>((now - 60) * 1000);
    EXPECT_EQ(intParameter(attribution_->opened[0].parameters, "_cc"),
              ms / 3'600'000 * 3'600'000 - 3'600'000);
    EXPECT_TRUE(defaults.objectForKey("/vodade/measurement/deep_link").isNull());
}

// With no remote-config SDK in the process, a start clears stored rollouts. When the collaborator
// reports the SDK as present, the same stored value survives.
TEST_F(VZAMeasurementStartupTest, StoredRolloutsAreClearedOnlyWithoutTheRemoteConfigSDK) {
    // This process carries no remote-config SDK.
    EXPECT_FALSE(VZAMeasurement::isRuzoduveRemoteConfigSDKPresent());
    persisted_->setRuzoduveFeatureRollouts(std::string("a,b"));
    start();
    EXPECT_TRUE(persisted_->ruzoduveFeatureRollouts().isNull());

    // TearDown and SetUp are called by hand to get a fresh fixture within one test, so the second
    // start sees none of the first one's state.
    TearDown();
    SetUp();
    persisted_->setRuzoduveFeatureRollouts(std::string("a,b"));
    auto c = collaborators();
    c.isRuzoduveRemoteConfigSDKPresent = [] { return true; };
    start(std::move(c));
    EXPECT_EQ("a,b", persisted_->ruzoduveFeatureRollouts().string());
}

// Consent the facade set (source 30) meets consent the public interface stored: with the
// public interface in the process, the facade's goes and everything consent-related the suite
// held is cleared, the public interface's stored settings included; without it, the public
// interface's stored settings take effect.
TEST_F(VZAMeasurementStartupTest, TheFacadesConsentGivesWayAtStartOnlyWithThePublicInterface) {
    const fnd::Dictionary facade{{"ad_storage", "granted"}, {"analytics_storage", "granted"}};
    const fnd::Dictionary publicInterface{{"ad_storage", "granted"}, {"analytics_storage", "granted"},
                                          {"ad_user_data", "granted"}};
    // Each pass re-seeds both the facade's consent, in memory and persisted, and the public
    // interface's stored settings before starting, so the two passes differ only in the presence
    // callback.
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "public interface present" : "no public interface");
        VZAAnalytics::clearConsent();
        VZAConsentSettingsUtil::setConsentSettings(facade);
        VZAConsentSettingsUtil::setConsentSource(kVZAConsentSourceFacadeAPI);
        VZAAnalytics::persistConsentSettings(facade, kVZAConsentSourceFacadeAPI);
        VZAAnalytics::suite().setObject(fnd::Value(publicInterface), "consent_settings_3p");
        auto c = collaborators();
        c.isPublicInterfacePresent = [present] { return present; };
        start(std::move(c));
        if (present) {
            EXPECT_EQ(VZAConsentSettingsUtil::consentSettings(), std::nullopt);
            EXPECT_EQ(VZAConsentSettingsUtil::consentSource(), kVZAConsentSourceNone);
            EXPECT_TRUE(VZAAnalytics::consentSettings3P().isNull());
            EXPECT_EQ(VZAAnalytics::persistedConsentSource(), kVZAConsentSourceNone);
        } else {
            EXPECT_EQ(VZAConsentSettingsUtil::consentSettings(), publicInterface);
            EXPECT_EQ(VZAConsentSettingsUtil::consentSource(), kVZAConsentSourcePublicAPI);
            EXPECT_EQ(VZAAnalytics::persistedConsentSource(), kVZAConsentSourcePublicAPI);
        }
        // Drain, then drop the instance, so the next pass starts again from the seeded values
        // alone.
        settle();
        measurement_.reset();
        settle();
    }
    // Consent state is process-wide and is cleared so later tests do not inherit it.
    VZAAnalytics::clearConsent();
}

// Which stored consent takes effect at start: the public interface's stored consent, the
// Info.plist defaults ahead of it, the start options' consent when nothing stronger is in
// force, and, with the public interface's consent switched off remotely, the start options'
// consent or else what is in force.
TEST_F(VZAMeasurementStartupTest, TheConsentInForceAtStartFollowsItsSourcesStrength) {
    const fnd::Dictionary stored3P{{"ad_storage", "denied"}, {"analytics_storage", "granted"}};
    const fnd::Dictionary atStart{{"ad_storage", "granted"}, {"analytics_storage", "denied"}};
    const fnd::Dictionary facade{{"ad_storage", "denied"}, {"analytics_storage", "denied"}};
    const fnd::Dictionary fromPlist{{"ad_storage", "granted"}, {"analytics_storage", "granted"}};
    struct Case {
        const char* what;
        bool consent3P;      // the remote switch for the public interface's consent
        bool plist;          // Info.plist consent defaults
        bool startOption;    // consent given as a start option
        bool facadeInForce;  // the facade's consent (source 30) in force
        fnd::Dictionary settings;
        VZAConsentSource source;
    };
    // Example row "Info.plist ahead of it": the public consent is stored and the plist sets both
    // defaults to true. The plist's all-granted settings win with source InfoPlist, both in memory
    // and persisted.
    const Case cases[] = {
        {"stored public consent", true, false, false, false, stored3P, kVZAConsentSourcePublicAPI},
        {"Info.plist ahead of it", true, true, false, false, fromPlist, kVZAConsentSourceInfoPlist},
        {"start option", true, false, true, false, atStart, kVZAConsentSourceStartOption},
        {"start option, public consent off", false, false, true, false, atStart,
         kVZAConsentSourceStartOption},
        {"in force, public consent off", false, false, false, true, facade, kVZAConsentSourceFacadeAPI},
    };
    int bundles = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VZAAnalytics::clearConsent();
        VZAConsentSettingsUtil::setConsentSettings(std::nullopt);
        VZAConsentSettingsUtil::setConsentSource(kVZAConsentSourceNone);
        // The two stored keys are exclusive per row: start-option rows store only
        // "consent_settings_on_start", and the others store only "consent_settings_3p".
        if (!c.startOption) VZAAnalytics::suite().setObject(fnd::Value(stored3P), "consent_settings_3p");
        if (c.startOption) VZAAnalytics::suite().setObject(fnd::Value(atStart), "consent_settings_on_start");
        if (c.facadeInForce) {
            VZAConsentSettingsUtil::setConsentSettings(facade);
            VZAConsentSettingsUtil::setConsentSource(kVZAConsentSourceFacadeAPI);
            VZAAnalytics::persistConsentSettings(facade, kVZAConsentSourceFacadeAPI);
        }
        // Each row gets its own bundle directory, named from a running counter, holding an
        // Info.plist, so one row's plist defaults cannot leak into another.
        const std::string bundle = root_ + "/bundle-" + std::to_string(bundles++);
        ASSERT_TRUE(fnd::FileManager::defaultManager().createDirectory(bundle).ok());
        fnd::Dictionary info{{"CFBundleIdentifier", "org.larkspan.player"}};
        if (c.plist) {
            info.set("VODADE_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", fnd::Value(true));
            info.set("VODADE_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", fnd::Value(true));
        }
        auto plist = fnd::plist::serialize(fnd::Value(info), fnd::plist::Format::Xml);
        ASSERT_TRUE(plist);
        ASSERT_TRUE(fnd::FileManager::defaultManager().writeFile(bundle + "/Info.plist", *plist).ok());
        fnd::Bundle::setMainResourcePath(bundle);
        // To switch public consent off, a remote config is built whose setting
        // "measurement.api.consent_settings_3p" has the value "0". The test checks that it reports
        // the switch as off before installing it as the running config.
        if (!c.consent3P) {
            VZAPBMeasurementConfig config;
            NanoSetString(&config, VZAPBSlot::MeasurementConfig::kAppId,
                          fnd::Value(kVZAMeasurementTestAppID));
            auto setting = std::make_shared<VZAPBSetting>();
            NanoSetString(setting.get(), VZAPBSlot::Setting::kName,
                          fnd::Value("measurement.api.consent_settings_3p"));
            NanoSetString(setting.get(), VZAPBSlot::Setting::kValue, fnd::Value("0"));
            NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, NanoObjectArray{setting});
            auto running = VZARemoteConfig::create(kVZAMeasurementTestAppID, &config);
            ASSERT_TRUE(running);
            ASSERT_FALSE(running->isConsentSettings3PEnabled());
            VZAMeasurement::setRunningRemoteConfig(running);
        }
        auto collaborators = this->collaborators();
        // The public interface is reported present in every row, so only the stored sources and
        // the remote switch vary.
        collaborators.isPublicInterfacePresent = [] { return true; };
        start(std::move(collaborators));
        EXPECT_EQ(VZAConsentSettingsUtil::consentSettings(), c.settings);
        EXPECT_EQ(VZAConsentSettingsUtil::consentSource(), c.source);
        EXPECT_EQ(VZAAnalytics::persistedConsentSource(), c.source);
        settle();
        measurement_.reset();
        settle();
        // The running config and the main resource path are process-wide and are reset after each
        // row.
        VZAMeasurement::setRunningRemoteConfig(nullptr);
        fnd::Bundle::setMainResourcePath("");
    }
    VZAAnalytics::clearConsent();
}

// Only the first initialization call counts. An empty app ID creates no shared instance, and a
// later call with a valid ID still creates none. After a reset, createWithAppID with an empty ID
// returns null and logs 23170.
TEST(VZAMeasurementSharedTest, OnlyTheFirstCreationCallCounts) {
    VZAMeasurement::resetSharedInstanceForTesting();
    VZAMeasurement::initializeSharedInstanceWithAppID("", true, false, std::nullopt);
    EXPECT_FALSE(VZAMeasurement::hasSharedInstance());
    VZAMeasurement::initializeSharedInstanceWithAppID(kVZAMeasurementTestAppID, true, false, std::nullopt);
    EXPECT_FALSE(VZAMeasurement::hasSharedInstance());
    EXPECT_EQ(VZAMeasurement::sharedInstance(), nullptr);
    VZAMeasurement::resetSharedInstanceForTesting();
    VZAMonitorCapture capture;
    EXPECT_EQ(VZAMeasurement::createWithAppID("", true, false, std::nullopt, nullptr), nullptr);
    EXPECT_TRUE(capture.containsCode(23170));
}

// The older measurement library of the advertising SDK, as a class of the runtime: its
// shared controller (none unless a test sets one) and the switch it answers.
class VZAMeasurementStartupTestOlderMeasurement : public fnd::Object {
  public:
    // Starts true, so the test can see the start switch it off through the registered
    // setIsEnabled: method.
    std::atomic<bool> enabled{true};
};

// Heap-allocated and never destroyed, so the runtime's sharedInstance method can read it at any
// time, even during static destruction.
std::shared_ptr<VZAMeasurementStartupTestOlderMeasurement>& VZAMeasurementStartupTestOlderShared() {
    static auto* shared = new std::shared_ptr<VZAMeasurementStartupTestOlderMeasurement>();
    return *shared;
}

// The runtime's class table is process-wide, so the class and its two methods are registered at
// most once even when several tests call this.
void VZAMeasurementStartupTestRegisterOlderMeasurement() {
    static std::once_flag once;
    std::call_once(once, [] {
        rt::registerClass({"ZMRMeasurement", "", {}, 0});
        rt::addClassMethod<std::shared_ptr<fnd::Object>()>(
            "ZMRMeasurement", "sharedInstance",
            []() -> std::shared_ptr<fnd::Object> { return VZAMeasurementStartupTestOlderShared(); });
        rt::addMethod(rt::classNamed("ZMRMeasurement"),
                      "setIsEnabled:", rt::makeImp<void(fnd::Object&, bool)>([](fnd::Object& self, bool on) {
                          // The receiver must really be this test class; a reference dynamic_cast
                          // throws std::bad_cast otherwise.
                          dynamic_cast<VZAMeasurementStartupTestOlderMeasurement&>(self).enabled = on;
                      }));
    });
}

// An older measurement library in the process would count every event twice: each start
// switches its shared controller off (23210); its class without a shared controller is
// left alone.
TEST_F(VZAMeasurementStartupTest, AnOlderMeasurementLibraryInTheProcessIsSwitchedOffAtEachStart) {
    VZAMeasurementStartupTestRegisterOlderMeasurement();
    auto older = std::make_shared<VZAMeasurementStartupTestOlderMeasurement>();
    // Giving the object the registered runtime class lets the engine find and call it by class
    // name.
    ASSERT_TRUE(rt::setClass(*older, rt::classNamed("ZMRMeasurement")));
    VZAMeasurementStartupTestOlderShared() = older;
    // Clears the shared controller when the test ends, even if an ASSERT returns early.
    struct Forget {
        ~Forget() { VZAMeasurementStartupTestOlderShared().reset(); }
    } forget;
    VZAMonitorCapture capture;
    auto& m = start();
    ASSERT_TRUE(m.didInitializeComponents());
    EXPECT_FALSE(older->enabled);
    EXPECT_TRUE(capture.containsCode(23210));

    // With the shared controller gone, a later switch-on logs 23012 and must not log 23210 again.
    VZAMeasurementStartupTestOlderShared().reset();
    VZAMonitorCapture later;
    m.setEnabled(false);
    m.setEnabled(true);
    settle();
    EXPECT_TRUE(later.containsCode(23012));
    EXPECT_FALSE(later.containsCode(23210));
}

}  // namespace
