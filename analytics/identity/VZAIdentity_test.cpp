/*
 * Runs VZAIdentity against a throwaway sandbox directory, reset user preferences and platform
 * probes (OS version, advertising-identifier manager, tracking status, consent settings) that each
 * test sets before it creates an identity over the fixture's persisted settings. A virtual clock
 * stands in for time, so later() moves past the advertising-ID cache window and the next reader's
 * refresh sees the changed platform. The tests cover keeping and renewing the app instance ID, the
 * advertising identifier and its digest under consent and the tracking gate, the status mapping,
 * the vendor identifier, the app IDs, version parsing and the shared identifiers. TearDown puts
 * the platform globals back to their empty defaults so one test's setup does not reach the next.
 */
#include "analytics/identity/VZAIdentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/identity/IdentityTestSupport.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAIdentifiers.h"
#include "analytics/identity/VZAIdentitySupport.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/model/VZAUserDefaults.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/store/AdvertisingIdentity.h"
#include "platform/store/TrackingAuthorization.h"

namespace {

// A and B differ only in their first group, so switching from A to B yields a different digest and
// counts as a changed identifier rather than a first one.
constexpr const char* kVZAIdentityTestIDA = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
constexpr const char* kVZAIdentityTestIDB = "A1B2C3D4-0000-4BA4-AE5B-76104861E7DC";

class VZAIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable; a null result
        // stops the test before any global is redirected.
        std::string templ = (std::filesystem::temp_directory_path() / "vza-identity-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // Every file the persisted settings write from here on lands under this directory, which
        // TearDown deletes.
        fnd::FileManager::setSandboxRoot(root_);
        VZAUserDefaults::resetUserPreferenceForTesting();
        // 17.4 keeps the default on the OS 14-or-above path; StatusMap overrides it row by row.
        setOS("17.4");
        VZAConsentSettingsUtil::setConsentSettings(std::nullopt);
        // With no manager and no status, an identity sees no advertising identifier until a test
        // calls advertise().
        store::AdvertisingIdentity::setManager(std::nullopt);
        store::TrackingAuthorization::setStatus(std::nullopt);
        // Created only after the sandbox and preferences are reset, so it starts with no stored
        // app instance ID.
        persisted_ = VZAPersistedConfig::create("com.vodade.zav.measurement.identity-test");
    }
    void TearDown() override {
        store::AdvertisingIdentity::setManager(std::nullopt);
        store::TrackingAuthorization::setStatus(std::nullopt);
        VZAConsentSettingsUtil::setConsentSettings(std::nullopt);
        VZAAEU::setProbes(std::nullopt);
        // Runs whatever the virtual clock still holds before the sandbox root is cleared and the
        // directory removed.
        clock_.runUntilIdle();
        VZAUserDefaults::resetUserPreferenceForTesting();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    void setOS(const std::string& version) {
        // Starts from the default probes so that only the reported system version changes.
        auto probes = VDUAppEnvironmentUtil::defaultProbes();
        probes.systemVersion = [version] { return version; };
        VZAAEU::setProbes(probes);
    }
    // The status defaults to authorized so the identifier stays readable even when a test turns
    // the tracking gate on.
    static void advertise(const char* identifier,
                          uint64_t status = store::TrackingAuthorization::kAuthorized) {
        store::AdvertisingIdentity::setManager(store::AdvertisingIdentityManager{true, identifier});
        store::TrackingAuthorization::setStatus(status);
    }
    // A null argument leaves that key out of the dictionary, so only the named storage kind gets
    // an explicit setting.
    static void consent(const char* ad, const char* analytics) {
        fnd::Dictionary d;
        if (ad) d.set(kVZAConsentAdStorage, fnd::Value(ad));
        if (analytics) d.set(kVZAConsentAnalyticsStorage, fnd::Value(analytics));
        VZAConsentSettingsUtil::setConsentSettings(d);
    }
    // Past the advertising-ID cache time.
    void later() { clock_.advance(2); }

    dispatch::VirtualClock clock_;
    // Lets a test set remote flags, such as measurement.attmas_gate, before it creates the
    // identity.
    VZAIdentityTestRemoteSettings remote_;
    std::string root_;
    std::shared_ptr<VZAPersistedConfig> persisted_;
};

// A second identity over the same persisted settings must read the same 32-character upper-case
// hex ID, which shows the ID is stored rather than made anew per instance.
TEST_F(VZAIdentityTest, FreshInstallKeepsOneAppInstanceID) {
    auto identity = VZAIdentity::create(persisted_);
    auto id = identity->appInstanceID();
    ASSERT_TRUE(id);
    EXPECT_EQ(32u, id->size());
    EXPECT_EQ(std::string::npos, id->find_first_not_of("0123456789ABCDEF"));
    EXPECT_EQ(id, VZAIdentity::create(persisted_)->appInstanceID());
    // Without persisted settings, create gives no identity at all.
    EXPECT_FALSE(VZAIdentity::create(nullptr));
}

// Stands in for the platform while a reset lands: each read of the advertising identifier
// (in the middle of the identity's refresh) stores the reset's app instance ID.
class VZAIdentityTestResetDuringRefresh : public VZAIdentitySupport {
  public:
    explicit VZAIdentityTestResetDuringRefresh(std::shared_ptr<VZAPersistedConfig> persisted)
        : persisted_(std::move(persisted)) {}
    bool hasAppDataConsentStatus() const override { return true; }
    uint64_t appDataConsentStatus() const override { return store::TrackingAuthorization::kAuthorized; }
    bool hasLimitedAdTracking() const override { return true; }
    bool limitedAdTracking() const override { return false; }
    // It never reports an identifier, so only the stored app instance ID is in play; when armed,
    // it writes the reset's ID from inside the refresh.
    std::optional<std::string> resettableDeviceID() const override {
        if (armed) persisted_->setAppInstanceID(std::string(kVZAIdentityTestResetID));
        return std::nullopt;
    }
    static constexpr const char* kVZAIdentityTestResetID = "0123456789ABCDEF0123456789ABCDEF";
    // Atomic because the test thread sets it while the identity's queue reads it.
    std::atomic<bool> armed{false};

