/*
 * Steps one frame up the stack by interpreting DWARF call-frame instructions.
 * ZVZDwarfUnwindComputeRegisters drives the work. ZVZDwarfComputeState runs all of the CIE's
 * instructions, then snapshots the row as the target for restore opcodes, then runs the FDE's
 * instructions up to the pc's offset. ZVZDwarfGetCFA turns the final row into a CFA.
 * ZVZDwarfUnwindAssignRegisters recovers each column through ZVZDwarfGetSavedRegister and checks
 * that the step made progress. All intermediate data lives in one ZVZDwarfState. Expression rules
 * keep pointers into the parsed record copy together with its end, and the expression machine is
 * bounded by that end.
 */
#include "ruzoduve/crash/unwind/ZVZDwarfUnwind.h"

#include <cstring>

#include "platform/crash/ProcessFacts.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/unwind/ZVZDwarfExpressionMachine.h"

namespace {

// Gatekeeper for every register operand: only numbers below kZVZUnwindRegisterSlots pass, so each
// later rules[number] write and cfaRegister assignment stays in bounds. `what` only labels the log
// line.
bool ZVZDwarfUnwindRegisterNumber(uint64_t number, const char* what) {
    if (number < kZVZUnwindRegisterSlots) return true;
    ZVZSDKLOG_WARN("Error: Found an invalid %s register number\n", what);
    return false;
}

// Skips an expression block at the cursor, returning its start (the length field).
const uint8_t* ZVZDwarfUnwindTakeBlock(ZVZDwarfCursor* cursor) {
    const uint8_t* start = cursor->at;
    uint64_t length = ZVZParseULEB128AndAdvance(cursor);
    ZVZDwarfCursorSkip(cursor, length);
    return cursor->overrun ? nullptr : start;
}

// factor x alignment with the wrap-around of 64-bit addresses (a corrupt factor must not
// overflow a signed product).
int64_t ZVZDwarfUnwindScale(int64_t factor, int64_t alignment) {
    return int64_t(uint64_t(factor) * uint64_t(alignment));
}

// Replaces the whole rule, so pointers from an earlier expression rule never survive into an
// offset or register rule; the caller must have validated number first.
void ZVZDwarfUnwindSetRule(ZVZDwarfState* state, uint64_t number, uint8_t location, int64_t value,
                           const uint8_t* expression = nullptr, const uint8_t* limit = nullptr) {
    state->row.rules[number] = ZVZDwarfRegisterRule{location, value, expression, limit};
}

}  // namespace

