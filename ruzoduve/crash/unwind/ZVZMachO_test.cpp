/*
 * Tests the Mach-O toolkit against fixture dylibs and against headers built byte by byte. Small
 * helpers copy enumerated slices and commands into vectors so that tests can index and search
 * them, and ZVZMachOTestThin32 with ZVZMachOTestMakeCommand builds host-order thin images with
 * chosen command sizes. ZVZMachOTestReadFacts parses reference values from a text file beside the
 * arm64 fixture, and ReadsTheArm64FixtureAsLLVMDoes compares the toolkit's readings with them. The
 * remaining tests cover fat tables, architecture names, byte-swapped and truncated headers,
 * malformed commands, and files that cannot be mapped.
 */
#include "ruzoduve/crash/unwind/ZVZMachO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ruzoduve/crash/unwind/MachOTestFixtures.h"

namespace {

// Each record's startAddress points into bytes, so the vector passed in must outlive the slices
// returned.
std::vector<ZVZMachOSliceRecord> ZVZMachOTestSlices(const std::vector<uint8_t>& bytes) {
    std::vector<ZVZMachOSliceRecord> slices;
    ZVZMachOEnumerateSlicesAtAddress(bytes.data(), bytes.size(),
                                     [&](const ZVZMachOSliceRecord& slice) { slices.push_back(slice); });
    return slices;
}

struct ZVZMachOTestCommand {
    uint32_t type;
    uint32_t size;
    const uint8_t* at;
};

// Each entry's at pointer points into the slice's bytes; nothing is copied out of the command.
std::vector<ZVZMachOTestCommand> ZVZMachOTestCommands(const ZVZMachOSliceRecord& slice) {
    std::vector<ZVZMachOTestCommand> commands;
    ZVZMachOSliceEnumerateLoadCommands(&slice, [&](uint32_t type, uint32_t size, const uint8_t* at) {
        commands.push_back({type, size, at});
    });
    return commands;
}

// Enumerates all commands again on each call and returns the first of the given type, or nullptr
// when the slice has none.
const uint8_t* ZVZMachOTestFind(const ZVZMachOSliceRecord& slice, uint32_t type) {
    for (const auto& command : ZVZMachOTestCommands(slice))
        if (command.type == type) return command.at;
    return nullptr;
}

// The EXPECT reports a failed format at the call site; in that case the zeroed buffer yields an
// empty string, and the comparison fails too.
std::string ZVZMachOTestVersion(ZVZMachOVersion version) {
    char text[32] = {};
    EXPECT_TRUE(ZVZMachOFormatVersion(&version, text, sizeof(text)));
    return text;
}

// Writes in host byte order and grows the vector when needed, so the headers built here read as
// native-order Mach-O.
void ZVZMachOTestPut32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4);
    std::memcpy(bytes.data() + at, &value, 4);
}

// A 32-bit thin header followed by the given commands (each: type, then padding to size).
std::vector<uint8_t> ZVZMachOTestThin32(int32_t cputype, int32_t cpusubtype,
                                        const std::vector<std::vector<uint8_t>>& commands) {
    // Twenty-eight zero bytes form a 32-bit mach_header, and filetype (offset 12) and flags
    // (offset 24) stay 0.
    std::vector<uint8_t> bytes(28, 0);
    size_t total = 0;
    for (const auto& command : commands) total += command.size();
    ZVZMachOTestPut32(bytes, 0, kZVZMachOMagic32);
    ZVZMachOTestPut32(bytes, 4, uint32_t(cputype));
    ZVZMachOTestPut32(bytes, 8, uint32_t(cpusubtype));
    ZVZMachOTestPut32(bytes, 16, uint32_t(commands.size()));
    // sizeofcmds is the real byte length of the commands, not their declared cmdsize, so a command
    // that declares a wrong size still lies within the slice's bounds.
    ZVZMachOTestPut32(bytes, 20, uint32_t(total));
    for (const auto& command : commands) bytes.insert(bytes.end(), command.begin(), command.end());
    return bytes;
}

// A declaredSize of 0 means the real size, so a cmdsize of 0 cannot be written through this
// parameter.
std::vector<uint8_t> ZVZMachOTestMakeCommand(uint32_t type, uint32_t size, uint32_t declaredSize = 0) {
    std::vector<uint8_t> command(size, 0);
    ZVZMachOTestPut32(command, 0, type);
    ZVZMachOTestPut32(command, 4, declaredSize ? declaredSize : size);
    return command;
}

