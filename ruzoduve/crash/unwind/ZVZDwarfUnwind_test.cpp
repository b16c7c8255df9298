/*
 * Tests the CFI interpreter, the expression machine and the record parser. ZVZDwarfTestBytes
 * assembles raw CIE, FDE and expression bytes. ZVZDwarfTestSection lays out one CIE and one FDE in
 * a buffer and parses them with ZVZDwarfParseCFIFromFDERecordOffset. The stepping tests then run
 * ZVZDwarfUnwindComputeRegisters against a fake stack in zvz_unwind_test::LowMemory, whose words
 * hold known values. Expected registers are derived by hand from the instruction bytes and the
 * CIE's alignment factors. The expression and parser tests call the evaluator, the LEB128 readers
 * and the pointer-encoding reader directly with small hand-built inputs.
 */
#include "ruzoduve/crash/unwind/ZVZDwarfUnwind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ruzoduve/crash/unwind/LowMemoryTestSupport.h"
#include "ruzoduve/crash/unwind/ZVZDwarfExpressionMachine.h"
#include "ruzoduve/crash/unwind/ZVZDwarfParse.h"

namespace {

// Little-endian bytes of CFI records and expressions.
struct ZVZDwarfTestBytes {
    // Bytes accumulate in emission order; each builder returns *this so the calls chain.
    std::vector<uint8_t> v;
    ZVZDwarfTestBytes& u8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    // raw copies the host's in-memory bytes, so these fixed-width helpers produce little-endian
    // data only on a little-endian host.
    ZVZDwarfTestBytes& u16(uint16_t x) { return raw(&x, 2); }
    ZVZDwarfTestBytes& u32(uint32_t x) { return raw(&x, 4); }
    ZVZDwarfTestBytes& u64(uint64_t x) { return raw(&x, 8); }
    ZVZDwarfTestBytes& raw(const void* p, size_t n) {
        auto b = static_cast<const uint8_t*>(p);
        v.insert(v.end(), b, b + n);
        return *this;
    }
    // Seven bits per byte, high bit set while more remain. Example: 300 becomes 0xAC 0x02.
    ZVZDwarfTestBytes& uleb(uint64_t x) {
        do {
            uint8_t byte = x & 0x7F;
            x >>= 7;
            v.push_back(byte | (x ? 0x80 : 0));
        } while (x);
        return *this;
    }
    // Stops once the remaining value is pure sign and the emitted byte's bit 6 matches it.
    // Example: -3 becomes the single byte 0x7D.
    ZVZDwarfTestBytes& sleb(int64_t x) {
        bool more = true;
        while (more) {
            uint8_t byte = x & 0x7F;
            x >>= 7;
            more = !((x == 0 && !(byte & 0x40)) || (x == -1 && (byte & 0x40)));
            v.push_back(byte | (more ? 0x80 : 0));
        }
        return *this;
    }
    ZVZDwarfTestBytes& bytes(const ZVZDwarfTestBytes& other) { return raw(other.v.data(), other.v.size()); }
    // An expression block: ULEB length, then the opcodes.
    ZVZDwarfTestBytes& block(const ZVZDwarfTestBytes& other) { return uleb(other.v.size()).bytes(other); }
};

// Every test pc is written as an offset from this start address; the FDE covers 0x100 bytes from
// it.
constexpr uint64_t kZVZDwarfTestStart = 0x100000;

// A CIE and one FDE (absolute 8-byte addresses) laid out in one section.
class ZVZDwarfTestSection {
  public:
    // Defaults describe an arm64-style CIE: code alignment 4, data alignment -8, return column 30,
    // pointer-encoding augmentation.
    ZVZDwarfTestSection(const ZVZDwarfTestBytes& cieInstructions, const ZVZDwarfTestBytes& fdeInstructions,
                        uint64_t codeAlign = 4, int64_t dataAlign = -8, uint8_t returnRegister = 30,
                        const char* augmentation = "zR") {
        ZVZDwarfTestBytes cie;
        // The zero id marks the record as a CIE; version 1, then the NUL-terminated augmentation
        // string.
        cie.u32(0).u8(1).raw(augmentation, std::strlen(augmentation) + 1).uleb(codeAlign).sleb(dataAlign);
        cie.u8(returnRegister);
        if (augmentation[0] == 'z') {
            ZVZDwarfTestBytes data;
            for (const char* letter = augmentation + 1; *letter; ++letter)
                if (*letter == 'R') data.u8(0x00);
            cie.block(data);
        }
        cie.bytes(cieInstructions);
        while ((cie.v.size() + 4) % 8) cie.u8(0);
        bytes_.u32(uint32_t(cie.v.size())).bytes(cie);
        fdeOffset_ = bytes_.v.size();
        ZVZDwarfTestBytes fde;
        // The CIE pointer is the distance from this field, at fdeOffset_ + 4, back to the CIE at
        // offset 0.
        fde.u32(uint32_t(fdeOffset_ + 4)).u64(kZVZDwarfTestStart).u64(0x100);
        if (augmentation[0] == 'z') fde.uleb(0);
        fde.bytes(fdeInstructions);
        while ((fde.v.size() + 4) % 8) fde.u8(0);
        // The trailing zero length ends the section.
        bytes_.u32(uint32_t(fde.v.size())).bytes(fde).u32(0);
    }
    uintptr_t base() const { return reinterpret_cast<uintptr_t>(bytes_.v.data()); }
    bool parse(ZVZDwarfCFIRecord* record) const {
        return ZVZDwarfParseCFIFromFDERecordOffset(record, base(), fdeOffset_);
    }