  private:
    std::shared_ptr<VZAPersistedConfig> persisted_;
};

// The refresh queued by the reader at 293 finds no ID at its start, but the support stores one
// partway through; the refresh must keep that ID rather than overwrite it with one it generated,
// and the refresh after later() must keep it too.
TEST_F(VZAIdentityTest, AnIDStoredWhileTheIdentityRefreshesIsKept) {
    auto support = std::make_shared<VZAIdentityTestResetDuringRefresh>(persisted_);
    auto identity = VZAIdentity::create(persisted_, support);
    ASSERT_TRUE(identity->appInstanceID());
    // A reset wipes the ID, asks for a refresh, and stores its own ID while that refresh runs.
    persisted_->setAppInstanceID(std::nullopt);
    // Armed only after the wipe, so the write happens inside the refresh, not before it.
    support->armed = true;
    EXPECT_EQ(VZAIdentityTestResetDuringRefresh::kVZAIdentityTestResetID, identity->appInstanceID());
    support->armed = false;
    later();
    EXPECT_EQ(VZAIdentityTestResetDuringRefresh::kVZAIdentityTestResetID, identity->appInstanceID());
    // Only a missing ID is made afresh.
    EXPECT_EQ("0123456789ABCDEF0123456789ABCDEF", persisted_->setAppInstanceIDIfMissing("other"));
    persisted_->setAppInstanceID(std::nullopt);
    EXPECT_EQ("other", persisted_->setAppInstanceIDIfMissing("other"));
}

// Denied analytics storage at creation removes the stored ID; once consent is granted, the refresh
// after later() stores a fresh ID that differs from the removed one.
TEST_F(VZAIdentityTest, AnalyticsDeniedAtStartThenGranted) {
    std::string before = *VZAIdentity::create(persisted_)->appInstanceID();
    consent(nullptr, "denied");
    auto identity = VZAIdentity::create(persisted_);
    EXPECT_FALSE(identity->appInstanceID());
    consent(nullptr, "granted");
    later();
    auto after = identity->appInstanceID();
    ASSERT_TRUE(after);
    EXPECT_NE(before, *after);
}

// The first identifier leaves the app instance ID and the reset flag alone; B replacing A's digest
// after the cache time renews the ID and sets the flag.
TEST_F(VZAIdentityTest, AdvertisingIdentifierFirstSeenThenChanged) {
    auto identity = VZAIdentity::create(persisted_);
    std::string appInstanceID = *identity->appInstanceID();
    advertise(kVZAIdentityTestIDA);
    later();
    EXPECT_EQ(kVZAIdentityTestIDA, identity->resettableDeviceID());
    EXPECT_EQ(VZAMD5String(kVZAIdentityTestIDA), identity->hashedResettableDeviceID());
    EXPECT_EQ(appInstanceID, identity->appInstanceID());
    EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());

