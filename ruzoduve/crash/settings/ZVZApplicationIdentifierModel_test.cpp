/*
 * Checks the identity model against the running test program as an ELF executable, against
 * unreadable paths, and on its hashing order. It also checks bundle values inside a ScopedApp
 * sandbox, a universal Mach-O file built byte by byte, and linked Mach-O fixtures. Expected IDs
 * are recomputed with ZVZHashBytes over UUID texts joined in name order, so each case proves both
 * the map contents and the join order.
 */
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/crash/ElfImage.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"
#include "ruzoduve/crash/settings/SettingsTestSupport.h"
#include "ruzoduve/crash/unwind/MachOTestFixtures.h"
#include "ruzoduve/crash/unwind/ZVZMachO.h"

namespace {

// The test program itself is the executable: one slice named after the host's machine,
// whose UUID is its build-id identity, hashed with SHA-1.
TEST(ZVZApplicationIdentifierModelTest, TheRunningExecutable) {
    auto model = ZVZApplicationIdentifierModel::init();
    ASSERT_TRUE(model);
    crashrt::ImageFacts facts;
    ASSERT_TRUE(crashrt::mainExecutableFacts(facts));
    ASSERT_EQ(model->architectureUUIDMap().size(), 1u);
    // The ELF path keys its one slice by machine name, which here is the host's.
    EXPECT_EQ(model->architectureUUIDMap().begin()->first, crashrt::hostArchitecture());
    EXPECT_EQ(model->architectureUUIDMap().begin()->second, facts.uuidText);
    std::string uuid = facts.uuidText;
    // With one slice, the ID is just the hash of that slice's UUID text.
    EXPECT_EQ(model->buildInstanceID(), ZVZHashBytes(uuid.data(), uuid.size()));
    EXPECT_EQ(model->buildInstanceID().size(), 40u);
    // ELF carries no SDK versions, so both stay at their zero defaults.
    EXPECT_EQ(model->builtSDKString(), "0.0.0");
    EXPECT_EQ(model->minimumSDKString(), "0.0.0");
}

TEST(ZVZApplicationIdentifierModelTest, AnUnreadableExecutableGivesNone) {
    auto dir = zvz_test::makeScratchDirectory("app-id");
    // Four ways to be rejected: open fails, not a regular file, neither Mach-O nor ELF magic, and
    // size zero.
    EXPECT_FALSE(ZVZApplicationIdentifierModel::initWithExecutablePath((dir / "missing").string()));
    EXPECT_FALSE(ZVZApplicationIdentifierModel::initWithExecutablePath(dir.string()));  // a directory
    zvz_settings_test::writeFile((dir / "text").string(), "#!/bin/sh\necho not an executable\n");
    EXPECT_FALSE(ZVZApplicationIdentifierModel::initWithExecutablePath((dir / "text").string()));
    zvz_settings_test::writeFile((dir / "empty").string(), "");
    EXPECT_FALSE(ZVZApplicationIdentifierModel::initWithExecutablePath((dir / "empty").string()));
    std::filesystem::remove_all(dir);
}

// Architecture names are sorted by byte before their UUIDs are joined.
TEST(ZVZApplicationIdentifierModelTest, SlicesAreHashedInNameOrder) {
    // "arm64" sorts before "armv7" because '6' (0x36) is below 'v' (0x76).
    std::string arm64 = "00112233445566778899aabbccddeeff", armv7 = "ffeeddccbbaa99887766554433221100";
    std::string joined = arm64 + armv7;
    // The map is built with armv7 first, yet arm64's UUID is hashed first.
    EXPECT_EQ(ZVZApplicationIdentifierModel::buildInstanceIDForMap({{"armv7", armv7}, {"arm64", arm64}}),
              ZVZHashBytes(joined.data(), joined.size()));
    // An empty map hashes the empty text, the same as an executable without UUIDs.
    EXPECT_EQ(ZVZApplicationIdentifierModel::buildInstanceIDForMap({}), ZVZHashBytes("", 0));
}

TEST(ZVZApplicationIdentifierModelTest, BundleValues) {
    // ScopedApp writes an Info.plist with bundle ID com.example.player, build "40" and display
    // "2.1", and makes it the main bundle.
    zvz_settings_test::ScopedApp app("app-values", "40", "2.1");
    auto model = ZVZApplicationIdentifierModel::init();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->bundleID(), "com.example.player");
    EXPECT_EQ(model->platform(), "ios");
    EXPECT_EQ(model->buildVersion(), "40");
    EXPECT_EQ(model->displayVersion(), "2.1");
    EXPECT_EQ(model->synthesizedVersion(), "2.1 (40)");
    EXPECT_EQ(model->installSource(), 1);
    app.addReceipt();
    // The receipt is added after the model exists and still changes the answer, so the install
    // source is read at each call.
    EXPECT_EQ(model->installSource(), 4);
}

}  // namespace

