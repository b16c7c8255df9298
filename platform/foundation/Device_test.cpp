/*
 * Tests how Device is loaded: from the bundled resources, from a profile written to a temporary
 * directory, and with environment overrides. Missing, broken or nonsense inputs must fall back
 * with a log line. The tests also cover version parsing and replacing the process's device. The
 * fixture clears every override before and after each test so the host's environment cannot leak
 * in, gives each test its own directory, and resets the current device so later tests reload it.
 */
#include "platform/foundation/Device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"

namespace {

namespace fs = std::filesystem;
using fnd::Device;
using fnd::UserInterfaceIdiom;

// Every environment variable that load() consults; the fixture unsets all of them.
const char* const kOverrides[] = {
    "LARKSPAN_DEVICE_MODEL", "LARKSPAN_DEVICE_MODEL_NAME", "LARKSPAN_SYSTEM_NAME", "LARKSPAN_SYSTEM_VERSION",
    "LARKSPAN_SYSTEM_BUILD", "LARKSPAN_DEVICE_IDIOM",      "LARKSPAN_DEVICE_NAME", "LARKSPAN_VENDOR_ID"};

class DeviceTest : public testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kOverrides) ::unsetenv(name);
        // The directory is named by process id and test name, so concurrent runs of the suite or
        // of different tests never share a profile.
        dir_ = fs::temp_directory_path() / ("device-test-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        for (const char* name : kOverrides) ::unsetenv(name);
        fs::remove_all(dir_);
        // nullopt makes the next Device::current() load afresh, so a device set by one test does
        // not reach the next.
        Device::setCurrent(std::nullopt);
    }
    void writeProfile(const std::string& body) { std::ofstream(dir_ / "device.plist") << body; }

    fs::path dir_;
};

TEST_F(DeviceTest, ReadsTheBundledProfile) {
    Device d = Device::load(std::string(LK_SOURCE_DIR) + "/resources");
    EXPECT_EQ(d.modelIdentifier(), "iPad8,1");
    EXPECT_EQ(d.model(), "iPad");
    EXPECT_EQ(d.systemName(), "iPadOS");
    EXPECT_EQ(d.systemVersion(), "17.4");
    EXPECT_EQ(d.name(), "Larkspan Desktop");
    EXPECT_EQ(d.userInterfaceIdiom(), UserInterfaceIdiom::Pad);
    EXPECT_FALSE(d.isSimulator());
    // The defaulted <=> compares major, then minor, then patch, so 17.4.0 is at least 14.0.0.
    EXPECT_GE(d.operatingSystemVersion(), (fnd::OperatingSystemVersion{14, 0, 0}));
    // Version 5 marks a name-based UUID, the kind derived from the machine id when no override is
    // set.
    EXPECT_EQ(d.identifierForVendor().version(), 5);
    // Two loads hash the same machine id, so the vendor identifier must come out equal.
    EXPECT_EQ(Device::load(std::string(LK_SOURCE_DIR) + "/resources").identifierForVendor(),
              d.identifierForVendor())
        << "stable between loads";
}

TEST_F(DeviceTest, MissingOrBrokenProfileFallsBackWithALogLine) {
    {
        fnd::LogCapture capture;
        // The directory does not exist, so load falls back to the built-in profile.
        Device d = Device::load((dir_ / "nowhere").string());
        EXPECT_EQ(d.systemVersion(), Device::defaults().systemVersion());
        EXPECT_EQ(d.userInterfaceIdiom(), UserInterfaceIdiom::Pad);
        EXPECT_TRUE(capture.contains("no device profile"));
    }
    {
        // A plist cut off mid-dictionary is unreadable; the whole built-in profile is used, not
        // the one key it starts.
        writeProfile("<plist><dict><key>SystemVersion</key>");
        fnd::LogCapture capture;
        Device d = Device::load(dir_.string());
        EXPECT_EQ(d.modelIdentifier(), "iPad8,1");
        EXPECT_TRUE(capture.contains("unreadable"));
    }
}

