/*
 * Drives the compound operation with steps that finish after a delay on a virtual clock, and
 * records each call of the compound's async completion, with its error, in an outcome struct. The
 * tests cover one failure among three steps, an empty list and all-successful steps, cancelling
 * while steps wait on a one-at-a-time queue, and the base asynchronous operation's announcements,
 * lock name and cancelled start.
 */
#include "ruzoduve/crash/network/ZVZCompoundOperation.h"

#include <gtest/gtest.h>

#include "platform/dispatch/VirtualClock.h"
#include "ruzoduve/crash/network/ZVZAsyncOperation.h"

namespace {

// Finishes after `delay` seconds on the clock, with or without an error.
class ZVZCompoundOperationTestStep : public ZVZRIRAsyncOperation {
  public:
    ZVZCompoundOperationTestStep(double delay, std::optional<fnd::Error> error)
        : delay_(delay), error_(error) {}
    void main() override {
        // The timer block holds a strong pointer, so the step stays alive until its delay has
        // passed and it can finish.
        auto self = std::static_pointer_cast<ZVZCompoundOperationTestStep>(shared_from_this());
        dispatch::Queue::global().after(delay_, [self] { self->finishWithError(self->error_); });
    }

  private:
    double delay_;
    std::optional<fnd::Error> error_;
};

struct ZVZCompoundOperationTestOutcome {
    int calls = 0;
    std::optional<fnd::Error> error;
};

std::shared_ptr<ZVZCompoundOperation> ZVZCompoundOperationTestMake(
    std::vector<std::shared_ptr<ZVZRIRAsyncOperation>> steps, ZVZCompoundOperationTestOutcome& outcome) {
    auto compound = std::make_shared<ZVZCompoundOperation>();
    compound->setOperations(std::move(steps));
    // The completion captures the outcome by reference, so the outcome must outlive the compound's
    // finish; in each test both are locals of the same scope.
    compound->setAsyncCompletion([&outcome](std::optional<fnd::Error> error) {
        ++outcome.calls;
        outcome.error = error;
    });
    return compound;
}

TEST(ZVZCompoundOperationTest, FinishesWhenAllHaveAndCollectsTheirErrors) {
    dispatch::VirtualClock clock;
    ZVZCompoundOperationTestOutcome outcome;
    auto compound =
        ZVZCompoundOperationTestMake({std::make_shared<ZVZCompoundOperationTestStep>(1, std::nullopt),
                                      std::make_shared<ZVZCompoundOperationTestStep>(2, fnd::Error("x", 5)),
                                      std::make_shared<ZVZCompoundOperationTestStep>(3, std::nullopt)},
                                     outcome);
    compound->start();
    // The steps run side by side, so at 2.5 seconds the steps with delays of 1 and 2 have reported
    // but the 3-second step has not. One more second brings the clock to 3.5, and all three have
    // reported.
    clock.advance(2.5);
    EXPECT_FALSE(compound->isFinished());
    clock.advance(1);
    EXPECT_TRUE(compound->isFinished());
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), kZVZCompoundOperationErrorDomain);
    // -3 is the failed-suboperation code. Only the step built with error ("x", 5) failed, so
    // exactly one described error is expected, and its code is 5.
    EXPECT_EQ(outcome.error->code(), -3);
    const auto& described = outcome.error->userInfo()[kZVZCompoundOperationUnderlyingErrorsKey];
    ASSERT_EQ(described.count(), 1u);
    EXPECT_EQ(described[size_t(0)]["code"].integerValue(), 5);
    ASSERT_EQ(compound->underlyingErrors().size(), 1u);
    EXPECT_EQ(compound->underlyingErrors()[0].domain(), "x");
}

TEST(ZVZCompoundOperationTest, NoOperationsOrNoErrorsFinishWithout) {
    dispatch::VirtualClock clock;
    ZVZCompoundOperationTestOutcome empty, fine;
    auto none = ZVZCompoundOperationTestMake({}, empty);
    none->start();
    // With no operations, main() finishes synchronously, so the compound is already finished when
    // start() returns.
    EXPECT_TRUE(none->isFinished());
    EXPECT_EQ(empty.calls, 1);
    EXPECT_FALSE(empty.error);
    auto two = ZVZCompoundOperationTestMake({std::make_shared<ZVZCompoundOperationTestStep>(1, std::nullopt),
                                             std::make_shared<ZVZCompoundOperationTestStep>(1, std::nullopt)},
                                            fine);
    two->start();
    // Both 1-second steps have reported by 1.5 seconds, with no errors, so the compound finishes
    // without one.
    clock.advance(1.5);
    EXPECT_TRUE(two->isFinished());
    EXPECT_EQ(fine.calls, 1);
    EXPECT_FALSE(fine.error);
}

// Cancelled while its operations wait: it finishes with -2 at once and once only, even
// though operations that never started will never report.
TEST(ZVZCompoundOperationTest, CancelledWhileRunning) {
    dispatch::VirtualClock clock;
    ZVZCompoundOperationTestOutcome outcome;
    auto compound =
        ZVZCompoundOperationTestMake({std::make_shared<ZVZCompoundOperationTestStep>(5, std::nullopt),
                                      std::make_shared<ZVZCompoundOperationTestStep>(5, std::nullopt)},
                                     outcome);
    // With one operation at a time, only the first step starts; the second is still queued when
    // cancel() arrives and never reports.
    compound->compoundQueue().setMaxConcurrentOperationCount(1);
    compound->start();
    // Lets pending work run, so the compound is executing when cancel() is called, which is the
    // case that finishes with -2.
    clock.runUntilIdle();
    compound->cancel();
    // Advancing past the 5-second delay lets any late report arrive; done_ drops it, so the
    // completion is called only once.
    clock.advance(10);
    EXPECT_TRUE(compound->isFinished());
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), -2);
}

// The twin without a completion: the same steps and announcements, its own lock name.
TEST(ZVZCompoundOperationTest, TheOlderAsyncOperation) {
    auto operation = std::make_shared<ZVZAsyncOperation>();
    std::vector<std::string> changes;
    // The token is kept because the observation is tied to it and the result must not be
    // discarded.
    auto token = operation->observe(
        "isFinished", fnd::ObservingOptions::New,
        [&](const fnd::KeyValueChange& c) { changes.push_back(c.newValue.boolValue() ? "1" : "0"); });
    operation->start();
    EXPECT_TRUE(operation->isExecuting());
    operation->markDone();
    EXPECT_TRUE(operation->isFinished());
    // start() does not touch isFinished, and markDone() announces it once, so exactly one new
    // value, true, is recorded.
    EXPECT_EQ(changes, std::vector<std::string>{"1"});
    EXPECT_STREQ(ZVZAsyncOperation::kLockName, "com.zerozidevez.async-operation-lock");
    auto cancelled = std::make_shared<ZVZAsyncOperation>();
    // Cancelling before start() makes start() finish the operation without ever marking it as
    // executing.
    cancelled->cancel();
    cancelled->start();
    EXPECT_TRUE(cancelled->isFinished());
}

}  // namespace
