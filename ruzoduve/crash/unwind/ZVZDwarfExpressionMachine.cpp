/*
 * Evaluates DWARF expressions as a stack machine over a register set.
 * ZVZDwarfExpressionMachineInit zeroes the machine and pushes the initial value.
 * ZVZDwarfExpressionMachinePrepareForExecution reads the ULEB128 length and bounds the body to
 * [start, end). The caller then alternates ZVZDwarfExpressionMachineIsFinished and
 * ZVZDwarfExpressionMachineExecuteNextOpcode until done, and ZVZDwarfExpressionMachineGetResult
 * returns the top of the stack. A stackPointer of -1 is a sticky error state: push and pop set it
 * on overflow or underflow, so one validity check after several pops catches any of them.
 * ZVZDwarfEvalulateExpression runs that whole sequence.
 */
#include "ruzoduve/crash/unwind/ZVZDwarfExpressionMachine.h"

#include <cstring>
#include <utility>

#include "platform/crash/ProcessFacts.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/unwind/ZVZDwarfParse.h"

namespace {

// Counts opcodes executed, not bytes. A skip that branches back onto itself stops after this many
// steps.
constexpr uint32_t kZVZDwarfExpressionMaximumOpcodes = 10000;

// stackPointer is the index of the next free slot. Pushing onto a full stack, or onto an already
// failed one, sets it to -1 and returns false.
bool ZVZDwarfExpressionPush(ZVZDwarfExpressionMachine* machine, uint64_t value) {
    if (machine->stackPointer < 0 || machine->stackPointer >= kZVZDwarfExpressionStackSize) {
        machine->stackPointer = -1;
        return false;
    }
    machine->stack[machine->stackPointer++] = value;
    return true;
}

// Popping an empty stack yields 0 and sets the error state. Callers check validity afterwards
// instead of testing each popped value.
uint64_t ZVZDwarfExpressionPop(ZVZDwarfExpressionMachine* machine) {
    if (machine->stackPointer <= 0) {
        machine->stackPointer = -1;
        return 0;
    }
    return machine->stack[--machine->stackPointer];
}

bool ZVZDwarfExpressionStackValid(const ZVZDwarfExpressionMachine* machine) {
    return machine->stackPointer >= 0;
}

// A cursor over the rest of the expression, to read operands with the bounded readers.
ZVZDwarfCursor ZVZDwarfExpressionOperands(const ZVZDwarfExpressionMachine* machine) {
    return ZVZDwarfCursorMake(machine->cursor, size_t(machine->end - machine->cursor),
                              reinterpret_cast<uintptr_t>(machine->cursor));
}

// Callers pass only sizes 1, 2, 4 or 8, so the read always fits the zeroed 8-byte buffer.
bool ZVZDwarfExpressionRead(uint64_t address, size_t size, uint64_t* value) {
    uint64_t bytes = 0;
    if (!crashrt::readMemory(reinterpret_cast<const void*>(address), &bytes, size)) return false;
    *value = bytes;  // little-endian: the low size bytes, zero-extended
    return true;
}

bool ZVZDwarfExpressionRegister(const ZVZDwarfExpressionMachine* machine, uint64_t number, uint64_t* value) {
    return ZVZDwarfUnwindGetRegisterValue(machine->registers, number, value);
}

// b is popped first, so it is the top and the result is a op b. Pushing 10 then 3 and applying
// 0x1C leaves 7.
bool ZVZDwarfExpressionBinary(ZVZDwarfExpressionMachine* machine, uint8_t opcode) {
    uint64_t b = ZVZDwarfExpressionPop(machine);
    uint64_t a = ZVZDwarfExpressionPop(machine);
    if (!ZVZDwarfExpressionStackValid(machine)) return false;
    int64_t sa = int64_t(a), sb = int64_t(b);
    uint64_t r = 0;
    switch (opcode) {
        case 0x1A:
            r = a & b;
            break;
        case 0x1B:
            // Dividing by zero, or INT64_MIN by -1, would be undefined in C++, so both end the
            // expression instead.
            if (sb == 0 || (sa == INT64_MIN && sb == -1)) return false;
            r = uint64_t(sa / sb);
            break;
        case 0x1C:
            r = a - b;
            break;
        case 0x1D:
            if (b == 0) return false;
            r = a % b;
            break;
        case 0x1E:
            r = a * b;
            break;
        case 0x21:
            r = a | b;
            break;
        case 0x22:
            r = a + b;
            break;
        case 0x24:
            // Shifting by 64 or more is undefined in C++. These cases yield 0, or all sign bits
            // for the arithmetic shift.
            r = b >= 64 ? 0 : a << b;
            break;
        case 0x25:
            r = b >= 64 ? 0 : a >> b;
            break;
        case 0x26:
            r = uint64_t(b >= 64 ? (sa < 0 ? -1 : 0) : sa >> b);
            break;
        case 0x27:
            r = a ^ b;
            break;
        case 0x29:
            // Comparisons are signed and push 1 or 0.
            r = sa == sb;
            break;
        case 0x2A:
            r = sa >= sb;
            break;
        case 0x2B:
            r = sa > sb;
            break;
        case 0x2C:
            r = sa <= sb;
            break;
        case 0x2D:
            r = sa < sb;
            break;
        case 0x2E:
            r = sa != sb;
            break;
        default:
            return false;
    }
    return ZVZDwarfExpressionPush(machine, r);
}

// The signed 16-bit offset counts from the byte after the operand, and the target may be anywhere
// from start up to end inclusive. With next at start + 5, an offset of -5 lands on start but -6 is
// refused. Landing exactly on end finishes the expression. An untaken branch still steps past the
// operand.
bool ZVZDwarfExpressionBranch(ZVZDwarfExpressionMachine* machine, ZVZDwarfCursor* operands, bool taken) {
    int16_t offset = int16_t(ZVZParseUint16AndAdvance(operands));
    if (operands->overrun) return false;
    const uint8_t* next = operands->at;
    if (!taken) {
        machine->cursor = next;
        return true;
    }
    if (offset < 0 ? size_t(-int32_t(offset)) > size_t(next - machine->start)
                   : size_t(offset) > size_t(machine->end - next)) {
        ZVZSDKLOG_WARN("Error: DWARF branch leaves the expression\n");
        return false;
    }
    machine->cursor = next + offset;
    return true;
}

}  // namespace