  private:
    ZVZDwarfTestBytes bytes_;
    size_t fdeOffset_ = 0;
};

// Only the architecture, pc and sp are set; every other register starts at zero.
ZVZUnwindRegisters ZVZDwarfTestRegisters(ZVZUnwindArchitecture architecture, uint64_t pc,
                                         const uint64_t* stack) {
    ZVZUnwindRegisters registers{};
    registers.architecture = architecture;
    registers.pc = pc;
    ZVZUnwindRegistersSetSP(&registers, reinterpret_cast<uint64_t>(stack));
    return registers;
}

// Runs a step at pc over a stack; false when the step fails.
bool ZVZDwarfTestStep(const ZVZDwarfTestSection& section, ZVZUnwindRegisters* registers) {
    // The record is heap-allocated; it holds fixed-size copies of both records, which the
    // interpreter bounds its reads with.
    auto record = std::make_unique<ZVZDwarfCFIRecord>();
    if (!section.parse(record.get())) return false;
    return ZVZDwarfUnwindComputeRegisters(record.get(), registers);
}

// CFA = register 31 + 0 until an FDE instruction changes it.
const ZVZDwarfTestBytes kZVZDwarfTestArm64CIE =
    ZVZDwarfTestBytes().u8(0x0C).uleb(31).uleb(0);  // def_cfa sp+0

TEST(ZVZDwarfUnwindTest, Arm64FrameGivesSavedLrFpAndCfa) {
    // stp x29, x30, [sp, #-16]!; mov x29, sp: CFA = fp + 16, lr at CFA-8, fp at CFA-16.
    ZVZDwarfTestBytes fde;
    // Code alignment 4, so 0x41 moves the location to 4.
    fde.u8(0x41).u8(0x0E).uleb(16);           // advance 1 (4 bytes), def_cfa_offset 16
    // 0x9E is register 30 with factor 1 (-8), and 0x9D is register 29 with factor 2 (-16).
    fde.u8(0x9E).uleb(1).u8(0x9D).uleb(2);    // offset lr CFA-8, fp CFA-16
    fde.u8(0x41).u8(0x0C).uleb(29).uleb(16);  // advance 1, def_cfa fp+16
    ZVZDwarfTestSection section(kZVZDwarfTestArm64CIE, fde);
    zvz_unwind_test::LowMemory memory(4096);
    uint64_t* stack = memory.as<uint64_t>();
    stack[0] = 0xAAAA0000;  // saved fp
    stack[1] = 0xBBBB0000;  // saved lr
    ZVZUnwindRegisters registers =
        ZVZDwarfTestRegisters(ZVZUnwindArchitectureArm64, kZVZDwarfTestStart + 0x20, stack);
    ZVZUnwindRegistersSetFP(&registers, reinterpret_cast<uint64_t>(stack));
    ASSERT_TRUE(ZVZDwarfTestStep(section, &registers));
    EXPECT_EQ(registers.pc, 0xBBBB0000u);
    EXPECT_EQ(registers.values[30], 0xBBBB0000u);  // register 30 sets lr and pc
    EXPECT_EQ(ZVZUnwindRegistersGetFP(&registers), 0xAAAA0000u);
    // fp pointed at stack, so CFA = stack + 16, and the loads come from stack[1] for lr and
    // stack[0] for fp.
    EXPECT_EQ(ZVZUnwindRegistersGetSP(&registers), reinterpret_cast<uint64_t>(stack) + 16);
}

TEST(ZVZDwarfUnwindTest, RowsFollowTheLocation) {
    // Code alignment 4: advances of 1 and 2 put the location at 12, where the CFA offset
    // becomes 32. An FDE starting with an advance runs nothing at its start address.
    ZVZDwarfTestBytes fde;
    // Advances of 4 and 8 put the CFA-offset change at location 12.
    fde.u8(0x41).u8(0x42).u8(0x0E).uleb(32);
    ZVZDwarfTestSection section(kZVZDwarfTestArm64CIE, fde);
    auto record = std::make_unique<ZVZDwarfCFIRecord>();
    ASSERT_TRUE(section.parse(record.get()));
    struct Case {
        uint64_t offset;
        int64_t cfaOffset;
    } cases[] = {{0, 0}, {11, 0}, {12, 32}, {0xFF, 32}};
    for (const auto& c : cases) {
        ZVZDwarfState state;
        ASSERT_TRUE(ZVZDwarfComputeState(record.get(), kZVZDwarfTestStart + c.offset, &state));
        EXPECT_EQ(state.row.cfaRegisterOffset, c.cfaOffset) << c.offset;
        EXPECT_EQ(state.row.cfaRegister, 31u);
    }
    ZVZDwarfState state;
    // A pc below the FDE's start fails rather than wrapping to a huge offset.
    EXPECT_FALSE(ZVZDwarfComputeState(record.get(), kZVZDwarfTestStart - 1, &state));
}

TEST(ZVZDwarfUnwindTest, AddedInstructions) {
    const uint64_t stackWords = 16;
    struct Case {
        const char* name;
        ZVZDwarfTestBytes fde;
        uint64_t pcOffset;
        bool ok;
        int64_t cfaOffset;  // from the stack base
        uint64_t pc;        // expected new pc (lr column on arm64)
        uint64_t x19;       // expected x19
    };
    // stack[i] = 0x1000 * (i + 1)
    std::vector<Case> cases;
    // Each case is one FDE run on a fresh section at pcOffset. Expected values are the CFA as an
    // offset from the stack base, the new pc, and x19.
    auto add = [&](const char* name, ZVZDwarfTestBytes fde, uint64_t pcOffset, bool ok, int64_t cfa,
                   uint64_t pc, uint64_t x19) {
        cases.push_back({name, std::move(fde), pcOffset, ok, cfa, pc, x19});
    };
    // At pcOffset 8 the advance of 4 fits, so restore_state runs and brings back CFA sp+32 and lr
    // at CFA-8, which is base+24, i.e. stack[3] = 0x4000.
    add("remember/restore_state restores CFA and rules",
        ZVZDwarfTestBytes()
            .u8(0x0E)
            .uleb(32)
            .u8(0x9E)
            .uleb(1)
            .u8(0x0A)
            .u8(0x0E)
            .uleb(8)
            .u8(0x07)
            .uleb(30)
            .u8(0x41)
            .u8(0x0B),
        8, true, 32, 0x4000, 19);
    // At pcOffset 2 the advance of 4 does not fit, so restore_state never runs. The inner row
    // holds: CFA base+16, lr at CFA-16, i.e. stack[0].
    add("state inside remember",
        ZVZDwarfTestBytes()
            .u8(0x0E)
            .uleb(32)
            .u8(0x9E)
            .uleb(1)
            .u8(0x0A)
            .u8(0x0E)
            .uleb(16)
            .u8(0x9E)
            .uleb(2)
            .u8(0x41)
            .u8(0x0B),
        2, true, 16, 0x1000, 19);
    add("restore_state without remember fails", ZVZDwarfTestBytes().u8(0x0B), 4, false, 0, 0, 0);
    // 0x93 saves x19 at CFA-8, and 0xD3 restores register 19 to the CIE's rule, which is none, so
    // x19 keeps 19. With no lr rule, pc comes from lr, also 19.
    add("restore brings back the CIE rule (none)",
        ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x93).uleb(1).u8(0x41).u8(0xD3), 8, true, 16, 19, 19);
    add("restore_extended", ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x93).uleb(1).u8(0x41).u8(0x06).uleb(19),
        8, true, 16, 19, 19);
    // Factor 2 × -8 = -16, so x19 is read from base + 16 - 16, i.e. stack[0] = 0x1000.
    add("offset_extended", ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x05).uleb(19).uleb(2), 4, true, 16, 19,
        0x1000);
    add("offset_extended_sf", ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x11).uleb(19).sleb(-1), 4, true, 16,
        19,
        0x4000);  // CFA + 8
    add("GNU_negative_offset_extended", ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x2F).uleb(19).uleb(1), 4,
        true, 16, 19, 0x4000);  // CFA + 8
    // -3 × -8 = 24 bytes above sp.
    add("def_cfa_sf", ZVZDwarfTestBytes().u8(0x12).uleb(31).sleb(-3), 4, true, 24, 19, 19);
    // -5 × -8 = 40.
    add("def_cfa_offset_sf", ZVZDwarfTestBytes().u8(0x13).sleb(-5), 4, true, 40, 19, 19);
    // The val forms read no memory: x19 becomes the address CFA-8 itself, which is known only once
    // the base is.
    add("val_offset", ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x14).uleb(19).uleb(1), 4, true, 16, 19,
        0 /* CFA - 8, set below */);
    add("val_offset_sf", ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x15).uleb(19).sleb(1), 4, true, 16, 19,
        0 /* CFA - 8, set below */);
    // sp still becomes the CFA, base+16, because it is set before the undefined check returns.
    add("undefined return address ends the stack", ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x07).uleb(30), 4,
        true, 16, 0, 19);
    add("GNU_args_size is ignored", ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x2E).uleb(64), 4, true, 16, 19,
        19);
    // x19 takes lr's value from the callee's registers, 19.
    add("register", ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x09).uleb(19).uleb(30), 4, true, 16, 19, 19);
    add("same_value", ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x93).uleb(1).u8(0x08).uleb(19), 4, true, 16,
        19, 19);
    add("register above 31 fails", ZVZDwarfTestBytes().u8(0x05).uleb(40).uleb(1), 4, false, 0, 0, 0);
    add("unknown instruction fails", ZVZDwarfTestBytes().u8(0x3F), 4, false, 0, 0, 0);
    // 0xBF and 0xFF are the compact offset and restore forms carrying 63 in their low six bits.
    add("DW_CFA_offset of register 63 fails", ZVZDwarfTestBytes().u8(0xBF).uleb(1), 4, false, 0, 0, 0);
    add("DW_CFA_restore of register 63 fails", ZVZDwarfTestBytes().u8(0xFF), 4, false, 0, 0, 0);
    // -2^55 × -8 is computed in unsigned arithmetic as 2^58. The step is expected to fail when the
    // saved register is read that far from the CFA.
    add("a huge factor wraps instead of overflowing",
        ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x11).uleb(19).sleb(INT64_MIN / 256), 4, false, 0, 0, 0);
    // The value-expression result itself, 10, becomes x19.
    add("val_expression",
        ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x16).uleb(19).block(ZVZDwarfTestBytes().u8(0x3A)), 4, true,
        16, 19, 10);
    // The evaluator starts from the CFA, so adding 8 yields the address base+24 to read.
    add("expression",
        ZVZDwarfTestBytes().u8(0x0E).uleb(16).u8(0x10).uleb(19).block(ZVZDwarfTestBytes().u8(0x23).uleb(8)),
        4, true, 16, 19, 0);  // x19 saved at CFA + 8 (stack[3]), checked below
    // The expression yields sp + 48, which becomes both the CFA and the new sp.
    add("def_cfa_expression", ZVZDwarfTestBytes().u8(0x0F).block(ZVZDwarfTestBytes().u8(0x8F).sleb(48)), 4,
        true, 48, 19, 19);

    // One region is reused: the fill below resets the words before every case.
    zvz_unwind_test::LowMemory memory(4096);
    for (auto& c : cases) {
        uint64_t* stack = memory.as<uint64_t>();
        // stack[i] = 0x1000 × (i + 1), so stack[3] = 0x4000.
        for (uint64_t i = 0; i < stackWords; ++i) stack[i] = 0x1000 * (i + 1);
        uint64_t base = reinterpret_cast<uint64_t>(stack);
        // These expected values depend on the stack's address and are filled in once it is known.
        if (std::string(c.name) == "val_offset") c.x19 = base + 16 - 8;
        if (std::string(c.name) == "val_offset_sf") c.x19 = base + 16 - 8;
        if (std::string(c.name) == "expression") c.x19 = stack[3];
        if (std::string(c.name) == "state inside remember") c.pc = stack[0];
        if (std::string(c.name) == "remember/restore_state restores CFA and rules") c.pc = stack[3];
        ZVZDwarfTestSection section(kZVZDwarfTestArm64CIE, c.fde);
        ZVZUnwindRegisters registers =
            ZVZDwarfTestRegisters(ZVZUnwindArchitectureArm64, kZVZDwarfTestStart + c.pcOffset, stack);
        registers.values[19] = 19;
        // With x19 and lr both 19, a case that leaves either untouched expects 19.
        registers.values[30] = 19;  // lr, so a frame with no rule for it returns to 19
        bool ok = ZVZDwarfTestStep(section, &registers);
        ASSERT_EQ(ok, c.ok) << c.name;
        // Failing cases check only that the step fails.
        if (!ok) continue;
        EXPECT_EQ(ZVZUnwindRegistersGetSP(&registers), base + uint64_t(c.cfaOffset)) << c.name;
        EXPECT_EQ(registers.pc, c.pc) << c.name;
        EXPECT_EQ(registers.values[19], c.x19) << c.name;
    }
}

