/*
 * Checks VZAAEU against fake probes built from a row description, and VZAEnvironmentInfo's
 * time-zone, language and model answers. Each row becomes a probe set whose lambdas capture the
 * row by value. TearDown restores the default probes, the environment info and the preferred
 * languages, so no test's caches or settings reach the next one.
 */
#include "analytics/identity/VZAAEU.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/identity/VZAEnvironmentInfo.h"
#include "platform/foundation/Locale.h"

namespace {

// A 64-bit Mach-O executable header whose one load command is an encryption command.
fnd::Data VZAAEUTestExecutable(uint32_t cryptID) {
    // This is a 32-byte 64-bit header followed by one 24-byte load command.
    fnd::Data d(32 + 24, 0);
    // Writes v little-endian, least significant byte first.
    auto put = [&d](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(0, 0xfeedfacf);
    put(12, 2);   // executable
    put(16, 1);   // one command
    put(20, 24);  // its size
    // At offset 32 is the command type, at 36 its size, and at 48 the field set from cryptID. The
    // rows expect a non-zero value to read as encrypted.
    put(32, 0x2C);
    put(36, 24);
    put(48, cryptID);
    return d;
}

// name and fromAppStore have no defaults, so every row states them. Designated initializers must
// follow this member order.
struct VZAAEUTestInstall {
    const char* name;
    std::string model = "iPad8,1";
    std::string system = "17.4";
    bool encrypted = false;
    bool scInfo = false;
    bool profile = false;
    std::optional<std::string> receipt = std::nullopt;
    fnd::Value receiptSwitch = fnd::Value();
    bool fromAppStore;
};

VDUAppEnvironmentUtil::Probes VZAAEUTestProbes(const VZAAEUTestInstall& install) {
    VDUAppEnvironmentUtil::Probes p;
    // The row is captured by value, so the probes stay valid after the row goes away.
    p.executableHeader = [install] {
        return install.encrypted ? VZAAEUTestExecutable(1) : VZAAEUTestExecutable(0);
    };
    // The bundle path is fixed; fileExists matches only its SC_Info.
    p.bundlePath = [] { return std::string("/apps/Larkspan.app"); };
    p.receiptPath = [install] { return install.receipt; };
    p.infoValue = [install](std::string_view key) {
        return key == "RuzoduveAppStoreReceiptURLCheckEnabled" ? install.receiptSwitch : fnd::Value();
    };
    p.fileExists = [install](const std::string& path) {
        return install.scInfo && path == "/apps/Larkspan.app/SC_Info";
    };
    p.resourcePath = [install](std::string_view name, std::string_view type) -> std::optional<std::string> {
        if (install.profile && name == "embedded" && type == "mobileprovision") {
            return "/apps/Larkspan.app/embedded.mobileprovision";
        }
        return std::nullopt;
    };
    // An empty model string is returned as a present value, not nullopt.
    p.deviceModel = [install]() -> std::optional<std::string> { return install.model; };
    p.systemVersion = [install] { return install.system; };
    return p;
}

class VZAAEUTest : public ::testing::Test {
  protected:
    void TearDown() override {
        VZAAEU::setProbes(std::nullopt);
        VZAEnvironmentInfo::sharedInstance().resetForTesting();
        fnd::Locale::setPreferredLanguages(std::nullopt);
    }
};

TEST_F(VZAAEUTest, InstallSourceOnInjectedProbes) {
    const std::string sandbox = "/private/var/mobile/Larkspan.app/StoreKit/sandboxReceipt";
    // Trace of the switch row: a numeric false hides the receipt, so isASRS is false. There is no
    // SC_Info. The executable is encrypted with no profile, so isFAS is true.
    const VZAAEUTestInstall rows[] = {
        {.name = "simulator beats SC_Info", .model = "x86_64", .scInfo = true, .fromAppStore = false},
        {.name = "SC_Info", .scInfo = true, .fromAppStore = true},
        {.name = "encrypted with a profile", .encrypted = true, .profile = true, .fromAppStore = false},
        {.name = "encrypted without a profile", .encrypted = true, .fromAppStore = true},
        {.name = "not encrypted", .fromAppStore = false},
        {.name = "sandbox receipt", .encrypted = true, .receipt = sandbox, .fromAppStore = false},
        {.name = "receipt switch NO hides the sandbox receipt",
         .encrypted = true,
         .receipt = sandbox,
         .receiptSwitch = fnd::Value(false),
         .fromAppStore = true},
        {.name = "receipt switch as a string is ignored",
         .encrypted = true,
         .receipt = sandbox,
         .receiptSwitch = fnd::Value("NO"),
         .fromAppStore = false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Installing fresh probes per row clears the cached flag and model left by the previous
        // row.
        VZAAEU::setProbes(VZAAEUTestProbes(row));
        EXPECT_EQ(row.fromAppStore, VZAAEU::isFAS());
    }
}

TEST_F(VZAAEUTest, OldOSIsUnsupportedAndHasNoReceipt) {
    // "7.1" parses to major 7, so the receipt is withheld even though the probe has one.
    VZAAEUTestInstall install{.name = "old", .system = "7.1", .receipt = "/r/receipt", .fromAppStore = false};
    VZAAEU::setProbes(VZAAEUTestProbes(install));
    EXPECT_FALSE(VZAAEU::isOSSupported());
    EXPECT_FALSE(VZAAEU::appStoreRURL());
    install.system = "8.0";
    VZAAEU::setProbes(VZAAEUTestProbes(install));
    EXPECT_TRUE(VZAAEU::isOSSupported());
    // With "8.0" the receipt passes. Its last component "receipt" is not a sandbox receipt, and
    // the ".app" bundle is not an extension.
    EXPECT_EQ("/r/receipt", VZAAEU::appStoreRURL());
    EXPECT_FALSE(VZAAEU::isASRS());
    EXPECT_FALSE(VZAAEU::isAEX());
}

TEST_F(VZAAEUTest, OurExecutableCarriesNoEncryption) {
    // The test expects the process's own probes to report neither an App Store install nor the
    // simulator.
    VZAAEU::setProbes(std::nullopt);
    EXPECT_FALSE(VZAAEU::isFAS());
    EXPECT_FALSE(VZAAEU::isNOD());
}

TEST_F(VZAAEUTest, EnvironmentInfo) {
    // Seconds are divided by 60 and truncated toward zero: 20700 gives 345, and -12630 gives -210
    // (-210.5), not -211.
    for (auto [seconds, minutes] : {std::pair{20700, 345}, {-12600, -210}, {-12630, -210}, {0, 0}}) {
        EXPECT_EQ(minutes, VZAEnvironmentInfo::timeZoneOffsetMinutesFromSeconds(seconds));
    }
    // TZ is saved so it can be restored after the test.
    const char* previousTZ = std::getenv("TZ");
    std::string saved = previousTZ ? previousTZ : "";
    ::setenv("TZ", "<+0545>-5:45", 1);
    ::tzset();
    // POSIX TZ signs are inverted: "-5:45" is east of UTC, so the offset is +345 minutes.
    EXPECT_EQ(345, VZAEnvironmentInfo::sharedInstance().timeZoneOffsetMinutes());
    ::setenv("TZ", "<-0330>3:30", 1);
    ::tzset();
    EXPECT_EQ(-210, VZAEnvironmentInfo::sharedInstance().timeZoneOffsetMinutes());
    // Restores TZ, or unsets it if it was absent, and tzset below reloads it.
    if (previousTZ) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    EXPECT_EQ("en-US", fnd::Locale::languageTagFromPosixLocale("en_US.UTF-8"));
    fnd::Locale::setPreferredLanguages(std::vector<std::string>{"en-US", "de"});
    // The first preferred language comes back lowercased.
    EXPECT_EQ("en-us", VZAEnvironmentInfo::sharedInstance().userDefaultLanguage());
    // The capture starts before the empty-list call, so it records exactly that call's log, 14001.
    VZAMonitorCapture capture;
    fnd::Locale::setPreferredLanguages(std::vector<std::string>{});
    EXPECT_FALSE(VZAEnvironmentInfo::sharedInstance().userDefaultLanguage());
    EXPECT_EQ(std::vector<int64_t>{14001}, capture.codes());

    VZAAEU::setProbes(VZAAEUTestProbes({.name = "model", .model = "", .fromAppStore = false}));
    // The reset comes after the probe swap so the environment info rereads the new empty model.
    VZAEnvironmentInfo::sharedInstance().resetForTesting();
    capture.clear();
    EXPECT_EQ("", VZAEnvironmentInfo::sharedInstance().deviceModel());
    EXPECT_EQ("", VZAEnvironmentInfo::sharedInstance().deviceModel());
    // Two calls but one 14000 log: the empty model is logged once and then served again.
    EXPECT_EQ(std::vector<int64_t>{14000}, capture.codes());
}

}  // namespace
