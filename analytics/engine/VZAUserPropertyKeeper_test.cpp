/*
 * Exercises the user property, default parameter, reset, purchase and upload paths of the
 * measurement controller through its public calls, checking stored state, the monitor codes each
 * call emits and the error events it queues. Each test starts the controller through the shared
 * test base. Most calls hand their work to the worker queue, so tests call settle() before reading
 * stored values. onWorker runs a block on that queue and returns after it, so the personalized ads
 * and upload checks read results without settle(). A VZAMonitorCapture collects records only while
 * it lives, so each is created just before the calls whose codes it checks.
 */
#include "analytics/engine/VZAUserPropertyKeeper.h"

#include "analytics/engine/MeasurementTestSupport.h"
#include "analytics/model/VZAStringAdditions.h"
#include "platform/dispatch/Semaphore.h"

namespace {

class VZAUserPropertyKeeperTest : public VZAMeasurementTestBase {
  protected:
    // Builds an attribute with a fixed set time of 1,700,000,000 seconds, so tests compare values
    // and never times; origin defaults to "app", whose limit the read test expects to be 25.
    static std::optional<VZAUserAttribute> property(const std::string& name, VZAValue value,
                                                    const std::string& origin = "app") {
        return VZAUserAttribute::make(origin, name, std::move(value), 1'700'000'000.0);
    }
    // Anything other than a dictionary, including nothing stored, reads as an empty dictionary, so
    // a cleared set and a never-set one look the same to the tests.
    fnd::Dictionary storedDefaults() {
        fnd::Value v = persisted_->defaultEventParameters();
        return v.isDictionary() ? v.dictionary() : fnd::Dictionary{};
    }
};

TEST_F(VZAUserPropertyKeeperTest, TheTwentySixthPublicPropertyIsRefusedAndReplacingIsNot) {
    auto& m = start();
    // Twenty-five distinct public names, prop_0 to prop_24, fill the budget exactly.
    for (int i = 0; i < 25; ++i)
        m.setUserAttribute(property("prop_" + std::to_string(i), VZAValue(int64_t(i))));
    settle();
    // Events queued by the fill are dropped, so the single held event below is the error event
    // from the refused 26th property, carrying _err 9.
    clearQueued();
    VZAMonitorCapture capture;
    m.setUserAttribute(property("prop_25", VZAValue(int64_t(25))));
    // prop_3 already exists, so replacing it is accepted even with the budget full: the budget
    // counts distinct names, not writes.
    m.setUserAttribute(property("prop_3", VZAValue("changed")));
    settle();
    EXPECT_TRUE(capture.containsCode(23084));
    EXPECT_FALSE(userProperty("prop_25"));
    EXPECT_EQ(userProperty("prop_3")->value().stringValue(), "changed");
    auto held = queued();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(VZAObjectPlain(*held[0].parameters.find("_err")).integerValue(), 9);
    // Internal properties count per origin and do not use the public budget.
    m.setUserAttribute(property("_custom", VZAValue(int64_t(1)), "auto"));
    settle();
    EXPECT_TRUE(userProperty("_custom"));
}

TEST_F(VZAUserPropertyKeeperTest, NothingChangesWhileCollectionIsOff) {
    auto& m = start();
    // With collection disabled, both the property call and the defaults call are turned away, and
    // each leaves its own monitor code.
    m.setEnabled(false);
    VZAMonitorCapture capture;
    m.setUserAttribute(property("instrument", VZAValue("viola")));
    m.setDefaultEventParameters(fnd::Dictionary{{"tempo", fnd::Value(int64_t(90))}});
    settle();
    EXPECT_TRUE(capture.containsCode(23081));
    EXPECT_TRUE(capture.containsCode(23211));
    // Re-enabling does not replay the refused property, so it was dropped rather than held.
    m.setEnabled(true);
    settle();
    EXPECT_FALSE(userProperty("instrument"));
}

TEST_F(VZAUserPropertyKeeperTest, DefaultParameterMerges) {
    auto& m = start();
    m.setDefaultEventParameters(
        fnd::Dictionary{{"tempo", fnd::Value(int64_t(90))}, {"key", fnd::Value("D")}});
    settle();
    VZAMonitorCapture capture;
    // Trace of the merge: {tempo 90, key D} plus {mode loop, key null, bad {}, 1bad x} gives
    // {tempo 90, mode loop}. The null removes key, while the dictionary value and the name
    // starting with a digit are dropped with the two codes checked below.
    m.setDefaultEventParameters(fnd::Dictionary{{"mode", fnd::Value("loop")},
                                                {"key", fnd::Value()},
                                                {"bad", fnd::Value(fnd::Dictionary{})},
                                                {"1bad", fnd::Value("x")}});
    settle();
    auto stored = storedDefaults();
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored["tempo"].integerValue(), 90);
    EXPECT_EQ(stored["mode"].string(), "loop");
    EXPECT_FALSE(stored.contains("key"));
    EXPECT_TRUE(capture.containsCode(23213));
    EXPECT_TRUE(capture.containsCode(23214));
    // An event's own value wins over a default.
    const size_t before = rawEvents().size();
    logPublic("song_loaded", {{"tempo", VZAValue(int64_t(120))}});
    settle();
    auto events = rawEvents();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(intParameter(events.back().parameters, "tempo"), 120);
    ASSERT_TRUE(events.back().parameters.value("mode"));
    EXPECT_EQ(events.back().parameters.value("mode")->stringValue(), "loop");
    // An array value is skipped with the error event 27; nil clears everything.
    clearQueued();
    m.setDefaultEventParameters(fnd::Dictionary{{"list", fnd::Value(fnd::Array{fnd::Value(int64_t(1))})}});
    m.setDefaultEventParameters(std::nullopt);
    settle();
    auto held = queued();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(VZAObjectPlain(*held[0].parameters.find("_err")).integerValue(), 27);
    EXPECT_TRUE(storedDefaults().empty());
}

TEST_F(VZAUserPropertyKeeperTest, PersonalizedAdsProperty) {
    auto& m = start();
    EXPECT_FALSE(userProperty("_npa"));  // nothing said anywhere
    // The flag maps inversely: false from the persisted setting gives _npa 1, and true gives 0.
    persisted_->setAllowPersonalizedAds(fnd::Value(false));
    // The worker-queue method is called on the worker itself, so _npa is readable as soon as
    // onWorker returns.
    onWorker([](VZAMeasurement& w) { w.userProperties().setPersonalizedAdsUserPropertyOnWorkerQueue(); });
    ASSERT_TRUE(userProperty("_npa"));
    EXPECT_EQ(userProperty("_npa")->value().int64Value(), 1);
    persisted_->setAllowPersonalizedAds(fnd::Value(true));
    onWorker([](VZAMeasurement& w) { w.userProperties().setPersonalizedAdsUserPropertyOnWorkerQueue(); });
    EXPECT_EQ(userProperty("_npa")->value().int64Value(), 0);
    // A null setting removes _npa rather than writing a value, and emits 23180.
    persisted_->setAllowPersonalizedAds(fnd::Value());
    VZAMonitorCapture capture;
    onWorker([](VZAMeasurement& w) { w.userProperties().setPersonalizedAdsUserPropertyOnWorkerQueue(); });
    EXPECT_FALSE(userProperty("_npa"));
    EXPECT_TRUE(capture.containsCode(23180));
    (void)m;
}

TEST_F(VZAUserPropertyKeeperTest, ReadsAnswerOnAGlobalQueue) {
    auto& m = start();
    m.setUserAttribute(property("instrument", VZAValue("cello")));
    // Two callbacks each signal once, so the two waits below cover both reads.
    dispatch::Semaphore done(0);
    std::optional<VZAUserAttribute> read;
    fnd::Dictionary all;
    std::atomic<bool> onWorker{true};
    m.userAttributeWithName("instrument", [&](std::optional<VZAUserAttribute> attribute) {
        read = std::move(attribute);
        done.signal();
    });
    m.userPropertiesIncludingInternal(false, [&](fnd::Dictionary properties) {
        all = std::move(properties);
        // Records whether the callback ran on the worker queue, identified by its label; the check
        // at the end requires that it did not.
        onWorker = dispatch::Queue::current().label() == "com.vodade.ruro.worker";
        done.signal();
    });
    done.wait();
    done.wait();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value().stringValue(), "cello");
    EXPECT_EQ(all["instrument"].string(), "cello");
    // Passing false keeps internal names such as _fot out of the result.
    EXPECT_FALSE(all.contains("_fot"));
    EXPECT_FALSE(onWorker.load());
    int64_t max = 0;
    m.maxUserPropertiesForOrigin("app", [&](int64_t value) { max = value; });
    // The public origin's limit is 25, matching the budget filled in the first test.
    EXPECT_EQ(max, 25);
}

