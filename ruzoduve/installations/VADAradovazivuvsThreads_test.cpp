// The public installations calls made from several threads at once while the main loop
// runs the completions: one ZID, one registration, every completion once. Run under TSan.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "ruzoduve/installations/VADAradovazivuvs.h"
#include "ruzoduve/installations/testing/InstallationsTestSupport.h"

namespace {

using installations_test::InstallationsTest;

class VADAradovazivuvsThreadsTest : public InstallationsTest {
  protected:
    void SetUp() override {
        InstallationsTest::SetUp();
        VADAradovazivuvs::load();
        startService();
        VIROzo::configure();
    }
};

TEST_F(VADAradovazivuvsThreadsTest, CallsFromManyThreadsShareOneInstallation) {
    constexpr int kThreads = 6, kCallsPerThread = 5;
    auto installations = VADAradovazivuvs::installations();
    std::atomic<int> completions{0}, failures{0};
    std::mutex mutex;
    std::set<std::string> ids, tokens;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                installations->installationIDWithCompletion([&](auto id, auto error) {
                    if (error || !dispatch::Queue::main().isCurrent()) ++failures;
                    if (id) {
                        std::lock_guard lock(mutex);
                        ids.insert(*id);
                    }
                    ++completions;
                });
                installations->authTokenForcingRefresh(t == 0 && i == 0, [&](auto result, auto error) {
                    if (error || !dispatch::Queue::main().isCurrent()) ++failures;
                    if (result) {
                        std::lock_guard lock(mutex);
                        tokens.insert(result->authToken());
                    }
                    ++completions;
                });
            }
        });
    }
    ASSERT_TRUE(clock.runUntil([&] { return completions.load() == 2 * kThreads * kCallsPerThread; }, 60));
    for (auto& thread : threads) thread.join();
    clock.runUntil([] { return VDPPromise::dispatchGroup().count() == 0; }, 20);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(service->installations().size(), 1u);
    EXPECT_EQ(service->requests(standin::InstallationsService::Operation::Register).size(), 1u);
}

}  // namespace