// What LLVM reads in the fixture: its UUID and its sections' addresses and sizes.
struct ZVZMachOTestFacts {
    std::string uuid;
    std::map<std::string, std::pair<uint64_t, uint64_t>> sections;  // name -> address, size
};

// A line containing "UUID:" gives the UUID with dashes removed and letters lowercased, to match
// ZVZMachONormalizeUUID. A section line gives the name, then a size field and an address field,
// stored as (address, size).
ZVZMachOTestFacts ZVZMachOTestReadFacts() {
    ZVZMachOTestFacts facts;
    std::ifstream in(zvz_macho_test::fixturePath("unwind-ios12.facts"));
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_search(line, match, std::regex("UUID: ([0-9A-F-]+)"))) {
            facts.uuid = match[1];
            facts.uuid.erase(std::remove(facts.uuid.begin(), facts.uuid.end(), '-'), facts.uuid.end());
            std::transform(facts.uuid.begin(), facts.uuid.end(), facts.uuid.begin(), ::tolower);
        } else if (std::regex_search(line, match, std::regex("^ +[0-9]+ (\\S+) +([0-9a-f]+) ([0-9a-f]+)"))) {
            // The third capture is the address and the second is the size; the pair's order is
            // (address, size).
            facts.sections[match[1]] = {std::stoull(match[3], nullptr, 16),
                                        std::stoull(match[2], nullptr, 16)};
        }
    }
    return facts;
}

TEST(ZVZMachOTest, ReadsTheArm64FixtureAsLLVMDoes) {
    ZVZ_REQUIRE_MACHO_FIXTURE("unwind-ios12.dylib");
    ZVZMachOFile file;
    ASSERT_TRUE(ZVZMachOFileInitWithPath(&file, zvz_macho_test::fixturePath("unwind-ios12.dylib").c_str()));
    std::vector<ZVZMachOSliceRecord> slices;
    ZVZMachOFileEnumerateSlices(&file, [&](const ZVZMachOSliceRecord& slice) { slices.push_back(slice); });
    ASSERT_EQ(slices.size(), 1u);
    const ZVZMachOSliceRecord& slice = slices[0];
    EXPECT_STREQ(ZVZMachOSliceGetArchitectureName(&slice), "arm64");
    EXPECT_TRUE(ZVZMachOSliceIs64Bit(&slice));

    ZVZMachOTestFacts facts = ZVZMachOTestReadFacts();
    const uint8_t* uuidCommand = ZVZMachOTestFind(slice, kZVZMachOLCUUID);
    ASSERT_NE(uuidCommand, nullptr);
    char uuid[33];
    ZVZMachONormalizeUUID(ZVZMachOGetUUID(uuidCommand), uuid);
    EXPECT_EQ(uuid, facts.uuid);

    // The facts file lists three sections, and each is looked up under __TEXT.
    ASSERT_EQ(facts.sections.size(), 3u);
    for (const auto& [name, expected] : facts.sections) {
        ZVZMachOSection section;
        ASSERT_TRUE(ZVZMachOSliceGetSectionByName(&slice, "__TEXT", name.c_str(), &section)) << name;
        EXPECT_EQ(section.address, expected.first) << name;
        EXPECT_EQ(section.size, expected.second) << name;
        EXPECT_EQ(section.offset, expected.first) << name;  // __TEXT maps the file from offset 0
    }
    ZVZMachOSection section;
    // The fixture has no __DATA,__crash_info, and a name that only starts with a real section's
    // name must not match.
    EXPECT_FALSE(ZVZMachOSliceGetSectionByName(&slice, "__DATA", "__crash_info", &section));
    EXPECT_FALSE(ZVZMachOSliceGetSectionByName(&slice, "__TEXT", "__text_", &section));

    uint64_t textSize = 0;
    ASSERT_TRUE(ZVZMachOSliceGetSegmentSize(&slice, "__TEXT", &textSize));
    const auto& ehFrame = facts.sections["__eh_frame"];
    // The segment's virtual size must reach at least the end of __eh_frame (address + size).
    EXPECT_GE(textSize, ehFrame.first + ehFrame.second);
    // The fixture's __TEXT vmsize is a multiple of 0x4000.
    EXPECT_EQ(textSize % 0x4000, 0u);

    // -platform_version ios 12.0 14.0: LC_BUILD_VERSION, and an unencrypted LC_ENCRYPTION_INFO_64.
    const uint8_t* build = ZVZMachOTestFind(slice, kZVZMachOLCBuildVersion);
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(ZVZMachOTestVersion(ZVZMachOGetMinimumOSVersion(build)), "12.0.0");
    EXPECT_EQ(ZVZMachOTestVersion(ZVZMachOGetLinkedSDKVersion(build)), "14.0.0");
    const uint8_t* encryption = ZVZMachOTestFind(slice, kZVZMachOLCEncryptionInfo64);
    ASSERT_NE(encryption, nullptr);
    EXPECT_FALSE(ZVZMachOIsEncrypted(encryption));
    const uint8_t* id = ZVZMachOTestFind(slice, kZVZMachOLCIdDylib);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(ZVZMachOGetDylibPath(id), "@rpath/unwind-ios12.dylib");
    ZVZMachOFileDestroy(&file);
    // ZVZMachOFileDestroy clears the record back to its uninitialised values.
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(file.mappedAddress, nullptr);
}