TEST(ZVZDwarfUnwindTest, DirectRecursionProgressesAndAStuckFrameFails) {
    // A frame whose CFA is its own sp and whose return address is its own pc cannot be a
    // caller: the step fails. A frame returning into its own function (recursion) is fine.
    ZVZDwarfTestBytes fde;
    // lr is "in register 30", i.e. unchanged. The CFA stays sp + 0, so neither sp nor pc moves and
    // the progress check must reject the step.
    fde.u8(0x09).uleb(30).uleb(30);
    ZVZDwarfTestSection section(kZVZDwarfTestArm64CIE, fde);
    zvz_unwind_test::LowMemory memory(4096);
    uint64_t* stack = memory.as<uint64_t>();
    ZVZUnwindRegisters stuck =
        ZVZDwarfTestRegisters(ZVZUnwindArchitectureArm64, kZVZDwarfTestStart + 8, stack);
    // The return address equals the current pc, so nothing changes.
    stuck.values[30] = kZVZDwarfTestStart + 8;
    EXPECT_FALSE(ZVZDwarfTestStep(section, &stuck));

    ZVZDwarfTestBytes frame;
    frame.u8(0x0E).uleb(16).u8(0x9E).uleb(1);
    ZVZDwarfTestSection recursive(kZVZDwarfTestArm64CIE, frame);
    uint64_t* deep = memory.as<uint64_t>(64);
    // The first step reads lr from deep[1], at CFA-8 = deep+8; the second reads it from deep[3],
    // at deep+24.
    deep[1] = deep[3] = kZVZDwarfTestStart + 0x10;
    ZVZUnwindRegisters registers =
        ZVZDwarfTestRegisters(ZVZUnwindArchitectureArm64, kZVZDwarfTestStart + 0x0F, deep);
    ASSERT_TRUE(ZVZDwarfTestStep(recursive, &registers));
    EXPECT_EQ(registers.pc, kZVZDwarfTestStart + 0x10);
    // Mimics the lookup adjustment the driver makes to a return address: start + 0x0F, still
    // inside the same FDE.
    registers.pc -= 1;
    ASSERT_TRUE(ZVZDwarfTestStep(recursive, &registers));
    // pc repeats, but sp moved from deep+16 to deep+32, which counts as progress.
    EXPECT_EQ(registers.pc, kZVZDwarfTestStart + 0x10);
    EXPECT_EQ(ZVZUnwindRegistersGetSP(&registers), reinterpret_cast<uint64_t>(deep) + 32);
}

