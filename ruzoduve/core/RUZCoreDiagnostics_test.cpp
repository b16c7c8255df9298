/*
 * Tests the core diagnostics end to end. Each test configures the default app, posts the
 * app-activation notification, drains the virtual clock and the diagnostics queue, then takes the
 * captured events and parses their payloads with a reader that knows no schema. The fixture
 * installs one recording transformer for the whole suite and forces UTC, so calendar-day
 * boundaries fall at fixed virtual times. Each SetUp starts a virtual clock at unix 1,700,000,000,
 * reloads the core's classes and empties the capture. TearDown restores the real encoder.
 */
#include "ruzoduve/core/RUZCoreDiagnostics.h"

#include <cstdlib>
#include <ctime>
#include <map>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "ruzoduve/core/CoreTestSupport.h"
#include "ruzoduve/data_transport/ZVRCOREvent.h"
#include "ruzoduve/data_transport/testing/RecordingTransformer.h"

namespace {

using ruzoduve_test::CoreTest;

// A protobuf message read field by field, knowing nothing of its schema.
struct Fields {
    // Wire-type-0 values keyed by field number, in arrival order, so a repeated field gives
    // several entries.
    std::map<int, std::vector<uint64_t>> varints;
    // Raw wire-type-2 payloads (strings, nested messages, packed arrays) keyed by field number.
    std::map<int, std::vector<std::string>> bytes;