TEST_F(VZAUserPropertyKeeperTest, CallbacksNeverRunOnceTheControllerIsGone) {
    start();
    // Hold the worker queue so that the controller is gone before the read runs.
    auto scheduler = measurement_->scheduler();
    dispatch::Semaphore release(0);
    scheduler->scheduleOnWorkerQueue("hold", [release] { release.wait(); });
    std::atomic<bool> called{false};
    measurement_->userAttributeWithName("instrument",
                                        [&](std::optional<VZAUserAttribute>) { called = true; });
    // The controller is destroyed while the read is still queued; once released, the read finds it
    // gone and must not invoke the callback.
    measurement_.reset();
    release.signal();
    settle();
    EXPECT_FALSE(called.load());
}

TEST_F(VZAUserPropertyKeeperTest, PurchasesAAndBAreReportedOnce) {
    auto& m = start();
    // The product identifier derives from the transaction identifier, and the state defaults to
    // purchased.
    auto purchase = [](const char* id, int64_t state = VZAPurchaseTransaction::kStatePurchased) {
        VZAPurchaseTransaction t;
        t.transactionState = state;
        t.transactionIdentifier = id;
        t.productIdentifier = std::string("pro.") + id;
        return t;
    };
    dispatch::Semaphore done(0);
    std::vector<VZAPurchaseTransaction> kept;
    // Of four inputs, the repeated 1000A and 3000C with state 2 are left out, keeping 1000A and
    // 2000B in input order.
    m.filterPurchaseTransactions(
        {purchase("1000A"), purchase("1000A"), purchase("2000B"), purchase("3000C", 2)},
        [&](std::vector<VZAPurchaseTransaction> result) {
            kept = std::move(result);
            done.signal();
        });
    done.wait();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(*kept[0].transactionIdentifier, "1000A");
    EXPECT_EQ(*kept[1].transactionIdentifier, "2000B");
    // The fingerprint is the MD5 string of the transaction identifier; the identifier "000-000"
    // yields no fingerprint at all.
    EXPECT_EQ(VZAInAppPurchaseTransactionReporter::transactionFingerprint(purchase("1000A")),
              VZAMD5String("1000A"));
    EXPECT_FALSE(VZAInAppPurchaseTransactionReporter::transactionFingerprint(purchase("000-000")));
}