TEST(ZVZDwarfUnwindTest, SignalFrameAugmentationAndX86Columns) {
    // x86-64: return address column 16; "zRS" marks a signal frame.
    ZVZDwarfTestBytes cie;
    // On x86-64, register 7 is rsp and 0x90 puts column 16 at CFA-8.
    cie.u8(0x0C).uleb(7).uleb(8).u8(0x90).uleb(1);  // def_cfa rsp+8, ra at CFA-8
    // Code alignment 1, data alignment -8, return column 16, and an empty FDE, so the CIE's row
    // alone decides the step.
    ZVZDwarfTestSection section(cie, ZVZDwarfTestBytes(), 1, -8, 16, "zRS");
    auto record = std::make_unique<ZVZDwarfCFIRecord>();
    ASSERT_TRUE(section.parse(record.get()));
    EXPECT_TRUE(record->cie.signalFrame);
    uint64_t stack[2] = {0x4242, 0};
    ZVZUnwindRegisters registers =
        ZVZDwarfTestRegisters(ZVZUnwindArchitectureX86_64, kZVZDwarfTestStart + 4, stack);
    ASSERT_TRUE(ZVZDwarfUnwindComputeRegisters(record.get(), &registers));
    EXPECT_EQ(registers.pc, 0x4242u);
    // sp = CFA = stack + 8, and pc = stack[0] = 0x4242.
    EXPECT_EQ(registers.values[7], reinterpret_cast<uint64_t>(stack) + 8);
    uint64_t value = 0;
    // Column 17 is beyond the x86-64 columns, so both reads and writes of it are refused.
    EXPECT_FALSE(ZVZDwarfUnwindGetRegisterValue(&registers, 17, &value));
    EXPECT_FALSE(ZVZDwarfUnwindSetRegisterValue(&registers, 17, 1));
}

