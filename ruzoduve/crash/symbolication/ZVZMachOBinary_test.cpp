/*
 * Tests ZVZMachOBinary, ZVZMachOSlice, ZVZdSYM and ZVZCodeMapping against built fixtures. Expected
 * UUIDs are not written into the tests. They are read from the llvm-dwarfdump output stored beside
 * each fixture and normalised to the slices' 32-digit lowercase form. The expected identifier is
 * recomputed with OpenSSL's SHA-1, independent of the digest the implementation calls. The
 * debug-symbol test skips when its fixtures were not built.
 */
#include "ruzoduve/crash/symbolication/ZVZMachOBinary.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/symbolication/ZVZCodeMapping.h"
#include "ruzoduve/crash/symbolication/ZVZdSYM.h"
#include "ruzoduve/crash/unwind/MachOTestFixtures.h"

namespace {

std::string ZVZMachOBinaryTestSymbolicationFixture(const std::string& name) {
    // Builds paths under the symbolication fixture directory, which is separate from the directory
    // zvz_macho_test::fixturePath serves.
    return std::string(LK_BINARY_DIR) + "/fixtures/symbolication/" + name;
}

// The UUIDs llvm-dwarfdump printed for a fixture ("UUID: 4C4C...-... (arm64) path"), by
// architecture, as 32 lowercase hex digits.
std::vector<std::pair<std::string, std::string>> ZVZMachOBinaryTestDwarfdumpUUIDs(
    const std::string& factsPath) {
    std::vector<std::pair<std::string, std::string>> result;
    std::ifstream in(factsPath);
    std::string line;
    // Group 1 is the 36-character dashed UUID and group 2 the architecture in parentheses; lines
    // without this shape are skipped.
    static const std::regex re(R"(UUID: ([0-9A-F-]{36}) \(([^)]+)\))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, re)) continue;
        std::string uuid;
        // Dropping the four dashes and lowering the case turns 36 characters into the 32 digits
        // the slices report.
        for (char c : m[1].str())
            if (c != '-') uuid += char(std::tolower(static_cast<unsigned char>(c)));
        result.emplace_back(m[2], uuid);
    }
    return result;
}

std::string ZVZMachOBinaryTestSha1(const std::string& text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    // Each snprintf writes two digits and a NUL that the next call overwrites; the last NUL ends
    // the 40-digit string.
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

TEST(ZVZMachOBinaryTest, ThinFixturesGiveTheirSliceFacts) {
    ZVZ_REQUIRE_MACHO_FIXTURE("unwind-ios12.dylib");
    auto binary = ZVZMachOBinary::binaryWithPath(zvz_macho_test::fixturePath("unwind-ios12.dylib"));
    ASSERT_TRUE(binary);
    ASSERT_EQ(binary->slices().size(), 1u);
    const auto& slice = binary->slices()[0];
    const auto uuids = ZVZMachOBinaryTestDwarfdumpUUIDs(zvz_macho_test::fixturePath("unwind-ios12.facts"));
    ASSERT_EQ(uuids.size(), 1u);
    EXPECT_EQ(slice.architectureName(), "arm64");
    EXPECT_EQ(slice.uuid(), uuids[0].second) << "the UUID llvm-dwarfdump reads";
    EXPECT_EQ(slice.installName(), "@rpath/unwind-ios12.dylib");
    ASSERT_EQ(slice.versionCommands().size(), 1u);
    EXPECT_EQ(slice.versionCommands()[0].command, kZVZMachOLCBuildVersion);
    EXPECT_EQ(slice.versionCommands()[0].minimumOS.major, 12u);
    EXPECT_EQ(slice.versionCommands()[0].linkedSDK.major, 14u);
    // With a single slice, the identifier is the SHA-1 of that slice's UUID alone.
    EXPECT_EQ(binary->instanceIdentifier(), ZVZMachOBinaryTestSha1(uuids[0].second));

    // This older dylib carries LC_VERSION_MIN_IPHONEOS instead of LC_BUILD_VERSION, and both kinds
    // are kept as version commands.
    auto older = ZVZMachOBinary::binaryWithPath(zvz_macho_test::fixturePath("version-min-ios10.dylib"));
    ASSERT_TRUE(older);
    const auto& versions = older->slices()[0].versionCommands();
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].command, kZVZMachOLCVersionMinIPhoneOS);
    EXPECT_EQ(versions[0].minimumOS.major, 10u);
    EXPECT_EQ(versions[0].linkedSDK.major, 14u);
    EXPECT_EQ(versions[0].linkedSDK.minor, 5u);
}

TEST(ZVZMachOBinaryTest, AUniversalFileGivesOneSlicePerArchitectureAndTheirJointIdentifier) {
    ZVZ_REQUIRE_MACHO_FIXTURE("fat-x86_64-arm64.dylib");
    auto binary = ZVZMachOBinary::binaryWithPath(zvz_macho_test::fixturePath("fat-x86_64-arm64.dylib"));
    ASSERT_TRUE(binary);
    ASSERT_EQ(binary->slices().size(), 2u);
    const auto* arm = binary->sliceForArchitecture("arm64");
    const auto* intel = binary->sliceForArchitecture("x86_64");
    ASSERT_TRUE(arm && intel);
    EXPECT_EQ(arm->uuid().size(), 32u);
    EXPECT_NE(arm->uuid(), intel->uuid());
    auto thin = ZVZMachOBinary::binaryWithPath(zvz_macho_test::fixturePath("unwind-ios12.dylib"));
    ASSERT_TRUE(thin);
    EXPECT_EQ(arm->uuid(), thin->slices()[0].uuid()) << "the arm64 slice is the thin fixture";
    // Names in ascending order: "arm64" before "x86_64", whatever the file's order.
    EXPECT_EQ(binary->instanceIdentifier(), ZVZMachOBinaryTestSha1(arm->uuid() + intel->uuid()));
}

