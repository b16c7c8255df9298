/*
 * Turns a signal's ucontext_t into the flat MachineContext register array in record order,
 * captures the calling thread's own registers, and strips arm64 pointer bits. On x86-64 a table
 * maps each record slot to its gregs index; on arm64 x0–x30 copy straight across and sp, pc and
 * pstate fill the last three slots.
 */
#include "platform/crash/MachineContext.h"

#include <ucontext.h>

#include <cstring>

namespace crashrt {

namespace {
#if defined(__x86_64__)
const char* const kMachineContextNames[kMachineRegisterCount] = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi",
                                                                 "r8",  "r9",  "r10", "r11", "r12", "r13",
                                                                 "r14", "r15", "fp",  "sp",  "pc",  "rflags"};
// Entry i is the gregs index for record slot i and must follow the order of kMachineContextNames:
// slot 14, "fp", reads REG_RBP.
const int kMachineContextGregs[kMachineRegisterCount] = {
    REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI, REG_R8,  REG_R9,  REG_R10,
    REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RBP, REG_RSP, REG_RIP, REG_EFL};
#else
const char* const kMachineContextNames[kMachineRegisterCount] = {
    "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10", "x11",
    "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
    "x24", "x25", "x26", "x27", "x28", "fp",  "lr",  "sp",  "pc",  "cpsr"};
#endif
}  // namespace

const char* machineRegisterName(size_t index) {
    return index < kMachineRegisterCount ? kMachineContextNames[index] : "";
}

void machineContextFromUserContext(const void* userContext, MachineContext* out) {
    // Zeroed first, so a null context yields all-zero registers.
    std::memset(out, 0, sizeof(*out));
    if (!userContext) return;
    const auto* uc = static_cast<const ucontext_t*>(userContext);
#if defined(__x86_64__)
    for (size_t i = 0; i < kMachineRegisterCount; ++i)
        out->registers[i] = uint64_t(uc->uc_mcontext.gregs[kMachineContextGregs[i]]);
#else
    // regs[29] and regs[30] are fp and lr, so they land directly in kMachineRegisterFP and
    // kMachineRegisterLR.
    for (size_t i = 0; i < 31; ++i) out->registers[i] = uc->uc_mcontext.regs[i];
    out->registers[kMachineRegisterSP] = uc->uc_mcontext.sp;
    out->registers[kMachineRegisterPC] = uc->uc_mcontext.pc;
    out->registers[kMachineRegisterFlags] = uc->uc_mcontext.pstate;
#endif
}

__attribute__((noinline)) void machineContextCaptureCurrent(MachineContext* out) {
    ucontext_t snapshot;
    std::memset(&snapshot, 0, sizeof(snapshot));
    getcontext(&snapshot);
    machineContextFromUserContext(&snapshot, out);
    // Start the walk in the caller: this function's own frame is about to disappear.
    auto frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    out->registers[kMachineRegisterPC] = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    // The caller's frame: its return address is pc already, so the walk's first step
    // must read the frame above it, not this one (which would repeat pc).
    out->registers[kMachineRegisterFP] = *reinterpret_cast<const uint64_t*>(frame);
    // This frame's address holds the saved caller frame pointer followed by the return address; sp
    // is placed just past that 16-byte pair.
    out->registers[kMachineRegisterSP] = frame + 16;
}

uint64_t machineContextStripPointer(uint64_t value) {
#if defined(__aarch64__)
    // Keeps the low 36 bits: 0x8000000100001000 becomes 0x100001000.
    return value & ((uint64_t(1) << 36) - 1);
#else
    return value;
#endif
}

}  // namespace crashrt
