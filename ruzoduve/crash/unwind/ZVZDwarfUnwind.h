#pragma once
// Call-frame information interpreter: runs a CIE's and an FDE's instructions up to a pc
// and computes the caller's registers from the resulting row.
//
// What a caller may rely on:
// - The row used for a pc is the one in force at that pc: instructions after an advance
//   past pcOffset are not applied; instructions before the first advance apply from the
//   FDE's start.
// - Instructions: nop, set_loc, advance_loc(1/2/4), offset, offset_extended(_sf),
//   restore, restore_extended (back to the CIE's rule), undefined, same_value, register,
//   remember_state/restore_state (16 deep), def_cfa, def_cfa_sf, def_cfa_register,
//   def_cfa_offset, def_cfa_offset_sf, def_cfa_expression, expression, val_offset(_sf),
//   val_expression, GNU_args_size (ignored), GNU_negative_offset_extended. Anything else
//   fails the step. Register numbers above 31 fail; rules for numbers the architecture
//   does not have (x86-64 above 16) are kept and ignored.
// - ZVZDwarfUnwindComputeRegisters replaces the registers by the caller's: sp = CFA, pc =
//   the return-address column's value (arm64: a rule for lr sets lr and pc; no rule keeps
//   pc = lr). An undefined return address ends the stack: pc becomes 0 (true). The step
//   fails unless it progresses: sp or pc changed (a signal handler on an alternate stack
//   may have its caller's frames below it, so the CFA need not lie above the old sp).
// - Reads of saved registers and expressions go through validated kernel reads; a failed
//   read fails the step. No allocation; async-signal-safe.

#include <cstdint>

#include "ruzoduve/crash/unwind/ZVZDwarfParse.h"
#include "ruzoduve/crash/unwind/ZVZUnwindRegisters.h"

enum ZVZDwarfRegisterLocation : uint8_t {
    ZVZDwarfRegisterLocationNone = 0,           // same value
    ZVZDwarfRegisterLocationInCFA = 1,          // saved at CFA + value
    ZVZDwarfRegisterLocationOffsetFromCFA = 2,  // the value is CFA + value
    ZVZDwarfRegisterLocationInRegister = 3,     // the value of register `value`
    ZVZDwarfRegisterLocationAtExpression = 4,   // saved at the expression's result
    ZVZDwarfRegisterLocationIsExpression = 5,   // the value is the expression's result
    ZVZDwarfRegisterLocationUndefined = 6,      // not recoverable
};

inline constexpr uint32_t kZVZDwarfRememberDepth = 16;
inline constexpr uint64_t kZVZDwarfCFAIsExpression = 32;

struct ZVZDwarfRegisterRule {
    uint8_t location;
    int64_t value;
    const uint8_t* expression;  // its length field, inside a record copy
    const uint8_t* limit;       // end of that record copy
};

struct ZVZDwarfRow {
    uint64_t cfaRegister;  // kZVZDwarfCFAIsExpression: the CFA is cfaExpression's result
    int64_t cfaRegisterOffset;
    const uint8_t* cfaExpression;
    const uint8_t* cfaLimit;
    ZVZDwarfRegisterRule rules[kZVZUnwindRegisterSlots];
};

struct ZVZDwarfState {
    ZVZDwarfRow row;
    ZVZDwarfRow initial;  // the CIE's row, for restore
    ZVZDwarfRow remembered[kZVZDwarfRememberDepth];
    uint32_t rememberedCount;
};

// Runs instructions (a CIE's or an FDE's) on state up to pcOffset; limit is the end of the
// record copy the instructions lie in.
bool ZVZDwarfInstructionsEnumerate(const ZVZDwarfInstructions* instructions, const uint8_t* limit,
                                   const ZVZDwarfCIERecord* cie, ZVZDwarfState* state, uint64_t pcOffset);
// The state for pc: the CIE's instructions, then the FDE's up to pc.
bool ZVZDwarfComputeState(const ZVZDwarfCFIRecord* record, uint64_t pc, ZVZDwarfState* state);
bool ZVZDwarfGetCFA(const ZVZDwarfState* state, const ZVZUnwindRegisters* registers, uint64_t* cfa);
bool ZVZDwarfGetSavedRegister(const ZVZUnwindRegisters* registers, uint64_t cfa,
                              const ZVZDwarfRegisterRule* rule, uint64_t* value);
bool ZVZDwarfUnwindAssignRegisters(const ZVZDwarfState* state, const ZVZUnwindRegisters* registers,
                                   uint64_t cfa, ZVZUnwindRegisters* out);
// Replaces registers by the caller's; registers->pc is the lookup pc (already adjusted by
// the driver).
bool ZVZDwarfUnwindComputeRegisters(const ZVZDwarfCFIRecord* record, ZVZUnwindRegisters* registers);