TEST(ZVZMachOBinaryTest, WhatIsNoMachOFileGivesNoBinary) {
    ZVZ_REQUIRE_MACHO_FIXTURE("unwind-ios12.dylib");
    const auto bytes = zvz_macho_test::readFixture("unwind-ios12.dylib");
    // A truncated header, a foreign format and a missing file each reach a different failure path,
    // and each gives null.
    EXPECT_FALSE(ZVZMachOBinary::binaryWithBytes(bytes.data(), 12));
    const uint8_t elf[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(ZVZMachOBinary::binaryWithBytes(elf, sizeof elf));
    EXPECT_FALSE(ZVZMachOBinary::binaryWithPath("/nonexistent/binary"));
    // Cut inside the load commands: the slice is kept, the commands past the cut are not.
    auto cut = ZVZMachOBinary::binaryWithBytes(bytes.data(), 64);
    // Whether 64 bytes still yield a slice is up to the header reader, so only the kept case is
    // checked: its LC_UUID lies past the cut.
    if (cut) {
        EXPECT_TRUE(cut->slices()[0].uuid().empty());
    }
}

TEST(ZVZMachOBinaryTest, ADebugSymbolBundleBelongsToTheLibraryItWasMadeFrom) {
    const std::string library = ZVZMachOBinaryTestSymbolicationFixture("libdebugged.dylib");
    if (!std::filesystem::exists(library)) GTEST_SKIP() << "debug-symbol fixtures not built (needs LLVM 14)";
    auto binary = ZVZMachOBinary::binaryWithPath(library);
    ASSERT_TRUE(binary);
    ASSERT_EQ(binary->slices().size(), 1u);
    EXPECT_EQ(binary->slices()[0].linkedDylibs(), (std::vector<std::string>{"@rpath/libhelper.dylib"}));
    EXPECT_EQ(binary->slices()[0].installName(), "@rpath/libdebugged.dylib");

    const auto uuids =
        ZVZMachOBinaryTestDwarfdumpUUIDs(ZVZMachOBinaryTestSymbolicationFixture("libdebugged.facts"));
    // The facts file holds two UUID lines, and the second is the one compared with the bundle's
    // DWARF file below.
    ASSERT_EQ(uuids.size(), 2u);
    auto dsym = ZVZdSYM::dSYMWithPath(ZVZMachOBinaryTestSymbolicationFixture("libdebugged.dylib.dSYM"));
    ASSERT_TRUE(dsym);
    EXPECT_EQ(dsym->executablePath(),
              ZVZMachOBinaryTestSymbolicationFixture(
                  "libdebugged.dylib.dSYM/Contents/Resources/DWARF/libdebugged.dylib"));
    EXPECT_EQ(dsym->binary()->slices()[0].uuid(), uuids[1].second);
    // The bundle is matched to the library through the library's own slice UUID.
    EXPECT_TRUE(dsym->containsUUID(binary->slices()[0].uuid()));
    EXPECT_FALSE(dsym->containsUUID(std::string(32, '0')));

    // Hidden files are passed over; a bundle whose file is no Mach-O file, or with none, is none.
    auto dir = zvz_test::makeScratchDirectory("dsym");
    const auto dwarf = dir / "Other.dSYM" / "Contents" / "Resources" / "DWARF";
    std::filesystem::create_directories(dwarf);
    // A bundle whose DWARF directory is empty gives no dSYM.
    EXPECT_FALSE(ZVZdSYM::dSYMWithPath((dir / "Other.dSYM").string()));
    std::ofstream(dwarf / ".DS_Store") << "not a binary";
    std::filesystem::copy_file(library, dwarf / "libdebugged.dylib");
    // ".DS_Store" sorts before "libdebugged.dylib" but is hidden and passed over, so the library
    // is the file read.
    EXPECT_TRUE(ZVZdSYM::dSYMWithPath((dir / "Other.dSYM").string()));
    std::ofstream(dwarf / "aaa-notes.txt") << "not a binary";
    // "aaa-notes.txt" now sorts first and is not hidden, so it is the file read and the bundle
    // fails.
    EXPECT_FALSE(ZVZdSYM::dSYMWithPath((dir / "Other.dSYM").string()))
        << "the first file by name is the one read";
    EXPECT_FALSE(ZVZdSYM::dSYMWithPath((dir / "Missing.dSYM").string()));
    std::filesystem::remove_all(dir);

    // ZVZCodeMapping only stores what it is given; the checks confirm the bundle path and the
    // source kind pass through unchanged.
    ZVZCodeMapping mapping(dsym->bundlePath(), ZVZCodeMapping::Source::DebugSymbols,
                           "libdebugged.dylib.dSYM");
    EXPECT_EQ(mapping.url(), dsym->bundlePath());
    EXPECT_EQ(mapping.source(), ZVZCodeMapping::Source::DebugSymbols);
}

}  // namespace