TEST(ZVZMachOTest, EncryptionAndVersionMinCommands) {
    ZVZ_REQUIRE_MACHO_FIXTURE("version-min-ios10.dylib");
    std::vector<uint8_t> bytes = zvz_macho_test::readFixture("version-min-ios10.dylib");
    auto slices = ZVZMachOTestSlices(bytes);
    ASSERT_EQ(slices.size(), 1u);
    // This fixture carries LC_VERSION_MIN_IPHONEOS in place of LC_BUILD_VERSION, so the getters
    // must read the (version, sdk) layout.
    const uint8_t* versionMin = ZVZMachOTestFind(slices[0], kZVZMachOLCVersionMinIPhoneOS);
    ASSERT_NE(versionMin, nullptr);
    EXPECT_EQ(ZVZMachOTestFind(slices[0], kZVZMachOLCBuildVersion), nullptr);
    EXPECT_EQ(ZVZMachOTestVersion(ZVZMachOGetMinimumOSVersion(versionMin)), "10.0.0");
    EXPECT_EQ(ZVZMachOTestVersion(ZVZMachOGetLinkedSDKVersion(versionMin)), "14.5.0");

    // The same image with cryptid set reads as encrypted.
    const uint8_t* encryption = ZVZMachOTestFind(slices[0], kZVZMachOLCEncryptionInfo64);
    ASSERT_NE(encryption, nullptr);
    // Byte 16 of an encryption-info command is cryptid (after cmd, cmdsize, cryptoff and
    // cryptsize). The edit is made in the fixture bytes after enumeration, and the saved command
    // pointer sees it because it points into the same vector.
    bytes[size_t(encryption - bytes.data()) + 16] = 1;
    EXPECT_TRUE(ZVZMachOIsEncrypted(encryption));

    // (14 << 16) | (5 << 8) is 0x0E0500: major 14, minor 5, patch 0.
    EXPECT_EQ(ZVZMachOTestVersion(ZVZMachOUnpackVersion((14u << 16) | (5u << 8))), "14.5.0");
    EXPECT_FALSE(ZVZMachOFormatVersion(nullptr, nullptr, 0));
    char small[4];
    ZVZMachOVersion version{14, 5, 0};
    // "14.5.0" needs seven bytes with its NUL, so a four-byte buffer is refused.
    EXPECT_FALSE(ZVZMachOFormatVersion(&version, small, sizeof(small)));
}