// The machine is zeroed before any check, so a refused init leaves nothing stale. limit bounds
// both the length prefix and the body. A successful init leaves stackPointer at 1, holding
// initialValue.
bool ZVZDwarfExpressionMachineInit(ZVZDwarfExpressionMachine* machine, const uint8_t* expression,
                                   const uint8_t* limit, const ZVZUnwindRegisters* registers,
                                   uint64_t initialValue) {
    if (!machine) return false;
    std::memset(machine, 0, sizeof(*machine));
    if (reinterpret_cast<uintptr_t>(expression) < 4096 || !limit || limit < expression) return false;
    machine->cursor = expression;
    machine->limit = limit;
    machine->registers = registers;
    return ZVZDwarfExpressionPush(machine, initialValue);
}

// Bytes 0x02 0x31 0x22 give length 2, with start at the 0x31 and end two bytes later. A zero
// length, or one running past limit, is refused.
bool ZVZDwarfExpressionMachinePrepareForExecution(ZVZDwarfExpressionMachine* machine) {
    if (!machine || !machine->cursor) return false;
    ZVZDwarfCursor cursor = ZVZDwarfCursorMake(machine->cursor, size_t(machine->limit - machine->cursor), 0);
    uint64_t length = ZVZParseULEB128AndAdvance(&cursor);
    if (cursor.overrun || length == 0) {
        ZVZSDKLOG_WARN("Error: DWARF expression length is zero\n");
        return false;
    }
    if (length > uint64_t(machine->limit - cursor.at)) {
        ZVZSDKLOG_WARN("Error: DWARF expression runs past its record\n");
        return false;
    }
    machine->start = cursor.at;
    machine->cursor = cursor.at;
    machine->end = cursor.at + length;
    return true;
}

// Also returns true for a null machine, bad pointers or a failed stack, which ends the caller's
// loop. ZVZDwarfExpressionMachineGetResult then rejects a run that did not reach end.
bool ZVZDwarfExpressionMachineIsFinished(const ZVZDwarfExpressionMachine* machine) {
    if (!machine) {
        ZVZSDKLOG_WARN("Error: invalid inputs\n");
        return true;
    }
    if (reinterpret_cast<uintptr_t>(machine->cursor) < 4096 ||
        reinterpret_cast<uintptr_t>(machine->end) < 4096) {
        ZVZSDKLOG_WARN("Error: DWARF machine pointers invalid\n");
        return true;
    }
    if (!ZVZDwarfExpressionStackValid(machine)) {
        ZVZSDKLOG_WARN("Error: DWARF machine stack invalid\n");
        return true;
    }
    return machine->cursor >= machine->end;
}