namespace {

// A universal file of two minimal executables, armv7 first: each slice a Mach-O header,
// LC_UUID and LC_VERSION_MIN_IPHONEOS, the fat table big-endian.
struct ZVZApplicationIdentifierModelTestFat {
    // Grows the buffer as needed and writes in host byte order, as a thin header read natively
    // expects.
    static void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
        if (out.size() < at + 4) out.resize(at + 4);
        std::memcpy(out.data() + at, &v, 4);
    }
    // Fat table fields are big-endian, hence the swap before writing.
    static void putBig32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
        put32(out, at, __builtin_bswap32(v));
    }
    static std::vector<uint8_t> slice(bool is64, int32_t cputype, int32_t subtype, uint8_t uuidSeed,
                                      uint32_t version, uint32_t sdk) {
        std::vector<uint8_t> out;
        // A 64-bit header has one more 4-byte field than a 32-bit one, 32 bytes against 28.
        size_t header = is64 ? 32 : 28;
        put32(out, 0, is64 ? kZVZMachOMagic64 : kZVZMachOMagic32);
        put32(out, 4, uint32_t(cputype));
        put32(out, 8, uint32_t(subtype));
        put32(out, 12, 2);        // an executable
        put32(out, 16, 2);        // two commands
        // LC_UUID takes 24 bytes (command, size, 16 UUID bytes) and the version-minimum command
        // takes 16, which makes 40.
        put32(out, 20, 24 + 16);  // their size
        put32(out, 24, 0);
        if (is64) put32(out, 28, 0);
        put32(out, header, kZVZMachOLCUUID);
        put32(out, header + 4, 24);
        for (int i = 0; i < 16; ++i) {
            if (out.size() < header + 8 + 16) out.resize(header + 8 + 16);
            // UUID bytes run seed, seed+1, and so on, so seed 0xa0 gives the text "a0a1…af".
            out[header + 8 + i] = uint8_t(uuidSeed + i);
        }
        put32(out, header + 24, kZVZMachOLCVersionMinIPhoneOS);
        put32(out, header + 28, 16);
        // Versions are packed as major<<16 | minor<<8 | patch, so 0x0C0100 reads 12.1.0 and
        // 0x0E0503 reads 14.5.3.
        put32(out, header + 32, version);
        put32(out, header + 36, sdk);
        return out;
    }
    static std::vector<uint8_t> make() {
        auto armv7 = slice(false, kZVZMachOCPUTypeARM, 9, 0xa0, 0x0A0000, 0x0B0200);
        auto arm64 = slice(true, kZVZMachOCPUTypeARM64, 0, 0x10, 0x0C0100, 0x0E0503);
        // armv7 sits at offset 4096 and arm64 at 8192, so the file ends right after arm64.
        std::vector<uint8_t> out(8192 + arm64.size());
        putBig32(out, 0, kZVZMachOFatMagic);
        putBig32(out, 4, 2);
        // Each entry holds CPU type, subtype, offset, size and alignment as a power of two (2^12 =
        // 4096).
        uint32_t entries[2][5] = {{uint32_t(kZVZMachOCPUTypeARM), 9, 4096, uint32_t(armv7.size()), 12},
                                  {uint32_t(kZVZMachOCPUTypeARM64), 0, 8192, uint32_t(arm64.size()), 12}};
        for (int e = 0; e < 2; ++e)
            for (int f = 0; f < 5; ++f) putBig32(out, 8 + size_t(e) * 20 + size_t(f) * 4, entries[e][f]);
        std::copy(armv7.begin(), armv7.end(), out.begin() + 4096);
        std::copy(arm64.begin(), arm64.end(), out.begin() + 8192);
        return out;
    }
};

