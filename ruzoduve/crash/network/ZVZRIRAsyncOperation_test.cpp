/*
 * Tests the asynchronous operation's lifecycle on a virtual clock, the order of its key-value
 * announcements, and cancellation before start. It also tests the network operation's default
 * headers and timeouts, and that each subclass's lock is named after the class that made it.
 */
#include "ruzoduve/crash/network/ZVZRIRAsyncOperation.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/VirtualClock.h"
#include "ruzoduve/crash/network/ZVZCompoundOperation.h"
#include "ruzoduve/crash/network/ZVZNetworkOperation.h"
#include "ruzoduve/crash/settings/ZVZDownloadAndSaveSettingsOperation.h"

namespace {

// Finishes half a second after it starts, on a global queue.
class ZVZRIRAsyncOperationTestLater : public ZVZRIRAsyncOperation {
  public:
    void main() override {
        // Capturing a shared pointer keeps the operation alive until the delayed finish runs, even
        // if the queue lets go of it first.
        auto self = std::static_pointer_cast<ZVZRIRAsyncOperationTestLater>(shared_from_this());
        dispatch::Queue::global().after(0.5, [self] { self->finishWithError(fnd::Error("test", 7)); });
    }
};

// The observation tokens are kept in locals, so they stay alive for the whole test.
TEST(ZVZRIRAsyncOperationTest, AnnouncesEachStepAndRunsOnAnOperationQueue) {
    dispatch::VirtualClock clock;
    auto operation = std::make_shared<ZVZRIRAsyncOperationTestLater>();
    std::vector<std::string> changes;
    std::mutex mutex;
    auto record = [&](const char* key) {
        return operation->observe(
            key, fnd::ObservingOptions::New, [&, key](const fnd::KeyValueChange& change) {
                std::lock_guard lock(mutex);
                changes.push_back(std::string(key) + "=" + (change.newValue.boolValue() ? "1" : "0"));
            });
    };
    auto executing = record("isExecuting");
    auto finished = record("isFinished");
    std::optional<fnd::Error> outcome;
    operation->setAsyncCompletion([&](std::optional<fnd::Error> e) { outcome = e; });
    EXPECT_TRUE(operation->isAsynchronous());
    EXPECT_TRUE(operation->isConcurrent());
    EXPECT_EQ(operation->lockName(), "com.vodade.ruzoduve.zerozidevez.ZVZRIRAsyncOperation-lock");

    dispatch::OperationQueue queue;
    queue.addOperation(operation);
    // Running until idle starts the operation, but the half-second timer has not fired yet, so the
    // operation is still executing.
    clock.runUntilIdle();
    EXPECT_TRUE(operation->isExecuting());
    EXPECT_FALSE(operation->isFinished());
    // Advancing 0.6 s passes the 0.5 s timer, so finishWithError runs with code 7.
    clock.advance(0.6);
    operation->waitUntilFinished();
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code(), 7);
    std::lock_guard lock(mutex);
    // Executing drops before finished rises. No "isFinished=0" appears because only changes are
    // observed, with the new value.
    EXPECT_EQ(changes, (std::vector<std::string>{"isExecuting=1", "isExecuting=0", "isFinished=1"}));
}

TEST(ZVZRIRAsyncOperationTest, CancelledBeforeStartFinishesWithoutWorkOrCompletion) {
    auto operation = std::make_shared<ZVZRIRAsyncOperationTestLater>();
    int completions = 0;
    operation->setAsyncCompletion([&](std::optional<fnd::Error>) { ++completions; });
    // Cancelling before start means start() finishes at once: main() never runs, so no timer is
    // scheduled and the completion is never called.
    operation->cancel();
    operation->start();
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
    EXPECT_EQ(completions, 0);
}

TEST(ZVZNetworkOperationTest, DefaultHeadersInOrder) {
    ZVZNetworkOperation operation("1:1:ios:ab", ZVZDataCollectionToken::validToken());
    auto request =
        operation.mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(*fnd::URL::parse("https://h/"));
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    // The header names are compared as an ordered list, so inserting or reordering a default
    // header fails this test.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "User-Agent", "Accept-Charset", "Accept-Language", "Content-Language",
                         "X-Zerozidevez-Developer-Token", "X-Zerozidevez-API-Client-Id",
                         "X-Zerozidevez-API-Client-Display-Version", "X-Zerozidevez-Vodade-App-Id"}));
    EXPECT_EQ(*request.headers.value("User-Agent"), "com.vodade.ruzoduve.zerozidevez.ios/8.1.0");
    EXPECT_EQ(*request.headers.value("X-Zerozidevez-Vodade-App-Id"), "1:1:ios:ab");
    // Without an explicit interval the timeout is 10 s; the overload with an argument replaces it,
    // here with 30.
    EXPECT_EQ(request.timeoutInterval, 10.0);
    auto longer = operation.mutableRequestWithDefaultHTTPHeadersForURL(*fnd::URL::parse("https://h/"), 30);
    EXPECT_EQ(longer.timeoutInterval, 30.0);
    EXPECT_EQ(operation.lockName(), "com.vodade.ruzoduve.zerozidevez.ZVZNetworkOperation-lock");
}

// Each operation's lock gets its name when the operation is made, from the class that made
// it; the older twin keeps its fixed name.
TEST(ZVZRIRAsyncOperationTest, EachLockIsNamedAfterTheClassThatMadeIt) {
    const auto token = ZVZDataCollectionToken::validToken();
    const std::string prefix = "com.vodade.ruzoduve.zerozidevez.";
    // Paths that do not exist are enough here, because the operation only has to be constructed to
    // report its lock name.
    auto settings = ZVZDownloadAndSaveSettingsOperation::initWithVodadeAppID(
        std::string("1:1:ios:ab"), {}, *fnd::URL::parse("https://h/"), "/nonexistent", "/nonexistent/s.json",
        nullptr, {}, token);
    ASSERT_TRUE(settings);
    const std::vector<std::pair<std::shared_ptr<ZVZAsyncOperation>, std::string>> cases = {
        {std::make_shared<ZVZAsyncOperation>(), "com.zerozidevez.async-operation-lock"},
        {std::make_shared<ZVZRIRAsyncOperationTestLater>(), prefix + "ZVZRIRAsyncOperation-lock"},
        {std::make_shared<ZVZNetworkOperation>("1:1:ios:ab", token), prefix + "ZVZNetworkOperation-lock"},
        {std::make_shared<ZVZCompoundOperation>(), prefix + "ZVZCompoundOperation-lock"},
        {settings, prefix + "ZVZDownloadAndSaveSettingsOperation-lock"},
    };
    for (const auto& [operation, name] : cases) EXPECT_EQ(operation->lockName(), name);
}

}  // namespace