bool ZVZDwarfExpressionMachineExecuteNextOpcode(ZVZDwarfExpressionMachine* machine) {
    if (!machine || machine->cursor >= machine->end) return false;
    // The pre-increment lets the 10000th opcode run and fails the 10001st.
    if (++machine->executed > kZVZDwarfExpressionMaximumOpcodes) {
        ZVZSDKLOG_WARN("Error: DWARF expression runs too long\n");
        return false;
    }
    uint8_t opcode = *machine->cursor++;
    // The operand cursor covers the rest of the body up to end, so a truncated operand sets
    // overrun instead of reading past the expression.
    ZVZDwarfCursor operands = ZVZDwarfExpressionOperands(machine);
    uint64_t value = 0;
    bool ok = true;
    switch (opcode) {
        case 0x03:  // DW_OP_addr
            ok = ZVZDwarfExpressionPush(machine, ZVZParseUint64AndAdvance(&operands));
            break;
        case 0x06: {  // DW_OP_deref
            uint64_t address = ZVZDwarfExpressionPop(machine);
            if (!ZVZDwarfExpressionStackValid(machine)) return false;
            if (!ZVZDwarfExpressionRead(address, 8, &value)) {
                ZVZSDKLOG_WARN("Error: DW_OP_deref failed to read memory\n");
                return false;
            }
            ZVZSDKLOG_WARN("DW_OP_deref value %p\n", reinterpret_cast<void*>(value));
            ok = ZVZDwarfExpressionPush(machine, value);
            break;
        }
        case 0x08:
            ok = ZVZDwarfExpressionPush(machine, ZVZParseUint8AndAdvance(&operands));
            break;
        case 0x09:
            ok = ZVZDwarfExpressionPush(machine,
                                        uint64_t(int64_t(int8_t(ZVZParseUint8AndAdvance(&operands)))));
            break;
        case 0x0A:
            ok = ZVZDwarfExpressionPush(machine, ZVZParseUint16AndAdvance(&operands));
            break;
        case 0x0B:
            ok = ZVZDwarfExpressionPush(machine,
                                        uint64_t(int64_t(int16_t(ZVZParseUint16AndAdvance(&operands)))));
            break;
        case 0x0C:
            ok = ZVZDwarfExpressionPush(machine, ZVZParseUint32AndAdvance(&operands));
            break;
        case 0x0D:
            ok = ZVZDwarfExpressionPush(machine,
                                        uint64_t(int64_t(int32_t(ZVZParseUint32AndAdvance(&operands)))));
            break;
        case 0x0E:
        case 0x0F:
            ok = ZVZDwarfExpressionPush(machine, ZVZParseUint64AndAdvance(&operands));
            break;
        case 0x10:
            ok = ZVZDwarfExpressionPush(machine, ZVZParseULEB128AndAdvance(&operands));
            break;
        case 0x11:
            ok = ZVZDwarfExpressionPush(machine, uint64_t(ZVZParseLEB128AndAdvance(&operands)));
            break;
        case 0x12:  // DW_OP_dup
            // Checks the stack depth directly because no pop precedes it.
            if (machine->stackPointer <= 0) return false;
            value = machine->stack[machine->stackPointer - 1];
            ZVZSDKLOG_WARN("DW_OP_dup value %lu\n", (unsigned long)value);
            ok = ZVZDwarfExpressionPush(machine, value);
            break;
        case 0x13:  // DW_OP_drop
            ZVZDwarfExpressionPop(machine);
            ok = ZVZDwarfExpressionStackValid(machine);
            break;
        case 0x14:  // DW_OP_over
            // Needs two entries and copies the second from the top. Index 0 of DW_OP_pick below
            // duplicates the top instead.
            if (machine->stackPointer < 2) return false;
            ok = ZVZDwarfExpressionPush(machine, machine->stack[machine->stackPointer - 2]);
            break;
        case 0x15: {  // DW_OP_pick
            uint8_t index = ZVZParseUint8AndAdvance(&operands);
            // Index must be below the stack depth. With 3 entries, index 2 copies the bottom entry
            // and index 3 fails.
            if (operands.overrun || index >= machine->stackPointer) return false;
            ok = ZVZDwarfExpressionPush(machine, machine->stack[machine->stackPointer - 1 - index]);
            break;
        }
        case 0x16:  // DW_OP_swap
            if (machine->stackPointer < 2) return false;
            ZVZSDKLOG_WARN("DW_OP_swap\n");
            std::swap(machine->stack[machine->stackPointer - 1], machine->stack[machine->stackPointer - 2]);
            break;
        case 0x17: {  // DW_OP_rot
            // The top three entries x, y, z (z on top) become z, x, y, with y on top.
            if (machine->stackPointer < 3) return false;
            uint64_t* top = &machine->stack[machine->stackPointer - 1];
            uint64_t first = top[0];
            top[0] = top[-1];
            top[-1] = top[-2];
            top[-2] = first;
            break;
        }
        case 0x19: {  // DW_OP_abs
            int64_t v = int64_t(ZVZDwarfExpressionPop(machine));
            if (!ZVZDwarfExpressionStackValid(machine)) return false;
            // Negating through uint64_t avoids signed overflow. INT64_MIN maps to its own bit
            // pattern.
            ok = ZVZDwarfExpressionPush(machine, uint64_t(v < 0 ? -uint64_t(v) : uint64_t(v)));
            break;
        }
        case 0x1F:  // DW_OP_neg
            value = ZVZDwarfExpressionPop(machine);
            // Unsigned subtraction wraps, so negating 1 yields 0xFFFFFFFFFFFFFFFF.
            ok = ZVZDwarfExpressionStackValid(machine) && ZVZDwarfExpressionPush(machine, 0 - value);
            break;
        case 0x20:  // DW_OP_not
            value = ZVZDwarfExpressionPop(machine);
            ok = ZVZDwarfExpressionStackValid(machine) && ZVZDwarfExpressionPush(machine, ~value);
            break;
        case 0x23: {  // DW_OP_plus_uconst
            uint64_t addend = ZVZParseULEB128AndAdvance(&operands);
            value = ZVZDwarfExpressionPop(machine);
            ZVZSDKLOG_WARN("DW_OP_plus_uconst value %lu\n", (unsigned long)addend);
            // The ULEB addend is added modulo 2^64.
            ok = ZVZDwarfExpressionStackValid(machine) && ZVZDwarfExpressionPush(machine, value + addend);
            break;
        }
        case 0x1A:
        case 0x1B:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x21:
        case 0x22:
        case 0x24:
        case 0x25:
        case 0x26:
        case 0x27:
        case 0x29:
        case 0x2A:
        case 0x2B:
        case 0x2C:
        case 0x2D:
        case 0x2E:
            if (opcode == 0x22) ZVZSDKLOG_WARN("DW_OP_plus\n");
            if (opcode == 0x1A) ZVZSDKLOG_WARN("DW_OP_plus_and\n");
            if (opcode == 0x2E) ZVZSDKLOG_WARN("DW_OP_ne\n");
            ok = ZVZDwarfExpressionBinary(machine, opcode);
            break;
        case 0x28: {  // DW_OP_bra
            value = ZVZDwarfExpressionPop(machine);
            if (!ZVZDwarfExpressionStackValid(machine)) return false;
            // The branch code sets the cursor itself and returns directly, skipping the operand
            // update after the switch. A nonzero popped value takes the branch.
            return ZVZDwarfExpressionBranch(machine, &operands, value != 0);
        }
        case 0x2F:  // DW_OP_skip
            return ZVZDwarfExpressionBranch(machine, &operands, true);
        case 0x90: {  // DW_OP_regx
            uint64_t number = ZVZParseULEB128AndAdvance(&operands);
            // Register numbers come from a ULEB operand. An unknown register or an unreadable
            // value fails the step.
            ok = !operands.overrun && ZVZDwarfExpressionRegister(machine, number, &value) &&
                 ZVZDwarfExpressionPush(machine, value);
            break;
        }
        case 0x92: {  // DW_OP_bregx
            uint64_t number = ZVZParseULEB128AndAdvance(&operands);
            int64_t offset = ZVZParseLEB128AndAdvance(&operands);
            ok = !operands.overrun && ZVZDwarfExpressionRegister(machine, number, &value) &&
                 ZVZDwarfExpressionPush(machine, value + uint64_t(offset));
            break;
        }
        case 0x94: {  // DW_OP_deref_size
            uint8_t size = ZVZParseUint8AndAdvance(&operands);
            uint64_t address = ZVZDwarfExpressionPop(machine);
            if (operands.overrun || !ZVZDwarfExpressionStackValid(machine)) return false;
            ZVZSDKLOG_WARN("DW_OP_deref_size %p size %u\n", reinterpret_cast<void*>(address), size);
            // Only sizes that fit the 8-byte read are accepted. Any other size ends the
            // expression.
            if (size != 1 && size != 2 && size != 4 && size != 8) {
                ZVZSDKLOG_WARN("Error: unrecognized DW_OP_deref_size argument %x\n", size);
                return false;
            }
            if (!ZVZDwarfExpressionRead(address, size, &value)) {
                ZVZSDKLOG_WARN("Error: DW_OP_deref failed to read memory\n");
                return false;
            }
            ok = ZVZDwarfExpressionPush(machine, value);
            break;
        }
        case 0x96:
            break;  // DW_OP_nop
        default:
            // Opcodes 0x30..0x4F push the constants 0..31.
            if (opcode >= 0x30 && opcode <= 0x4F) {
                ZVZSDKLOG_WARN("DW_OP_lit %u\n", unsigned(opcode - 0x30));
                ok = ZVZDwarfExpressionPush(machine, opcode - 0x30u);
            } else if (opcode >= 0x50 && opcode <= 0x6F) {
                ok = ZVZDwarfExpressionRegister(machine, opcode - 0x50u, &value) &&
                     ZVZDwarfExpressionPush(machine, value);
            } else if (opcode >= 0x70 && opcode <= 0x8F) {
                // Opcodes 0x70..0x8F add a signed LEB offset to a register. 0x72 with offset -8
                // pushes register 2's value minus 8.
                int64_t offset = ZVZParseLEB128AndAdvance(&operands);
                ZVZSDKLOG_WARN("DW_OP_breg %d value %d\n", int(opcode - 0x70), int(offset));
                ok = !operands.overrun && ZVZDwarfExpressionRegister(machine, opcode - 0x70u, &value) &&
                     ZVZDwarfExpressionPush(machine, value + uint64_t(offset));
            } else {
                ZVZSDKLOG_WARN("Error: Unrecognized DWARF expression opcode 0x%x\n", opcode);
                return false;
            }
    }
    if (operands.overrun) return false;
    // For opcodes without operands, operands.at has not moved, so the cursor stays just past the
    // opcode.
    machine->cursor = operands.at;
    return ok && ZVZDwarfExpressionStackValid(machine);
}

