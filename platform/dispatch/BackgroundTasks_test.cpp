/*
 * Checks the task registry through its public calls: ids, names in the order tasks began, the
 * observer's counts after each change, and that ending a task twice or ending kInvalid changes
 * nothing. Expiry is driven by a VirtualClock, so advance() fires the main-queue timer without
 * real waiting.
 */
#include "platform/dispatch/BackgroundTasks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/VirtualClock.h"

using namespace dispatch;

namespace {

TEST(BackgroundTasks, TracksTasksUntilTheyEnd) {
    BackgroundTasks tasks;
    std::vector<size_t> counts;
    tasks.setObserver([&](size_t n) { counts.push_back(n); });
    auto a = tasks.begin("upload");
    auto b = tasks.begin("flush");
    EXPECT_NE(a, BackgroundTasks::kInvalid);
    EXPECT_NE(a, b);
    EXPECT_TRUE(tasks.isActive(a));
    EXPECT_EQ(tasks.activeNames(), (std::vector<std::string>{"upload", "flush"}));
    tasks.end(a);
    tasks.end(a);  // twice: nothing
    tasks.end(BackgroundTasks::kInvalid);
    EXPECT_FALSE(tasks.isActive(a));
    EXPECT_EQ(tasks.activeCount(), 1u);
    tasks.end(b);
    // Two begins give 1 and 2, the first end gives 1, the repeated end and the kInvalid end add
    // nothing, and the last end gives 0.
    EXPECT_EQ(counts, (std::vector<size_t>{1, 2, 1, 0}));
}

TEST(BackgroundTasks, ExpiryCallsEveryHandlerInOrderAndForgetsTheTasks) {
    VirtualClock clock;
    BackgroundTasks tasks;
    std::vector<std::string> expired;
    // Declared before begin() so the handler, which captures it by reference, sees the assigned
    // id.
    BackgroundTasks::Id polite = 0;
    polite = tasks.begin("polite", [&] {
        expired.push_back("polite");
        tasks.end(polite);  // a handler normally ends its task
    });
    tasks.begin("stubborn", [&] { expired.push_back("stubborn"); });
    tasks.expireAfter(5.0);
    EXPECT_DOUBLE_EQ(tasks.timeRemaining(), 5.0);
    clock.advance(4.0);
    EXPECT_TRUE(expired.empty());
    // 5 s requested, minus 4 s advanced, leaves 1 s.
    EXPECT_DOUBLE_EQ(tasks.timeRemaining(), 1.0);
    clock.advance(1.0);
    // Reaching the 5 s deadline runs both handlers in the order the tasks began; "stubborn" is
    // forgotten even though it never ended.
    EXPECT_EQ(expired, (std::vector<std::string>{"polite", "stubborn"}));
    EXPECT_EQ(tasks.activeCount(), 0u);
    EXPECT_EQ(tasks.timeRemaining(), kForever);

    tasks.begin("later", [&] { expired.push_back("later"); });
    tasks.expireAfter(1.0);
    // Cancelling withdraws the timer, so advancing 2 s past the 1 s deadline runs nothing.
    tasks.cancelExpiry();
    clock.advance(2.0);
    EXPECT_EQ(expired.size(), 2u);
    EXPECT_EQ(tasks.expireAll(), 1u);
    EXPECT_EQ(expired.back(), "later");
}

TEST(BackgroundTasks, SharedInstanceAndHelpers) {
    // The shared instance lives across tests, so the task is ended again here.
    auto id = beginBackgroundTask("shared");
    EXPECT_TRUE(BackgroundTasks::shared().isActive(id));
    endBackgroundTask(id);
    EXPECT_FALSE(BackgroundTasks::shared().isActive(id));
}

}  // namespace
