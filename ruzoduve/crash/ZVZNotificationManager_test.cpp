/*
 * Checks that the notification manager's internal keys start from the current state, follow posted
 * background, foreground and orientation notifications, and stop changing once the manager is
 * destroyed.
 */
#include "ruzoduve/crash/ZVZNotificationManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/DeviceOrientation.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/crash/ZVZLoggingContextTest.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

// A crash reporter context over a scratch report directory, whose log lines a case reads.
class ZVZNotificationManagerTest : public ZVZLoggingContextTest {
  protected:
    ZVZNotificationManagerTest() : ZVZLoggingContextTest("app-state") {}
    // Syncing the logging queue first makes every earlier key write visible; removed entries show
    // as "<removed>", and for a key listed more than once the later entry wins.
    std::map<std::string, std::string> internalKeys() {
        ZVZContextLoggingQueue().sync([] {});
        std::map<std::string, std::string> out;
        for (const auto& [key, value] :
             ZVZUserLoggingReadKVEntries(gZVZContext.load()->logging.internalKVStorage, true))
            out[key] = value.value_or("<removed>");
        return out;
    }
};

TEST_F(ZVZNotificationManagerTest, AppStateKeysFollowTheNotifications) {
    // Portrait on both axes fixes the initial orientation keys that the test then expects as "1".
    fnd::DeviceOrientation::shared().setOrientations(fnd::DeviceOrientation::DevicePortrait,
                                                     fnd::DeviceOrientation::InterfacePortrait);
    auto notifications = std::make_unique<ZVZNotificationManager>();
    notifications->registerNotificationListener();
    auto keys = internalKeys();
    EXPECT_EQ(keys["com.zerozidevez.in-background"], "0");
    EXPECT_EQ(keys["com.zerozidevez.device-orientation"], "1");
    EXPECT_EQ(keys["com.zerozidevez.ui-orientation"], "1");

    auto& center = fnd::NotificationCenter::defaultCenter();
    // Each post reaches its handler before internalKeys syncs the logging queue and reads the
    // result.
    center.post("ui.ApplicationDidEnterBackground");
    EXPECT_EQ(internalKeys()["com.zerozidevez.in-background"], "1");
    center.post("ui.ApplicationWillEnterForeground");
    EXPECT_EQ(internalKeys()["com.zerozidevez.in-background"], "0");

    // A desktop screen wider than high turns both.
    fnd::DeviceOrientation::shared().updateForAspect(1024, 768);
    // Both keys changing here shows the aspect update posted both orientation notifications.
    keys = internalKeys();
    EXPECT_EQ(keys["com.zerozidevez.device-orientation"], "3");
    EXPECT_EQ(keys["com.zerozidevez.ui-orientation"], "3");
    fnd::DeviceOrientation::shared().updateForAspect(768, 1024);
    EXPECT_EQ(internalKeys()["com.zerozidevez.device-orientation"], "1");

    notifications.reset();  // no observer left behind
    // Had the destructor left its observer behind, this post would set the flag to "1".
    center.post("ui.ApplicationDidEnterBackground");
    EXPECT_EQ(internalKeys()["com.zerozidevez.in-background"], "0");
}

}  // namespace
