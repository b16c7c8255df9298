/*
 * Table-driven tests for VZAConsentSettingsUtil, whose consent state is static and so carries over
 * between tests. Because of that, the fixture clears the stored settings before and after each
 * test. Each EdgeCases row sets up remote settings, clears consent, applies its calls, and then
 * checks both denied flags, the signal string and the description. The other tests cover
 * consent-source priority, how clearing resets the source, filtering a dictionary down to the two
 * consent keys, and which previous/live pairs count as withdrawn consent.
 */
#include "analytics/identity/VZAConsentSettingsUtil.h"

#include <gtest/gtest.h>

#include <functional>

#include "analytics/identity/IdentityTestSupport.h"

namespace {

// A null argument leaves that key out, so a row can model a storage with no setting at all rather
// than one with an empty value.
fnd::Dictionary VZAConsentTestSettings(const char* ad, const char* analytics) {
    fnd::Dictionary d;
    if (ad) d.set(kVZAConsentAdStorage, fnd::Value(ad));
    if (analytics) d.set(kVZAConsentAnalyticsStorage, fnd::Value(analytics));
    return d;
}

class VZAConsentSettingsUtilTest : public ::testing::Test {
  protected:
    void SetUp() override { VZAConsentSettingsUtil::setConsentSettings(std::nullopt); }
    void TearDown() override { VZAConsentSettingsUtil::setConsentSettings(std::nullopt); }
};

TEST_F(VZAConsentSettingsUtilTest, EdgeCases) {
    using Util = VZAConsentSettingsUtil;
    // The expected signal string is nullopt when the utility should give none, as in the rows
    // where a remote switch is off.
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> remote;
        std::function<void()> apply;
        bool adDenied, analyticsDenied;
        std::optional<std::string> signals;
        const char* description;
    };
    const Row rows[] = {
        {"nothing set",
         {},
         [] {},
         false,
         false,
         "V1--",
         "ad_storage is granted. analytics_storage is granted."},
        {"granted and denied",
         {},
         [] { Util::setConsentSettings(VZAConsentTestSettings("granted", "denied")); },
         false,
         true,
         "V110",
         "ad_storage is granted. analytics_storage is denied."},
        {"upper case counts, a number does not",
         {},
         [] {
             // ad_storage is overwritten with the number 0. It is not denied and shows as '-' in
             // "V1-0", while upper-case DENIED still counts as denied.
             fnd::Dictionary d = VZAConsentTestSettings(nullptr, "DENIED");
             d.set(kVZAConsentAdStorage, fnd::Value(0));
             Util::setConsentSettings(d);
         },
         false,
         true,
         "V1-0",
         "ad_storage is 0. analytics_storage is DENIED."},
        {"consent switch off",
         {{"measurement.api.consent_settings", "0"}},
         [] { Util::setConsentSettings(VZAConsentTestSettings("denied", "denied")); },
         false,
         false,
         std::nullopt,
         "ad_storage is denied. analytics_storage is denied."},
        {"third-party switch off",
         {{"measurement.api.consent_settings_3p", "0"}},
         [] { Util::setConsentSettings(VZAConsentTestSettings("denied", "granted")); },
         true,
         false,
         std::nullopt,
         "ad_storage is denied. analytics_storage is granted."},
        {"update keeps the live analytics storage",
         {},
         [] {
             Util::setConsentSettings(VZAConsentTestSettings("granted", "denied"));
             // Updating only ad_storage keeps analytics_storage denied from the call before it, so
             // both flags read denied and the signals become "V100".
             Util::updateSettings(VZAConsentTestSettings("denied", nullptr));
         },
         true,
         true,
         "V100",
         "ad_storage is denied. analytics_storage is denied."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Holds this row's remote settings for the current loop iteration only.
        VZAIdentityTestRemoteSettings remote(row.remote);
        // SetUp runs once for the whole table, so each row clears here to avoid seeing the
        // previous row's settings.
        Util::setConsentSettings(std::nullopt);
        row.apply();
        EXPECT_EQ(row.adDenied, Util::isAdStorageDenied());
        EXPECT_EQ(row.analyticsDenied, Util::isAnalyticsStorageDenied());
        EXPECT_EQ(row.signals, Util::consentSignals());
        EXPECT_EQ(row.description, Util::description());
    }
}

TEST_F(VZAConsentSettingsUtilTest, SourcePriorityAndReset) {
    using Util = VZAConsentSettingsUtil;
    // With nothing set the source is none. FacadeAPI then ranks above 30 and 10 but not above 40.
    EXPECT_EQ(kVZAConsentSourceNone, Util::consentSource());
    Util::setConsentSource(kVZAConsentSourceFacadeAPI);
    EXPECT_TRUE(Util::isConsentSourceHigherPriority(30));
    EXPECT_TRUE(Util::isConsentSourceHigherPriority(10));
    EXPECT_FALSE(Util::isConsentSourceHigherPriority(40));
    Util::setConsentSettings(fnd::Dictionary{});
    EXPECT_EQ(kVZAConsentSourceFacadeAPI, Util::consentSource());  // an empty dictionary keeps the source
    // Unlike the empty dictionary above, nullopt also resets the source to none and leaves no
    // settings.
    Util::setConsentSettings(std::nullopt);
    EXPECT_EQ(kVZAConsentSourceNone, Util::consentSource());
    EXPECT_FALSE(Util::consentSettings());
    fnd::Dictionary mixed = VZAConsentTestSettings("granted", "denied");
    mixed.set("other", fnd::Value(1));
    // Keys other than the two consent keys are dropped, so the extra "other" entry is gone.
    EXPECT_EQ(VZAConsentTestSettings("granted", "denied"), Util::consentSettingsFromDictionary(mixed));
}

TEST_F(VZAConsentSettingsUtilTest, Withdrawal) {
    using Util = VZAConsentSettingsUtil;
    struct Row {
        std::optional<fnd::Dictionary> previous, live;
        bool withdrawn;
    };
    // Withdrawal is expected only when a storage is denied now and was not denied before: granted
    // to denied, or no settings to denied. Denied to denied, cleared live settings, and all
    // granted are not withdrawals.
    const Row rows[] = {
        {VZAConsentTestSettings("granted", nullptr), VZAConsentTestSettings("denied", nullptr), true},
        {VZAConsentTestSettings(nullptr, "denied"), VZAConsentTestSettings("granted", "denied"), false},
        {std::nullopt, VZAConsentTestSettings(nullptr, "denied"), true},
        {VZAConsentTestSettings("denied", nullptr), VZAConsentTestSettings("denied", nullptr), false},
        {VZAConsentTestSettings("granted", nullptr), std::nullopt, false},
        {std::nullopt, VZAConsentTestSettings("granted", "granted"), false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        // Each row's live settings replace the previous row's, so no separate reset is needed.
        Util::setConsentSettings(rows[i].live);
        EXPECT_EQ(rows[i].withdrawn, Util::didWithdrawPreviousConsent(rows[i].previous));
    }
    VZAIdentityTestRemoteSettings off(
        std::vector<std::pair<std::string, std::string>>{{"measurement.api.consent_settings", "0"}});
    // With the consent switch off, denying both storages against no earlier settings is still no
    // withdrawal.
    Util::setConsentSettings(VZAConsentTestSettings("denied", "denied"));
    EXPECT_FALSE(Util::didWithdrawPreviousConsent(std::nullopt));
}

}  // namespace
