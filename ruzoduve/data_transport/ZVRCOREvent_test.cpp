/*
 * Tests the event record, its clock snapshots, the transport that stamps and sends copies of
 * events, the log formatting, and the upload fields kept in custom bytes. A virtual clock fixes
 * time where expirations or snapshots are compared. A counting data object shows how often payload
 * bytes are asked for, and a capturing transformer records what a transport hands on.
 */
#include "ruzoduve/data_transport/ZVRCOREvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"
#include "ruzoduve/data_transport/ZVRCORTransport.h"
#include "ruzoduve/data_transport/testing/StorageTesting.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

// Counts each request for bytes, so tests can see when the event re-reads its data object.
class FixedBytes : public ZVRCOREventDataObject {
  public:
    explicit FixedBytes(fnd::Data d) : d_(std::move(d)) {}
    std::optional<fnd::Data> transportBytes() override {
        ++calls;
        return d_;
    }
    int calls = 0;

  private:
    fnd::Data d_;
};

class TransportCapture : public ZVRCORTransformer {
  public:
    // Records every event handed to it and reports success at once, inside the send call.
    void transformEvent(std::shared_ptr<ZVRCOREvent> event,
                        const std::vector<std::shared_ptr<ZVRCOREventTransformer>>&,
                        Completion completion) override {
        events.push_back(event);
        if (completion) completion(true, std::nullopt);
    }
    std::vector<std::shared_ptr<ZVRCOREvent>> events;
};

TEST(ZVRCOREventTest, IdentifiersAndDefaults) {
    dispatch::VirtualClock clock;
    auto id = ZVRCOREvent::nextEventID();
    EXPECT_EQ(id.size(), 32u);
    // Besides the length, every character must be a digit or an upper-case letter A to F.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_FALSE(ZVRCOREvent::make("", 1001));
    EXPECT_FALSE(ZVRCOREvent::make("137", 0));
    auto e = ZVRCOREvent::make("137", 1001);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->qosTier(), 3);
    // The expected value is read from the same clock the event used, so the check holds exactly.
    EXPECT_DOUBLE_EQ(e->expirationDate().unixSeconds(), dispatch::Clock::date().unixSeconds() + 604800);
    clock.advance(10);
    auto bytes = std::make_shared<FixedBytes>(fnd::Data{1, 2, 3});
    e->setDataObject(bytes);
    auto c = e->copy();
    EXPECT_EQ(c->eventID(), e->eventID());
    // The copy's expiration is counted from the clock after the 10-second advance, not taken from
    // the source.
    EXPECT_DOUBLE_EQ(c->expirationDate().unixSeconds(), e->expirationDate().unixSeconds() + 10) << "fresh";
    // One request came when the data object was set, and one when the copy set the same object
    // again.
    EXPECT_EQ(bytes->calls, 2);
    // The two are still equal although their expirations differ, because equality leaves the
    // expiration out.
    EXPECT_EQ(*c, *e);
}

TEST(ZVRCOREventTest, ArchiveKeepsEverythingButTheDataObject) {
    ZVRCOREvent::registerForCoding();
    auto e = ZVRCOREvent::make("1206", 1002);
    e->setDataObject(std::make_shared<FixedBytes>(fnd::Data{9, 8}));
    e->setQosTier(4);
    e->setClockSnapshot(std::make_shared<ZVRCORClock>(1, 2, 3, 4));
    auto data = fnd::KeyedArchiver::archivedData(*e);
    ASSERT_TRUE(data);
    // Only the event and clock classes are allowed, the two that the archive holds.
    auto back = fnd::KeyedUnarchiver::unarchivedObject<ZVRCOREvent>({"ZVRCOREvent", "ZVRCORClock"}, *data);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(**back, *e);
    EXPECT_FALSE((*back)->dataObject());
    // The bytes survive the round trip, though the data object does not.
    EXPECT_EQ((*back)->serializedDataObjectBytes(), (fnd::Data{9, 8}));

    auto empty = ZVRCOREvent::make("1206", 1002);
    auto emptyData = fnd::KeyedArchiver::archivedData(*empty);
    ASSERT_TRUE(emptyData);
    // An event never given a data object has no payload bytes, and such an archive must not
    // unarchive.
    EXPECT_FALSE(
        fnd::KeyedUnarchiver::unarchivedObject<ZVRCOREvent>({"ZVRCOREvent", "ZVRCORClock"}, *emptyData));
}

