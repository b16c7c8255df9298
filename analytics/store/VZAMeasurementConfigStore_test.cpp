/*
 * Tests the measurement-config store and the purchase store on a scratch database from
 * VZAScratchDatabaseTest. The first test reads an empty store without error, stores a
 * configuration, checks that one without an app ID is refused and the stored one kept, sets the
 * fetch time, then garbles the bytes. The second checks that purchase fingerprints keep only the
 * newest 1,000 on insert, while subscriptions grow past 1,000 until deleteSubscriptionsOverLimit
 * trims them.
 */
#include "analytics/store/VZAMeasurementConfigStore.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/store/VZADatabase.h"
#include "analytics/store/VZAScratchDatabaseTest.h"
#include "platform/foundation/FileManager.h"

namespace {

class VZAMeasurementConfigStoreTest : public VZAScratchDatabaseTest {};

TEST_F(VZAMeasurementConfigStoreTest, StoresReadsAndRefusesConfigurations) {
    auto& configs = db_->measurementConfig();
    fnd::Error none;
    EXPECT_FALSE(configs.queryMeasurementConfig(&none));
    // Nothing stored is not an error: the code stays 0.
    EXPECT_EQ(none.code(), 0);
    EXPECT_FALSE(configs.lastRemoteConfigUpdateTimestamp(&none));
    EXPECT_EQ(none.code(), 0);

    VZAPBMeasurementConfig config;
    NanoSetString(&config, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value(std::string("1:123:ios:abc")));
    NanoSetInt64(&config, VZAPBSlot::MeasurementConfig::kVersion, 7);
    ASSERT_TRUE(configs.updateRemoteConfig(config, nullptr));
    // The fetch time was stamped as now, within five seconds.
    EXPECT_NEAR(*configs.lastRemoteConfigUpdateTimestamp(nullptr), VZADatabase::now(), 5);
    // Without an app ID: refused, the stored one kept.
    VZAPBMeasurementConfig noAppID;
    NanoSetInt64(&noAppID, VZAPBSlot::MeasurementConfig::kVersion, 8);
    fnd::Error missing;
    EXPECT_FALSE(configs.updateRemoteConfig(noAppID, &missing));
    EXPECT_EQ(missing.localizedDescription(), "Missing Vodade app ID in measurement configuration");
    auto read = configs.queryMeasurementConfig(nullptr);
    ASSERT_TRUE(read);
    // Still version 7: the refused configuration did not overwrite the stored one.
    EXPECT_EQ(NanoGetInt64(read.get(), VZAPBSlot::MeasurementConfig::kVersion), 7);
    ASSERT_TRUE(configs.updateRemoteConfigSuccessfulTimestamp(1234.5, nullptr));
    EXPECT_EQ(*configs.lastRemoteConfigUpdateTimestamp(nullptr), 1234.5);
    // Garbled bytes: corrupted.
    ASSERT_TRUE(db_->store()->updateAllRecords("app_metadata", "remote_config_data",
                                               fnd::Data{0xFF, 0xFF, 0xFF}, nullptr));
    // updateAllRecords wrote the three bytes into every row, so decoding fails.
    fnd::Error corrupt;
    EXPECT_FALSE(configs.queryMeasurementConfig(&corrupt));
    EXPECT_EQ(corrupt.localizedDescription(), "Remote config data is corrupted");
}

TEST_F(VZAMeasurementConfigStoreTest, PurchaseFingerprintsKeepTheNewestThousand) {
    auto& purchases = db_->purchases();
    // An empty fingerprint answers 0 and is not stored.
    EXPECT_EQ(*purchases.insertIfNotDuplicatePurchaseFingerprint("", nullptr), 0);
    ASSERT_TRUE(db_->performTransaction([&] {
        for (int i = 0; i < 1000; ++i) {
            if (purchases.insertIfNotDuplicatePurchaseFingerprint("fp" + std::to_string(i), nullptr) != 1)
                return false;
        }
        return true;
    }));
    EXPECT_EQ(*purchases.insertIfNotDuplicatePurchaseFingerprint("fp999", nullptr), 0);
    // The 1,001st fingerprint pushes out the oldest, fp0, so the count stays 1,000 and fp0 then
    // counts as new again.
    EXPECT_EQ(*purchases.insertIfNotDuplicatePurchaseFingerprint("fp1000", nullptr), 1);
    EXPECT_EQ(*db_->store()->rowCountForTable("purchase_transactions", nullptr), 1000);
    EXPECT_EQ(
        *db_->store()->rowCountForTable("purchase_transactions", "fingerprint", std::string("fp0"), nullptr),
        0);
    EXPECT_EQ(*purchases.insertIfNotDuplicatePurchaseFingerprint("fp0", nullptr), 1);

    ASSERT_TRUE(db_->performTransaction([&] {
        for (int i = 0; i < 1002; ++i) {
            if (purchases.insertIfNotDuplicateSubscriptionID("s" + std::to_string(i), nullptr) != 1)
                return false;
        }
        return true;
    }));
    // 1,002 IDs are stored because inserting does not trim; the trim then removes the two oldest,
    // s0 and s1.
    EXPECT_EQ(*purchases.insertIfNotDuplicateSubscriptionID("s5", nullptr), 0);
    EXPECT_EQ(*purchases.deleteSubscriptionsOverLimit(nullptr), 2);
    EXPECT_EQ(*db_->store()->rowCountForTable("subscriptions", "subscription_id", std::string("s0"), nullptr),
              0);
}

}  // namespace
