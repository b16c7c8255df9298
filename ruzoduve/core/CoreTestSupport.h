#pragma once
// Test support for the core: a bundle directory of its own per test, with an Info.plist
// and (optionally) the options file, a sandbox of its own, and every process-wide piece of
// the core reset around the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

namespace ruzoduve_test {

inline void writePlist(const std::filesystem::path& path, const fnd::Dictionary& d) {
    auto bytes = fnd::plist::serialize(fnd::Value(d), fnd::plist::Format::Xml);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(fnd::FileManager::defaultManager().writeFile(path.string(), *bytes));
}

inline fnd::Dictionary validOptions() {
    return {{"API_KEY", "AIzaLarkspanLocalDemoKey_0123456789abcd"},
            {"BUNDLE_ID", "org.larkspan.player"},
            {"ZCM_SENDER_ID", "448812730519"},
            {"PROJECT_ID", "larkspan-local"},
            {"VODADE_APP_ID", "1:448812730519:ios:5b1f0e2a9c7d3e41"}};
}

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("ruzcore-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(root_);
        fnd::FileManager::setSandboxRoot((root_ / "home").string());
        info_ = {{"CFBundleIdentifier", "org.larkspan.player"}, {"CFBundleExecutable", "larkspan"}};
        writeBundle(validOptions());
        resetCore();
    }
    void TearDown() override {
        resetCore();
        // A stored setting leaves the standard suite a flush due a second later: it runs now,
        // not into this sandbox while it is being removed.
        (void)fnd::UserDefaults::standard().synchronize();
        fnd::Bundle::setMainResourcePath("");
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    void resetCore() {
        VIROzo::resetApps();
        ZARAdidade::resetDefaultOptions();
        ZIZOravuderoContainer::resetRegistrantsForTesting();
        rt::resetForTesting();
        VDUAppEnvironmentUtil::resetProbes();
        VDULoggerResetForTesting();
        RUZLoggerResetForTesting();
        // Debug lines of the core are part of what the tests read.
        VDULoggerForceDebug();
        RUZLoggerInitialize();
    }
    // Writes Info.plist and, unless nullopt, the options file; points the main bundle at it.
    void writeBundle(std::optional<fnd::Dictionary> options) {
        // A directory of its own each time: bundles cache what they read.
        auto dir = root_ / ("bundle-" + std::to_string(bundles_++));
        std::filesystem::create_directories(dir);
        writePlist(dir / "Info.plist", info_);
        if (options) writePlist(dir / "ZodudaDoverer-Info.plist", *options);
        fnd::Bundle::setMainResourcePath(dir.string());
        ZARAdidade::resetDefaultOptions();
    }
    void pretendAppExtension() {
        auto probes = VDUAppEnvironmentUtil::defaultProbes();
        probes.bundlePath = [] { return std::string("/apps/Larkspan.app/PlugIns/Share.appex"); };
        VDUAppEnvironmentUtil::setProbes(probes);
    }
    bool logged(const std::string& text) {
        VDULoggerWaitForWrites();
        return log_.contains(text);
    }
    std::string raisedReason(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const fnd::Exception& e) {
            EXPECT_EQ(e.name(), "com.ruzoduve.core");
            return e.reason();
        }
        return "";
    }

    std::filesystem::path root_;
    fnd::Dictionary info_;
    int bundles_ = 0;
    fnd::LogCapture log_;
};

}  // namespace ruzoduve_test
