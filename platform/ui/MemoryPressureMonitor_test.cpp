/*
 * Drives a MemoryPressureMonitor against a temporary directory that mimics the kernel's memory
 * pressure and meminfo files, advancing a virtual clock so that each kInterval is one check.
 * Between checks the fixture raises the cumulative stall total in the pressure file, so each check
 * sees only the stall added since the one before. One test covers the first warning, the repeat
 * limit and stop. The other checks that the application's memory warning notification follows the
 * pressure the application watches and ends at shutdown.
 */
#include "platform/ui/MemoryPressureMonitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"

namespace ui {
namespace {

// A pretend /proc/pressure/memory and /proc/meminfo, rewritten as the kernel updates them.
class MemoryPressureMonitorFiles : public ::testing::Test {
  protected:
    // mkdtemp needs a writable, NUL-terminated buffer ending in XXXXXX, which it fills in place;
    // hence the copy into a char vector. The counter starts at zero and meminfo shows half of
    // memory available, which the tests expect to read as no pressure.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-pressure-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        root = name.data();
        std::filesystem::create_directories(root + "/proc/pressure");
        setStall(0);
        std::ofstream(root + "/proc/meminfo") << "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n";
    }
    // Shuts the application down first, so a monitor a test started through it stops before its
    // files go away. The error_code form of remove_all ignores failures instead of throwing.
    void TearDown() override {
        Application::shared().shutdown();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // The stall counter (µs since boot) as the kernel shows it.
    void setStall(uint64_t total) {
        // Keeps the kernel's two-line layout. Only the "some" total moves; "full" stays zero.
        stall = total;
        std::ofstream(root + "/proc/pressure/memory")
            << "some avg10=0.00 avg60=0.00 avg300=0.00 total=" << total
            << "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
    }
    // Some task stalled on memory for `seconds` of the next check's interval.
    void stallFor(double seconds) { setStall(stall + uint64_t(seconds * 1e6)); }

    dispatch::VirtualClock clock;
    std::string root;
    uint64_t stall = 0;
};

TEST_F(MemoryPressureMonitorFiles, WarnsOnceAPressureStartsAndAgainWhileItLasts) {
    int warnings = 0;
    auto monitor = std::make_shared<MemoryPressureMonitor>(fnd::MemoryPressureGauge::system(root),
                                                           [&warnings] { ++warnings; });
    monitor->start();
    clock.advance(MemoryPressureMonitor::kInterval * 3);
    EXPECT_EQ(warnings, 0);  // no stall

    // 0.1 s added over a 2 s check is 5 %, which must not warn. The 1.0 s added next (50 %) must
    // warn at once.
    stallFor(0.1);  // 5 % of a check's interval
    clock.advance(MemoryPressureMonitor::kInterval);
    EXPECT_EQ(warnings, 0);

    stallFor(1.0);  // half of it
    clock.advance(MemoryPressureMonitor::kInterval);
    EXPECT_EQ(warnings, 1);

    // Pressure that lasts warns again only after the repeat interval.
    double lasted = 0;
    // Counting from the first warning, the loop makes 14 checks (lasted 0, 2, …, 26) and ends 28 s
    // later, still under the 30 s repeat interval. The check after that, at 30 s, must warn a
    // second time.
    while (lasted + MemoryPressureMonitor::kInterval < MemoryPressureMonitor::kRepeatInterval) {
        stallFor(1.0);
        clock.advance(MemoryPressureMonitor::kInterval);
        lasted += MemoryPressureMonitor::kInterval;
    }
    EXPECT_EQ(warnings, 1);
    stallFor(1.0);
    clock.advance(MemoryPressureMonitor::kInterval);
    EXPECT_EQ(warnings, 2);

    monitor->stop();
    EXPECT_FALSE(monitor->isRunning());
    // After stop, even a full stall over two repeat intervals must never reach the handler.
    stallFor(2.0);
    clock.advance(MemoryPressureMonitor::kRepeatInterval * 2);
    EXPECT_EQ(warnings, 2);
}

TEST_F(MemoryPressureMonitorFiles, TheApplicationsMemoryWarningComesFromThePressureItWatches) {
    int notified = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kApplicationDidReceiveMemoryWarningNotification, nullptr,
        [&notified](const fnd::Notification&) { ++notified; });
    Application& app = Application::shared();
    // The monitor here is the application's own. Its handler is the memory warning that the
    // observer above counts.
    app.watchMemoryPressure(fnd::MemoryPressureGauge::system(root));
    clock.advance(MemoryPressureMonitor::kInterval * 2);
    EXPECT_EQ(notified, 0);
    stallFor(0.5);
    clock.advance(MemoryPressureMonitor::kInterval);
    EXPECT_EQ(notified, 1);

    // Shut down, the application watches nothing.
    app.shutdown();
    // Once the application is shut down, stalls no longer reach the notification.
    stallFor(2.0);
    clock.advance(MemoryPressureMonitor::kRepeatInterval * 2);
    EXPECT_EQ(notified, 1);
    // The observer's callback captures a local by reference, so it is removed before the test
    // returns.
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
}  // namespace ui