    advertise(kVZAIdentityTestIDB);
    EXPECT_EQ(kVZAIdentityTestIDA, identity->resettableDeviceID());  // within the cache time
    later();
    EXPECT_EQ(kVZAIdentityTestIDB, identity->resettableDeviceID());
    EXPECT_EQ(VZAMD5String(kVZAIdentityTestIDB), identity->hashedResettableDeviceID());
    EXPECT_NE(appInstanceID, identity->appInstanceID());
    EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
}

// The all-zeros identifier clears resettableDeviceID but leaves A's digest in place, and since no
// new digest replaced it, the app instance ID is not renewed.
TEST_F(VZAIdentityTest, AllZerosForgetsTheIdentifierButKeepsTheDigest) {
    auto identity = VZAIdentity::create(persisted_);
    advertise(kVZAIdentityTestIDA);
    later();
    std::string appInstanceID = *identity->appInstanceID();
    advertise(kVZAZeroAdvertisingIdentifier);
    later();
    EXPECT_FALSE(identity->resettableDeviceID());
    EXPECT_EQ(VZAMD5String(kVZAIdentityTestIDA), identity->hashedResettableDeviceID());
    EXPECT_EQ(appInstanceID, identity->appInstanceID());
}

// Under denied ad storage the refresh reads no new identifier, so A stays in memory while the
// digest is cleared.
TEST_F(VZAIdentityTest, AdStorageDeniedClearsTheDigestAndReadsNoIdentifier) {
    auto identity = VZAIdentity::create(persisted_);
    advertise(kVZAIdentityTestIDA);
    later();
    ASSERT_EQ(kVZAIdentityTestIDA, identity->resettableDeviceID());
    consent("denied", nullptr);
    advertise(kVZAIdentityTestIDB);
    later();
    EXPECT_EQ(kVZAIdentityTestIDA, identity->resettableDeviceID());
    EXPECT_FALSE(identity->hashedResettableDeviceID());
}

// With the gate on, a denied status hides the identifier even though the manager has one; an
// authorized status reveals it.
TEST_F(VZAIdentityTest, TrackingGateReadsNoIdentifierUnlessAuthorized) {
    remote_.set({{"measurement.attmas_gate", "1"}});
    auto identity = VZAIdentity::create(persisted_);
    advertise(kVZAIdentityTestIDA, store::TrackingAuthorization::kDenied);
    later();
    EXPECT_FALSE(identity->resettableDeviceID());
    advertise(kVZAIdentityTestIDA, store::TrackingAuthorization::kAuthorized);
    later();
    EXPECT_EQ(kVZAIdentityTestIDA, identity->resettableDeviceID());
}

// Examples: platform 0 maps to 4, 1 to 3 pass through, 7 or no status maps to 5, and either no
// manager or OS 13.7 gives 6 even when the platform status is 3.
TEST_F(VZAIdentityTest, StatusMap) {
    struct Row {
        const char* os;
        bool manager;
        std::optional<uint64_t> platform;
        VZAAppleConsentStatus status;
    };
    const Row rows[] = {
        {"17.4", true, 0, 4},  {"17.4", true, 1, 1}, {"17.4", true, 2, 2},
        {"17.4", true, 3, 3},  {"17.4", true, 7, 5}, {"17.4", true, std::nullopt, 5},
        {"17.4", false, 3, 6}, {"13.7", true, 3, 6},
    };
    for (const Row& row : rows) {
        // 99 only labels rows without a platform status in the failure trace.
        SCOPED_TRACE(std::string(row.os) + " " + std::to_string(row.platform.value_or(99)));
        setOS(row.os);
        store::AdvertisingIdentity::setManager(
            row.manager ? std::optional(store::AdvertisingIdentityManager{}) : std::nullopt);
        store::TrackingAuthorization::setStatus(row.platform);
        // A new identity per row, so each row's probes are read by a fresh refresh.
        auto identity = VZAIdentity::create(persisted_);
        EXPECT_EQ(row.status, identity->appleConsentStatus());
    }
}

