/*
 * Tests the counter store and the user-property store against a real database file, made per test
 * in a fresh temporary folder. The fixture points the file manager's sandbox root at that folder
 * and builds a persisted config, whose midnight offset the first test uses to work out the
 * expected day. The first test covers daily counts, reading an aggregates row written without the
 * newer columns, public counts and clearing session counts. The second covers stored value types,
 * refused empty strings, lifetime-value lookup by literal prefix, and the 1,000-name limit.
 */
#include "analytics/store/VZAEventCounterStore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/store/VZADatabase.h"
#include "analytics/store/VZAUserPropertyStore.h"
#include "platform/foundation/FileManager.h"

namespace {

class VZAEventCounterStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, hence the writable buffer; a null result
        // means no folder was made.
        std::string templ = (std::filesystem::temp_directory_path() / "vza-counters-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fnd::FileManager::setSandboxRoot(root_);
        config_ = VZAPersistedConfig::create("com.vodade.zav.measurement.counters-test");
        db_ = VZADatabase::createAtPath(root_ + "/m.sql", config_, nullptr);
        ASSERT_TRUE(db_);
    }
    void TearDown() override {
        // Closing first releases the database file before the folder that holds it is removed.
        db_.reset();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    std::string root_;
    std::shared_ptr<VZAPersistedConfig> config_;
    std::unique_ptr<VZADatabase> db_;
};

TEST_F(VZAEventCounterStoreTest, DailyCountsAndAggregates) {
    auto& counters = db_->eventCounters();
    auto counts = counters.dailyCounts(nullptr);
    ASSERT_TRUE(counts);
    // The same day formula the store uses for a fresh database: with now minus offset at 172,800.5
    // seconds, 172,800.5 / 86,400 is 2.000006, which floors to day 2.
    int32_t today =
        static_cast<int32_t>(std::floor((VZADatabase::now() - config_->midnightOffset()) / 86400.0));
    EXPECT_EQ(counts->day(), today);
    EXPECT_EQ(counts->allEventsCount(), 0);
    // The two flags given here are what make the conversion and public-event counts read back as 1
    // after the update below.
    counts->incrementCountsForCurrentDay(today, true, true);
    ASSERT_TRUE(counters.updateDailyCounts(*counts, nullptr));
    EXPECT_EQ(counters.dailyCounts(nullptr)->conversionsCount(), 1);
    EXPECT_EQ(counters.dailyCounts(nullptr)->publicEventsCount(), 1);
    // The bundle metadata is untouched by the counts.
    EXPECT_EQ(db_->queryAppMetadata(nullptr)->lastBundleIndex(), 0);

    // A row of an older version: add-on columns NULL.
    ASSERT_TRUE(db_->store()->upsertRecord({{"name", std::string("purchase")},
                                            {"lifetime_count", int64_t(3)},
                                            {"current_bundle_count", int64_t(2)},
                                            {"last_fire_timestamp", 5.0}},
                                           "events", nullptr));
    auto old = counters.eventAggregatesWithName("purchase", nullptr);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->lifetimeCount(), 3);
    EXPECT_EQ(old->lastSamplingRate(), 1);
    EXPECT_FALSE(old->lastExemptFromSampling());
    EXPECT_EQ(old->lastBundledDay(), 0);
    EXPECT_FALSE(old->lastSampledComplexEventID());
    // Both names begin with "_", so three names are stored but only "purchase" is public, giving 1
    // and 3 below.
    for (const char* name : {"_s", "_e"}) {
        ASSERT_TRUE(counters.updateEventAggregates(*VZAEventAggregates::make(name, 1, 1, 1, 1), nullptr));
    }
    EXPECT_EQ(*counters.publicEventCount(nullptr), 1);
    EXPECT_EQ(counters.allEventAggregates(nullptr)->size(), 3u);
    ASSERT_TRUE(counters.clearCurrentSessionCounts(nullptr));
    // Clearing acts on the stored rows, so the count is read back from the database, not taken
    // from the object written above.
    EXPECT_EQ(counters.eventAggregatesWithName("_s", nullptr)->currentSessionCount(), 0);
}

