#pragma once
// The Mach exception server: takes over the task's exception ports for bad access, bad
// instruction, arithmetic, breakpoint and guard exceptions and serves them from a thread of
// its own on the context's preallocated stack. On an exception it gives the ports and the
// earlier signal handlers back, writes "mach_exception.zvzrecord" with the crash dump and
// replies so the kernel carries on with the earlier handlers.
//
// It works through crashrt::MachExceptionBackend. On Linux the system backend is
// unavailable: start-up registers nothing and logs nothing about it, and signal capture
// records every crash. A backend that is available but refuses a step logs the step and
// "Unable to register mach exception handler". Tests drive the server through a fake.
//
// What a caller may rely on:
// - The first crash of the process is recorded once: an exception arriving after another
//   crash was recorded ends the process with _exit(1).
// - A request from another task is answered with KERN_FAILURE; nothing is unregistered.
// - When the thread cannot start, the earlier exception ports are put back.

#include <cstdint>

#include "platform/crash/MachExceptionBackend.h"
#include "ruzoduve/crash/capture/ZVZContext.h"

struct ZVZFile;

inline constexpr uint32_t kZVZMachExceptionMask = 0x104E;

// "EXC_BAD_ACCESS" and the like; nullptr for other exceptions.
const char* ZVZMachExceptionName(int32_t exception);
// "KERN_INVALID_ADDRESS" / "KERN_PROTECTION_FAILURE" for bad accesses with code 1 / 2.
const char* ZVZMachExceptionCodeName(int32_t exception, uint32_t codeCount, const int64_t* codes);

void ZVZMachExceptionInit(ZVZMachReadOnlyContext* context, uint32_t excludedMask,
                          crashrt::MachExceptionBackend* backend);
bool ZVZMachExceptionRegister(ZVZMachReadOnlyContext* context, uint32_t excludedMask);
bool ZVZMachExceptionThreadStart(ZVZMachReadOnlyContext* context, void* stack);
bool ZVZMachExceptionUnregister(ZVZMachReadOnlyContext* context);
void* ZVZMachExceptionServer(void* context);
bool ZVZMachExceptionReadMessage(ZVZMachReadOnlyContext* context, crashrt::MachExceptionRequest* request);
int ZVZMachExceptionDispatchMessage(ZVZMachReadOnlyContext* context,
                                    const crashrt::MachExceptionRequest& request);
bool ZVZMachExceptionRecord(ZVZMachReadOnlyContext* context, const crashrt::MachExceptionRequest& request);
bool ZVZMachExceptionReply(ZVZMachReadOnlyContext* context, const crashrt::MachExceptionRequest& request,
                           int returnCode);
// Builds the reply to request (exposed for tests).
crashrt::MachExceptionReply ZVZMachExceptionMakeReply(const crashrt::MachExceptionRequest& request,
                                                      int returnCode);
void ZVZMachExceptionCheckHandlers();