// The vendor ID is 36 characters and stable between calls; it is hidden under denied analytics
// storage and once an advertising identifier is known.
TEST_F(VZAIdentityTest, VendorIdentifierOnlyWithoutAdvertisingIdentifier) {
    auto identity = VZAIdentity::create(persisted_);
    auto vendor = identity->identifierForVendor();
    ASSERT_TRUE(vendor);
    EXPECT_EQ(36u, vendor->size());
    EXPECT_EQ(vendor, identity->identifierForVendor());
    consent(nullptr, "denied");
    EXPECT_FALSE(identity->identifierForVendor());
    consent(nullptr, "granted");
    advertise(kVZAIdentityTestIDA);
    later();
    EXPECT_FALSE(identity->identifierForVendor());
}

TEST_F(VZAIdentityTest, AppIDsVersionFieldsAndAdEventIDs) {
    VZAMonitorCapture capture;
    auto identity = VZAIdentity::create(persisted_);
    // The empty value logs 20005 and does not take the slot, so the first non-empty value wins and
    // the third call is ignored.
    identity->setAppIDFromZAV("");
    identity->setAppIDFromZAV("1:111:ios:aaa");
    identity->setAppIDFromZAV("1:222:ios:bbb");
    EXPECT_EQ("1:111:ios:aaa", identity->appIDFromZAV());
    EXPECT_TRUE(capture.containsCode(20005));

    capture.clear();
    // Digits are read up to the first other character, so "3.14.1b" gives 3, 14, 1 and logs
    // exactly one 20002.
    EXPECT_EQ((std::vector<int64_t>{3, 14, 1}), VZAIdentity::numericFieldsFromAppVersionNumeric("3.14.1b"));
    EXPECT_EQ(std::vector<int64_t>{20002}, capture.codes());
    EXPECT_EQ(std::vector<int64_t>{7}, VZAIdentity::numericFieldsFromAppVersionNumeric("7"));
    // The empty field between the two dots is skipped, giving {1, 3}.
    EXPECT_EQ((std::vector<int64_t>{1, 3}), VZAIdentity::numericFieldsFromAppVersionNumeric("1..3"));
    EXPECT_EQ(80000, VZAIdentity::vezUzizadirareLibraryVersion());
    // "80000000" without its last three characters gives 80000; "800" is shorter than four
    // characters, so it gives 0.
    EXPECT_EQ(0, VZAIdentity::libraryVersionFromString("800"));

    int64_t first = std::stoll(VZAIdentifiers::sharedInstance().adEventID());
    int64_t second = std::stoll(VZAIdentifiers::sharedInstance().adEventID());
    // Compared as unsigned, so consecutive event IDs count as one apart even across wraparound.
    EXPECT_EQ(uint64_t(first) + 1, uint64_t(second));
    EXPECT_EQ("80000", VZAIdentifiers::sharedInstance().libraryVersion());

    // Pointing the shared identifiers at this identity makes them report its app ID and instance
    // ID; it is cleared again right after, so no other test sees it.
    VZAIdentifiers::setControllerIdentity(identity);
    EXPECT_EQ("1:111:ios:aaa", VZAIdentifiers::sharedInstance().analyticsAppID());
    EXPECT_EQ(identity->appInstanceID(), VZAIdentifiers::sharedInstance().appInstanceID());
    VZAIdentifiers::setControllerIdentity(nullptr);
    capture.clear();
    VZAIdentifiers::sharedInstance().setOrigin("");
    // An empty origin is logged as 37004.
    EXPECT_EQ(std::vector<int64_t>{37004}, capture.codes());
}

}  // namespace