TEST(ZVZMachOTest, FatFileGivesItsTwoSlicesInHostOrder) {
    ZVZ_REQUIRE_MACHO_FIXTURE("fat-x86_64-arm64.dylib");
    std::vector<uint8_t> fat = zvz_macho_test::readFixture("fat-x86_64-arm64.dylib");
    std::vector<uint8_t> thin = zvz_macho_test::readFixture("unwind-ios12.dylib");
    auto slices = ZVZMachOTestSlices(fat);
    ASSERT_EQ(slices.size(), 2u);
    std::vector<std::string> names;
    for (const auto& slice : slices) names.push_back(ZVZMachOSliceGetArchitectureName(&slice));
    // Slices come in fat-table order.
    EXPECT_EQ(names, (std::vector<std::string>{"x86_64", "arm64"}));
    EXPECT_EQ(slices[0].cputype, kZVZMachOCPUTypeX86_64);
    EXPECT_EQ(slices[1].cputype, kZVZMachOCPUTypeARM64);
    // The arm64 slice of the fat file is byte for byte the thin fixture, so its size is bounded by
    // its fat entry.
    ASSERT_EQ(slices[1].size, thin.size());
    EXPECT_EQ(std::memcmp(slices[1].startAddress, thin.data(), thin.size()), 0);
    // Commands of the x86_64 slice are readable too, not only those of the host-matching slice.
    EXPECT_NE(ZVZMachOTestFind(slices[0], kZVZMachOLCUUID), nullptr);

    // A table entry past the end of the file is skipped; a table running past it ends.
    std::vector<uint8_t> cut(fat.begin(),
                             fat.begin() + std::ptrdiff_t(slices[1].startAddress - fat.data()) + 64);
    auto cutSlices = ZVZMachOTestSlices(cut);
    ASSERT_EQ(cutSlices.size(), 1u);
    EXPECT_EQ(cutSlices[0].cputype, kZVZMachOCPUTypeX86_64);
    // Twenty bytes hold the 8-byte fat header but only part of the first 20-byte fat_arch entry,
    // so the table itself runs past the end and no slice is given.
    std::vector<uint8_t> header(fat.begin(), fat.begin() + 20);
    EXPECT_TRUE(ZVZMachOTestSlices(header).empty());
}

TEST(ZVZMachOTest, ArchitectureNames) {
    struct Case {
        int32_t cputype, cpusubtype;
        const char* name;
    } cases[] = {
        {kZVZMachOCPUTypeARM, 11, "armv7s"},    {kZVZMachOCPUTypeARM, 12, "armv7k"},
        {kZVZMachOCPUTypeARM64, 2, "arm64e"},   {kZVZMachOCPUTypeARM64, int32_t(0x80000002), "arm64e"},
        {kZVZMachOCPUTypeARM64, 0, "arm64"},    {kZVZMachOCPUTypeARM, 9, "armv7"},
        {kZVZMachOCPUTypeX86_64, 3, "x86_64"},  {kZVZMachOCPUTypeX86, 3, "i386"},
        {kZVZMachOCPUTypeARM64, 77, "unknown"}, {99, 0, "unknown"},
    };
    for (const auto& c : cases) {
        // startAddress is null, so the name comes only from cputype and cpusubtype.
        ZVZMachOSliceRecord slice{nullptr, c.cputype, c.cpusubtype, 0};
        EXPECT_STREQ(ZVZMachOSliceGetArchitectureName(&slice), c.name) << c.cputype << "/" << c.cpusubtype;
    }
    // A null slice is answered with "unknown" rather than read.
    EXPECT_STREQ(ZVZMachOSliceGetArchitectureName(nullptr), "unknown");
}

