// Another app's triggers operated from here: the press, value and control-event messages
// reach the owning app over loopback datagrams, and nothing leaves while a trigger is
// inactive.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pavirel/databus/testing/LoopbackPair.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "pavirel/types/testing/PeerRecords.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects every datagram the receiving endpoint delivers. The mutex is needed because endpoint()
// runs on the endpoint's thread while the test reads the list on its own.
struct TriggerInbox : DBLocalEndpointReceiveDelegate {
    std::mutex mutex;
    std::vector<Bytes> messages;
    // Copies the n bytes into a vector of its own so a test can compare them after the call
    // returns.
    void endpoint(DBLocalEndpoint&, const uint8_t* b, uint64_t n, const std::shared_ptr<DBPeer>&) override {
        std::lock_guard lock(mutex);
        messages.emplace_back(b, b + n);
    }
    // Waits (bounded, in real time: datagrams arrive on the endpoint's thread and are
    // handed over on the main queue) for `count`. The bound only ends a failing run.
    bool waitForCount(dispatch::VirtualClock& clock, size_t count) {
        const double end = dispatch::Clock::realNow() + 60.0;
        while (dispatch::Clock::realNow() < end) {
            // Each pass runs the work queued on the virtual clock, then checks the count under the
            // lock, then yields so the endpoint thread can deliver.
            clock.runUntilIdle();
            {
                std::lock_guard lock(mutex);
                if (messages.size() >= count) return true;
            }
            std::this_thread::yield();
        }
        return false;
    }
    // Returns a copy taken under the lock, so callers can index it without holding the mutex.
    std::vector<Bytes> all() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// A 43-byte variable record with only the header length, the identifier (low byte first, so 7
// gives 07 00 00 00), control type 2 and the state filled in. Value, range, image IDs and title
// length all stay zero.
fnd::Data variableRecordWithID(uint32_t id, uint8_t state) {
    fnd::Data r(43, 0);
    r[0] = 43;
    for (int i = 0; i < 4; ++i) r[2 + i] = uint8_t(id >> (8 * i));
    r[6] = 2;
    r[7] = state;
    return r;
}

// Each test gets a loopback pair whose receiver feeds the inbox, with the sending side's bus peer
// marked present and wrapped as the owning app's peer model.
class PVPeerTriggerMessagingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pair = pvtest::LoopbackPair::make("Owner", "Panel", "peer-trigger-messaging");
        // The inbox is registered before any trigger exists, so no message can arrive unseen.
        pair.receiver->addReceiveDelegate(inbox);
        // Presence is needed for anything to be sent; the last test shows an absent app gets
        // nothing.
        pair.peer->setPresent(true);
        owner = PVPeer::peerWithDBPeer(pair.peer);
    }
    dispatch::VirtualClock clock;
    pvtest::LoopbackPair pair;
    std::shared_ptr<TriggerInbox> inbox = std::make_shared<TriggerInbox>();
    std::shared_ptr<PVPeer> owner;  // the app that owns the triggers
};

// The exact count of one shows the state-2 trigger sent nothing.
TEST_F(PVPeerTriggerMessagingTest, PressIsSentOnlyWhenNotInactive) {
    auto inactive = PVPeerTrigger::remoteTriggerWithPeer(owner, pvtest::buttonRecord(0x11, 2).data());
    auto normal = PVPeerTrigger::remoteTriggerWithPeer(owner, pvtest::buttonRecord(0x04030201, 0).data());
    ASSERT_TRUE(inactive && normal);
    inactive->activate();  // sends nothing
    normal->activate();
    ASSERT_TRUE(inbox->waitForCount(clock, 1));
    auto m = inbox->all();
    ASSERT_EQ(m.size(), 1u);
    // The last four bytes are the identifier 0x04030201, low byte first.
    EXPECT_EQ(m[0], (Bytes{3, 3, 5, 5, 1, 2, 3, 4}));
}

TEST_F(PVPeerTriggerMessagingTest, ValueIsSentWidenedBigEndian) {
    auto inactive = PVPeerTrigger::remoteTriggerWithPeer(owner, variableRecordWithID(8, 2));
    auto variable = PVPeerTrigger::remoteTriggerWithPeer(owner, variableRecordWithID(7, 0));
    auto& quiet = dynamic_cast<PVRemoteVariableTrigger&>(*inactive);
    auto& live = dynamic_cast<PVRemoteVariableTrigger&>(*variable);
    quiet.setValue(0.25f);
    // An inactive variable drops the value entirely instead of storing it without sending.
    EXPECT_EQ(quiet.value(), 0.0f);  // inactive: the stored value stays too
    live.setValue(0.5f);
    EXPECT_EQ(live.value(), 0.5f);
    ASSERT_TRUE(inbox->waitForCount(clock, 1));
    auto m = inbox->all();
    ASSERT_EQ(m.size(), 1u);
    // After the five leading bytes come identifier 7 (07 00 00 00) and then 0.5 widened to a
    // double, big-endian: 3F E0 followed by six zero bytes.
    EXPECT_EQ(m[0], (Bytes{0x03, 0x03, 0x0F, 0x05, 0x02, 0x07, 0x00, 0x00, 0x00, 0x3F, 0xE0, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00}));
}

TEST_F(PVPeerTriggerMessagingTest, ControlEventsCarryTheLowMaskBits) {
    auto t = PVPeerTrigger::remoteTriggerWithPeer(owner, pvtest::buttonRecord(9, 0).data());
    auto& button = dynamic_cast<PVPeerButtonTrigger&>(*t);
    // The mask has bit 32 set as well as 0x41. Only the low 32 bits travel, as 41 00 00 00 after
    // identifier 9 written as 09 00 00 00.
    button.controlEventOccured(0x1'0000'0041ull);
    ASSERT_TRUE(inbox->waitForCount(clock, 1));
    EXPECT_EQ(inbox->all()[0], (Bytes{3, 3, 28, 9, 9, 0, 0, 0, 0x41, 0, 0, 0}));
}

// The press made while the bus peer is absent is dropped, not queued. Only the second press
// arrives.
TEST_F(PVPeerTriggerMessagingTest, NothingIsSentToAnAppThatIsNotPresent) {
    auto t = PVPeerTrigger::remoteTriggerWithPeer(owner, pvtest::buttonRecord(5, 0).data());
    pair.peer->setPresent(false);
    t->activate();
    pair.peer->setPresent(true);
    t->activate();
    ASSERT_TRUE(inbox->waitForCount(clock, 1));
    EXPECT_EQ(inbox->all().size(), 1u);
}

}  // namespace