TEST(ZVRCOREventTest, ClockOrder) {
    struct Case {
        ZVRCORClock self, other;
        bool after;
        const char* why;
    } cases[] = {
        {{2000, 0, 50, 0}, {1000, 0, 50, 0}, true, "same boot, later wall clock"},
        {{1000, 0, 50, 0}, {2000, 0, 50, 0}, false, "same boot, earlier wall clock"},
        // Offsets are seconds and timeMillis milliseconds: adding them would make a clock
        // 1 s earlier in a zone 1 h east count as later.
        {{1000, 3600, 50, 0}, {2000, 0, 50, 0}, false, "same boot, zone offset ignored"},
        {{1000, 0, 50, 0}, {1000, 0, 50, 0}, false, "same instant"},
        {{10, 0, 60, 0}, {1000, 0, 50, 0}, true, "later boot, earlier wall clock"},
        {{5000, 0, 40, 0}, {1000, 0, 50, 0}, false, "earlier boot, later wall clock"},
    };
    // Per the descriptions, the first field is the wall clock and the third the boot. The boot
    // decides first, and the wall clock decides only within one boot.
    for (const auto& c : cases) EXPECT_EQ(c.self.isAfter(c.other), c.after) << c.why;
    auto now = ZVRCORClock::snapshot();
    auto future = ZVRCORClock::clockSnapshotInTheFuture(900000);
    // A snapshot 900000 ms ahead must read within one second of now plus 15 minutes.
    EXPECT_NEAR(double(future->timeMillis() - now->timeMillis()), 900000.0, 1000.0);
    EXPECT_GT(now->kernelBootTimeNanoseconds(), 0);
    // Uptime in milliseconds is the nanosecond uptime divided down, truncating.
    EXPECT_EQ(now->uptimeMilliseconds(), now->uptimeNanoseconds() / 1'000'000);
}

// A snapshot reads the time of day once: its wall clock and its uptime move together,
// on the process's clock (virtual in tests).
TEST(ZVRCOREventTest, ClockSnapshotReadsOneClock) {
    dispatch::VirtualClock clock(1000.0, fnd::Date::fromUnix(std::floor(fnd::Date::now().unixSeconds())));
    auto before = ZVRCORClock::snapshot();
    clock.advance(90.0);
    auto after = ZVRCORClock::snapshot();
    ASSERT_EQ(before->kernelBootTimeNanoseconds(), after->kernelBootTimeNanoseconds());
    // A 90-second advance moves the wall clock and the uptime by the same 90000 ms, with the boot
    // time unchanged.
    EXPECT_EQ(after->timeMillis() - before->timeMillis(), 90000);
    EXPECT_EQ(after->uptimeMilliseconds() - before->uptimeMilliseconds(), 90000);
    // Wall clock minus uptime is the boot time, compared here in milliseconds.
    EXPECT_EQ(before->timeMillis() - before->uptimeMilliseconds(),
              before->kernelBootTimeNanoseconds() / 1'000'000);
}

TEST(ZVRCORTransportTest, SendsACopyStampedWithAClock) {
    auto capture = std::make_shared<TransportCapture>();
    // Like events, transports refuse an empty mapping ID or a non-positive target.
    EXPECT_FALSE(ZVRCORTransport::make("", {}, 1001));
    EXPECT_FALSE(ZVRCORTransport::make("137", {}, -1));
    auto t = ZVRCORTransport::make("137", {}, 1001);
    t->setTransformerInstance(capture);
    auto e = t->eventForTransport();
    EXPECT_EQ(e->mappingID(), "137");
    EXPECT_EQ(e->target(), 1001);
    e->setDataObject(std::make_shared<FixedBytes>(fnd::Data{7}));
    t->sendDataEvent(*e);
    EXPECT_EQ(e->qosTier(), 3) << "unchanged";
    t->sendTelemetryEvent(*e);
    // A telemetry send sets tier 1 on the caller's event itself, while a data send leaves the tier
    // at 3.
    EXPECT_EQ(e->qosTier(), 1);
    ASSERT_EQ(capture->events.size(), 2u);
    EXPECT_NE(capture->events[1].get(), e.get());
    EXPECT_TRUE(capture->events[1]->clockSnapshot());
    EXPECT_FALSE(e->clockSnapshot()) << "the caller's event is not touched";

    // The fields are read-write: new events and sends follow a change.
    t->setMappingID("1018");
    t->setTarget(1002);
    t->setTransformers({});
    auto moved = t->eventForTransport();
    EXPECT_EQ(moved->mappingID(), "1018");
    EXPECT_EQ(moved->target(), 1002);
    t->sendDataEvent(*moved);
    ASSERT_EQ(capture->events.size(), 3u);
    EXPECT_EQ(capture->events[2]->target(), 1002);
}

TEST(ZVRCORTransportTest, WithoutStorageEventsAreRefusedVisibly) {
    // A transformer whose registrar has no storage for the target.
    auto app = std::make_shared<rztest::NoTaskApplication>();
    // A real transformer backed by an empty registrar, so no storage exists for target 1001.
    auto transformer = std::make_shared<ZVRCORTransformer>(*app, std::make_shared<ZVRCORRegistrar>());
    auto t = ZVRCORTransport::make("137", {}, 1001);
    t->setTransformerInstance(transformer);
    auto e = t->eventForTransport();
    std::promise<std::pair<bool, std::optional<fnd::Error>>> outcome;
    std::atomic<int> calls{0};
    t->sendDataEvent(*e, [&](bool ok, std::optional<fnd::Error> error) {
        // Only the first completion fulfils the promise. The counter lets the test see whether a
        // second one ever comes.
        if (calls++ == 0) outcome.set_value({ok, error});
    });
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(lktest::allowingForLoad(60)), std::future_status::ready);
    auto [written, error] = f.get();
    EXPECT_FALSE(written);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "ZVRCORTransformer");
    transformer->appWillTerminate(*app);  // drains its queue
    // Once the queue has drained, exactly one completion must have run.
    EXPECT_EQ(calls.load(), 1);
}

