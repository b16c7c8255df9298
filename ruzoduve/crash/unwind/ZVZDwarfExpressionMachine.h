#pragma once
// The DWARF expression stack machine of call-frame information (DW_CFA_def_cfa_expression,
// DW_CFA_expression, DW_CFA_val_expression): 100 64-bit values, reading registers from an
// unwind step's registers and memory through validated kernel reads.
//
// What a caller may rely on:
// - An expression is a ULEB128 length followed by that many bytes of opcodes; every
//   byte it reads lies before limit (the end of the record it came from), and a branch
//   may only land inside the expression. At most 10,000 opcodes run (a loop ends there,
//   as a failure).
// - Pushing a 101st value or popping from an empty stack invalidates the stack: the
//   expression fails.
// - The result is the top of the stack when the opcodes ended exactly at the end.
// - Opcodes: addr, deref, const1u..const8s, constu, consts, dup, drop, over, pick, swap,
//   rot, abs, and, div, minus, mod, mul, neg, not, or, plus, plus_uconst, shl, shr, shra,
//   xor, bra, eq, ge, gt, le, lt, ne, skip, lit0..31, reg0..31, breg0..31, regx, bregx,
//   deref_size (1, 2, 4, 8), nop. Comparisons are signed, as DWARF defines them. Any other
//   opcode fails the expression.
// - No allocation; async-signal-safe.

#include <cstdint>

#include "ruzoduve/crash/unwind/ZVZUnwindRegisters.h"

inline constexpr int32_t kZVZDwarfExpressionStackSize = 100;

struct ZVZDwarfExpressionMachine {
    uint64_t stack[kZVZDwarfExpressionStackSize];
    int32_t stackPointer;  // next free slot; -1 once an overflow or underflow invalidated it
    const uint8_t* cursor;
    const uint8_t* start;
    const uint8_t* end;
    const uint8_t* limit;
    const ZVZUnwindRegisters* registers;
    uint32_t executed;
};

bool ZVZDwarfExpressionMachineInit(ZVZDwarfExpressionMachine* machine, const uint8_t* expression,
                                   const uint8_t* limit, const ZVZUnwindRegisters* registers,
                                   uint64_t initialValue);
bool ZVZDwarfExpressionMachinePrepareForExecution(ZVZDwarfExpressionMachine* machine);
bool ZVZDwarfExpressionMachineIsFinished(const ZVZDwarfExpressionMachine* machine);
bool ZVZDwarfExpressionMachineExecuteNextOpcode(ZVZDwarfExpressionMachine* machine);
bool ZVZDwarfExpressionMachineGetResult(const ZVZDwarfExpressionMachine* machine, uint64_t* result);

// Runs the expression at expression (its length field) with initialValue pushed first.
bool ZVZDwarfEvalulateExpression(const uint8_t* expression, const uint8_t* limit,
                                 const ZVZUnwindRegisters* registers, uint64_t initialValue,
                                 uint64_t* result);