TEST(ZVZMachOTest, HandMadeArmv7Headers) {
    std::vector<uint8_t> uuid = ZVZMachOTestMakeCommand(kZVZMachOLCUUID, 24);
    // The UUID bytes are 0xA0 through 0xAF, which normalise to "a0a1…af".
    for (int i = 0; i < 16; ++i) uuid[8 + i] = uint8_t(0xA0 + i);
    // 56 bytes of segment_command and one 68-byte section.
    std::vector<uint8_t> segment = ZVZMachOTestMakeCommand(kZVZMachOLCSegment, 56 + 68);
    std::memcpy(segment.data() + 8, "__TEXT", 6);
    // The next writes follow the 32-bit segment layout: segname at 8, vmsize at 28, nsects at 48;
    // in the section, sectname at 0, segname at 16, then addr, size and offset at 32, 36 and 40.
    ZVZMachOTestPut32(segment, 28, 0x8000);  // vmsize
    ZVZMachOTestPut32(segment, 48, 1);       // nsects
    std::memcpy(segment.data() + 56, "__text", 6);
    std::memcpy(segment.data() + 56 + 16, "__TEXT", 6);
    ZVZMachOTestPut32(segment, 56 + 32, 0x1000);
    ZVZMachOTestPut32(segment, 56 + 36, 0x200);
    ZVZMachOTestPut32(segment, 56 + 40, 0x1000);
    std::vector<uint8_t> bytes = ZVZMachOTestThin32(kZVZMachOCPUTypeARM, 11, {uuid, segment});
    auto slices = ZVZMachOTestSlices(bytes);
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_STREQ(ZVZMachOSliceGetArchitectureName(&slices[0]), "armv7s");
    EXPECT_FALSE(ZVZMachOSliceIs64Bit(&slices[0]));
    char text[33];
    ZVZMachONormalizeUUID(ZVZMachOGetUUID(ZVZMachOTestFind(slices[0], kZVZMachOLCUUID)), text);
    EXPECT_STREQ(text, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    ZVZMachOSection section;
    ASSERT_TRUE(ZVZMachOSliceGetSectionByName(&slices[0], "__TEXT", "__text", &section));
    EXPECT_EQ(section.address, 0x1000u);
    EXPECT_EQ(section.size, 0x200u);
    uint64_t vmsize = 0;
    EXPECT_TRUE(ZVZMachOSliceGetSegmentSize(&slices[0], "__TEXT", &vmsize));
    EXPECT_EQ(vmsize, 0x8000u);

    // The same header read from its own address knows its bounds from sizeofcmds.
    ZVZMachOSliceRecord fromHeader = ZVZMachOSliceWithHeader(bytes.data());
    // 28 + 24 + 124 = 176 bytes: the header plus sizeofcmds, which is the whole built image.
    EXPECT_EQ(fromHeader.size, bytes.size());
    EXPECT_EQ(ZVZMachOTestCommands(fromHeader).size(), 2u);

    std::vector<uint8_t> watch = ZVZMachOTestThin32(kZVZMachOCPUTypeARM, 12, {});
    auto watchSlices = ZVZMachOTestSlices(watch);
    ASSERT_EQ(watchSlices.size(), 1u);
    EXPECT_STREQ(ZVZMachOSliceGetArchitectureName(&watchSlices[0]), "armv7k");

    // A byte-swapped header names its architecture but gives no commands.
    std::vector<uint8_t> swapped = bytes;
    // Swaps magic, cputype, cpusubtype, ncmds and sizeofcmds, so the magic reads as
    // kZVZMachOCigam32.
    for (size_t at : {0, 4, 8, 16, 20}) {
        uint32_t value;
        std::memcpy(&value, swapped.data() + at, 4);
        ZVZMachOTestPut32(swapped, at, __builtin_bswap32(value));
    }
    auto swappedSlices = ZVZMachOTestSlices(swapped);
    ASSERT_EQ(swappedSlices.size(), 1u);
    EXPECT_STREQ(ZVZMachOSliceGetArchitectureName(&swappedSlices[0]), "armv7s");
    EXPECT_TRUE(ZVZMachOTestCommands(swappedSlices[0]).empty());
}

TEST(ZVZMachOTest, RefusesTruncatedHeadersAndCommandsPastTheEnd) {
    std::vector<uint8_t> uuid = ZVZMachOTestMakeCommand(kZVZMachOLCUUID, 24);
    std::vector<uint8_t> good = ZVZMachOTestThin32(kZVZMachOCPUTypeARM, 9, {uuid, uuid});
    ASSERT_EQ(ZVZMachOTestCommands(ZVZMachOTestSlices(good)[0]).size(), 2u);

    // 27 bytes is one short of the 28-byte header, so no slice is given.
    std::vector<uint8_t> header(good.begin(), good.begin() + 27);
    EXPECT_TRUE(ZVZMachOTestSlices(header).empty());

    // With the last byte gone, the second 24-byte UUID command ends past the slice's bounds, and
    // enumeration stops before it.
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);  // the second command runs past the end
    EXPECT_EQ(ZVZMachOTestCommands(ZVZMachOTestSlices(cut)[0]).size(), 1u);

    std::vector<uint8_t> counted = good;  // more commands announced than present
    // ncmds claims far more commands than exist; the byte bounds end the walk after the two real
    // ones.
    ZVZMachOTestPut32(counted, 16, 1000000);
    EXPECT_EQ(ZVZMachOTestCommands(ZVZMachOTestSlices(counted)[0]).size(), 2u);

    struct Case {
        const char* what;
        std::vector<uint8_t> command;
    } cases[] = {
        {"cmdsize below 8", ZVZMachOTestMakeCommand(kZVZMachOLCUUID, 24, 4)},
        {"cmdsize 0", ZVZMachOTestMakeCommand(kZVZMachOLCUUID, 24, 0xFFFFFFFF)},
        {"uuid shorter than its structure", ZVZMachOTestMakeCommand(kZVZMachOLCUUID, 16)},
        {"segment shorter than its structure", ZVZMachOTestMakeCommand(kZVZMachOLCSegment64, 64)},
        {"build version shorter than its structure", ZVZMachOTestMakeCommand(kZVZMachOLCBuildVersion, 16)},
    };
    // Each bad first command stops enumeration before it, so the valid UUID after it is never
    // reached either.
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = ZVZMachOTestThin32(kZVZMachOCPUTypeARM, 9, {c.command, uuid});
        EXPECT_TRUE(ZVZMachOTestCommands(ZVZMachOTestSlices(bytes)[0]).empty()) << c.what;
    }

    // A segment announcing more sections than its cmdsize holds reads only those inside.
    std::vector<uint8_t> segment = ZVZMachOTestMakeCommand(kZVZMachOLCSegment, 56);
    std::memcpy(segment.data() + 8, "__TEXT", 6);
    ZVZMachOTestPut32(segment, 48, 50);
    std::vector<uint8_t> bytes = ZVZMachOTestThin32(kZVZMachOCPUTypeARM, 9, {segment});
    ZVZMachOSection section;
    EXPECT_FALSE(ZVZMachOSliceGetSectionByName(&ZVZMachOTestSlices(bytes)[0], "__TEXT", "__text", &section));

    // A dylib path without its terminator inside the command is none.
    std::vector<uint8_t> dylib = ZVZMachOTestMakeCommand(kZVZMachOLCIdDylib, 32);
    // The name offset 24 puts the path at bytes 24..31 of the 32-byte command; eight 'a's leave no
    // terminator inside the command.
    ZVZMachOTestPut32(dylib, 8, 24);
    std::memset(dylib.data() + 24, 'a', 8);
    EXPECT_EQ(ZVZMachOGetDylibPath(dylib.data()), nullptr);
    dylib[31] = 0;
    // A NUL in the last byte leaves seven 'a's.
    EXPECT_STREQ(ZVZMachOGetDylibPath(dylib.data()), "aaaaaaa");

    // 64 bytes of 0x7F match neither a thin magic nor a fat magic.
    EXPECT_TRUE(ZVZMachOTestSlices(std::vector<uint8_t>(64, 0x7F)).empty());
}

