#include "ruzoduve/crash/unwind/ZVZCompactUnwind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/unwind/LowMemoryTestSupport.h"
#include "ruzoduve/crash/unwind/MachOTestFixtures.h"
#include "ruzoduve/crash/unwind/ZVZBinaryImage.h"
#include "ruzoduve/crash/unwind/ZVZUnwindStep.h"

namespace {

// Maps a Mach-O fixture's segments at base + vmaddr in low memory (below 2^36, as arm64
// pointers are masked there) and registers its image node, as the platform's loader would.
class ZVZCompactUnwindTestImage {
  public:
    explicit ZVZCompactUnwindTestImage(const std::string& name)
        : bytes_(zvz_macho_test::readFixture(name)), memory_(0x40000) {
        if (bytes_.empty() || !memory_.data()) return;
        std::vector<ZVZMachOSliceRecord> slices;
        ZVZMachOEnumerateSlicesAtAddress(bytes_.data(), bytes_.size(),
                                         [&](const ZVZMachOSliceRecord& slice) { slices.push_back(slice); });
        if (slices.size() != 1) return;
        ZVZMachOSliceEnumerateLoadCommands(&slices[0], [&](uint32_t type, uint32_t, const uint8_t* command) {
            if (type != kZVZMachOLCSegment64) return;
            uint64_t vmaddr, vmsize, fileoff, filesize;
            std::memcpy(&vmaddr, command + 24, 8);
            std::memcpy(&vmsize, command + 32, 8);
            std::memcpy(&fileoff, command + 40, 8);
            std::memcpy(&filesize, command + 48, 8);
            if (vmaddr + vmsize > memory_.size() || fileoff + filesize > bytes_.size()) return;
            std::memcpy(memory_.data() + vmaddr, bytes_.data() + fileoff, std::min(filesize, vmsize));
        });
        ZVZBinaryImageDetails details{};
        details.slice = ZVZMachOSliceWithHeader(memory_.data());
        details.vmaddrSlide = intptr_t(memory_.address());
        ZVZBinaryImageFillInImageDetails(&details);
        node_ = details.node;
        loaded_ = ZVZBinaryImageStoreNode(true, &details);
    }
    bool loaded() const { return loaded_; }
    uintptr_t base() const { return memory_.address(); }
    const ZVZBinaryImageRuntimeNode& node() const { return node_; }