TEST_F(VZAUserPropertyKeeperTest, NetworkLogLevelMap) {
    auto& m = start();
    // Pairs of given and recorded level: 3 maps to 1; 4, 6 and 7 keep their values; 5 maps to 3,
    // as do 0 and 9.
    const std::pair<int64_t, int64_t> levels[] = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {0, 3}, {9, 3}};
    for (const auto& [given, expected] : levels) {
        // A fresh capture per pair, so each round sees exactly one record.
        VZAMonitorCapture capture;
        m.networkLogWithLevel(given, 900123, "Network said something", {});
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, expected) << given;
        EXPECT_EQ(records[0].code, 900123);
    }
    // Through the client's delegate: a notice with an error context.
    VZAMonitorCapture capture;
    // The delegate path records a notice at level 3 and keeps the resolution's error as the
    // record's only context.
    m.VDUNetwork_logWithLevel(VDULoggerLevelNotice, 901001, std::string("Retrying"),
                              VDPResolution(fnd::Error("com.vdu.network.ErrorDomain", 5)));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 3);
    ASSERT_EQ(records[0].contexts.size(), 1u);
    ASSERT_TRUE(records[0].contexts[0].error());
    EXPECT_EQ(records[0].contexts[0].error()->code(), 5);
}

TEST_F(VZAUserPropertyKeeperTest, ResetWithAnEmptyIDFailsUnlessAnalyticsStorageIsDenied) {
    auto& m = start();
    VZAMonitorCapture capture;
    // An empty ID is refused with 23167 while analytics storage is not denied.
    EXPECT_FALSE(m.resetAnalyticsDataWithAppInstanceID(""));
    EXPECT_TRUE(capture.containsCode(23167));
    VZAConsentSettingsUtil::setConsentSettings(
        fnd::Dictionary{{kVZAConsentAnalyticsStorage, fnd::Value("denied")}});
    // Once consent says denied, the same empty ID is accepted, and 23218 is emitted.
    EXPECT_TRUE(m.resetAnalyticsDataWithAppInstanceID(""));
    EXPECT_TRUE(capture.containsCode(23218));
}

TEST_F(VZAUserPropertyKeeperTest, ResetWipesAndReportsAFreshFirstOpen) {
    auto& m = start();
    m.setUserAttribute(property("instrument", VZAValue("cello")));
    logPublic("song_loaded");
    settle();
    // A 32-character ID is accepted and then stored as the app instance ID.
    ASSERT_TRUE(m.resetAnalyticsDataWithAppInstanceID("0123456789ABCDEF0123456789ABCDEF"));
    settle();
    EXPECT_FALSE(userProperty("instrument"));
    EXPECT_TRUE(userProperty("_fot"));
    EXPECT_EQ(persisted_->appInstanceID().string(), "0123456789ABCDEF0123456789ABCDEF");
    auto events = rawEvents();
    ASSERT_FALSE(events.empty());
    // The wipe removes song_loaded, so the earliest raw event is the fresh first-open _f.
    EXPECT_EQ(events[0].name, "_f");
    EXPECT_EQ(intParameter(events[0].parameters, "_pfo"), 1);  // the device had a first open before
}

TEST_F(VZAUserPropertyKeeperTest, UploadProbes) {
    auto& m = start();
    bool has = false;
    onWorker([&](VZAMeasurement& w) { has = w.hasDataToUpload(); });
    EXPECT_TRUE(has);  // the start-up's raw events
    onWorker([&](VZAMeasurement& w) {
        // With raw_events emptied in the same worker block, the probe reports nothing to upload.
        w.database()->store()->executeSQL("DELETE FROM raw_events", nullptr);
        has = w.hasDataToUpload();
    });
    EXPECT_FALSE(has);
    (void)m;
}

}  // namespace
