/*
 * Drives the event writer through the measurement test base. Each test starts a measurement, logs
 * or builds events and lets the worker queue settle. It then reads back raw events, queued error
 * events, daily counts, monitor codes or the keychain first-open count. Work that touches the
 * database or the writer runs inside onWorker, so the checks see state after the worker has run
 * it. Several tests call clearQueued and open a VZAMonitorCapture just before the step under test,
 * so earlier events and log codes don't count.
 */
#include "analytics/engine/VZAEventWriter.h"

#include "analytics/engine/MeasurementTestSupport.h"
#include "analytics/model/VZAKeychainWrapper.h"
#include "analytics/store/VZADailyCounts.h"
#include "platform/foundation/Bundle.h"

namespace {

constexpr const char* kVZAEventWriterTestAdvertisingID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

class VZAEventWriterTest : public VZAMeasurementTestBase {
  protected:
    // Names that start with an underscore become non-public events of origin "auto"; all others
    // become public events of origin "app". Every event gets the same fixed timestamp. The name
    // must not be empty, since name[0] is read.
    static VZAEvent event(const std::string& name, VZAParameters parameters = {}) {
        return *VZAEvent::make(name[0] == '_' ? "auto" : "app", name[0] != '_', name, 1'700'000'000.0, 0,
                               parameters);
    }
    // Collects, as decimal text and in queue order, the integer "_err" parameter of each queued
    // "_err" event. An "_err" event without that parameter adds nothing.
    std::vector<std::string> queuedErrorCodes() {
        std::vector<std::string> codes;
        for (const auto& e : queued())
            if (e.name == "_err")
                if (const VZAObject* v = e.parameters.find("_err"))
                    codes.push_back(std::to_string(VZAObjectPlain(*v).integerValue()));
        return codes;
    }
    // Reads the daily counts from the database on the worker queue; the dereference requires the
    // query to return counts.
    VZADailyCounts storedCounts() {
        VZADailyCounts counts;
        onWorker([&](VZAMeasurement& m) { counts = *m.database()->eventCounters().dailyCounts(nullptr); });
        return counts;
    }
    // Returns the stored first-open count for the main bundle, or "(none)" when the keychain holds
    // no value. This keeps "nothing stored" apart from any stored text.
    static std::string keychainCount() {
        return VZAKeychainWrapper::keychainValueWithIdentifier("_pfo", fnd::Bundle::main().bundleIdentifier())
            .value_or("(none)");
    }
};

// Each case hands shouldProcessEvent hand-built counts and checks four things: the keep decision,
// which of codes 23055 to 23057 was logged, whether exactly one error event with code 16 was
// queued, and the counts as the call leaves them, since they are updated in place. The table
// expects a log at 100,000 and at 101,000 all-events, but not at 100,001.
TEST_F(VZAEventWriterTest, DailyLimits) {
    struct Case {
        const char* what;
        const char* name;
        int32_t all, publicCount, errors;
        bool keep;
        int64_t logged;  // 0: none of 23055-23057
        bool error16;
        int32_t allAfter, publicAfter, errorsAfter;
    };
    const Case cases[] = {
        {"at the all-events limit", "song_loaded", 100000, 10, 0, false, 23055, false, 100001, 11, 0},
        {"one past it", "song_loaded", 100001, 10, 0, false, 0, false, 100002, 11, 0},
        {"a thousand past it", "_vs", 101000, 10, 0, false, 23055, false, 101001, 10, 0},
        {"error event at the all limit", "_err", 100000, 0, 5, false, 23055, false, 100001, 0, 6},
        {"the 1,000th error event", "_err", 5000, 0, 999, true, 0, false, 5001, 0, 1000},
        {"the 1,001st error event", "_err", 5000, 0, 1000, false, 23056, false, 5000, 0, 1001},
        {"the 1,002nd error event", "_err", 5000, 0, 1001, false, 0, false, 5000, 0, 1002},
        {"at the public limit", "song_loaded", 60000, 50000, 0, false, 23057, true, 60000, 50001, 0},
        {"past the public limit", "song_loaded", 60000, 50001, 0, false, 0, true, 60000, 50002, 0},
        {"internal past the public limit", "_vs", 60000, 50001, 0, true, 0, false, 60001, 50001, 0},
    };
    auto& m = start();
    for (const auto& c : cases) {
        clearQueued();
        VZAMonitorCapture capture;
        // Reset for every case, so a case whose worker block never assigns cannot inherit the
        // previous answer.
        bool keep = false;
        VZADailyCounts counts;
        onWorker([&](VZAMeasurement& w) {
            const int32_t today = w.database()->eventCounters().currentDay();
            // Builds today's counts from the case's all, public and error numbers, with zero in
            // the two remaining positions.
            counts = VZADailyCounts(today, 0, c.all, c.publicCount, c.errors, 0);
            VZAParameters p;
            // Only the error-event cases carry an integer "_err" parameter.
            if (std::string(c.name) == "_err") p.set("_err", VZAValue(int64_t(4)));
            // The third argument marks the event public exactly when its name has no leading
            // underscore, the same rule event() uses.
            keep = w.writer().shouldProcessEvent(event(c.name, p), counts, c.name[0] != '_');
        });
        EXPECT_EQ(keep, c.keep) << c.what;
        // Every case checks all three codes, so a case whose logged value is 0 asserts that none
        // of them was logged.
        for (int64_t code : {23055, 23056, 23057})
            EXPECT_EQ(capture.containsCode(code), code == c.logged) << c.what << " " << code;
        EXPECT_EQ(queuedErrorCodes() == std::vector<std::string>{"16"}, c.error16) << c.what;
        EXPECT_EQ(counts.allEventsCount(), c.allAfter) << c.what;
        EXPECT_EQ(counts.publicEventsCount(), c.publicAfter) << c.what;
        EXPECT_EQ(counts.errorEventsCount(), c.errorsAfter) << c.what;
    }
    (void)m;
}

// Two items plus the event itself: starting from zero, shouldProcessEvent adds 1 + 2 = 3 to both
// the all-events and the public counts.
TEST_F(VZAEventWriterTest, EffectiveCountIsOnePlusArrayItems) {
    start();
    onWorker([&](VZAMeasurement& m) {
        VZADailyCounts counts(m.database()->eventCounters().currentDay(), 0, 0, 0, 0, 0);
        fnd::Array items{fnd::Value::dictionary({{"item_id", fnd::Value("a")}}),
                         fnd::Value::dictionary({{"item_id", fnd::Value("b")}})};
        VZAParameters p;
        p.set("items", VZAObject(fnd::Value(items)));
        auto e = VZAEvent::make("app", true, "add_to_cart", 1'700'000'000.0, 0, p);
        ASSERT_TRUE(e);
        EXPECT_TRUE(m.writer().shouldProcessEvent(*e, counts, true));
        EXPECT_EQ(counts.allEventsCount(), 3);
        EXPECT_EQ(counts.publicEventsCount(), 3);
    });
}

// Fills the aggregates with 500 distinct names and then logs a 501st. The test expects code 23065,
// one queued error event with code 8, no new raw event and daily counts unchanged. It then shows
// that a name among the 500 is still stored.
TEST_F(VZAEventWriterTest, TheFiveHundredFirstNameIsRolledBack) {
    auto& m = start();
    onWorker([](VZAMeasurement& w) {
        for (int i = 0; i < 500; ++i)
            w.database()->eventCounters().updateEventAggregates(
                *VZAEventAggregates::make("name_" + std::to_string(i), 0, 0, 0, 0), nullptr);
    });
    const auto before = storedCounts();
    const size_t stored = rawEvents().size();
    clearQueued();
    VZAMonitorCapture capture;
    logPublic("one_too_many");
    settle();
    EXPECT_TRUE(capture.containsCode(23065));
    EXPECT_EQ(queuedErrorCodes(), std::vector<std::string>{"8"});
    EXPECT_EQ(rawEvents().size(), stored);
    const auto after = storedCounts();
    EXPECT_EQ(after.allEventsCount(), before.allEventsCount());
    EXPECT_EQ(after.publicEventsCount(), before.publicEventsCount());
    // A known name still goes in.
    logPublic("name_7");
    settle();
    EXPECT_EQ(rawEvents().size(), stored + 1);
    (void)m;
}

// Logs a purchase and then a plain event. Only the purchase is expected to be realtime, with "_c"
// set to 1. The "_ltv_EUR" user property holds the value times 1,000,000, so 9.99 becomes
// 9,990,000.
TEST_F(VZAEventWriterTest, RealtimeMarking) {
    start();
    const size_t before = rawEvents().size();
    logPublic("purchase", {{"value", VZAValue(9.99)}, {"currency", VZAValue("EUR")}});
    logPublic("song_loaded");
    settle();
    auto events = rawEvents();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_TRUE(events[before].realtime);  // a conversion within the day's budget
    EXPECT_EQ(intParameter(events[before].parameters, "_c"), 1);
    EXPECT_FALSE(events[before + 1].realtime);
    // The lifetime value moved inside the same transaction.
    auto ltv = userProperty("_ltv_EUR");
    ASSERT_TRUE(ltv);
    EXPECT_EQ(ltv->value().int64Value(), 9'990'000);
}

// The last count passed to the constructor is 10. With it, the test expects isRealtimeEvent to
// refuse a conversion flagged "_r", leave the event not realtime and log 23060.
TEST_F(VZAEventWriterTest, RealtimeBudgetSpentDropsTheRequest) {
    start();
    onWorker([](VZAMeasurement& m) {
        VZADailyCounts spent(m.database()->eventCounters().currentDay(), 0, 0, 0, 0, 10);
        auto e = VZAEvent::make("app", false, "purchase", 1'700'000'000.0, 0, {{"_r", VZAValue(int64_t(1))}});
        ASSERT_TRUE(e);
        e->setConversion(true);
        VZAMonitorCapture capture;
        EXPECT_FALSE(m.writer().isRealtimeEvent(*e, spent));
        EXPECT_FALSE(e->isRealtime());
        EXPECT_TRUE(capture.containsCode(23060));
    });
}

// Debug mode is turned back off right after the event settles. The stored event is expected to be
// realtime, with "_r" and "_dbg" both set to 1.
TEST_F(VZAEventWriterTest, DebugModeMarksEveryEventDebugAndRealtime) {
    start();
    const size_t before = rawEvents().size();
    VZAMeasurement::monitor()->setDebugModeEnabled(true);
    logPublic("song_loaded");
    settle();
    VZAMeasurement::monitor()->setDebugModeEnabled(false);
    auto events = rawEvents();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_TRUE(events.back().realtime);
    EXPECT_EQ(intParameter(events.back().parameters, "_r"), 1);
    EXPECT_EQ(intParameter(events.back().parameters, "_dbg"), 1);
}

// After start(), an advertising identifier appears with authorized tracking, and two events follow
// two seconds later. Exactly one "_fx" is expected, marked realtime and carrying the timestamp of
// the song_loaded event listed before it. The unmatched flag is expected to be cleared afterwards.
TEST_F(VZAEventWriterTest, FirstOpenWithoutAdvertisingIDIsMatchedOnceByTheFirstEventThatHasOne) {
    start();  // "_f" written with no advertising identifier
    EXPECT_TRUE(persisted_->unmatchedFirstOpenWithoutIDFA());
    store::AdvertisingIdentity::setManager(
        store::AdvertisingIdentityManager{true, kVZAEventWriterTestAdvertisingID});
    store::TrackingAuthorization::setStatus(store::TrackingAuthorization::kAuthorized);
    clock_.advance(2);
    logPublic("song_loaded");
    logPublic("loop_set");
    settle();
    auto events = rawEvents();
    int fx = 0;
    double loadedAt = 0;
    for (const auto& e : events) {
        if (e.name == "song_loaded") loadedAt = e.timestamp;
        if (e.name == "_fx") {
            ++fx;
            EXPECT_DOUBLE_EQ(e.timestamp, loadedAt);
            EXPECT_TRUE(e.realtime);
        }
    }
    EXPECT_EQ(fx, 1);
    EXPECT_FALSE(persisted_->unmatchedFirstOpenWithoutIDFA());
}

// A missing, zero, negative or non-numeric stored count gives "1". Any other count goes up by one,
// except the largest int64 value, which stays as it is instead of overflowing.
TEST(VZAEventWriterFirstOpenCountTest, NextCount) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "1"},
        {std::string("0"), "1"},
        {std::string("-4"), "1"},
        {std::string("abc"), "1"},
        {std::string("3"), "4"},
        {std::string("9223372036854775807"), "9223372036854775807"},
        {std::string("9223372036854775806"), "9223372036854775807"},
    };
    for (const auto& [stored, next] : cases)
        EXPECT_EQ(VZAEventWriter::nextFirstOpenCount(stored), next) << stored.value_or("(none)");
}