// Decodes one opcode per iteration and applies it to state->row. It tracks `location`, the code
// offset the row being built applies from. It returns true as soon as an advance would step past
// pcOffset. Any bad opcode, bad register or truncated operand returns false at once. In that case
// the row may already hold the partial effects of earlier instructions. state must be initialised
// by the caller, as ZVZDwarfComputeState does.
bool ZVZDwarfInstructionsEnumerate(const ZVZDwarfInstructions* instructions, const uint8_t* limit,
                                   const ZVZDwarfCIERecord* cie, ZVZDwarfState* state, uint64_t pcOffset) {
    if (!instructions || !cie || !state) {
        ZVZSDKLOG_WARN("Error: inputs invalid\n");
        return false;
    }
    ZVZSDKLOG_WARN("Running instructions from %p to %p\n", static_cast<const void*>(instructions->start),
                   static_cast<const void*>(instructions->start + instructions->length));
    // An empty instruction list leaves the state unchanged and counts as success.
    if (!instructions->start || instructions->length == 0) return true;
    ZVZDwarfCursor cursor =
        ZVZDwarfCursorMake(instructions->start, size_t(instructions->length), instructions->address);
    uint64_t location = 0;
    const uint64_t codeAlign = cie->codeAlignFactor;
    const int64_t dataAlign = cie->dataAlignFactor;
    while (cursor.at < cursor.end) {
        uint8_t opcode = ZVZParseUint8AndAdvance(&cursor);
        uint64_t advance = 0;
        bool advances = false;
        uint64_t reg = 0;
        bool ok = true;
        // The top two bits pick the compact forms, which carry their operand in the low six bits;
        // a zero top pair falls through to the full opcode switch.
        switch (opcode & 0xC0) {
            case 0x40:
                // Example: opcode 0x41 with code alignment 4 advances 4 bytes.
                advance = uint64_t(opcode & 0x3F) * codeAlign;
                advances = true;
                ZVZSDKLOG_WARN("DW_CFA_advance_loc %u\n", unsigned(opcode & 0x3F));
                break;
            case 0x80: {
                reg = opcode & 0x3F;
                // Example: 0x9E is register 30 with ULEB factor 1, and with data alignment -8 the
                // register is saved at CFA-8.
                int64_t offset = ZVZDwarfUnwindScale(int64_t(ZVZParseULEB128AndAdvance(&cursor)), dataAlign);
                ZVZSDKLOG_WARN("DW_CFA_offset %u, %lld\n", unsigned(reg), (long long)offset);
                if ((ok = ZVZDwarfUnwindRegisterNumber(reg, "DW_CFA_offset")))
                    ZVZDwarfUnwindSetRule(state, reg, ZVZDwarfRegisterLocationInCFA, offset);
                break;
            }
            case 0xC0:
                reg = opcode & 0x3F;
                if ((ok = ZVZDwarfUnwindRegisterNumber(reg, "DW_CFA_restore")))
                    state->row.rules[reg] = state->initial.rules[reg];
                break;
            default:
                switch (opcode) {
                    case 0x00:
                        ZVZSDKLOG_WARN("DW_CFA_nop\n");
                        break;
                    case 0x01: {
                        uint64_t target =
                            ZVZParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding);
                        ZVZSDKLOG_WARN("DW_CFA_set_loc %lu\n", (unsigned long)target);
                        if (target == kZVZDwarfErrorValue || target < location) {
                            ok = false;
                            break;
                        }
                        advance = target - location;
                        advances = true;
                        break;
                    }
                    case 0x02:
                        advance = ZVZParseUint8AndAdvance(&cursor) * codeAlign;
                        advances = true;
                        ZVZSDKLOG_WARN("DW_CFA_advance_loc1 %lld\n", (long long)advance);
                        break;
                    case 0x03:
                        advance = ZVZParseUint16AndAdvance(&cursor) * codeAlign;
                        advances = true;
                        ZVZSDKLOG_WARN("DW_CFA_advance_loc2 %lld\n", (long long)advance);
                        break;
                    case 0x04:
                        advance = ZVZParseUint32AndAdvance(&cursor) * codeAlign;
                        advances = true;
                        ZVZSDKLOG_WARN("DW_CFA_advance_loc4 %lld\n", (long long)advance);
                        break;
                    case 0x05:    // DW_CFA_offset_extended
                    case 0x11:    // DW_CFA_offset_extended_sf
                    case 0x14:    // DW_CFA_val_offset
                    case 0x15:    // DW_CFA_val_offset_sf
                    case 0x2F: {  // DW_CFA_GNU_negative_offset_extended
                        reg = ZVZParseULEB128AndAdvance(&cursor);
                        // Only the _sf forms read a signed factor; the others read an unsigned
                        // one.
                        int64_t factor = (opcode == 0x11 || opcode == 0x15)
                                             ? ZVZParseLEB128AndAdvance(&cursor)
                                             : int64_t(ZVZParseULEB128AndAdvance(&cursor));
                        // The GNU form negates before scaling: factor 1 with alignment -8 gives
                        // +8, so the register is saved at CFA+8.
                        int64_t offset = ZVZDwarfUnwindScale(
                            opcode == 0x2F ? int64_t(0 - uint64_t(factor)) : factor, dataAlign);
                        if (!(ok = ZVZDwarfUnwindRegisterNumber(reg, "DW_CFA_offset_extended"))) break;
                        ZVZDwarfUnwindSetRule(state, reg,
                                              (opcode == 0x14 || opcode == 0x15)
                                                  ? ZVZDwarfRegisterLocationOffsetFromCFA
                                                  : ZVZDwarfRegisterLocationInCFA,
                                              offset);
                        break;
                    }
                    case 0x06:  // DW_CFA_restore_extended
                        reg = ZVZParseULEB128AndAdvance(&cursor);
                        if ((ok = ZVZDwarfUnwindRegisterNumber(reg, "DW_CFA_restore_extended")))
                            state->row.rules[reg] = state->initial.rules[reg];
                        break;
                    case 0x07:  // DW_CFA_undefined
                        reg = ZVZParseULEB128AndAdvance(&cursor);
                        if ((ok = ZVZDwarfUnwindRegisterNumber(reg, "DW_CFA_undefined")))
                            ZVZDwarfUnwindSetRule(state, reg, ZVZDwarfRegisterLocationUndefined, 0);
                        break;
                    case 0x08:
                        reg = ZVZParseULEB128AndAdvance(&cursor);
                        ZVZSDKLOG_WARN("DW_CFA_same_value %llu\n", (unsigned long long)reg);
                        if ((ok = ZVZDwarfUnwindRegisterNumber(reg, "DW_CFA_same_value")))
                            ZVZDwarfUnwindSetRule(state, reg, ZVZDwarfRegisterLocationNone, 0);
                        break;
                    case 0x09: {
                        reg = ZVZParseULEB128AndAdvance(&cursor);
                        uint64_t other = ZVZParseULEB128AndAdvance(&cursor);
                        ok = ZVZDwarfUnwindRegisterNumber(reg, "DW_CFA_register") &&
                             ZVZDwarfUnwindRegisterNumber(other, "DW_CFA_register value");
                        if (ok)
                            ZVZDwarfUnwindSetRule(state, reg, ZVZDwarfRegisterLocationInRegister,
                                                  int64_t(other));
                        break;
                    }
                    case 0x0A:  // DW_CFA_remember_state
                        // At most kZVZDwarfRememberDepth rows can be pushed; one more fails the
                        // run instead of writing past the array.
                        if (state->rememberedCount >= kZVZDwarfRememberDepth) {
                            ZVZSDKLOG_WARN("Error: DW_CFA_remember_state nested too deep\n");
                            ok = false;
                            break;
                        }
                        // The snapshot is the full row, CFA included, so a later restore_state
                        // also undoes CFA changes made after it.
                        state->remembered[state->rememberedCount++] = state->row;
                        break;
                    case 0x0B:  // DW_CFA_restore_state: the whole row (CFA and rules) comes back
                        if (state->rememberedCount == 0) {
                            ZVZSDKLOG_WARN("Error: DW_CFA_restore_state without a remembered state\n");
                            ok = false;
                            break;
                        }
                        state->row = state->remembered[--state->rememberedCount];
                        break;
                    case 0x0C:  // DW_CFA_def_cfa
                    case 0x12:  // DW_CFA_def_cfa_sf
                        reg = ZVZParseULEB128AndAdvance(&cursor);
                        // Only the _sf form is scaled: def_cfa_sf with -3 and alignment -8 gives
                        // offset 24, while def_cfa keeps its ULEB as bytes. The offset is stored
                        // even if the register check then fails, but failure aborts the run
                        // anyway.
                        state->row.cfaRegisterOffset =
                            opcode == 0x0C
                                ? int64_t(ZVZParseULEB128AndAdvance(&cursor))
                                : ZVZDwarfUnwindScale(ZVZParseLEB128AndAdvance(&cursor), dataAlign);
                        if ((ok = ZVZDwarfUnwindRegisterNumber(reg, "DW_CFA_def_cfa")))
                            state->row.cfaRegister = reg;
                        break;
                    case 0x0D:
                        reg = ZVZParseULEB128AndAdvance(&cursor);
                        if ((ok = ZVZDwarfUnwindRegisterNumber(reg, "DW_CFA_def_cfa_register")))
                            state->row.cfaRegister = reg;
                        break;
                    case 0x0E:
                        state->row.cfaRegisterOffset = int64_t(ZVZParseULEB128AndAdvance(&cursor));
                        break;
                    case 0x13:
                        state->row.cfaRegisterOffset =
                            ZVZDwarfUnwindScale(ZVZParseLEB128AndAdvance(&cursor), dataAlign);
                        break;
                    case 0x0F:
                        // The marker makes ZVZDwarfGetCFA evaluate the expression instead of
                        // reading a register.
                        state->row.cfaRegister = kZVZDwarfCFAIsExpression;
                        state->row.cfaExpression = ZVZDwarfUnwindTakeBlock(&cursor);
                        // The limit lets the evaluator stop at the end of the record copy that
                        // holds the block.
                        state->row.cfaLimit = limit;
                        ok = state->row.cfaExpression != nullptr;
                        break;
                    case 0x10:
                    case 0x16: {
                        reg = ZVZParseULEB128AndAdvance(&cursor);
                        const uint8_t* block = ZVZDwarfUnwindTakeBlock(&cursor);
                        // 0x10 means the register is saved at the address the expression computes;
                        // 0x16 means the register's value is that result. The expression rules
                        // carry no offset, so value is 0.
                        ok = block && ZVZDwarfUnwindRegisterNumber(reg, "DW_CFA_expression");
                        if (ok)
                            ZVZDwarfUnwindSetRule(state, reg,
                                                  opcode == 0x10 ? ZVZDwarfRegisterLocationAtExpression
                                                                 : ZVZDwarfRegisterLocationIsExpression,
                                                  0, block, limit);
                        break;
                    }
                    case 0x2E:
                        // The operand is read only to keep the cursor aligned on the next opcode.
                        ZVZParseULEB128AndAdvance(&cursor);
                        break;  // DW_CFA_GNU_args_size
                    default:
                        ZVZSDKLOG_WARN("Error: Unrecognized DWARF instruction 0x%x\n", opcode);
                        ok = false;
                }
        }
        // Any operand read past the end fails the whole run, even if the opcode's effect was
        // already written to the row.
        if (cursor.overrun) ok = false;
        if (!ok) {
            ZVZSDKLOG_WARN("Error: Failed to execute dwarf instruction 0x%x\n", opcode);
            return false;
        }
        if (advances) {
            // The rows after this advance start past pcOffset: the current row is pc's.
            if (advance > pcOffset - location) return true;
            location += advance;
        }
    }
    return true;
}

