/*
 * Checks that the experiments log channel passes level, code, message and contexts to the monitor
 * it wraps without changing them. Also checks that the manager's channel is a single shared
 * instance over the measurement monitor.
 */
#include "analytics/experiments/VZAEMonitor.h"

#include <gtest/gtest.h>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/experiments/VZAEManager.h"

namespace {

TEST(VZAEMonitor, ForwardsEveryCallUnchanged) {
    VZAMonitorCapture capture;
    VZAEMonitor channel(VZAMonitor::create(80000));
    channel.logWithLevel(2, 840000, "Cannot create snapshot with an invalid SDK name");
    channel.logWithLevel(2, 870001, "Experiment ID must be a number. ID", "x");
    channel.logWithLevel(2, 3, "two", 1, VZALogContext());
    channel.logWithLevel(2, 4, "three", 1, 2, 3);
    // Forwarded, but it adds no record, so the four log calls give exactly four records.
    channel.clearMonitoringData();
    auto records = capture.records();
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(2, records[0].level);
    EXPECT_EQ(840000, records[0].code);
    EXPECT_EQ("Cannot create snapshot with an invalid SDK name", records[0].message);
    EXPECT_EQ("x", records[1].contexts.at(0).description());
    // A default-constructed context arrives as nil.
    EXPECT_TRUE(records[2].contexts.at(1).isNil());
    EXPECT_EQ(3u, records[3].contexts.size());
}

TEST(VZAEMonitor, TheManagersChannelWrapsTheMeasurementMonitor) {
    VZAEMonitor& channel = VZAEManager::monitor();
    // Both calls return the same object, and its monitor is the measurement monitor.
    EXPECT_EQ(&channel, &VZAEManager::monitor());
    EXPECT_EQ(VZAMeasurement::monitor().get(), channel.monitor().get());
}

}  // namespace
