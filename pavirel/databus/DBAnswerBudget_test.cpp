#include "pavirel/databus/DBAnswerBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/dispatch/VirtualClock.h"

namespace {

// A full burst at first, then only what the rates refill; whichever bucket runs dry first
// refuses.
TEST(DBAnswerBudget, BurstThenTheRefillRate) {
    dispatch::VirtualClock clock;
    DBAnswerBudget budget;
    size_t admitted = 0;
    for (int i = 0; i < 5000; ++i) admitted += budget.admit(19);
    EXPECT_EQ(admitted, size_t(DBAnswerBudget::kAnswerBurst));
    EXPECT_EQ(budget.refused(), 5000u - admitted);
    clock.advance(0.1);
    admitted = 0;
    for (int i = 0; i < 5000; ++i) admitted += budget.admit(19);
    EXPECT_EQ(admitted, size_t(DBAnswerBudget::kAnswersPerSecond * 0.1));

    DBAnswerBudget bytes;
    EXPECT_TRUE(bytes.admit(size_t(DBAnswerBudget::kByteBurst)));
    EXPECT_FALSE(bytes.admit(1000));
    clock.advance(1);
    EXPECT_TRUE(bytes.admit(size_t(DBAnswerBudget::kBytesPerSecond)));
    EXPECT_FALSE(bytes.admit(size_t(DBAnswerBudget::kBytesPerSecond)));
}

// A peer in a connection is never refused and spends nothing; out of it again, the limit
// applies from a full burst.
TEST(DBAnswerBudget, InAConnectionNothingIsRefused) {
    dispatch::VirtualClock clock;
    DBAnswerBudget budget;
    for (int i = 0; i < 2000; ++i) budget.admit(19);
    EXPECT_FALSE(budget.admit(19));
    budget.setInConnection(true);
    size_t admitted = 0;
    for (int i = 0; i < 5000; ++i) admitted += budget.admit(size_t(DBAnswerBudget::kByteBurst));
    EXPECT_EQ(admitted, 5000u);
    budget.setInConnection(false);
    admitted = 0;
    for (int i = 0; i < 5000; ++i) admitted += budget.admit(19);
    EXPECT_EQ(admitted, size_t(DBAnswerBudget::kAnswerBurst));
}

// An answer in parts: the burst goes at once, then each part waits for what the byte rate
// refills, so a megabyte takes as long as the rate says and nothing is refused. In a
// connection nothing waits.
TEST(DBAnswerBudget, PartsOfAnAnswerWaitForTheByteRate) {
    dispatch::VirtualClock clock;
    DBAnswerBudget budget;
    constexpr size_t kPart = 16364;
    const double start = clock.now();
    size_t sent = 0;
    while (sent < (1u << 20)) {
        const double wait = budget.pace(kPart);
        if (wait > 0) {
            EXPECT_LE(wait, double(kPart) / DBAnswerBudget::kBytesPerSecond + 1e-6);
            clock.advance(wait);
            continue;
        }
        sent += kPart;
    }
    const double expected = (double(sent) - DBAnswerBudget::kByteBurst) / DBAnswerBudget::kBytesPerSecond;
    EXPECT_NEAR(clock.now() - start, expected, double(kPart) / DBAnswerBudget::kBytesPerSecond);
    EXPECT_EQ(budget.refused(), 0u);
    // A part beyond the whole burst waits for a full bucket, not for ever.
    EXPECT_GT(budget.pace(size_t(DBAnswerBudget::kByteBurst) * 2), 0.0);
    clock.advance(DBAnswerBudget::kByteBurst / DBAnswerBudget::kBytesPerSecond);
    EXPECT_EQ(budget.pace(size_t(DBAnswerBudget::kByteBurst) * 2), 0.0);

    budget.setInConnection(true);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(budget.pace(kPart), 0.0);
}

// However many peers outside a connection ask at once, together they get no more than the
// shared byte rate: each within its own budget, the shared bucket refuses the rest, and a
// paced answer waits for it. A peer in a connection is not held to it.
TEST(DBAnswerBudget, PeersOutsideAConnectionShareOneByteRate) {
    dispatch::VirtualClock clock;
    clock.advance(DBAnswerBudget::kSharedByteBurst / DBAnswerBudget::kSharedBytesPerSecond);  // full
    constexpr size_t kAnswer = 100 * 1024;
    std::vector<std::unique_ptr<DBAnswerBudget>> peers;
    for (int i = 0; i < 80; ++i) peers.push_back(std::make_unique<DBAnswerBudget>());
    size_t admitted = 0;
    for (auto& p : peers) admitted += p->admit(kAnswer);
    const size_t first = size_t(DBAnswerBudget::kSharedByteBurst) / kAnswer;
    EXPECT_EQ(admitted, first);
    EXPECT_GT(peers.back()->pace(kAnswer), 0.0);
    clock.advance(1);
    admitted = 0;
    for (auto& p : peers) admitted += p->admit(kAnswer);
    const double left = DBAnswerBudget::kSharedByteBurst - double(first * kAnswer);
    EXPECT_EQ(admitted, size_t((left + DBAnswerBudget::kSharedBytesPerSecond) / double(kAnswer)));

    DBAnswerBudget connected;
    connected.setInConnection(true);
    EXPECT_TRUE(connected.admit(kAnswer));
    EXPECT_EQ(connected.pace(kAnswer), 0.0);
}

}  // namespace