bool ZVZDwarfExpressionMachineGetResult(const ZVZDwarfExpressionMachine* machine, uint64_t* result) {
    if (!machine || !result) return false;
    // The cursor must sit exactly on end. An expression made only of 0x96 therefore returns
    // initialValue, the untouched top of the stack.
    if (machine->cursor != machine->end) {
        ZVZSDKLOG_WARN("Error: DWARF expression hasn't completed execution\n");
        return false;
    }
    if (machine->stackPointer <= 0) return false;
    *result = machine->stack[machine->stackPointer - 1];
    return true;
}

bool ZVZDwarfEvalulateExpression(const uint8_t* expression, const uint8_t* limit,
                                 const ZVZUnwindRegisters* registers, uint64_t initialValue,
                                 uint64_t* result) {
    ZVZSDKLOG_WARN("starting at %p with initial value %lx\n", static_cast<const void*>(expression),
                   (unsigned long)initialValue);
    // Null inputs are refused before the machine is built. A null limit is refused later by init.
    if (!expression || !result) {
        ZVZSDKLOG_WARN("Error: inputs invalid\n");
        return false;
    }
    ZVZDwarfExpressionMachine machine;
    if (!ZVZDwarfExpressionMachineInit(&machine, expression, limit, registers, initialValue)) {
        ZVZSDKLOG_WARN("Error: unable to init DWARF expression machine\n");
        return false;
    }
    if (!ZVZDwarfExpressionMachinePrepareForExecution(&machine)) {
        ZVZSDKLOG_WARN("Error: unable to prepare for execution\n");
        return false;
    }
    while (!ZVZDwarfExpressionMachineIsFinished(&machine)) {
        if (!ZVZDwarfExpressionMachineExecuteNextOpcode(&machine)) {
            ZVZSDKLOG_WARN("Error: failed to execute DWARF machine opcode\n");
            return false;
        }
    }
    if (!ZVZDwarfExpressionMachineGetResult(&machine, result)) {
        ZVZSDKLOG_WARN("Error: failed to get DWARF expression result\n");
        return false;
    }
    ZVZSDKLOG_WARN("successfully computed expression result\n");
    return true;
}
