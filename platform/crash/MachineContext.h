#pragma once
// crashrt machine contexts: one thread's general registers as the crash records carry
// them, copied unchanged from a signal's user context (x86-64 and arm64).
//
// What a caller may rely on:
// - Every function is async-signal-safe and allocates nothing.
// - machineRegisterName(i) for i < kMachineRegisterCount is the register's name in the
//   records, in record order: on x86-64 "rax","rbx","rcx","rdx","rdi","rsi","r8"…"r15",
//   "fp","sp","pc","rflags"; on arm64 "x0"…"x28","fp","lr","sp","pc","cpsr".
// - Pointer-authentication bits exist only on arm64: machineContextStripPointer masks
//   arm64 pointers to their low 36 bits and leaves x86-64 addresses whole.

#include <cstddef>
#include <cstdint>

namespace crashrt {

#if defined(__x86_64__)
inline constexpr size_t kMachineRegisterCount = 18;
inline constexpr size_t kMachineRegisterFP = 14;
inline constexpr size_t kMachineRegisterSP = 15;
inline constexpr size_t kMachineRegisterPC = 16;
inline constexpr size_t kMachineRegisterFlags = 17;
inline constexpr bool kMachineHasLinkRegister = false;
inline constexpr size_t kMachineRegisterLR = kMachineRegisterCount;
#elif defined(__aarch64__)
inline constexpr size_t kMachineRegisterCount = 34;
inline constexpr size_t kMachineRegisterFP = 29;
inline constexpr size_t kMachineRegisterLR = 30;
inline constexpr size_t kMachineRegisterSP = 31;
inline constexpr size_t kMachineRegisterPC = 32;
inline constexpr size_t kMachineRegisterFlags = 33;
inline constexpr bool kMachineHasLinkRegister = true;
#else
#error "crash capture supports x86-64 and arm64"
#endif

struct MachineContext {
    uint64_t registers[kMachineRegisterCount];
};

const char* machineRegisterName(size_t index);
// Copies the general registers of a signal's user context (a ucontext_t*).
void machineContextFromUserContext(const void* userContext, MachineContext* out);
// The calling thread's registers as of this call: pc and fp are the caller's return
// address and frame, so a frame-pointer walk from here starts in the caller.
void machineContextCaptureCurrent(MachineContext* out);
uint64_t machineContextStripPointer(uint64_t value);

}  // namespace crashrt
