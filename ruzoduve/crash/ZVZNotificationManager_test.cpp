#include "ruzoduve/crash/ZVZNotificationManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/DeviceOrientation.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/capture/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

// A crash reporter context over a scratch report directory, whose log lines a case reads.
class ZVZNotificationManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RUZSetLoggerLevel(VDULoggerLevelDebug);
        dir_ = zvz_test::makeScratchDirectory("app-state");
        ZVZContextInitData data;
        data.rootPath = dir_.string();
        data.previouslyCrashedFileRootPath = dir_.string();
        data.errorsEnabled = true;
        data.maxCustomExceptions = 8;
        data.maxLogSize = 64000;
        data.maxKeyValues = 64;
        ASSERT_TRUE(ZVZContextInitializeWithData(data));
        for (int i = 0; i < 5000 && !ZVZContextIsInitialized(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(ZVZContextIsInitialized());
    }
    void TearDown() override {
        VDULoggerWaitForWrites();
        RUZSetLoggerLevel(VDULoggerLevelNotice);
        std::filesystem::remove_all(dir_);
    }
    std::vector<std::string> logLines() {
        ZVZContextLoggingQueue().sync([] {});
        std::vector<std::string> out;
        auto read = ZVZFileReadSections((dir_ / kZVZLogAFile).c_str(), false);
        if (read)
            for (const auto& line : *read)
                if (auto text = ZVZFileHexDecodeString(line["log"]["msg"].string())) out.push_back(*text);
        return out;
    }
    std::map<std::string, std::string> internalKeys() {
        ZVZContextLoggingQueue().sync([] {});
        std::map<std::string, std::string> out;
        for (const auto& [key, value] :
             ZVZUserLoggingReadKVEntries(ZVZUserLoggingShared().internalKVStorage, true))
            out[key] = value.value_or("<removed>");
        return out;
    }
    bool logged(const fnd::LogCapture& capture, const std::string& text) {
        VDULoggerWaitForWrites();
        return capture.contains(text);
    }
    std::filesystem::path dir_;
};

TEST_F(ZVZNotificationManagerTest, AppStateKeysFollowTheNotifications) {
    fnd::DeviceOrientation::shared().setOrientations(fnd::DeviceOrientation::DevicePortrait,
                                                     fnd::DeviceOrientation::InterfacePortrait);
    auto notifications = std::make_unique<ZVZNotificationManager>();
    notifications->registerNotificationListener();
    auto keys = internalKeys();
    EXPECT_EQ(keys["com.zerozidevez.in-background"], "0");
    EXPECT_EQ(keys["com.zerozidevez.device-orientation"], "1");
    EXPECT_EQ(keys["com.zerozidevez.ui-orientation"], "1");

    auto& center = fnd::NotificationCenter::defaultCenter();
    center.post("ui.ApplicationDidEnterBackground");
    EXPECT_EQ(internalKeys()["com.zerozidevez.in-background"], "1");
    center.post("ui.ApplicationWillEnterForeground");
    EXPECT_EQ(internalKeys()["com.zerozidevez.in-background"], "0");

    // A desktop screen wider than high turns both.
    fnd::DeviceOrientation::shared().updateForAspect(1024, 768);
    keys = internalKeys();
    EXPECT_EQ(keys["com.zerozidevez.device-orientation"], "3");
    EXPECT_EQ(keys["com.zerozidevez.ui-orientation"], "3");
    fnd::DeviceOrientation::shared().updateForAspect(768, 1024);
    EXPECT_EQ(internalKeys()["com.zerozidevez.device-orientation"], "1");

    notifications.reset();  // no observer left behind
    center.post("ui.ApplicationDidEnterBackground");
    EXPECT_EQ(internalKeys()["com.zerozidevez.in-background"], "0");
}

}  // namespace