    // Reads a base-128 varint at `at` and advances it: seven low bits per byte, least significant
    // group first, ending at the first byte with the high bit clear. For example, bytes 0x96 0x01
    // give 0x16 | (1 << 7) = 150 and move `at` by two. The result is nullopt if the data ends
    // first, or if ten bytes pass without a terminating byte.
    static std::optional<uint64_t> varint(const fnd::Data& d, size_t& at) {
        uint64_t v = 0;
        for (int shift = 0; at < d.size() && shift < 64; shift += 7) {
            uint8_t b = d[at++];
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        return std::nullopt;
    }
    // Any truncated varint, any length running past the end, or any wire type other than 0 or 2
    // rejects the whole message, so a test sees nullopt rather than a partial field set.
    static std::optional<Fields> parse(const fnd::Data& d) {
        Fields f;
        size_t at = 0;
        while (at < d.size()) {
            auto key = varint(d, at);
            if (!key) return std::nullopt;
            // The key holds the field number above three type bits. For example, key 160 is field
            // 20 (160 >> 3) of type 0 (160 & 7).
            int number = int(*key >> 3), type = int(*key & 7);
            if (type == 0) {
                auto v = varint(d, at);
                if (!v) return std::nullopt;
                f.varints[number].push_back(*v);
            } else if (type == 2) {
                auto len = varint(d, at);
                // The length is checked against the remaining bytes before copying, so a declared
                // length past the end rejects the message instead of reading beyond it.
                if (!len || at + *len > d.size()) return std::nullopt;
                f.bytes[number].emplace_back(d.begin() + long(at), d.begin() + long(at + *len));
                at += *len;
            } else {
                return std::nullopt;
            }
        }
        return f;
    }
    // Decodes the first payload of the field as back-to-back varints, the packed form of a
    // repeated scalar field. An absent field gives an empty list, and a one-byte payload 0x12
    // gives {18}.
    std::vector<uint64_t> packed(int number) const {
        std::vector<uint64_t> out;
        auto it = bytes.find(number);
        if (it == bytes.end()) return out;
        fnd::Data d(it->second[0].begin(), it->second[0].end());
        for (size_t at = 0; at < d.size();) out.push_back(*varint(d, at));
        return out;
    }
    // True when the field arrived under either wire type; the tests use it to check that optional
    // fields were left out.
    bool has(int number) const { return varints.count(number) || bytes.count(number); }
    // Both accessors use `at`, so a missing field throws std::out_of_range and fails the test
    // instead of yielding a default. Only the first occurrence is read.
    uint64_t value(int number) const { return varints.at(number).at(0); }
    const std::string& text(int number) const { return bytes.at(number).at(0); }
};

// One capture serves every test in the suite. SetUp discards whatever earlier tests left in it,
// and activate() takes only what one activation produced.
std::shared_ptr<rztest::RecordingTransformer> diagnosticsCapture = std::make_shared<rztest::RecordingTransformer>();

class CoreDiagnosticsTest : public CoreTest {
  protected:
    // UTC fixes the calendar day the heartbeat counts by. At UTC the start time 1,700,000,000
    // falls two hours before midnight, which HeartbeatOncePerCalendarDay relies on.
    static void SetUpTestSuite() {
        ZVRCORTransformer::setSharedInstance(diagnosticsCapture);
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void SetUp() override {
        CoreTest::SetUp();
        clock_ =
            std::make_unique<dispatch::VirtualClock>(1000.0, fnd::Date::fromUnix(1'700'000'000));  // 22:13:20
        // Registers the core's classes and, through RUZCoreDiagnostics::load, the connector that
        // an activation looks up by name; without that registration an activation would send
        // nothing.
        VIROzo::load();
        rt::registerClass({"RUZAnalytics", "NSObject", {}, 0});
        diagnosticsCapture->take();
    }
    void TearDown() override {
        // Puts nanopb's encoder back so a failing encoder installed by one test cannot reach the
        // next. The clock is dropped before the base teardown.
        RUZCoreDiagnosticsLog::setEncoderForTesting(nullptr);
        clock_.reset();
        CoreTest::TearDown();
    }
    // One activation; the messages it produced.
    std::vector<Fields> activate() {
        // The observer queues telemetry on a low-priority global queue. runUntilIdle runs that
        // block, which hands data to the diagnostics serial queue, and waitForIdle then waits for
        // that queue. Waiting on the serial queue first would find it idle before anything was
        // queued.
        fnd::NotificationCenter::defaultCenter().post(ui::kApplicationDidBecomeActiveNotification);
        clock_->runUntilIdle();
        RUZCoreDiagnostics::waitForIdle();
        std::vector<Fields> out;
        for (const auto& e : diagnosticsCapture->take()) {
            // Every captured event must carry mapping "137", target 1001 and QoS tier 1. A payload
            // that fails to parse fails the test and is left out of the result.
            EXPECT_EQ(e->mappingID(), "137");
            EXPECT_EQ(e->target(), 1001);
            EXPECT_EQ(e->qosTier(), 1);
            auto f = Fields::parse(*e->serializedDataObjectBytes());
            EXPECT_TRUE(f);
            if (f) out.push_back(*f);
        }
        return out;
    }
    void sendsMinimumOSVersionOfLength(size_t length, bool sent);
    std::unique_ptr<dispatch::VirtualClock> clock_;
};

TEST_F(CoreDiagnosticsTest, MessageFieldByField) {
    VIROzo::configure();
    auto messages = activate();
    ASSERT_EQ(messages.size(), 1u);
    const Fields& m = messages[0];
    // Field 7 is read as a packed list, so its single payload decodes to the one value 18.
    EXPECT_EQ(m.packed(7), std::vector<uint64_t>{18});
    EXPECT_EQ(m.value(1), 1u);
    EXPECT_EQ(m.value(16), 2u);
    EXPECT_EQ(m.value(21), 1u);
    // The version ID sent when the options set none, as the next test confirms after clearing an
    // ID that was set.
    EXPECT_EQ(m.text(18), "80100000");
    EXPECT_EQ(m.value(36), 1u);
    EXPECT_EQ(m.value(20), 1u) << "first heartbeat";
    EXPECT_EQ(m.text(28), "-") << "no DT keys in this bundle";
    EXPECT_EQ(m.text(10), "1:448812730519:ios:5b1f0e2a9c7d3e41");
    EXPECT_EQ(m.text(12), "org.larkspan.player");
    EXPECT_EQ(m.value(25), 1u);
    EXPECT_EQ(m.value(26), 0u);
    EXPECT_EQ(m.value(29), 0u);
    EXPECT_EQ(m.value(30), 1u);
    EXPECT_EQ(m.value(33), 1u);
    // Device, OS version and user agent are compared with values computed at run time, so the
    // expectations hold on any host.
    EXPECT_EQ(m.text(9), *VDUAppEnvironmentUtil::deviceModel());
    EXPECT_EQ(m.text(22), VDUAppEnvironmentUtil::systemVersion());
    EXPECT_EQ(m.text(31), VIROzo::ruzoduveUserAgent());
    EXPECT_FALSE(m.has(19));
    EXPECT_FALSE(m.has(24)) << "no MinimumOSVersion in this bundle";
    EXPECT_FALSE(m.has(27));
}

// A library version ID set on the options is the one sent; without one the SDK's own goes.
TEST_F(CoreDiagnosticsTest, TheLibraryVersionIDSetOnTheOptionsIsSent) {
    auto options = ZARAdidade::defaultOptions()->copy();
    options->setLibraryVersionID("90203000");
    VIROzo::configureWithOptions(options);
    auto messages = activate();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text(18), "90203000");

    // Clears the default-app slot, so the second configure below succeeds instead of raising
    // "already configured".
    VIROzo::resetApps();
    auto plain = ZARAdidade::defaultOptions()->copy();
    plain->setLibraryVersionID("90203000");
    // Setting an ID and then clearing it must fall back to the SDK's own ID, not to the last value
    // set.
    plain->setLibraryVersionID(std::nullopt);
    VIROzo::configureWithOptions(plain);
    messages = activate();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text(18), "80100000");
}

TEST_F(CoreDiagnosticsTest, HeartbeatOncePerCalendarDay) {
    VIROzo::configure();
    // Field 20 carries the heartbeat.
    ASSERT_EQ(activate().at(0).value(20), 1u);
    auto second = activate();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].has(20)) << "same day";
    // 22:13:20 plus two hours is 00:13:20 on the next UTC day. That is a new calendar day although
    // less than 86,400 s have passed, which RUZHeartbeatInfo alone would not count as due.
    clock_->advance(2 * 3600);  // 00:13 the next day, two hours later
    EXPECT_EQ(activate().at(0).value(20), 1u);
    // A stored date in the future (clock moved back) holds the heartbeat back.
    VDUHeartbeatDateStorage("RUZODUVE_DIAGNOSTICS_HEARTBEAT_DATE")
        .setHearbeatDate(fnd::Date::fromUnix(dispatch::Clock::date().unixSeconds() + 3 * 86400),
                         "RUZCoreDiagnostics");
    // One day later the stored date is still two days ahead, so no heartbeat is sent.
    clock_->advance(86400);
    EXPECT_FALSE(activate().at(0).has(20));
}

TEST_F(CoreDiagnosticsTest, CollectionSwitchedOffSendsNothing) {
    // The stored per-app switch is read before any Info.plist value, so with it off the app
    // returns before queueing telemetry and nothing reaches the capture.
    fnd::UserDefaults::standard().setBool("/vodade/ruzoduve/global_data_collection_enabled:__VIROZO_DEFAULT",
                                          false);
    VIROzo::configure();
    EXPECT_TRUE(activate().empty());
}

TEST_F(CoreDiagnosticsTest, FailedEncodingSendsNoEvent) {
    VIROzo::configure();
    // An encoder that always fails makes transportBytes return null, so the transport gets no
    // event and only the code-1005 log line remains.
    RUZCoreDiagnosticsLog::setEncoderForTesting(
        [](pb_ostream_s*, const _lkcore_VCoreConfiguration&) { return false; });
    EXPECT_TRUE(activate().empty());
    EXPECT_TRUE(
        log_.contains("[ZirodeVevaRuderarud][I-ZVRCOR001005] Error in nanopb encoding for size: (none)"));
}

TEST_F(CoreDiagnosticsTest, MinimumOSAndBuildTokensFromInfoPlist) {
    // These Info.plist keys must be written into the bundle before configure. MinimumOSVersion
    // arrives in field 24, and the two build tokens arrive joined by "-" in field 28.
    info_.set("MinimumOSVersion", "14.0");
    info_.set("DTXcodeBuild", "lk-tools-1");
    info_.set("DTSDKBuild", "lk-sdk-2");
    writeBundle(ruzoduve_test::validOptions());
    VIROzo::configure();
    auto m = activate().at(0);
    EXPECT_EQ(m.text(24), "14.0");
    EXPECT_EQ(m.text(28), "lk-tools-1-lk-sdk-2");
}

// A text too long for the message's length field is left out; a text just within it and
// every other field arrive whole.
void CoreDiagnosticsTest::sendsMinimumOSVersionOfLength(size_t length, bool sent) {
    info_.set("MinimumOSVersion", std::string(length, '1'));
    writeBundle(ruzoduve_test::validOptions());
    VIROzo::configure();
    auto messages = activate();
    ASSERT_EQ(messages.size(), 1u);
    const Fields& m = messages[0];
    EXPECT_EQ(m.has(24), sent);
    if (sent) {
        EXPECT_EQ(m.text(24).size(), length);
    }
    EXPECT_EQ(m.text(12), "org.larkspan.player");
    EXPECT_EQ(m.text(31), VIROzo::ruzoduveUserAgent());
}

TEST_F(CoreDiagnosticsTest, ATextAsLongAsItsLengthFieldHoldsIsSent) {
    // 65,535 is 2^16 - 1, the largest value a 16-bit length can hold.
    sendsMinimumOSVersionOfLength(65535, true);
}

TEST_F(CoreDiagnosticsTest, ATextTooLongForItsLengthFieldIsLeftOut) {
    // One byte past what a 16-bit length can hold, so only this field is dropped and the message
    // still goes out.
    sendsMinimumOSVersionOfLength(65536, false);
}

}  // namespace
