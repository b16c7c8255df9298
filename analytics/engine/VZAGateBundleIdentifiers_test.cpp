/*
 * Checks VZAGateBundleIdentifiers against identities built from the store's advertising manager
 * and tracking status. It also checks the metadata record stored with raw events. The table test
 * resets both store values after each case, so no case sees the previous case's manager. Absent
 * string fields read back as "-" through text().
 */
#include "analytics/engine/VZAGateBundleIdentifiers.h"

#include "analytics/engine/MeasurementTestSupport.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "analytics/messages/VZAPBUserAttribute.h"

namespace {

namespace Slot = VZAPBSlot::MeasurementBundle;
constexpr const char* kVZAGateTestAdvertisingID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

class VZAGateBundleIdentifiersTest : public VZAMeasurementTestBase {
  protected:
    // Without advertising, nothing is set in the store, so the identity sees no advertising
    // manager and the status argument is ignored.
    std::shared_ptr<VZAIdentity> identity(bool advertising, uint64_t status) {
        if (advertising) {
            store::AdvertisingIdentity::setManager(
                store::AdvertisingIdentityManager{true, kVZAGateTestAdvertisingID});
            store::TrackingAuthorization::setStatus(status);
        }
        return VZAIdentity::create(persisted_);
    }
    static std::string text(const VZAPBMeasurementBundle& bundle, int slot) {
        return NanoGetString(&bundle, slot).value_or("-");
    }
};

TEST_F(VZAGateBundleIdentifiersTest, Cases) {
    struct Case {
        const char* what;
        std::optional<std::string> consent;
        bool advertising;
        uint64_t platformStatus;
        bool gate;
        bool has19, has21, has27;
        int32_t field53;  // -1: absent
    };
    // Consent characters at index 2 and 3 decide ads and analytics. "V101" denies ads and "V110"
    // denies analytics. "V1-0" denies only analytics, since '-' is not '0'.
    const Case cases[] = {
        {"ads denied, analytics granted", "V101", true, store::TrackingAuthorization::kAuthorized, false,
         false, true, false, 3},
        {"analytics denied, ads granted", "V110", true, store::TrackingAuthorization::kAuthorized, false,
         true, false, false, 3},
        {"status denied with the gate on", "V111", true, store::TrackingAuthorization::kDenied, true, false,
         true, false, 2},
        {"status denied with the gate off", "V111", true, store::TrackingAuthorization::kDenied, false, true,
         true, false, 2},
        {"no advertising manager: vendor ID, status 6 not written", std::nullopt, false, 0, true, false, true,
         true, -1},
        {"no advertising manager, analytics denied", "V1-0", false, 0, false, false, false, false, -1},
    };
    for (const auto& c : cases) {
        auto id = identity(c.advertising, c.platformStatus);
        VZAPBMeasurementBundle bundle;
        VZAGateBundleIdentifiers(bundle, c.consent, c.gate, *id);
        EXPECT_EQ(NanoHasField(&bundle, Slot::kResettableDeviceId), c.has19) << c.what;
        EXPECT_EQ(NanoHasField(&bundle, Slot::kAppInstanceId), c.has21) << c.what;
        EXPECT_EQ(NanoHasField(&bundle, Slot::kVendorDeviceId), c.has27) << c.what;
        EXPECT_EQ(NanoHasField(&bundle, Slot::kTrackingAuthorizationStatus)
                      ? NanoGetInt32(&bundle, Slot::kTrackingAuthorizationStatus)
                      : -1,
                  c.field53)
            << c.what;
        // The consent field must read back exactly as passed; a nullopt consent expects the field
        // to be absent.
        EXPECT_EQ(text(bundle, Slot::kConsentSignals), c.consent.value_or("-")) << c.what;
        if (c.has19) {
            EXPECT_EQ(text(bundle, Slot::kResettableDeviceId), kVZAGateTestAdvertisingID);
        }
        // Clears both store values so the next case builds its identity from scratch.
        store::AdvertisingIdentity::setManager(std::nullopt);
        store::TrackingAuthorization::setStatus(std::nullopt);
    }
}

// A bundle that already holds an advertising identifier keeps it through a too-short consent
// string. This holds even though the denied status with the gate on would not add one. Only
// "V101", which denies ads, removes it.
TEST_F(VZAGateBundleIdentifiersTest, AtUploadKeepsWhatTheBundleCarriesUnlessConsentNowDeniesIt) {
    auto id = identity(true, store::TrackingAuthorization::kDenied);
    VZAPBMeasurementBundle bundle;
    NanoSetString(&bundle, Slot::kResettableDeviceId, fnd::Value("EARLIER-ID"));
    NanoSetString(&bundle, Slot::kConsentSignals, fnd::Value("V111"));
    VZAGateBundleIdentifiers(bundle, std::string("V1"), true, *id);  // too short: untouched
    EXPECT_EQ(text(bundle, Slot::kResettableDeviceId), "EARLIER-ID");
    EXPECT_EQ(text(bundle, Slot::kConsentSignals), "V111");
    // The empty string removes field 52 but denies nothing.
    VZAGateBundleIdentifiers(bundle, std::string(""), true, *id);  // empty: removed
    EXPECT_FALSE(NanoHasField(&bundle, Slot::kConsentSignals));
    VZAGateBundleIdentifiers(bundle, std::string("V101"), true, *id);
    EXPECT_FALSE(NanoHasField(&bundle, Slot::kResettableDeviceId));
}

// Two identical events are expected to share one metadata fingerprint. Setting a user attribute is
// expected to give the third event a different fingerprint, and its stored record is checked field
// by field.
TEST_F(VZAGateBundleIdentifiersTest, EqualRecordsShareAFingerprintAndAPropertyChangesIt) {
    auto& m = start();
    const size_t before = rawEvents().size();
    logPublic("song_loaded");
    logPublic("song_loaded");
    settle();
    m.setUserAttribute(VZAUserAttribute::make("app", "instrument", VZAValue("cello"), 1'700'000'000.0));
    logPublic("song_loaded");
    settle();
    auto events = rawEvents();
    ASSERT_EQ(events.size(), before + 3);
    EXPECT_EQ(events[before].fingerprint, events[before + 1].fingerprint);
    EXPECT_NE(events[before + 1].fingerprint, events[before + 2].fingerprint);
    // The record's fields, in the record stored under the fingerprint.
    std::unique_ptr<VZAPBMeasurementBundle> record;
    onWorker([&](VZAMeasurement& w) {
        record = w.database()->queryRawEventsMetadata(events[before + 2].fingerprint, nullptr);
    });
    ASSERT_TRUE(record);
    EXPECT_EQ(NanoGetInt32(record.get(), Slot::kProtocolVersion), 1);
    EXPECT_EQ(text(*record, Slot::kPlatform), "ios");
    EXPECT_EQ(text(*record, Slot::kAppStore), "manual_install");
    EXPECT_EQ(NanoGetInt64(record.get(), Slot::kZavVersion), 80000);
    // Searches the record's user attributes for "instrument", the attribute set before the third
    // event.
    bool found = false;
    for (const auto& attribute : NanoGetMessageArray<VZAPBUserAttribute>(record.get(), Slot::kUserAttributes))
        found |= NanoGetString(attribute.get(), VZAPBSlot::UserAttribute::kName).value_or("") == "instrument";
    EXPECT_TRUE(found);
}

}  // namespace
