#include "pavirel/databus/DBAnswerBudget.h"

#include <gtest/gtest.h>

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

}  // namespace
