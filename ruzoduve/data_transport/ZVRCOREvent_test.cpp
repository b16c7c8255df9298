#include "ruzoduve/data_transport/ZVRCOREvent.h"

#include <gtest/gtest.h>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"
#include "ruzoduve/data_transport/ZVRCORTransport.h"

namespace {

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
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_FALSE(ZVRCOREvent::make("", 1001));
    EXPECT_FALSE(ZVRCOREvent::make("137", 0));
    auto e = ZVRCOREvent::make("137", 1001);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->qosTier(), 3);
    EXPECT_DOUBLE_EQ(e->expirationDate().unixSeconds(), dispatch::Clock::date().unixSeconds() + 604800);
    clock.advance(10);
    auto bytes = std::make_shared<FixedBytes>(fnd::Data{1, 2, 3});
    e->setDataObject(bytes);
    auto c = e->copy();
    EXPECT_EQ(c->eventID(), e->eventID());
    EXPECT_DOUBLE_EQ(c->expirationDate().unixSeconds(), e->expirationDate().unixSeconds() + 10) << "fresh";
    EXPECT_EQ(bytes->calls, 2);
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
    auto back = fnd::KeyedUnarchiver::unarchivedObject<ZVRCOREvent>({"ZVRCOREvent", "ZVRCORClock"}, *data);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(**back, *e);
    EXPECT_FALSE((*back)->dataObject());
    EXPECT_EQ((*back)->serializedDataObjectBytes(), (fnd::Data{9, 8}));

    auto empty = ZVRCOREvent::make("1206", 1002);
    auto emptyData = fnd::KeyedArchiver::archivedData(*empty);
    ASSERT_TRUE(emptyData);
    EXPECT_FALSE(
        fnd::KeyedUnarchiver::unarchivedObject<ZVRCOREvent>({"ZVRCOREvent", "ZVRCORClock"}, *emptyData));
}

TEST(ZVRCOREventTest, ClockOrder) {
    ZVRCORClock a(1000, 3600, 50, 0), b(2000, 0, 50, 0), laterBoot(10, 0, 60, 0);
    EXPECT_TRUE(a.isAfter(b)) << "wall clock plus offset";
    EXPECT_FALSE(b.isAfter(a));
    EXPECT_TRUE(laterBoot.isAfter(a));
    auto now = ZVRCORClock::snapshot();
    auto future = ZVRCORClock::clockSnapshotInTheFuture(900000);
    EXPECT_NEAR(double(future->timeMillis() - now->timeMillis()), 900000.0, 1000.0);
    EXPECT_GT(now->kernelBootTimeNanoseconds(), 0);
    EXPECT_EQ(now->uptimeMilliseconds(), now->uptimeNanoseconds() / 1'000'000);
}

TEST(ZVRCORTransportTest, SendsACopyStampedWithAClock) {
    auto capture = std::make_shared<TransportCapture>();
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
    EXPECT_EQ(e->qosTier(), 1);
    ASSERT_EQ(capture->events.size(), 2u);
    EXPECT_NE(capture->events[1].get(), e.get());
    EXPECT_TRUE(capture->events[1]->clockSnapshot());
    EXPECT_FALSE(e->clockSnapshot()) << "the caller's event is not touched";
}

TEST(ZVRCORTransportTest, WithoutStorageEventsAreRefusedVisibly) {
    auto installed = ZVRCORTransformer::sharedInstance();
    ZVRCORTransformer::setSharedInstance(nullptr);  // none installed
    auto t = ZVRCORTransport::make("137", {}, 1001);
    ZVRCORTransformer::setSharedInstance(installed);
    auto e = t->eventForTransport();
    bool called = false, written = true;
    t->sendDataEvent(*e, [&](bool ok, std::optional<fnd::Error> error) {
        called = true;
        written = ok;
        EXPECT_TRUE(error);
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(written);
}

TEST(ZVRCORLogTest, OnlyLevelFourPrints) {
    fnd::LogCapture log;
    ZVRCORLog(0, 1, "quiet %@", "x");
    ZVRCORLog(1006, 4, "%@", "App count is a required value in the data dict.");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[ZirodeVevaRuderarud][I-ZVRCOR001006] App count is a required "
                                       "value in the data dict."});
}

}  // namespace

namespace {

TEST(ZVRCOREventKVTTest, UploadFieldsInCustomBytes) {
    auto e = ZVRCOREvent::make("137", 1001);
    EXPECT_FALSE(e->needsNetworkConnectionInfoPopulated());
    EXPECT_FALSE(e->eventCode());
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
    EXPECT_FALSE(e->networkConnectionInfoData());
    EXPECT_EQ(e->eventCode(), 1234);
    e->setEventCode(std::nullopt);
    EXPECT_FALSE(e->eventCode());

    e->setCustomBytes(fnd::Data{'n', 'o', 't'});
    e->setEventCode(5);
    EXPECT_EQ(e->customBytes(), (fnd::Data{'n', 'o', 't'})) << "bytes that do not parse stay";
}

}  // namespace