TEST(ZVZMachOTest, FilesThatCannotBeMappedAreRefused) {
    ZVZMachOFile file;
    EXPECT_FALSE(ZVZMachOFileInitWithPath(&file, "/nonexistent/file"));
    // /tmp is a directory, not a regular file, so it is refused and the descriptor stays -1.
    EXPECT_FALSE(ZVZMachOFileInitWithPath(&file, "/tmp"));
    EXPECT_EQ(file.fd, -1);
    std::string tiny = testing::TempDir() + "/zvz-macho-tiny";
    std::ofstream(tiny) << "0123456789";
    // The file holds 10 bytes, under the 16-byte minimum.
    EXPECT_FALSE(ZVZMachOFileInitWithPath(&file, tiny.c_str()));
    EXPECT_EQ(file.fd, -1);
    ZVZMachOFileDestroy(&file);  // harmless on a cleared record

    // The main program here is ELF: it maps, and gives no Mach-O slice.
    ASSERT_TRUE(ZVZMachOFileInitWithCurrent(&file));
    int slices = 0;
    ZVZMachOFileEnumerateSlices(&file, [&](const ZVZMachOSliceRecord&) { ++slices; });
    EXPECT_EQ(slices, 0);
    ZVZMachOFileDestroy(&file);
    // ZVZMachOSliceGetCurrent does not go through the file, and it is expected to give a header
    // address, a known architecture name and a loader path.
    ZVZMachOSliceRecord current = ZVZMachOSliceGetCurrent();
    EXPECT_NE(current.startAddress, nullptr);
    EXPECT_STRNE(ZVZMachOSliceGetArchitectureName(&current), "unknown");
    EXPECT_NE(ZVZMachOSliceGetExecutablePath(&current), nullptr);
}

}  // namespace
