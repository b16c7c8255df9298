/*
 * These tests check the facade's consent rules without a controller, mostly as tables of rows.
 * Each row clears consent, makes its calls, and then compares the live settings, the source, the
 * captured monitor codes and the persisted copy with its expectations. restart() imitates a new
 * process by dropping only the live consent, so reload tests read what the suite kept. Other tests
 * cover the remote switches, the source caps on reload, the deferred reset on withdrawal, and two
 * threads racing on setConsent.
 */
#include "analytics/api/VZAAnalyticsConsent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "analytics/api/RUZAnalytics.h"
#include "analytics/engine/MeasurementTestSupport.h"

namespace {

using Util = VZAConsentSettingsUtil;

// A null argument leaves that storage type out, so a row can give partial consent such as only
// ad_storage.
fnd::Dictionary VZAAnalyticsConsentTestDict(const char* ad, const char* analytics) {
    fnd::Dictionary d;
    if (ad) d.set(kVZAConsentAdStorage, fnd::Value(ad));
    if (analytics) d.set(kVZAConsentAnalyticsStorage, fnd::Value(analytics));
    return d;
}

// This reads the suite the same way the code under test does, so rows can compare the persisted
// dictionary with the live one.
std::optional<fnd::Dictionary> VZAAnalyticsConsentTestStored(const char* key) {
    const fnd::Value stored = VZAAnalytics::suite().dictionaryForKey(key);
    if (!stored.isDictionary()) return std::nullopt;
    return stored.dictionary();
}

// No controller: the facade's consent on its own, over a sandbox of its own.
class VZAAnalyticsConsentTest : public VZAMeasurementTestBase {
  protected:
    void SetUp() override {
        VZAMeasurementTestBase::SetUp();
        // With no shared controller, every withdrawal in these tests goes to the deferred marker
        // instead of an immediate reset.
        VZAMeasurement::resetSharedInstanceForTesting();
    }
    // A new process: the live consent is gone, the suite stays.
    void restart() { Util::setConsentSettings(std::nullopt); }
};

TEST_F(VZAAnalyticsConsentTest, SourcesValuesAndPriorities) {
    struct Call {
        const char* key;
        fnd::Dictionary consent;
    };
    struct Row {
        const char* name;
        std::vector<Call> calls;
        // nullopt means no call applied anything, so the live consent was never set.
        std::optional<fnd::Dictionary> live;
        VZAConsentSource source;
        // The expected monitor codes, in the order they were logged; an empty list means no
        // message.
        std::vector<int64_t> codes;
        const char* storedUnder;  // the suite key holding the live consent, or null
    };
    const fnd::Dictionary granted = VZAAnalyticsConsentTestDict("granted", "granted");
    // For example, the first row applies the public interface's granted/granted at 10, and then
    // the facade's call at 30 is refused with 25043, leaving both unchanged.
    const Row rows[] = {
        {"public interface, then the facade: the weaker source is refused",
         {{kVZAConsentKey3P, granted}, {kVZAConsentKey1P, VZAAnalyticsConsentTestDict("denied", nullptr)}},
         granted,
         10,
         {25043},
         kVZAConsentKey3P},
        {"public interface twice: an equal source applies, merged over the first",
         {{kVZAConsentKey3P, granted}, {kVZAConsentKey3P, VZAAnalyticsConsentTestDict(nullptr, "denied")}},
         VZAAnalyticsConsentTestDict("granted", "denied"),
         10,
         {},
         kVZAConsentKey3P},
        {"facade, then the public interface: the stronger source wins",
         {{kVZAConsentKey1P, granted}, {kVZAConsentKey3P, VZAAnalyticsConsentTestDict("denied", nullptr)}},
         VZAAnalyticsConsentTestDict("denied", "granted"),
         10,
         {},
         kVZAConsentKey3P},
        {"an invalid value is dropped, the valid one of the same call applies",
         {{kVZAConsentKey1P, VZAAnalyticsConsentTestDict("granted", "maybe")}},
         VZAAnalyticsConsentTestDict("granted", nullptr),
         30,
         {25042},
         kVZAConsentKey1P},
        {"values are compared exactly",
         {{kVZAConsentKey1P, VZAAnalyticsConsentTestDict("Granted", nullptr)}},
         std::nullopt,
         100,
         {25042, 25041},
         nullptr},
        {"a value that is no string",
         {{kVZAConsentKey1P, fnd::Dictionary{{kVZAConsentAdStorage, fnd::Value(true)}}}},
         std::nullopt,
         100,
         {25042, 25041},
         nullptr},
        {"neither storage type: discarded, other types ignored silently",
         {{kVZAConsentKey3P, fnd::Dictionary{{"ad_user_data", fnd::Value("granted")}}}},
         std::nullopt,
         100,
         {25041},
         nullptr},
        {"any key other than the public interface's is the facade's",
         {{"something_else", VZAAnalyticsConsentTestDict(nullptr, "granted")}},
         VZAAnalyticsConsentTestDict(nullptr, "granted"),
         30,
         {},
         kVZAConsentKey1P},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from source 100 and an empty suite. Without this, the previous row's
        // source 10 would refuse this row's facade calls.
        VZAAnalytics::clearConsent();
        // The capture starts after clearConsent, so it holds only the codes logged by this row's
        // calls.
        VZAMonitorCapture capture;
        for (const Call& call : row.calls) VZAAnalytics::setConsent(call.consent, call.key);
        EXPECT_EQ(row.live, Util::consentSettings());
        EXPECT_EQ(row.source, Util::consentSource());
        EXPECT_EQ(row.codes, capture.codes());
        // The source persisted in the suite must match the one in force after every row.
        EXPECT_EQ(row.source, VZAAnalytics::persistedConsentSource());
        // Rows that leave nothing applied have no suite key to check.
        if (row.storedUnder) {
            EXPECT_EQ(row.live, VZAAnalyticsConsentTestStored(row.storedUnder));
        }
    }
}

TEST_F(VZAAnalyticsConsentTest, RemoteSwitchesSilenceConsent) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> remote;
        const char* key;
        bool applied;
    };
    const Row rows[] = {
        {"third-party switch off: the public interface's consent",
         {{"measurement.api.consent_settings_3p", "0"}},
         kVZAConsentKey3P,
         false},
        {"third-party switch off: the facade's consent",
         {{"measurement.api.consent_settings_3p", "0"}},
         kVZAConsentKey1P,
         true},
        {"consent switch off", {{"measurement.api.consent_settings", "0"}}, kVZAConsentKey1P, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VZAAnalytics::clearConsent();
        // The remote overrides last only for this row, so the next row runs with the switches on.
        VZAIdentityTestRemoteSettings remote(row.remote);
        VZAMonitorCapture capture;
        VZAAnalytics::setConsent(VZAAnalyticsConsentTestDict("denied", "denied"), row.key);
        EXPECT_EQ(row.applied, Util::consentSettings().has_value());
        // A refusal caused by a switch logs nothing, unlike the invalid, empty or weaker cases.
        EXPECT_TRUE(capture.codes().empty());
    }
}