TEST(ZVRCORLogTest, OnlyLevelFourPrints) {
    fnd::LogCapture log;
    ZVRCORLog(0, 1, "quiet %@", "x");
    ZVRCORLog(1006, 4, "%@", "App count is a required value in the data dict.");
    // Level 1 prints nothing. The level-4 line carries the code 1006 padded to six digits.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[ZirodeVevaRuderarud][I-ZVRCOR001006] App count is a required "
                                       "value in the data dict."});
}

// Log texts name objects by their own class and address, as the console shows objects.
TEST(ZVRCORLogTest, ObjectsAreNamedByTheirOwnClass) {
    auto event = ZVRCOREvent::make("1018", 1000);
    ASSERT_TRUE(event);
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(event.get()));
    EXPECT_EQ(ZVRCORLogDescription(*event), std::string("<ZVRCOREvent: ") + address + ">");
    const fnd::SecureCoding& asBase = *event;
    // Seen through the base class, the description is the same, so it names the dynamic class.
    EXPECT_EQ(ZVRCORLogDescription(asBase), ZVRCORLogDescription(*event));
}

}  // namespace

namespace {

TEST(ZVRCOREventKVTTest, UploadFieldsInCustomBytes) {
    auto e = ZVRCOREvent::make("137", 1001);
    EXPECT_FALSE(e->needsNetworkConnectionInfoPopulated());
    EXPECT_FALSE(e->eventCode());
    // Setting the code first creates the JSON object, and the later setters add keys to it.
    e->setEventCode(1234);
    e->setNeedsNetworkConnectionInfoPopulated(true);
    fnd::Data record(16, 0);
    record[0] = 1;
    record[4] = 7;
    e->setNetworkConnectionInfoData(record);
    EXPECT_EQ(e->eventCode(), 1234);
    EXPECT_TRUE(e->needsNetworkConnectionInfoPopulated());
    EXPECT_EQ(e->networkConnectionInfoData(), record);
    auto json = fnd::json::parse(std::string(e->customBytes()->begin(), e->customBytes()->end()));
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["event_code_info"], fnd::Value("1234"));
    EXPECT_EQ((*json)["network_connection_info"], fnd::Value("AQAAAAcAAAAAAAAAAAAAAA=="));
    e->setNeedsNetworkConnectionInfoPopulated(false);  // keeps only the event code
    EXPECT_FALSE(e->needsNetworkConnectionInfoPopulated());
    // Clearing the flag rebuilt the object around the event code, so the network info is gone too.
    EXPECT_FALSE(e->networkConnectionInfoData());
    EXPECT_EQ(e->eventCode(), 1234);
    e->setEventCode(std::nullopt);
    // Clearing the code removes its key, leaving no upload fields set.
    EXPECT_FALSE(e->eventCode());

    e->setCustomBytes(fnd::Data{'n', 'o', 't'});
    e->setEventCode(5);
    EXPECT_EQ(e->customBytes(), (fnd::Data{'n', 'o', 't'})) << "bytes that do not parse stay";
}

}  // namespace

TEST(ZVRCOREventTest, EqualityComparesFieldsNotHashes) {
    auto base = ZVRCOREvent::make("137", 1001);
    base->setDataObject(std::make_shared<FixedBytes>(fnd::Data{1, 2, 3}));
    base->setClockSnapshot(std::make_shared<ZVRCORClock>(1, 2, 3, 4));
    auto same = base->copy();
    EXPECT_EQ(*same, *base);
    struct Case {
        const char* what;
        std::function<void(ZVRCOREvent&)> change;
    } cases[] = {
        {"event ID", [](ZVRCOREvent& e) { e.setEventID(ZVRCOREvent::nextEventID()); }},
        {"tier", [](ZVRCOREvent& e) { e.setQosTier(4); }},
        {"clock", [](ZVRCOREvent& e) { e.setClockSnapshot(std::make_shared<ZVRCORClock>(1, 2, 3, 5)); }},
        {"bytes", [](ZVRCOREvent& e) { e.setDataObject(std::make_shared<FixedBytes>(fnd::Data{1, 2})); }},
    };
    for (auto& c : cases) {
        auto other = base->copy();
        c.change(*other);
        // Each single-field change must break equality with the unchanged copy.
        EXPECT_FALSE(*other == *base) << c.what;
    }
    // Clocks whose field hashes cancel out under XOR have equal hashes yet are different.
    ZVRCORClock a(1, 2, 0, 0), b(2, 1, 0, 0);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a == b);
}