TEST(ZVZApplicationIdentifierModelTest, AUniversalFileHashesArm64BeforeArmv7) {
    auto bytes = ZVZApplicationIdentifierModelTestFat::make();
    auto model = ZVZApplicationIdentifierModel::initWithExecutableBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(model);
    // These texts follow from seeds 0x10 and 0xa0.
    std::string arm64 = "101112131415161718191a1b1c1d1e1f", armv7 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    EXPECT_EQ(model->architectureUUIDMap(),
              (std::map<std::string, std::string>{{"arm64", arm64}, {"armv7", armv7}}));
    std::string joined = arm64 + armv7;
    EXPECT_EQ(model->buildInstanceID(), ZVZHashBytes(joined.data(), joined.size()));
    // The slice read last (arm64, the second entry) gives the versions.
    EXPECT_EQ(model->minimumSDKString(), "12.1.0");
    EXPECT_EQ(model->builtSDKString(), "14.5.3");

    // The same file from disk.
    auto dir = zvz_test::makeScratchDirectory("fat");
    std::string path = (dir / "Player").string();
    zvz_settings_test::writeFile(path, std::string(bytes.begin(), bytes.end()));
    // Reading from disk goes through open, fstat and mmap, and must give the same ID as the
    // in-memory bytes.
    auto fromDisk = ZVZApplicationIdentifierModel::initWithExecutablePath(path);
    ASSERT_TRUE(fromDisk);
    EXPECT_EQ(fromDisk->buildInstanceID(), model->buildInstanceID());
    std::filesystem::remove_all(dir);
}

// A Mach-O fixture linked with only LC_BUILD_VERSION keeps 0.0.0; one with
// LC_VERSION_MIN_IPHONEOS gives its versions.
TEST(ZVZApplicationIdentifierModelTest, LinkedFixtures) {
    ZVZ_REQUIRE_MACHO_FIXTURE("version-min-ios10.dylib");
    auto withMin = ZVZApplicationIdentifierModel::initWithExecutablePath(
        zvz_macho_test::fixturePath("version-min-ios10.dylib"));
    ASSERT_TRUE(withMin);
    EXPECT_EQ(withMin->minimumSDKString(), "10.0.0");
    EXPECT_EQ(withMin->builtSDKString(), "14.5.0");
    ASSERT_EQ(withMin->architectureUUIDMap().count("arm64"), 1u);
    ZVZ_REQUIRE_MACHO_FIXTURE("fat-x86_64-arm64.dylib");
    auto fat = ZVZApplicationIdentifierModel::initWithExecutablePath(
        zvz_macho_test::fixturePath("fat-x86_64-arm64.dylib"));
    ASSERT_TRUE(fat);
    EXPECT_EQ(fat->architectureUUIDMap().size(), 2u);
    // Both slices carry only LC_BUILD_VERSION, so no SDK version is read.
    EXPECT_EQ(fat->builtSDKString(), "0.0.0");  // only LC_BUILD_VERSION in both slices
    // arm64 comes before x86_64 in byte order ('a' < 'x'), matching the map's iteration order.
    std::string joined = fat->architectureUUIDMap().at("arm64") + fat->architectureUUIDMap().at("x86_64");
    EXPECT_EQ(fat->buildInstanceID(), ZVZHashBytes(joined.data(), joined.size()));
}

}  // namespace