// Each row writes the suite directly, as an earlier run would have, and then checks the source cap
// applied when the consent is reloaded.
TEST_F(VZAAnalyticsConsentTest, ReloadAfterARestartCapsTheStoredSource) {
    struct Row {
        const char* name;
        std::optional<fnd::Dictionary> stored3P, stored1P;
        std::optional<int64_t> storedSource;
        std::optional<fnd::Dictionary> live;
        VZAConsentSource source;
    };
    const fnd::Dictionary denied = VZAAnalyticsConsentTestDict("denied", "denied");
    const fnd::Dictionary granted = VZAAnalyticsConsentTestDict("granted", "granted");
    const Row rows[] = {
        {"the public interface's consent keeps its source", denied, std::nullopt, 10, denied, 10},
        {"the facade's consent keeps its source", std::nullopt, denied, 30, denied, 30},
        {"the public interface's consent is at least as strong as the defaults", denied, std::nullopt, 40,
         denied, 20},
        {"the facade's consent is at least as strong as a start option", std::nullopt, denied, 90, denied,
         40},
        {"the public interface's is taken over the facade's", denied, granted, 30, denied, 20},
        {"no source stored: nothing reloads", denied, granted, std::nullopt, std::nullopt, 100},
        {"a source with no consent: only the source", std::nullopt, std::nullopt, 30, std::nullopt, 30},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VZAAnalytics::clearConsent();
        auto& suite = VZAAnalytics::suite();
        if (row.stored3P) suite.setObject(fnd::Value(*row.stored3P), kVZAConsentKey3P);
        if (row.stored1P) suite.setObject(fnd::Value(*row.stored1P), kVZAConsentKey1P);
        // When no source is stored, load returns at once even though consent dictionaries exist.
        if (row.storedSource) suite.setInteger(*row.storedSource, "consent_source");
        // The live consent is dropped so loading starts from source 100 and cannot be confused
        // with leftover state.
        restart();
        VZAAnalytics::loadPersistedConsentSettings();
        EXPECT_EQ(row.live, Util::consentSettings());
        EXPECT_EQ(row.source, Util::consentSource());
    }
}

TEST_F(VZAAnalyticsConsentTest, TheFirstCallAfterARestartWeighsItselfAgainstTheStoredConsent) {
    // This call goes through the public interface. The check at the end expects its consent to be
    // in force at source 10.
    RUZAnalytics::setConsent(VZAAnalyticsConsentTestDict("denied", nullptr));
    restart();
    VZAMonitorCapture capture;
    // This call gives no key. The 25043 below shows it is weighed as weaker than the reloaded 10,
    // which only works because setConsent reloads first.
    VZAAnalytics::setConsent(VZAAnalyticsConsentTestDict("granted", nullptr));
    EXPECT_EQ(std::vector<int64_t>{25043}, capture.codes()) << "the reloaded public consent is stronger";
    EXPECT_EQ(VZAAnalyticsConsentTestDict("denied", nullptr), Util::consentSettings());
    EXPECT_EQ(10, Util::consentSource());
}

