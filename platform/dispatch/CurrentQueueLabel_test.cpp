#include "platform/dispatch/CurrentQueueLabel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace {

TEST(CurrentQueueLabelTest, NamesTheInnermostQueueWhoseWorkRuns) {
    EXPECT_EQ(dispatch::currentQueueLabel(), nullptr);
    auto outer = dispatch::Queue::serial("test.outer");
    auto inner = dispatch::Queue::serial("test.inner");
    std::string seenOuter, seenInner, seenAfter;
    bool hasSignalStack = false;
    dispatch::Semaphore done(0);
    outer.async([&] {
        seenOuter = dispatch::currentQueueLabel();
        inner.sync([&] { seenInner = dispatch::currentQueueLabel(); });
        seenAfter = dispatch::currentQueueLabel();
        stack_t current{};
        hasSignalStack = sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
        done.signal();
    });
    ASSERT_TRUE(done.wait(30.0));
    EXPECT_EQ(seenOuter, "test.outer");
    EXPECT_EQ(seenInner, "test.inner");
    EXPECT_EQ(seenAfter, "test.outer");
    // Every thread dispatch starts has a signal stack of its own for crash handlers.
    EXPECT_TRUE(hasSignalStack);
    EXPECT_EQ(dispatch::currentQueueLabel(), nullptr);
}

}  // namespace
