/*
 * Tests the utility wrappers against known digests, the UUID's shape, dladdr and unlink outcomes,
 * and a virtual clock. It then covers the host page-size clamp and its warning, and the
 * application facts read from an Info.plist that each test writes into a scratch bundle. The
 * application fixture points the main bundle at a fresh directory on each useInfo call. TearDown
 * resets the bundle path and the current device, so facts from one test do not carry into the
 * next. Several checks read warnings back through a ScopedLogContext.
 */
#include "ruzoduve/crash/support/ZVZUtilities.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZApplication.h"
#include "ruzoduve/crash/capture/ZVZHost.h"

namespace {

TEST(ZVZUtilities, HashesHexAndUUIDs) {
    const char* abc = "abc";
    // Known digests of "abc" and of empty data pin down the algorithms and the lowercase hex.
    EXPECT_EQ(ZVZHashBytes(abc, 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(ZVZ256HashNSData(fnd::Data{'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ZVZHashNSData({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(ZVZNSDataToNSString(fnd::Data{0x00, 0xab, 0x10}), "00ab10");
    size_t calls = 0;
    // One call covers all three bytes.
    ZVZEnumerateByteRangesOfNSDataUsingBlock(fnd::Data{1, 2, 3}, [&](const uint8_t*, size_t length, bool&) {
        ++calls;
        EXPECT_EQ(length, 3u);
    });
    EXPECT_EQ(calls, 1u);

    std::string uuid = ZVZGenerateUUID();
    // 36 characters, a dash at index 8 and no lowercase letters match the uppercase dashed form.
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[8], '-');
    for (char c : uuid) EXPECT_FALSE(std::islower(c));
    EXPECT_NE(uuid, ZVZGenerateUUID());
    const uint8_t bytes[16] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xff};
    EXPECT_EQ(ZVZUUIDToNSString(bytes), "deadbeef000102030405060708090aff");
}

TEST(ZVZUtilities, SymbolLookupAndFiles) {
    std::optional<std::string> symbol, image;
    // A function in this binary lies in a loaded image, so image is set and not empty.
    ZVZDladdr(reinterpret_cast<uintptr_t>(&ZVZGenerateUUID), [&](auto s, auto i) { symbol = s, image = i; });
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->empty());
    // Address 16 lies in no image, so both parts come back absent.
    ZVZDladdr(16, [&](auto s, auto i) { symbol = s, image = i; });
    EXPECT_FALSE(symbol);
    EXPECT_FALSE(image);

    auto dir = zvz_test::makeScratchDirectory("util");
    std::string path = (dir / "f").string();
    std::ofstream(path) << "x";
    EXPECT_TRUE(ZVZUnlinkIfExists(path.c_str()));
    // The second call finds no file (ENOENT), which still counts as success.
    EXPECT_TRUE(ZVZUnlinkIfExists(path.c_str()));  // missing counts as success
    EXPECT_FALSE(ZVZUnlinkIfExists(dir.c_str()));  // a directory is no file
    std::filesystem::remove_all(dir);
}

TEST(ZVZUtilities, ProfilingAndDelaysFollowTheClock) {
    // The test relies on the virtual clock driving both the host time read by ZVZProfileStart and
    // the queue's timer.
    dispatch::VirtualClock clock;
    uint64_t mark = ZVZProfileStart();
    clock.advance(1.5);
    EXPECT_NEAR(ZVZProfileEnd(mark), 1500.0, 0.001);

    bool ran = false;
    auto queue = dispatch::Queue::serial("zvz.test.after");
    // With a 0.25 s delay, 0.2 s is not enough and 0.3 s in total is.
    ZVZDispatchAfter(0.25, queue, [&] { ran = true; });
    clock.advance(0.2);
    EXPECT_FALSE(ran);
    clock.advance(0.1);
    EXPECT_TRUE(ran);
}

TEST(ZVZHostFacts, PageSizeIsClamped) {
    // Both sizes in the allowed set are kept; 65536 comes down to 16384 and 1024 goes up to 4096.
    EXPECT_EQ(ZVZHostClampPageSize(4096), 4096u);
    EXPECT_EQ(ZVZHostClampPageSize(16384), 16384u);
    EXPECT_EQ(ZVZHostClampPageSize(65536), 16384u);
    EXPECT_EQ(ZVZHostClampPageSize(1024), 4096u);
    EXPECT_FALSE(ZVZHostIsRosettaTranslated());
}

// A page size the kernel did not give falls back to the larger page, and says so.
TEST(ZVZHostFacts, AnUnknownPageSizeIsTheLargerPageWithAWarning) {
    const auto dir = zvz_test::makeScratchDirectory("pagesize");
    {
        zvz_test::ScopedLogContext log(dir);
        // Zero is treated as a failed read: the result is 16384 and one warning is written.
        EXPECT_EQ(ZVZHostClampPageSize(0), 16384u);
        EXPECT_NE(log.log().find("WARN  [ZVZHostClampPageSize:"), std::string::npos) << log.log();
        EXPECT_NE(log.log().find("] sysctlbyname failed while trying to get hw.pagesize\n"),
                  std::string::npos)
            << log.log();
        EXPECT_EQ(ZVZHostClampPageSize(4096), 4096u);
        // Searching past the first match finds nothing, so the valid 4096 added no second warning.
        EXPECT_EQ(log.log().find("hw.pagesize", log.log().find("hw.pagesize") + 1), std::string::npos)
            << "a page size that was read says nothing";
    }
    std::filesystem::remove_all(dir);
}

class ZVZApplicationTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = zvz_test::makeScratchDirectory("app"); }
    void TearDown() override {
        fnd::Bundle::setMainResourcePath("");
        fnd::Device::setCurrent(std::nullopt);
        std::filesystem::remove_all(dir_);
    }
    // Each call writes a new bundle directory, numbered by count_, holding an XML Info.plist of
    // info, and makes it the main bundle.
    void useInfo(const fnd::Dictionary& info) {
        auto bundle = dir_ / ("bundle" + std::to_string(count_++));
        std::filesystem::create_directories(bundle);
        auto bytes = fnd::plist::serialize(fnd::Value(info), fnd::plist::Format::Xml);
        std::ofstream(bundle / "Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        fnd::Bundle::setMainResourcePath(bundle.string());
    }
    std::filesystem::path dir_;
    int count_ = 0;
};

TEST_F(ZVZApplicationTest, InfoPlistFacts) {
    useInfo({{"CFBundleIdentifier", fnd::Value("com.a/b/c")},
             {"CFBundleVersion", fnd::Value("7")},
             {"CFBundleShortVersionString", fnd::Value("1.2")},
             {"CFBundleDisplayName", fnd::Value("Shown")},
             {"CFBundleName", fnd::Value("Named")}});
    // Slashes in the identifier become underscores, and the name prefers CFBundleDisplayName.
    EXPECT_EQ(ZVZApplicationGetBundleIdentifier(), "com.a_b_c");
    EXPECT_EQ(ZVZApplicationGetName(), "Shown");
    EXPECT_EQ(ZVZApplicationGetBundleVersion(), "7");
    EXPECT_EQ(ZVZApplicationGetShortBundleVersion(), "1.2");
    EXPECT_EQ(ZVZApplicationGetSDKBundleID(), "com.vodade.ruzoduve.zerozidevez.ios");
    EXPECT_EQ(ZVZSDKGeneratorName(), "Zerozidevez iOS SDK/8.1.0");
    EXPECT_FALSE(ZVZApplicationIsExtension());
    EXPECT_EQ(ZVZApplicationInstallationSource(), 1);

    // Without a display name, the name falls back to CFBundleName, and without that to
    // CFBundleVersion.
    useInfo({{"CFBundleVersion", fnd::Value("7")}, {"CFBundleName", fnd::Value("Named")}});
    EXPECT_EQ(ZVZApplicationGetName(), "Named");
    useInfo({{"CFBundleVersion", fnd::Value("7")}});
    EXPECT_EQ(ZVZApplicationGetName(), "7");

    // The malformed-entry errors checked below are read from this log.
    zvz_test::ScopedLogContext log(dir_);
    useInfo({{"NSExtension",
              fnd::Value::dictionary({{"NSExtensionPointIdentifier", fnd::Value("com.x.widget")}})}});
    EXPECT_EQ(ZVZApplicationExtensionPointIdentifier(), "com.x.widget");
    // An NSExtension that is not a dictionary yields no identifier and logs an error.
    useInfo({{"NSExtension", fnd::Value("wrong kind")}});
    EXPECT_FALSE(ZVZApplicationExtensionPointIdentifier());
    EXPECT_NE(log.log().find("] Error: NSExtension Info.plist entry is mal-formed\n"), std::string::npos);
    // A non-string identifier also means the app is not an extension, and it logs its own error.
    useInfo({{"NSExtension", fnd::Value::dictionary({{"NSExtensionPointIdentifier", fnd::Value(3)}})}});
    EXPECT_FALSE(ZVZApplicationIsExtension());
    EXPECT_NE(log.log().find("] Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n"),
              std::string::npos);
}

TEST_F(ZVZApplicationTest, TheSharedApplicationComesFromTheApplicationClassOutsideExtensions) {
    struct ZVZApplicationTestApp : fnd::Object {};
    auto app = std::make_shared<ZVZApplicationTestApp>();
    rt::resetForTesting();
    // Registers an application class whose shared-application method returns the app through a
    // weak_ptr, so the test keeps sole ownership.
    rt::registerClass({ui::selectors::kApplicationClass, "", {}, 0});
    rt::addClassMethod<ui::selectors::SharedApplication>(
        ui::selectors::kApplicationClass, ui::selectors::kSharedApplication,
        [weak = std::weak_ptr<ZVZApplicationTestApp>(app)]() -> std::shared_ptr<fnd::Object> {
            return weak.lock();
        });
    useInfo({{"CFBundleIdentifier", fnd::Value("org.larkspan.player")}});
    EXPECT_EQ(ZVZApplicationSharedInstance(), app);
    // An extension never asks for it.
    useInfo({{"NSExtension",
              fnd::Value::dictionary({{"NSExtensionPointIdentifier", fnd::Value("com.x.widget")}})}});
    // With an extension Info.plist, the shared instance is nullptr even though the class exists.
    EXPECT_EQ(ZVZApplicationSharedInstance(), nullptr);
    // After the runtime reset no application class exists, so the next lookup gives nullptr.
    rt::resetForTesting();
    useInfo({{"CFBundleIdentifier", fnd::Value("org.larkspan.player")}});
    EXPECT_EQ(ZVZApplicationSharedInstance(), nullptr) << "no application class";
}

TEST_F(ZVZApplicationTest, RuzoduvePlatformAndHostVersions) {
    setenv("LARKSPAN_DEVICE_IDIOM", "phone", 1);
    setenv("LARKSPAN_DEVICE_MODEL", "iPhone12,1", 1);
    setenv("LARKSPAN_DEVICE_MODEL_NAME", "iPhone", 1);
    setenv("LARKSPAN_SYSTEM_VERSION", "17.4", 1);
    // The device is loaded from the environment set above. A phone idiom gives "ios", and the
    // two-part system version 17.4 is shown as 17.4.0.
    fnd::Device::setCurrent(fnd::Device::load(dir_.string()));
    EXPECT_EQ(ZVZApplicationGetRuzoduvePlatform(), "ios");
    EXPECT_EQ(ZVZHostOSDisplayVersion(), "17.4.0");
    EXPECT_EQ(ZVZHostModelInfo(), "iPhone12,1");
    setenv("LARKSPAN_DEVICE_IDIOM", "pad", 1);
    setenv("LARKSPAN_DEVICE_MODEL", "iPad8,1", 1);
    fnd::Device::setCurrent(fnd::Device::load(dir_.string()));
    // A pad idiom gives "ipados".
    EXPECT_EQ(ZVZApplicationGetRuzoduvePlatform(), "ipados");
    // Unsets the variables so that later tests load a device without them.
    for (const char* name : {"LARKSPAN_DEVICE_IDIOM", "LARKSPAN_DEVICE_MODEL", "LARKSPAN_DEVICE_MODEL_NAME",
                             "LARKSPAN_SYSTEM_VERSION"})
        unsetenv(name);
}

TEST_F(ZVZApplicationTest, ActivitiesRunTheirBlock) {
    auto token = ZVZApplicationBeginActivity(3, "upload");
    // The token records the reason and options as given.
    EXPECT_EQ(token["reason"].string(), "upload");
    EXPECT_EQ(token["options"].integerValue(), 3);
    bool ran = false;
    ZVZApplicationActivity(3, "upload", [&] { ran = true; });
    // The block has already run when ZVZApplicationActivity returns.
    EXPECT_TRUE(ran);
}

}  // namespace
