#include "platform/foundation/FirstFrameGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The gate is process-wide: every test leaves it open, as a process starts.
class FirstFrameGateTest : public ::testing::Test {
protected:
    void TearDown() override { fnd::FirstFrameGate::open(); }
};

TEST_F(FirstFrameGateTest, AGateNeverClosedOrOpenedAgainHoldsNobody) {
    EXPECT_TRUE(fnd::FirstFrameGate::isOpen());
    EXPECT_TRUE(fnd::FirstFrameGate::wait(0));
    fnd::FirstFrameGate::close();
    EXPECT_FALSE(fnd::FirstFrameGate::isOpen());
    EXPECT_FALSE(fnd::FirstFrameGate::wait(0));  // its limit has passed: the waiter goes on
    fnd::FirstFrameGate::open();
    fnd::FirstFrameGate::open();  // twice is once
    EXPECT_TRUE(fnd::FirstFrameGate::isOpen());
    EXPECT_TRUE(fnd::FirstFrameGate::wait(0));
}

TEST_F(FirstFrameGateTest, OpeningReleasesEveryWaiter) {
    fnd::FirstFrameGate::close();
    std::atomic<int> released{0}, opened{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            // A limit no run reaches: only the open may release them.
            if (fnd::FirstFrameGate::wait(600)) ++opened;
            ++released;
        });
    EXPECT_EQ(released.load(), 0);
    fnd::FirstFrameGate::open();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(opened.load(), 4);
}

}  // namespace