// memset sets every rule to location None (0), the CFA to register 0 offset 0, and rememberedCount
// to 0 before the CIE runs.
bool ZVZDwarfComputeState(const ZVZDwarfCFIRecord* record, uint64_t pc, ZVZDwarfState* state) {
    std::memset(state, 0, sizeof(*state));
    const uint8_t* cieLimit = record->cie.bytes + sizeof(record->cie.bytes);
    // INT64_MAX as pcOffset means no advance can stop the CIE, so every one of its instructions
    // applies.
    if (!ZVZDwarfInstructionsEnumerate(&record->cie.instructions, cieLimit, &record->cie, state, INT64_MAX)) {
        ZVZSDKLOG_WARN("Error: Unable to run CIE instructions\n");
        return false;
    }
    // Snapshot taken between the two runs, so restore and restore_extended in the FDE go back to
    // the CIE's rules.
    state->initial = state->row;
    if (pc < record->fde.startAddress) {
        ZVZSDKLOG_WARN("Error: The FDE pcOffset value cannot be negative\n");
        return false;
    }
    const uint8_t* fdeLimit = record->fde.bytes + sizeof(record->fde.bytes);
    if (!ZVZDwarfInstructionsEnumerate(&record->fde.instructions, fdeLimit, &record->cie, state,
                                       pc - record->fde.startAddress)) {
        ZVZSDKLOG_WARN("Error: Unable to run FDE instructions\n");
        return false;
    }
    return true;
}

