// Configure while other threads log and read the options: run under ThreadSanitizer too.
#include <thread>

#include "ruzoduve/core/CoreTestSupport.h"
#include "ruzoduve/utilities/VDUMutableDictionary.h"

namespace {

using ruzoduve_test::CoreTest;

class VIROzoConcurrencyTest : public CoreTest {};

// Four workers keep logging, reading the default options and the default-app slot, and writing a
// shared dictionary, while the main thread changes the logger level and configures. The test
// passes when the default app ends up configured and no crash or reported race occurs.
TEST_F(VIROzoConcurrencyTest, ConfigureWhileQueuesLogAndReadOptions) {
    std::atomic<bool> stop{false};
    std::atomic<int> sawApp{0};
    VDUMutableDictionary<> shared;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            int i = 0;
            while (!stop.load()) {
                RUZLogDebug(kRUZLoggerService, "I-TST000001", "worker %d line %d", t, i);
                VDULogInfo("[T]", false, "I-TST000002", "%@", std::to_string(i));
                (void)VDULoggerIsLoggableLevel(VDULoggerLevelInfo);
                if (auto options = ZARAdidade::defaultOptions()) {
                    (void)options->APIKey();
                    (void)options->isAnalyticsCollectionEnabled();
                }
                // The slot is read without the class lock, so a worker sees null until configure
                // publishes the app. sawApp counts only the reads that found one.
                if (auto app = VIROzo::defaultAppIfConfigured()) {
                    auto copy = app->options();
                    (void)copy->isMeasurementEnabled();
                    (void)app->container();
                    ++sawApp;
                }
                (void)VIROzo::isDefaultAppConfigured();
                shared.setObject(fnd::Value(i), "w" + std::to_string(t));
                (void)shared.objectForKey("w0");
                ++i;
            }
        });
    // Each level change races with the workers' calls to VDULoggerIsLoggableLevel and to the log
    // functions.
    for (int level : {3, 7, 5, 6}) VDUSetLoggerLevel(VDULoggerLevel(level));
    VIROzo::configure();
    VDULoggerRegisterVersion("8.1.0");
    while (sawApp.load() < 100) std::this_thread::yield();
    stop = true;
    for (auto& w : workers) w.join();
    // Drains the logger's queued writes after the workers have been joined.
    VDULoggerWaitForWrites();
    EXPECT_TRUE(VIROzo::isDefaultAppConfigured());
}

}  // namespace