// Wraps the opcodes in a ULEB-length block, the form the evaluator takes. The limit is the exact
// end of the block, and `initial` is passed through as the starting value.
uint64_t ZVZDwarfTestEvaluate(const ZVZDwarfTestBytes& opcodes, const ZVZUnwindRegisters& registers, bool* ok,
                              uint64_t initial = 0) {
    ZVZDwarfTestBytes expression;
    expression.block(opcodes);
    uint64_t result = 0;
    *ok = ZVZDwarfEvalulateExpression(expression.v.data(), expression.v.data() + expression.v.size(),
                                      &registers, initial, &result);
    return result;
}

TEST(ZVZDwarfExpressionTest, Opcodes) {
    ZVZUnwindRegisters registers{};
    registers.architecture = ZVZUnwindArchitectureX86_64;
    registers.values[7] = 0x7000;  // rsp
    registers.pc = 0x40100B;
    uint64_t memory = 0x1122334455667788;
    uint64_t address = reinterpret_cast<uint64_t>(&memory);
    struct Case {
        const char* name;
        ZVZDwarfTestBytes opcodes;
        bool ok;
        uint64_t result;
    } cases[] = {
        {"lit", ZVZDwarfTestBytes().u8(0x35), true, 5},
        {"minus", ZVZDwarfTestBytes().u8(0x39).u8(0x33).u8(0x1C), true, 6},
        {"mul", ZVZDwarfTestBytes().u8(0x39).u8(0x33).u8(0x1E), true, 27},
        {"or", ZVZDwarfTestBytes().u8(0x39).u8(0x36).u8(0x21), true, 15},
        {"xor", ZVZDwarfTestBytes().u8(0x39).u8(0x33).u8(0x27), true, 10},
        {"and", ZVZDwarfTestBytes().u8(0x39).u8(0x33).u8(0x1A), true, 1},
        {"neg", ZVZDwarfTestBytes().u8(0x33).u8(0x1F), true, uint64_t(-3)},
        {"not", ZVZDwarfTestBytes().u8(0x30).u8(0x20), true, ~uint64_t(0)},
        {"shl", ZVZDwarfTestBytes().u8(0x33).u8(0x34).u8(0x24), true, 48},
        {"shr", ZVZDwarfTestBytes().u8(0x11).sleb(-16).u8(0x31).u8(0x25), true, uint64_t(-16) >> 1},
        {"shra", ZVZDwarfTestBytes().u8(0x11).sleb(-16).u8(0x32).u8(0x26), true, uint64_t(-4)},
        {"lt signed", ZVZDwarfTestBytes().u8(0x11).sleb(-1).u8(0x31).u8(0x2D), true, 1},
        {"le", ZVZDwarfTestBytes().u8(0x31).u8(0x31).u8(0x2C), true, 1},
        {"gt", ZVZDwarfTestBytes().u8(0x31).u8(0x32).u8(0x2B), true, 0},
        {"ge", ZVZDwarfTestBytes().u8(0x32).u8(0x31).u8(0x2A), true, 1},
        {"eq", ZVZDwarfTestBytes().u8(0x32).u8(0x32).u8(0x29), true, 1},
        {"ne", ZVZDwarfTestBytes().u8(0x32).u8(0x32).u8(0x2E), true, 0},
        {"const1u", ZVZDwarfTestBytes().u8(0x08).u8(0xFF), true, 0xFF},
        {"const1s", ZVZDwarfTestBytes().u8(0x09).u8(0xFF), true, uint64_t(-1)},
        {"const2u", ZVZDwarfTestBytes().u8(0x0A).u16(0xFFFE), true, 0xFFFE},
        {"const2s", ZVZDwarfTestBytes().u8(0x0B).u16(0xFFFE), true, uint64_t(-2)},
        {"const4u", ZVZDwarfTestBytes().u8(0x0C).u32(0x80000000), true, 0x80000000},
        {"const4s", ZVZDwarfTestBytes().u8(0x0D).u32(0x80000000), true, uint64_t(int64_t(INT32_MIN))},
        {"const8u", ZVZDwarfTestBytes().u8(0x0E).u64(0x123456789), true, 0x123456789},
        {"const8s", ZVZDwarfTestBytes().u8(0x0F).u64(uint64_t(-9)), true, uint64_t(-9)},
        {"constu", ZVZDwarfTestBytes().u8(0x10).uleb(300), true, 300},
        {"consts", ZVZDwarfTestBytes().u8(0x11).sleb(-300), true, uint64_t(-300)},
        {"drop", ZVZDwarfTestBytes().u8(0x31).u8(0x32).u8(0x13), true, 1},
        {"over", ZVZDwarfTestBytes().u8(0x31).u8(0x32).u8(0x14), true, 1},
        {"pick", ZVZDwarfTestBytes().u8(0x31).u8(0x32).u8(0x33).u8(0x15).u8(2), true, 1},
        {"pick past the stack", ZVZDwarfTestBytes().u8(0x31).u8(0x15).u8(5), false, 0},
        {"swap", ZVZDwarfTestBytes().u8(0x31).u8(0x32).u8(0x16), true, 1},
        {"dup", ZVZDwarfTestBytes().u8(0x33).u8(0x12).u8(0x22), true, 6},
        {"skip", ZVZDwarfTestBytes().u8(0x31).u8(0x2F).u16(1).u8(0x35), true, 1},
        {"bra taken", ZVZDwarfTestBytes().u8(0x31).u8(0x31).u8(0x28).u16(1).u8(0x35), true, 1},
        {"bra not taken", ZVZDwarfTestBytes().u8(0x31).u8(0x30).u8(0x28).u16(1).u8(0x35), true, 5},
        {"bra out of the expression", ZVZDwarfTestBytes().u8(0x31).u8(0x28).u16(40), false, 0},
        {"skip backwards forever", ZVZDwarfTestBytes().u8(0x2F).u16(uint16_t(-3)), false, 0},
        {"deref", ZVZDwarfTestBytes().u8(0x0E).u64(address).u8(0x06), true, memory},
        {"deref_size 2", ZVZDwarfTestBytes().u8(0x0E).u64(address).u8(0x94).u8(2), true, 0x7788},
        {"deref_size 3", ZVZDwarfTestBytes().u8(0x0E).u64(address).u8(0x94).u8(3), false, 0},
        {"deref unmapped", ZVZDwarfTestBytes().u8(0x10).uleb(8).u8(0x06), false, 0},
        {"plus_uconst", ZVZDwarfTestBytes().u8(0x32).u8(0x23).uleb(40), true, 42},
        {"breg7", ZVZDwarfTestBytes().u8(0x77).sleb(-16), true, 0x7000 - 16},
        {"bregx", ZVZDwarfTestBytes().u8(0x92).uleb(7).sleb(8), true, 0x7008},
        {"regx 16 reads pc", ZVZDwarfTestBytes().u8(0x90).uleb(16), true, 0x40100B},
        {"unknown register", ZVZDwarfTestBytes().u8(0x90).uleb(17), false, 0},
        {"unknown opcode", ZVZDwarfTestBytes().u8(0xE0), false, 0},
        {"pop from empty", ZVZDwarfTestBytes().u8(0x13).u8(0x13), false, 0},
        {"truncated operand", ZVZDwarfTestBytes().u8(0x0E).u32(1), false, 0},
        // The C library's PLT expression: rsp + 8 + ((rip & 15) >= 11) << 3.
        {"PLT",
         ZVZDwarfTestBytes()
             .u8(0x77)
             .sleb(8)
             .u8(0x80)
             .sleb(0)
             .u8(0x3F)
             .u8(0x1A)
             .u8(0x3B)
             .u8(0x2A)
             .u8(0x33)
             .u8(0x24)
             .u8(0x22),
         true, 0x7000 + 16},
    };
    // Results are compared only where the evaluation succeeded as expected.
    for (const auto& c : cases) {
        bool ok = false;
        uint64_t result = ZVZDwarfTestEvaluate(c.opcodes, registers, &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (ok && c.ok) {
            EXPECT_EQ(result, c.result) << c.name;
        }
    }
    // With rip & 15 = 10 the comparison gives 0, so the PLT expression yields rsp + 8.
    registers.pc = 0x40100A;  // rip & 15 = 10: below 11
    bool ok = false;
    EXPECT_EQ(ZVZDwarfTestEvaluate(cases[std::size(cases) - 1].opcodes, registers, &ok), 0x7000u + 8);
    EXPECT_TRUE(ok);
}

TEST(ZVZDwarfExpressionTest, StackHoldsOneHundredValues) {
    ZVZUnwindRegisters registers{};
    registers.architecture = ZVZUnwindArchitectureArm64;
    ZVZDwarfTestBytes ninetyNine, oneHundred;
    for (int i = 0; i < 99; ++i) ninetyNine.u8(0x31);
    for (int i = 0; i < 100; ++i) oneHundred.u8(0x31);
    bool ok = false;
    // The initial value 7 plus 99 pushes fills the stack to exactly 100 entries.
    ZVZDwarfTestEvaluate(ninetyNine, registers, &ok, 7);  // 1 + 99 values
    EXPECT_TRUE(ok);
    ZVZDwarfTestEvaluate(oneHundred, registers, &ok, 7);  // the 101st push
    EXPECT_FALSE(ok);
    // Expressions of zero length, or longer than their record, fail.
    uint8_t empty[1] = {0};
    uint64_t result = 0;
    // A length byte of 0 is an empty expression.
    EXPECT_FALSE(ZVZDwarfEvalulateExpression(empty, empty + 1, &registers, 0, &result));
    uint8_t past[2] = {5, 0x31};
    // The length claims 5 bytes, but the limit leaves only one after it.
    EXPECT_FALSE(ZVZDwarfEvalulateExpression(past, past + 2, &registers, 0, &result));
}

TEST(ZVZDwarfParseTest, LEB128AndEncodings) {
    // A 9-byte ULEB128 is cut after 8 bytes (56 bits); the cursor stays on the 9th byte.
    uint8_t nine[] = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    // Only the first eight bytes contribute to the value, giving 1.
    ZVZDwarfCursor cursor = ZVZDwarfCursorMake(nine, sizeof(nine), 0x1000);
    EXPECT_EQ(ZVZParseULEB128AndAdvance(&cursor), 1u);
    EXPECT_EQ(cursor.at, nine + 8);
    uint8_t negative[] = {0x7F};
    cursor = ZVZDwarfCursorMake(negative, 1, 0x1000);
    // 0x7F has bit 6 set, so it sign-extends to -1.
    EXPECT_EQ(ZVZParseLEB128AndAdvance(&cursor), -1);
    uint8_t unterminated[] = {0x80, 0x80};
    cursor = ZVZDwarfCursorMake(unterminated, 2, 0x1000);
    ZVZParseULEB128AndAdvance(&cursor);
    // Both bytes have the continuation bit set, so the read runs off the end.
    EXPECT_TRUE(cursor.overrun);

    // Each encoding reads these same four bytes (-16) at cursor address 0x2000. The expected
    // values show sign extension, zero extension, a result relative to 0x2000, a result relative
    // to the data base 0x9000, the error value when no base is available, and 0 for 0xFF.
    int32_t relative = -16;
    struct Case {
        uint8_t encoding;
        uintptr_t dataBase;
        uint64_t expected;
    } cases[] = {
        {0x0B, 0, uint64_t(-16)},       {0x03, 0, 0xFFFFFFF0},
        {0x1B, 0, 0x2000 - 16},         {0x3B, 0x9000, 0x9000 - 16},
        {0x3B, 0, kZVZDwarfErrorValue}, {0x2B, 0, kZVZDwarfErrorValue},
        {0x05, 0, kZVZDwarfErrorValue}, {0xFF, 0, 0},
    };
    for (const auto& c : cases) {
        cursor = ZVZDwarfCursorMake(reinterpret_cast<const uint8_t*>(&relative), 4, 0x2000, c.dataBase);
        EXPECT_EQ(ZVZParseAddressWithEncodingAndAdvance(&cursor, c.encoding), c.expected) << int(c.encoding);
    }
    // Indirect: the pointer stored at the computed address.
    uint64_t target = 0xABCDEF;
    uint64_t pointer = reinterpret_cast<uint64_t>(&target);
    cursor = ZVZDwarfCursorMake(reinterpret_cast<const uint8_t*>(&pointer), 8, 0x2000);
    // The computed value is an address, and the pointer stored there is returned.
    EXPECT_EQ(ZVZParseAddressWithEncodingAndAdvance(&cursor, 0x80), 0xABCDEFu);
}

TEST(ZVZDwarfParseTest, RefusesBrokenRecords) {
    ZVZDwarfTestSection good(kZVZDwarfTestArm64CIE, ZVZDwarfTestBytes());
    auto record = std::make_unique<ZVZDwarfCFIRecord>();
    ASSERT_TRUE(good.parse(record.get()));
    EXPECT_EQ(record->fde.startAddress, kZVZDwarfTestStart);
    EXPECT_EQ(record->fde.rangeSize, 0x100u);
    EXPECT_EQ(record->cie.codeAlignFactor, 4u);
    EXPECT_EQ(record->cie.dataAlignFactor, -8);
    EXPECT_EQ(record->cie.returnAddressRegister, 30u);
    // Offset 0 is the CIE itself, not an FDE.
    EXPECT_FALSE(ZVZDwarfParseCFIFromFDERecordOffset(record.get(), good.base(), 0));
    EXPECT_FALSE(ZVZDwarfParseCFIFromFDERecordOffset(record.get(), 0, 24));
    // A base near the top of the address space would wrap when the offset is added, so the parse
    // must fail.
    EXPECT_FALSE(ZVZDwarfParseCFIFromFDERecordOffset(record.get(), UINTPTR_MAX - 4, 24));
    ZVZDwarfTestSection unknownLetter(kZVZDwarfTestArm64CIE, ZVZDwarfTestBytes(), 4, -8, 30, "zRQ");
    // An augmentation letter the parser does not know fails the parse.
    EXPECT_FALSE(unknownLetter.parse(record.get()));
    ZVZDwarfTestSection notZ(kZVZDwarfTestArm64CIE, ZVZDwarfTestBytes(), 4, -8, 30, "eh");
    EXPECT_FALSE(notZ.parse(record.get()));
    ZVZDwarfTestSection noAugmentation(kZVZDwarfTestArm64CIE, ZVZDwarfTestBytes(), 4, -8, 30, "");
    // Without a 'z', the CIE has no augmentation data and the FDE has no augmentation length, and
    // both parse.
    EXPECT_TRUE(noAugmentation.parse(record.get()));
    // An unmapped record is a failed parse, not a fault.
    EXPECT_FALSE(ZVZDwarfParseCFIFromFDERecordOffset(record.get(), 8, 8));
}

}  // namespace