// The trigger makes every insert of "_f" into raw_events fail, so the first-open transaction rolls
// back. The keychain must then stay empty and no "_f" row may remain. The inner scope ends this
// database handle before start() opens the same file.
TEST_F(VZAEventWriterTest, FirstOpenCountMovesOnlyWithACommittedFirstOpen) {
    {
        // The database refuses to store "_f": the transaction rolls back.
        auto database = VZADatabase::create(kVZADatabaseFileName, persisted_, nullptr);
        ASSERT_TRUE(database);
        database->store()->executeSQL(
            "CREATE TRIGGER no_first_open BEFORE INSERT ON raw_events WHEN NEW.name = '_f' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END",
            nullptr);
    }
    start();
    EXPECT_EQ(keychainCount(), "(none)");
    for (const auto& name : rawEventNames()) EXPECT_NE(name, "_f");
}

TEST_F(VZAEventWriterTest, FirstOpenCountAfterACommittedFirstOpen) {
    start();
    EXPECT_EQ(keychainCount(), "1");
}

// Installs a remote configuration whose event entry blacklists "song_loaded". Logging that event
// is expected to log code 23052, queue one error event with code 11 and store no raw event.
TEST_F(VZAEventWriterTest, BlacklistedByConfigurationEntryLogsErrorEleven) {
    auto& m = start();
    VZAPBMeasurementConfig config;
    NanoSetString(&config, VZAPBSlot::MeasurementConfig::kAppId, fnd::Value(kVZAMeasurementTestAppID));
    auto entry = std::make_shared<VZAPBEventConfig>();
    NanoSetString(entry.get(), VZAPBSlot::EventConfig::kName, fnd::Value("song_loaded"));
    NanoSetBool(entry.get(), VZAPBSlot::EventConfig::kBlacklisted, true);
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kEventConfig, NanoObjectArray{entry});
    m.remoteConfigInstance()->parseRemoteConfigFromMeasurementConfig(config);
    const size_t before = rawEvents().size();
    clearQueued();
    VZAMonitorCapture capture;
    logPublic("song_loaded");
    settle();
    EXPECT_TRUE(capture.containsCode(23052));
    EXPECT_EQ(queuedErrorCodes(), std::vector<std::string>{"11"});
    EXPECT_EQ(rawEvents().size(), before);
}

}  // namespace

namespace {

class VZAEventWriterCommitTest : public VZAMeasurementTestBase {};

// With the public daily limit set to 0, the event is not stored, yet the public daily count still
// rises by one.
TEST_F(VZAEventWriterCommitTest, ARefusedEventStillCommitsItsCounters) {
    auto& m = start();
    VZAMeasurementTestApplySettings(m, {{"measurement.upload.max_public_events_per_day", "0"}});
    const size_t before = rawEvents().size();
    int32_t publicBefore = 0;
    onWorker([&](VZAMeasurement& w) {
        publicBefore = w.database()->eventCounters().dailyCounts(nullptr)->publicEventsCount();
    });
    logPublic("song_loaded");
    settle();
    EXPECT_EQ(rawEvents().size(), before);
    int32_t publicAfter = 0;
    onWorker([&](VZAMeasurement& w) {
        publicAfter = w.database()->eventCounters().dailyCounts(nullptr)->publicEventsCount();
    });
    EXPECT_EQ(publicAfter, publicBefore + 1);
}

}  // namespace