TEST_F(VZAAnalyticsConsentTest, AWithdrawalBeforeTheControllerIsReadyDefersTheReset) {
    VZAAnalytics::setConsent(VZAAnalyticsConsentTestDict(nullptr, "granted"), kVZAConsentKey3P);
    // A pending ID is set so the test can see that a withdrawal clears it.
    VZAAnalytics::setAppInstanceIDAfterReset(std::string("0123456789ABCDEF0123456789ABCDEF"));
    // Granting analytics_storage when nothing was denied is not a withdrawal, so no marker is
    // left.
    EXPECT_TRUE(VZAAnalytics::deferredResetOnDeniedConsent().isNull());
    VZAAnalytics::setConsent(VZAAnalyticsConsentTestDict(nullptr, "denied"), kVZAConsentKey3P);
    EXPECT_TRUE(VZAAnalytics::deferredResetOnDeniedConsent().boolValue());
    EXPECT_TRUE(VZAAnalytics::appInstanceIDAfterReset().isNull()) << "the pending reset's ID is dropped";
    // No controller exists, so nothing is reset and the retry count stays 0.
    EXPECT_EQ(0, VZAAnalytics::resetRetryCount()) << "no reset now";

    // Denying again, or granting, is no withdrawal.
    VZAAnalytics::removeDeferredResetOnDeniedConsent();
    // The marker was removed above, so any new marker after these two calls would have to come
    // from them.
    VZAAnalytics::setConsent(VZAAnalyticsConsentTestDict(nullptr, "denied"), kVZAConsentKey3P);
    VZAAnalytics::setConsent(VZAAnalyticsConsentTestDict("granted", nullptr), kVZAConsentKey3P);
    EXPECT_TRUE(VZAAnalytics::deferredResetOnDeniedConsent().isNull());
    // Storage never mentioned counted as allowed: denying it is a withdrawal.
    VZAAnalytics::setConsent(VZAAnalyticsConsentTestDict("denied", nullptr), kVZAConsentKey3P);
    EXPECT_TRUE(VZAAnalytics::deferredResetOnDeniedConsent().boolValue());

    // Clearing also removes the marker and any start-up consent key, not just the consent and its
    // source.
    VZAAnalytics::clearConsent();
    EXPECT_EQ(100, VZAAnalytics::persistedConsentSource());
    EXPECT_EQ(100, Util::consentSource());
    for (const char* key : {"consent_settings_3p", "consent_settings", "consent_source",
                            "consent_settings_on_start", "deferred_consent_reset"})
        EXPECT_TRUE(VZAAnalytics::suite().objectForKey(key).isNull()) << key;
}

// Concurrent calls: each is one whole step, so the persisted consent always equals the live
// one and a "denied" given by one thread is never overwritten by another's stale merge.
TEST_F(VZAAnalyticsConsentTest, ConcurrentCallsNeverLoseADenied) {
    // Many rounds make it likely that the two calls really overlap in at least some rounds.
    for (int round = 0; round < 500; ++round) {
        VZAAnalytics::clearConsent();
        VZAAnalytics::setConsent(VZAAnalyticsConsentTestDict("granted", "granted"), kVZAConsentKey3P);
        std::atomic<int> arrived{0};
        // Both threads wait here until both have arrived, so their setConsent calls start at
        // nearly the same time.
        auto together = [&arrived] {
            arrived.fetch_add(1);
            while (arrived.load() < 2) std::this_thread::yield();
        };
        std::thread denier([&] {
            together();
            VZAAnalytics::setConsent(VZAAnalyticsConsentTestDict(nullptr, "denied"), kVZAConsentKey3P);
        });
        std::thread granter([&] {
            together();
            VZAAnalytics::setConsent(VZAAnalyticsConsentTestDict("granted", nullptr), kVZAConsentKey3P);
        });
        denier.join();
        granter.join();
        // The two calls touch different storage types, so either order gives granted/denied. A
        // lost "denied" would show up here as analytics granted.
        ASSERT_EQ(VZAAnalyticsConsentTestDict("granted", "denied"), Util::consentSettings()) << round;
        ASSERT_EQ(Util::consentSettings(), VZAAnalyticsConsentTestStored(kVZAConsentKey3P)) << round;
        // Analytics goes from granted to denied whichever thread runs first, so every round must
        // leave the marker.
        ASSERT_TRUE(VZAAnalytics::deferredResetOnDeniedConsent().boolValue()) << round;
    }
}

}  // namespace