  private:
    std::vector<uint8_t> bytes_;
    zvz_unwind_test::LowMemory memory_;
    ZVZBinaryImageRuntimeNode node_{};
    bool loaded_ = false;
};

// A crash-time context whose image table the test fills.
class ZVZCompactUnwindTest : public ::testing::Test {
  protected:
    void SetUp() override { log_.readOnly().initialized.store(true); }
    std::filesystem::path dir_ = zvz_test::makeScratchDirectory("compact-unwind");
    zvz_test::ScopedLogContext log_{dir_};
};

// Walks arm64 registers as the driver does: the first pc exact, return addresses one byte
// back, until a step fails or the pc ends.
std::vector<uint64_t> ZVZCompactUnwindTestWalk(ZVZUnwindRegisters registers) {
    std::vector<uint64_t> pcs{registers.pc};
    bool exact = true;
    for (uint32_t count = 1; count < 64; ++count) {
        if (!exact) registers.pc -= 1;
        if (!ZVZUnwindStep(&registers, count, &exact)) break;
        if (ZVZUnwindRegistersGetPC(&registers) < 4096) break;
        pcs.push_back(ZVZUnwindRegistersGetPC(&registers));
    }
    return pcs;
}

TEST_F(ZVZCompactUnwindTest, SyntheticArm64StackUnwindsToItsEnd) {
    ZVZ_REQUIRE_MACHO_FIXTURE("unwind-ios12.dylib");
    ZVZCompactUnwindTestImage image("unwind-ios12.dylib");
    ASSERT_TRUE(image.loaded());
    EXPECT_EQ(image.node().format, ZVZBinaryImageFormatMachO);
    ASSERT_TRUE(ZVZBinaryImageHasUnwindInfo(&image.node()));
    ASSERT_NE(image.node().ehFrame, 0u);
    auto symbols = zvz_macho_test::readSymbols("unwind-ios12.syms");
    const uintptr_t base = image.base();
    const uint64_t leaf = base + symbols["fixture_leaf"], dwarf = base + symbols["fixture_dwarf_frame"],
                   middle = base + symbols["fixture_middle"], outer = base + symbols["fixture_outer"],
                   start = base + symbols["fixture_start"];
    // Return addresses: the instruction after each function's one call (bl), found in the
    // mapped code.
    auto afterCall = [&](uint64_t function) {
        for (uint64_t at = function;; at += 4) {
            uint32_t instruction;
            std::memcpy(&instruction, reinterpret_cast<const void*>(at), 4);
            if ((instruction & 0xFC000000) == 0x94000000) return at + 4;
        }
    };
    // The stack of leaf <- dwarf_frame <- middle <- outer <- start, laid out as their
    // prologues leave it (see tests/fixtures/macho/unwind_functions.c and the disassembly).
    zvz_unwind_test::LowMemory stackMemory(4096, 0x30000000);
    uint64_t* s = stackMemory.as<uint64_t>(1024);
    const uint64_t S = reinterpret_cast<uint64_t>(s);
    s[0] = S + 48;             // dwarf_frame's saved fp: middle's frame record
    s[1] = afterCall(middle);  // dwarf_frame's saved lr
    s[6] = S + 80;             // middle's frame record: outer's
    s[7] = afterCall(outer);
    s[10] = S + 96;  // outer's frame record: start's
    s[11] = afterCall(start);
    s[12] = 0;  // start's frame record ends the chain
    s[13] = 0;
    ZVZUnwindRegisters registers{};
    registers.architecture = ZVZUnwindArchitectureArm64;
    registers.pc = leaf + 4;
    registers.values[30] = afterCall(dwarf);
    registers.values[31] = S;
    registers.values[29] = S;
    EXPECT_EQ(ZVZCompactUnwindTestWalk(registers),
              (std::vector<uint64_t>{leaf + 4, afterCall(dwarf), afterCall(middle), afterCall(outer),
                                     afterCall(start)}));
    std::string log = log_.log();
    EXPECT_NE(log.find("Trying to read dwarf data with offset 14"), std::string::npos) << log;
}

TEST_F(ZVZCompactUnwindTest, LookupRangesModesAndEncodings) {
    ZVZ_REQUIRE_MACHO_FIXTURE("unwind-ios12.dylib");
    ZVZCompactUnwindTestImage image("unwind-ios12.dylib");
    ASSERT_TRUE(image.loaded());
    auto symbols = zvz_macho_test::readSymbols("unwind-ios12.syms");
    const uintptr_t base = image.base();
    ZVZCompactUnwindContext context;
    ASSERT_TRUE(ZVZCompactUnwindInit(&context, image.node().unwindInfo, image.node().ehFrame, base));
    struct Case {
        const char* function;
        uint32_t mode;
    } cases[] = {
        {"fixture_leaf", kZVZCompactUnwindModeFrameless},
        {"fixture_middle", kZVZCompactUnwindModeFrame},
        {"fixture_dwarf_frame", kZVZCompactUnwindModeDwarf},
    };
    for (const auto& c : cases) {
        ZVZCompactUnwindResult result;
        ASSERT_TRUE(ZVZCompactUnwindLookup(&context, base + symbols[c.function] + 4, &result)) << c.function;
        EXPECT_EQ(result.encoding & kZVZCompactUnwindModeMask, c.mode) << c.function;
        EXPECT_EQ(result.functionStart, base + symbols[c.function]) << c.function;
    }
    // The page's last function ends where the next first-level entry starts (the end of
    // __text here): its last byte is found, the next one is not.
    uint32_t index[6];
    std::memcpy(
        index,
        reinterpret_cast<const void*>(image.node().unwindInfo + context.unwindHeader.indexSectionOffset),
        sizeof(index));
    const uint64_t end = base + index[3];
    ZVZCompactUnwindResult result;
    ASSERT_TRUE(ZVZCompactUnwindLookup(&context, end - 1, &result));
    EXPECT_EQ(result.functionEnd, end);
    EXPECT_EQ(result.encoding, kZVZCompactUnwindModeDwarf | 0x14);
    EXPECT_FALSE(ZVZCompactUnwindLookup(&context, end, &result));
    EXPECT_FALSE(ZVZCompactUnwindLookup(&context, base - 4, &result));
    // A bad version or an unreadable section is refused.
    EXPECT_FALSE(ZVZCompactUnwindInit(&context, 8192 + 4096 * 1000000000ull, 0, base));
    EXPECT_FALSE(ZVZCompactUnwindInit(&context, image.node().ehFrame, 0, base));  // version is not 1
}

// Hand-made __unwind_info: one first-level entry over a page of the given kind whose single
// function at offset 0x100 has the given encoding.
void ZVZCompactUnwindTestWrite(uint8_t* at, uint32_t kind, uint32_t encoding) {
    uint32_t words[32] = {};
    // header: version, common encodings (offset 28, 1), personalities (32, 0), index (32, 2)
    uint32_t header[7] = {1, 28, 1, 32, 0, 32, 2};
    std::memcpy(words, header, sizeof(header));
    words[7] = encoding;  // the common encoding
    // first level: {0x100, page at 64, 0}, {0x200, 0, 0}
    uint32_t index[6] = {0x100, 64, 0, 0x200, 0, 0};
    std::memcpy(words + 8, index, sizeof(index));
    words[16] = kind;
    if (kind == 3) {
        uint16_t fields[4] = {12, 1, 16, 0};  // entries at +12 (1), page encodings at +16 (0)
        std::memcpy(words + 17, fields, sizeof(fields));
        words[19] = 0;  // function offset 0, encoding index 0
    } else {
        uint16_t fields[2] = {8, 1};  // entries at +8: {function offset, encoding}
        std::memcpy(words + 17, fields, sizeof(fields));
        words[18] = 0x100;
        words[19] = encoding;
    }
    std::memcpy(at, words, sizeof(words));
}

TEST_F(ZVZCompactUnwindTest, RegularPagesFallBackToTheFramePointerAndEncodingZeroFails) {
    zvz_unwind_test::LowMemory memory(0x4000, 0x40000000);
    ASSERT_NE(memory.data(), nullptr);
    const uintptr_t base = memory.address();
    uint8_t* unwindInfo = memory.data() + 0x1000;
    ZVZBinaryImageDetails details{};
    details.node =
        ZVZBinaryImageRuntimeNode{base, 0x1000, 0, uintptr_t(unwindInfo), 0, ZVZBinaryImageFormatMachO};
    ASSERT_TRUE(ZVZBinaryImageStoreNode(true, &details));
    uint64_t* frame = memory.as<uint64_t>(0x2000);
    frame[0] = 0;
    frame[1] = 0x7777000;
    ZVZUnwindRegisters registers{};
    registers.architecture = ZVZUnwindArchitectureArm64;
    registers.pc = base + 0x140;
    registers.values[29] = reinterpret_cast<uint64_t>(frame);
    registers.values[31] = reinterpret_cast<uint64_t>(frame) - 32;
    registers.values[30] = 0x8888000;

    ZVZCompactUnwindTestWrite(unwindInfo, 2, kZVZCompactUnwindModeFrameless);
    ZVZUnwindRegisters regular = registers;
    bool exact = false;
    ASSERT_TRUE(ZVZUnwindStep(&regular, 2, &exact));
    EXPECT_EQ(regular.pc, 0x7777000u);  // from the frame record, not lr
    EXPECT_NE(log_.log().find("Encountered a regular second-level page"), std::string::npos);

    ZVZCompactUnwindTestWrite(unwindInfo, 3, kZVZCompactUnwindModeFrameless | (2u << 12));
    ZVZUnwindRegisters compressed = registers;
    ASSERT_TRUE(ZVZUnwindStep(&compressed, 2, &exact));
    EXPECT_EQ(compressed.pc, 0x8888000u);  // frameless: lr, and sp past its 32 bytes
    EXPECT_EQ(ZVZUnwindRegistersGetSP(&compressed), reinterpret_cast<uint64_t>(frame));

    ZVZCompactUnwindTestWrite(unwindInfo, 3, 0);
    ZVZCompactUnwindContext context;
    ASSERT_TRUE(ZVZCompactUnwindInit(&context, uintptr_t(unwindInfo), 0, base));
    ZVZCompactUnwindResult result;
    EXPECT_FALSE(ZVZCompactUnwindLookup(&context, base + 0x140, &result));
    EXPECT_NE(log_.log().find("Entry has has no unwind info"), std::string::npos);

    ZVZCompactUnwindTestWrite(unwindInfo, 7, kZVZCompactUnwindModeFrame);
    ASSERT_TRUE(ZVZCompactUnwindInit(&context, uintptr_t(unwindInfo), 0, base));
    EXPECT_FALSE(ZVZCompactUnwindLookup(&context, base + 0x140, &result));
    EXPECT_NE(log_.log().find("Unrecognized header kind"), std::string::npos);
}

}  // namespace