TEST_F(DeviceTest, ProfileValuesAndEnvironmentOverrides) {
    // The profile gives no SystemName or SystemBuild, so those come from elsewhere; only the keys
    // it gives are checked.
    writeProfile(R"(<?xml version="1.0"?><plist version="1.0"><dict>
        <key>ModelIdentifier</key><string>iPad13,4</string><key>Model</key><string>iPad</string>
        <key>SystemVersion</key><string>16.2.1</string><key>InterfaceIdiom</key><string>pad</string>
        <key>DeviceName</key><string>Studio</string></dict></plist>)");
    Device fromFile = Device::load(dir_.string());
    EXPECT_EQ(fromFile.modelIdentifier(), "iPad13,4");
    EXPECT_EQ(fromFile.name(), "Studio");
    EXPECT_EQ(fromFile.operatingSystemVersion(), (fnd::OperatingSystemVersion{16, 2, 1}));

    ::setenv("LARKSPAN_DEVICE_MODEL", "iPhone12,1", 1);
    ::setenv("LARKSPAN_SYSTEM_VERSION", "14.0", 1);
    ::setenv("LARKSPAN_DEVICE_IDIOM", "phone", 1);
    ::setenv("LARKSPAN_DEVICE_NAME", "Test Phone", 1);
    ::setenv("LARKSPAN_VENDOR_ID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", 1);
    Device d = Device::load(dir_.string());
    EXPECT_EQ(d.modelIdentifier(), "iPhone12,1");
    // The file says "iPad", yet the model follows the overriding identifier "iPhone12,1" to
    // "iPhone".
    EXPECT_EQ(d.model(), "iPhone");
    EXPECT_EQ(d.systemVersion(), "14.0");
    EXPECT_EQ(d.userInterfaceIdiom(), UserInterfaceIdiom::Phone);
    EXPECT_EQ(d.name(), "Test Phone");
    // An override that parses as a UUID is used as is, instead of the machine-derived one.
    EXPECT_EQ(d.identifierForVendor().string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST_F(DeviceTest, NonsenseOverridesAreLoggedAndIgnored) {
    ::setenv("LARKSPAN_SYSTEM_VERSION", "seventeen", 1);
    ::setenv("LARKSPAN_DEVICE_IDIOM", "watch", 1);
    ::setenv("LARKSPAN_VENDOR_ID", "not-a-uuid", 1);
    fnd::LogCapture capture;
    Device d = Device::load(std::string(LK_SOURCE_DIR) + "/resources");
    // Each rejected override leaves the bundled value in place: 17.4, Pad, and the name-based
    // identifier.
    EXPECT_EQ(d.systemVersion(), "17.4");
    EXPECT_EQ(d.userInterfaceIdiom(), UserInterfaceIdiom::Pad);
    EXPECT_EQ(d.identifierForVendor().version(), 5);
    EXPECT_TRUE(capture.contains("seventeen"));
    EXPECT_TRUE(capture.contains("watch"));
    EXPECT_TRUE(capture.contains("not-a-uuid"));
}

TEST_F(DeviceTest, VersionParsing) {
    using V = fnd::OperatingSystemVersion;
    EXPECT_EQ(V::parse("17"), (V{17, 0, 0}));
    EXPECT_EQ(V::parse("17.4"), (V{17, 4, 0}));
    EXPECT_EQ(V::parse("17.4.1"), (V{17, 4, 1}));
    // One to three dot-separated non-negative integers parse; an empty string, a trailing dot, a
    // fourth part, letters, a space or a sign do not.
    for (const char* bad : {"", "17.", "17.4.1.2", "a.b", "17 4", "-1"}) EXPECT_FALSE(V::parse(bad)) << bad;
    EXPECT_LT((V{14, 9, 9}), (V{15, 0, 0}));
}

TEST_F(DeviceTest, CurrentDeviceCanBeReplaced) {
    ::setenv("LARKSPAN_SYSTEM_VERSION", "15.1", 1);
    // dir_ holds no profile, so this is the built-in profile with only the version overridden.
    Device::setCurrent(Device::load(dir_.string()));
    EXPECT_EQ(Device::current().systemVersion(), "15.1");
    // ProcessInfo reads through Device::current(). The build 21E219 is the built-in one, because
    // no build override is set.
    EXPECT_EQ(fnd::ProcessInfo::shared().operatingSystemVersionString(), "Version 15.1 (Build 21E219)");
    EXPECT_TRUE(fnd::ProcessInfo::shared().isOperatingSystemAtLeast({14, 0, 0}));
    EXPECT_FALSE(fnd::ProcessInfo::shared().isOperatingSystemAtLeast({16, 0, 0}));
}

}  // namespace
