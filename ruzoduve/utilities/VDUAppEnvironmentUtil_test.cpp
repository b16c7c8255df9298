/*
 * Checks the Mach-O encryption reader against synthetic headers built by MachO::bytes, then drives
 * isFromAppStore through replaced probes, one case at a time. StoreBuildTest::use installs a
 * case's probes with setProbes, which also empties the cached encryption flag and model. TearDown
 * restores the default probes, so each test starts from the real process. The remaining tests
 * check the default probes and the bundle-path suffix rule for app extensions.
 */
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

#include <gtest/gtest.h>

namespace {

// Writes v little-endian and pads d with zero bytes as needed, so fields can be written in any
// order.
void put32(fnd::Data& d, size_t at, uint32_t v) {
    if (d.size() < at + 4) d.resize(at + 4);
    for (int i = 0; i < 4; ++i) d[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A Mach-O executable header with one segment-like command and, optionally, an
// encryption command.
struct MachO {
    bool is64 = true;
    uint32_t fileType = 2;
    // When empty, no encryption command is written and ncmds stays 1.
    std::optional<uint32_t> cryptID;
    // Only the size the command declares. Exactly 24 bytes are always written, so larger values
    // reach past the command area, and values under 20 are too short for the crypt ID.
    uint32_t encryptionCmdSize = 24;
    uint32_t firstCmdSize = 16;
    // Added to the true command-area length, so sizeofcmds can disagree with the bytes laid out.
    int32_t sizeofcmdsDelta = 0;

    fnd::Data bytes() const {
        fnd::Data d;
        const size_t header = is64 ? 32 : 28;
        put32(d, 0, is64 ? 0xfeedfacf : 0xfeedface);
        put32(d, 4, is64 ? 0x0100000c : 12);  // cpu type
        put32(d, 12, fileType);
        size_t at = header;
        put32(d, at, 0x19);  // another command first
        put32(d, at + 4, firstCmdSize);
        // A declared size under 8 still advances 8 bytes, so the next command keeps a sane place;
        // the reader stops at the first command anyway.
        at += firstCmdSize >= 8 ? firstCmdSize : 8;
        uint32_t ncmds = 1;
        if (cryptID) {
            put32(d, at, is64 ? 44 : 33);
            put32(d, at + 4, encryptionCmdSize);
            put32(d, at + 8, 0x4000);   // crypt offset
            put32(d, at + 12, 0x1000);  // crypt size
            put32(d, at + 16, *cryptID);
            at += 24;  // the bytes present; the declared size may claim more
            ++ncmds;
        }
        d.resize(std::max(d.size(), at));
        put32(d, 16, ncmds);
        // Example, 64-bit with a crypt ID: the header is 32 bytes and the commands take 16 + 24,
        // so at is 72 and sizeofcmds is 40. A delta of -8 gives 32, so the area ends at 64. The
        // encryption command at 48 would need bytes up to 72, so the reader answers false.
        put32(d, 20, uint32_t(int64_t(at - header) + sizeofcmdsDelta));
        return d;
    }
};

TEST(VDUAppEnvironmentUtilTest, EncryptionFlagFromMachOLoadCommands) {
    struct Case {
        const char* what;
        MachO image;
        bool encrypted;
    } cases[] = {
        {"64-bit, crypt ID 1", {.cryptID = 1}, true},
        {"64-bit, crypt ID 0", {.cryptID = 0}, false},
        {"32-bit, crypt ID 1", {.is64 = false, .cryptID = 1}, true},
        {"32-bit, crypt ID 0", {.is64 = false, .cryptID = 0}, false},
        {"no encryption command", {}, false},
        {"not an executable", {.fileType = 6, .cryptID = 1}, false},
        {"zero command size", {.cryptID = 1, .firstCmdSize = 0}, false},
        {"overlong command size", {.cryptID = 1, .encryptionCmdSize = 4096}, false},
        {"commands beyond sizeofcmds", {.cryptID = 1, .sizeofcmdsDelta = -8}, false},
        {"short encryption command", {.cryptID = 1, .encryptionCmdSize = 16}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VDUAppEnvironmentUtil::isMachOExecutableEncrypted(c.image.bytes()), c.encrypted) << c.what;
    // Fails the magic check, even though it is long enough.
    fnd::Data elf = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
    elf.resize(64);
    EXPECT_FALSE(VDUAppEnvironmentUtil::isMachOExecutableEncrypted(elf));
    // An empty span fails the 28-byte size check.
    EXPECT_FALSE(VDUAppEnvironmentUtil::isMachOExecutableEncrypted({}));
}

class StoreBuildTest : public ::testing::Test {
  protected:
    // Restores the default probes and empties the caches, so no test's probes reach the next test.
    void TearDown() override { VDUAppEnvironmentUtil::resetProbes(); }
    void use(bool encrypted, bool profile, bool scInfo, std::optional<std::string> receipt, fnd::Value check,
             std::string model = "iPad8,1") {
        // Starting from the defaults keeps systemVersion, classExists and isAppOnMac real; only
        // the probes the decision reads are replaced.
        auto p = VDUAppEnvironmentUtil::defaultProbes();
        // A crypt ID of 0 still writes an encryption command, so "not encrypted" is tested through
        // a zero ID, not a missing command.
        p.executableHeader = [encrypted] { return MachO{.cryptID = encrypted ? 1u : 0u}.bytes(); };
        p.bundlePath = [] { return std::string("/apps/Larkspan.app"); };
        p.fileExists = [scInfo](const std::string& path) {
            return scInfo && path == "/apps/Larkspan.app/SC_Info";
        };
        p.resourcePath = [profile](std::string_view name,
                                   std::string_view type) -> std::optional<std::string> {
            if (profile && name == "embedded" && type == "mobileprovision")
                return "/apps/embedded.mobileprovision";
            return std::nullopt;
        };
        p.receiptPath = [receipt] { return receipt; };
        p.infoValue = [check](std::string_view key) {
            return key == "RuzoduveAppStoreReceiptURLCheckEnabled" ? check : fnd::Value();
        };
        p.deviceModel = [model]() -> std::optional<std::string> { return model; };
        // Without the cache reset that setProbes does, every case after the first would reuse the
        // first case's encryption flag and model.
        VDUAppEnvironmentUtil::setProbes(p);
    }
};

// "sandbox receipt" has SC_Info yet answers false, because the receipt check runs first. "receipt
// check off" ignores the same receipt, so the encrypted image without a profile answers true.
// "simulator" stops on the model before any file is looked at.
TEST_F(StoreBuildTest, DecisionThroughTheProbes) {
    struct Case {
        const char* what;
        bool encrypted, profile, scInfo;
        std::optional<std::string> receipt;
        fnd::Value check;
        std::string model;
        bool store;
    } cases[] = {
        {"development build with profile", true, true, false, std::nullopt, {}, "iPad8,1", false},
        {"encrypted without profile", true, false, false, std::nullopt, {}, "iPad8,1", true},
        {"not encrypted", false, false, false, std::nullopt, {}, "iPad8,1", false},
        {"SC_Info without encryption", false, false, true, std::nullopt, {}, "iPad8,1", true},
        {"sandbox receipt", true, false, true, "/r/sandboxReceipt", {}, "iPad8,1", false},
        {"receipt check off", true, false, false, "/r/sandboxReceipt", fnd::Value(false), "iPad8,1", true},
        {"store receipt", true, false, false, "/r/receipt", {}, "iPad8,1", true},
        {"simulator", true, false, true, std::nullopt, {}, "x86_64", false},
    };
    for (const auto& c : cases) {
        use(c.encrypted, c.profile, c.scInfo, c.receipt, c.check, c.model);
        EXPECT_EQ(VDUAppEnvironmentUtil::isFromAppStore(), c.store) << c.what;
    }
}

// Runs on the default probes against the real executable, which is ELF, so the encryption flag
// reads false.
TEST_F(StoreBuildTest, TheRealProcessIsNoStoreBuild) {
    EXPECT_FALSE(VDUAppEnvironmentUtil::isFromAppStore()) << "an ELF executable";
    EXPECT_FALSE(VDUAppEnvironmentUtil::isSimulator());
    EXPECT_TRUE(VDUAppEnvironmentUtil::deviceModel().has_value());
    EXPECT_GE(std::atoi(VDUAppEnvironmentUtil::systemVersion().c_str()), 14);
    EXPECT_EQ(VDUAppEnvironmentUtil::applePlatform(), "ios");
    EXPECT_EQ(VDUAppEnvironmentUtil::deploymentType(), "libbundle");
    EXPECT_FALSE(VDUAppEnvironmentUtil::hasSwiftRuntime());
}

TEST_F(StoreBuildTest, AppExtensionByBundlePath) {
    auto p = VDUAppEnvironmentUtil::defaultProbes();
    for (auto [path, extension] :
         {std::pair{"/a/Share.appex", true}, {"/a/Share.appex/", true}, {"/a/App.app", false}}) {
        std::string s = path;
        p.bundlePath = [s] { return s; };
        // Each pass replaces the whole probe set; only bundlePath differs between passes.
        VDUAppEnvironmentUtil::setProbes(p);
        EXPECT_EQ(VDUAppEnvironmentUtil::isAppExtension(), extension) << path;
    }
}

}  // namespace
