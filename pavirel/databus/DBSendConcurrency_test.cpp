// Two threads send to one peer (the main thread and a metering thread do this in the app)
// while the listener thread of the receiving endpoint delivers. Run under ThreadSanitizer
// (LK_SANITIZE=thread) this is the data-race check of the send path.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/databus/testing/LoopbackPair.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/net/SocketAddress.h"

namespace {

struct Counter : DBLocalEndpointReceiveDelegate {
    std::atomic<int> received{0}, fromFirst{0}, fromSecond{0};
    void endpoint(DBLocalEndpoint&, const uint8_t* b, uint64_t n, const std::shared_ptr<DBPeer>&) override {
        if (n == 4 && b[2] == 25) ++(b[3] == 1 ? fromFirst : fromSecond);
        ++received;
    }
};

TEST(DBSendConcurrency, TwoThreadsSendToOnePeerWhileTheListenerDelivers) {
    auto pair = pvtest::LoopbackPair::make("Receiver", "Sender", "send-test");
    auto counter = std::make_shared<Counter>();
    pair.receiver->addReceiveDelegate(counter);
    auto& senderSeenByReceiver = pair.senderSeenByReceiver;
    auto& peer = pair.peer;  // the receiver, as the sender's threads see it

    constexpr int kPerThread = 300;
    std::atomic<int> failures{0};
    std::atomic<int> sendersDone{0};
    std::atomic<int> sent{0};
    // The senders keep at most a window of datagrams in flight: a loaded machine may starve
    // the listener, and a full receive buffer would otherwise swallow one sender's whole
    // share before the other starts. Past the deadline they send regardless.
    constexpr int kWindow = 64;
    const double windowDeadline = dispatch::Clock::now() + 10.0;
    auto send = [&](uint8_t tag) {
        const uint8_t msg[] = {3, 3, 25, tag};
        for (int i = 0; i < kPerThread; ++i) {
            while (sent.load() - counter->received.load() >= kWindow && dispatch::Clock::now() < windowDeadline)
                std::this_thread::yield();
            ++sent;
            const int32_t status = DBPeerSendMessage(peer, msg, sizeof msg);
            // A full send buffer is a normal answer under load; anything else is not.
            if (status != kDBSendStatusSent && status != kDBSendStatusNoSpace) ++failures;
            peer->setUserInfo(msg);  // the layers above touch the peer meanwhile
            if (i % 50 == 0) std::this_thread::yield();
        }
        ++sendersDone;
    };
    std::thread metering(send, 1);
    std::thread other(send, 2);
    // Meanwhile the main thread runs the deliveries and reads the peer.
    const double end = dispatch::Clock::now() + 20.0;
    bool joined = false;
    while (dispatch::Clock::now() < end) {
        dispatch::RunLoop::main().runOnce(0.005);
        (void)peer->description();
        (void)peer->hasSocketSendSpace();
        if (!joined && counter->received.load() >= 2 * kPerThread) break;
        if (dispatch::Clock::now() > end - 15.0 && sendersDone.load() == 2) break;
    }
    metering.join();
    other.join();
    EXPECT_EQ(failures.load(), 0);
    // Datagrams may be dropped when the receiving socket's buffer overflows (a slow,
    // instrumented listener); what arrives arrives whole and from both senders.
    EXPECT_GT(counter->fromFirst.load(), 0);
    EXPECT_GT(counter->fromSecond.load(), 0);
    EXPECT_LE(counter->fromFirst.load(), kPerThread);
    EXPECT_LE(counter->fromSecond.load(), kPerThread);
    EXPECT_EQ(counter->received.load(), counter->fromFirst.load() + counter->fromSecond.load());
    EXPECT_TRUE(senderSeenByReceiver->present());
}

}  // namespace
