// Senders under real threads (run under ThreadSanitizer too): the transmission loop's
// advance against re-requests arriving on other threads, and cancel from the caller's.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "pavirel/resources/PVPeerResourceSender.h"
#include "pavirel/resources/PVPeerStateSender.h"
#include "pavirel/resources/testing/WiredEndpoints.h"
#include "pavirel/types/PVMessages.h"

namespace {

using pvtest::WiredPair;

// Until the loop has sent `n` datagrams (bounded: a loop that never sends fails the test).
void waitForSends(const pvtest::WiredEndpoint& e, size_t n) {
    for (int i = 0; i < 200000 && e.sentCount() < n; ++i) std::this_thread::yield();
    ASSERT_GE(e.sentCount(), n);
}

TEST(PVPeerSenderConcurrency, ResourceSenderAdvanceAgainstMovesAndCancel) {
    auto wire = WiredPair::make(1492);
    wire.a->setDrop([](const std::vector<uint8_t>&) { return true; });
    auto resource = std::make_shared<const std::vector<uint8_t>>(4u << 20, uint8_t(7));
    uint32_t segments = 0;
    while (PVResourceSegmentMessage(1234, *resource, 1492, segments)) ++segments;
    for (int round = 0; round < 5; ++round) {
        auto sender = PVPeerResourceSender::make(wire.bOnA, 1234, resource, wire.a);
        std::atomic<bool> completed{false};
        sender->setCompletionBlock([&](const auto&) { completed = true; });
        sender->start();
        std::atomic<bool> stop{false};
        std::thread mover([&] {
            std::mt19937 rng(round);
            while (!stop.load()) {
                sender->setNextSegment(rng() % 2000);
                std::this_thread::yield();
            }
        });
        // Requests as the endpoint hands them over (the move itself lands on the main queue).
        std::thread requester([&] {
            for (uint32_t i = 0; i < 200 && !stop.load(); ++i) {
                const auto r = PVWriteResourceRequest(1234, i);
                sender->endpoint(*wire.a, r.data(), r.size(), wire.bOnA);
            }
        });
        waitForSends(*wire.a, 50u * (round + 1));  // the three threads meet
        sender->cancel();
        EXPECT_FALSE(sender->isRunning());
        stop = true;
        mover.join();
        requester.join();
        // The mover's last value (below 2,000) plus the loop's own advances, which end at the
        // last segment when the loop ran to the end first (a starved mover on a loaded machine);
        // never past it, and nothing moves once cancel has returned.
        const int64_t after = sender->nextSegment();
        EXPECT_LE(after, int64_t(segments));
        std::this_thread::yield();
        EXPECT_EQ(sender->nextSegment(), after);
        (void)completed.load();
    }
}

TEST(PVPeerSenderConcurrency, StateSenderReRequestsAndAcknowledgementsFromOtherThreads) {
    auto wire = WiredPair::make(1492);
    wire.a->setDrop([](const std::vector<uint8_t>&) { return true; });
    fnd::Dictionary state;
    for (int i = 0; i < 4; ++i)
        state.set("part" + std::to_string(i), fnd::Value(fnd::Data(300000, uint8_t(i))));
    auto sender = PVPeerStateSender::make(wire.bOnA, state, wire.a);
    ASSERT_NE(sender, nullptr);
    sender->start();
    std::atomic<bool> stop{false};
    std::thread requester([&] {
        std::mt19937 rng(5);
        while (!stop.load()) {
            const auto r = PVWriteStateRerequest(uint16_t(rng() % 5), rng() % 100);
            sender->endpoint(*wire.a, r.data(), r.size(), wire.bOnA);
            const auto ack = PVWriteStateWait();
            sender->endpoint(*wire.a, ack.data(), ack.size(), wire.bOnA);
            std::this_thread::yield();
        }
    });
    waitForSends(*wire.a, 50);
    sender->cancel();
    EXPECT_FALSE(sender->isRunning());
    stop = true;
    requester.join();
}

}  // namespace