// A register-based CFA is the register's value plus the offset, with 64-bit wrap-around. An
// expression CFA is evaluated with initial value 0. An unreadable CFA register fails the step.
bool ZVZDwarfGetCFA(const ZVZDwarfState* state, const ZVZUnwindRegisters* registers, uint64_t* cfa) {
    if (state->row.cfaRegister == kZVZDwarfCFAIsExpression) {
        if (!ZVZDwarfEvalulateExpression(state->row.cfaExpression, state->row.cfaLimit, registers, 0, cfa)) {
            ZVZSDKLOG_WARN("Error: failed to compute CFA expression\n");
            return false;
        }
        return true;
    }
    uint64_t base = 0;
    if (!ZVZDwarfUnwindGetRegisterValue(registers, state->row.cfaRegister, &base)) return false;
    *cfa = base + uint64_t(state->row.cfaRegisterOffset);
    return true;
}

// InCFA reads 8 bytes at CFA + value. OffsetFromCFA yields that address itself without reading.
// The expression forms run with the CFA as the initial value. None and Undefined reach default and
// fail, so callers must filter them out first, as ZVZDwarfUnwindAssignRegisters does.
bool ZVZDwarfGetSavedRegister(const ZVZUnwindRegisters* registers, uint64_t cfa,
                              const ZVZDwarfRegisterRule* rule, uint64_t* value) {
    uint64_t address = 0;
    switch (rule->location) {
        case ZVZDwarfRegisterLocationInCFA:
            if (!crashrt::readMemory(reinterpret_cast<const void*>(cfa + uint64_t(rule->value)), value, 8)) {
                ZVZSDKLOG_WARN("Error: Unable to read CFA value\n");
                return false;
            }
            return true;
        case ZVZDwarfRegisterLocationOffsetFromCFA:
            *value = cfa + uint64_t(rule->value);
            return true;
        case ZVZDwarfRegisterLocationInRegister:
            return ZVZDwarfUnwindGetRegisterValue(registers, uint64_t(rule->value), value);
        case ZVZDwarfRegisterLocationAtExpression:
            if (!ZVZDwarfEvalulateExpression(rule->expression, rule->limit, registers, cfa, &address)) {
                ZVZSDKLOG_WARN("Error: unable to evaluate expression\n");
                return false;
            }
            if (!crashrt::readMemory(reinterpret_cast<const void*>(address), value, 8)) {
                ZVZSDKLOG_WARN("Error: Unable to read memory computed from expression\n");
                return false;
            }
            return true;
        case ZVZDwarfRegisterLocationIsExpression:
            if (!ZVZDwarfEvalulateExpression(rule->expression, rule->limit, registers, cfa, value)) {
                ZVZSDKLOG_WARN("Error: unable to evaluate expression\n");
                return false;
            }
            return true;
        default:
            ZVZSDKLOG_WARN("Error: Unrecognized register save location 0x%x\n", rule->location);
            return false;
    }
}