TEST_F(VZAEventCounterStoreTest, UserPropertiesKeepTheirTypesAndLimits) {
    auto& properties = db_->userProperties();
    struct Case {
        const char* name;
        VZAValue value;
        const char* storedType;
    };
    // One case per SQLite storage class; a number that was kept as text would fail the typeof
    // check.
    const Case cases[] = {{"int_prop", VZAValue(int64_t(5)), "integer"},
                          {"double_prop", VZAValue(5.5), "real"},
                          {"text_prop", VZAValue(std::string("abc")), "text"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(
            properties.updateUserAttribute(*VZAUserAttribute::make("app", c.name, c.value, 10), nullptr))
            << c.name;
        // typeof in SQL reports the storage class the row actually holds, independent of how the
        // store reads it back.
        auto type = db_->store()->recordsForQuery(
            "SELECT typeof(value) AS t FROM user_attributes WHERE name = ?", {std::string(c.name)}, nullptr);
        ASSERT_TRUE(type && type->size() == 1);
        EXPECT_EQ(std::get<std::string>((*type)[0].at("t")), c.storedType);
        auto read = properties.userAttributeWithName(c.name, nullptr);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->value() == c.value) << c.name;
    }
    // An empty string is refused; the stored value stays.
    auto empty = VZAUserAttribute::make("app", "text_prop", VZAValue(std::string("")), 11);
    // Guarded because make may refuse the empty string itself; either way the stored "abc" must
    // survive, which the line after the block checks.
    if (empty) {
        fnd::Error error;
        EXPECT_FALSE(properties.updateUserAttribute(*empty, &error));
        EXPECT_EQ(error.localizedDescription(), "Received empty string value for user property");
    }
    EXPECT_EQ(properties.userAttributeWithName("text_prop", nullptr)->value().stringValue(), "abc");
    EXPECT_TRUE(*properties.containsUserAttributeWithName("int_prop", nullptr));
    // The three names from the cases, all with origin "app".
    EXPECT_EQ(*properties.userAttributeCountForOrigin("app", nullptr), 3);

    // "_ltv_" properties newest first; "altvx..." is no match for the literal prefix.
    ASSERT_TRUE(properties.updateUserAttribute(*VZAUserAttribute::make("app", "_ltv_USD", VZAValue(1.0), 20),
                                               nullptr));
    ASSERT_TRUE(properties.updateUserAttribute(*VZAUserAttribute::make("app", "_ltv_EUR", VZAValue(2.0), 30),
                                               nullptr));
    // Written straight into the table. As a LIKE pattern with unescaped underscores, "_ltv_%"
    // would match "altvxJPY" (a for the first _, x for the second), so this row shows the prefix
    // is matched literally.
    ASSERT_TRUE(db_->store()->upsertRecord({{"origin", std::string("app")},
                                            {"name", std::string("altvxJPY")},
                                            {"value", 3.0},
                                            {"set_timestamp", 40.0}},
                                           "user_attributes", nullptr));
    auto ltv = properties.allLifetimeValueUserAttributes(nullptr);
    ASSERT_TRUE(ltv);
    ASSERT_EQ(ltv->size(), 2u);
    // Newest first: _ltv_EUR was set at 30, _ltv_USD at 20.
    EXPECT_EQ((*ltv)[0].name(), "_ltv_EUR");
    EXPECT_EQ((*ltv)[1].name(), "_ltv_USD");
    // int_prop, double_prop, text_prop and altvxJPY; the two "_ltv_" names start with "_" and are
    // left out.
    EXPECT_EQ(*properties.publicUserAttributeCount(nullptr), 4);
    auto publicOnly = properties.userAttributesIncludingInternal(false, nullptr);
    ASSERT_TRUE(publicOnly);
    for (const auto& p : *publicOnly) EXPECT_NE(p.name()[0], '_');
    EXPECT_TRUE(properties.deleteUserAttributeWithName("int_prop", nullptr));

    // The 1,001st distinct name is refused.
    ASSERT_TRUE(db_->performTransaction([&] {
        // All inserts run in one transaction; the loop starts at the current count, 5 after the
        // delete above, and adds p5 to p999, reaching 1,000 rows. Returning false rolls everything
        // back.
        int64_t count = *db_->store()->rowCountForTable("user_attributes", nullptr);
        for (int64_t i = count; i < 1000; ++i) {
            if (!properties.updateUserAttribute(
                    *VZAUserAttribute::make("app", "p" + std::to_string(i), VZAValue(int64_t(i)), 1),
                    nullptr)) {
                return false;
            }
        }
        return true;
    }));
    fnd::Error full;
    // With 1,000 names stored, a new name is refused with the table-full text.
    EXPECT_FALSE(properties.updateUserAttribute(
        *VZAUserAttribute::make("app", "one_more", VZAValue(int64_t(1)), 1), &full));
    EXPECT_EQ(full.localizedDescription(), "Failed to insert data type. Table is full");
}

}  // namespace