// out starts as a copy of the callee's registers, so columns with rule None keep their value. Only
// columns the architecture has are visited, so rules for higher numbers are ignored. Each rule
// reads the callee's `registers`, never `out`, so the order in which columns are restored cannot
// feed one recovered value into another rule.
bool ZVZDwarfUnwindAssignRegisters(const ZVZDwarfState* state, const ZVZUnwindRegisters* registers,
                                   uint64_t cfa, ZVZUnwindRegisters* out) {
    *out = *registers;
    const ZVZUnwindArchitecture architecture = registers->architecture;
    const uint32_t columns = ZVZUnwindColumnCount(architecture);
    const uint32_t returnColumn = ZVZUnwindReturnAddressColumn(architecture);
    bool returnUndefined = false;
    for (uint32_t column = 0; column < columns; ++column) {
        const ZVZDwarfRegisterRule& rule = state->row.rules[column];
        if (rule.location == ZVZDwarfRegisterLocationNone) continue;
        if (rule.location == ZVZDwarfRegisterLocationUndefined) {
            if (column == returnColumn) returnUndefined = true;
            continue;
        }
        uint64_t value = 0;
        if (!ZVZDwarfGetSavedRegister(registers, cfa, &rule, &value) ||
            !ZVZDwarfUnwindSetRegisterValue(out, column, value)) {
            ZVZSDKLOG_WARN("Error: Unable to restore register value\n");
            return false;
        }
    }
    // With no rule for it, the return address is still in its register (arm64: lr).
    if (state->row.rules[returnColumn].location == ZVZDwarfRegisterLocationNone &&
        architecture == ZVZUnwindArchitectureArm64)
        out->pc = ZVZUnwindRegistersGetLR(registers);
    // sp is written after the loop, so the CFA overrides any rule that recovered the sp column.
    ZVZUnwindRegistersSetSP(out, cfa);
    // Returns before the progress check, so a frame that ends the stack succeeds even when sp did
    // not move.
    if (returnUndefined) {
        out->pc = 0;  // the outermost frame: the stack ends here
        return true;
    }
    uint64_t oldSP = ZVZUnwindRegistersGetSP(registers);
    // The step fails only when both sp and pc are unchanged; a change in either counts as
    // progress.
    if (cfa == oldSP && out->pc == registers->pc) {
        ZVZSDKLOG_WARN("Error: Stack pointer hasn't changed\n");
        return false;
    }
    return true;
}

// Works on local copies and writes *registers only on full success, so a failed step leaves the
// caller's registers untouched.
bool ZVZDwarfUnwindComputeRegisters(const ZVZDwarfCFIRecord* record, ZVZUnwindRegisters* registers) {
    if (!record || !registers) return false;
    ZVZDwarfState state;
    if (!ZVZDwarfComputeState(record, registers->pc, &state)) return false;
    uint64_t cfa = 0;
    if (!ZVZDwarfGetCFA(&state, registers, &cfa)) {
        ZVZSDKLOG_WARN("Error: failed to get CFA\n");
        return false;
    }
    ZVZUnwindRegisters caller;
    if (!ZVZDwarfUnwindAssignRegisters(&state, registers, cfa, &caller)) {
        ZVZSDKLOG_ERROR("Error: Unable to assign DWARF registers\n");
        return false;
    }
    *registers = caller;
    return true;
}
