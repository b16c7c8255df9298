#pragma once
// The crash reporter's fatal-signal handlers: one handler for SIGABRT, SIGBUS, SIGFPE,
// SIGILL, SIGSEGV, SIGSYS and SIGTRAP, on the context's alternate stack, which writes
// "signal.zvzrecord" (a "signal" line, then the crash dump of ZVZHandler) and hands the
// signal on to the handlers installed before it.
//
// What a caller may rely on:
// - The first fatal signal of the process is recorded, once. A fault on the thread that
//   is writing the record ends the process by the signal's default action (no re-entry);
//   a fault on any other thread meanwhile waits (bounded) for the record to finish,
//   writes nothing and ends the process with _exit(1).
// - Our handlers stay in place until the record is written; then the earlier actions
//   (and "ignore") are put back. An earlier handler is never called directly: a fault
//   meets it when the faulting instruction runs again; a signal sent by kill/raise/abort
//   (si_code <= 0) is sent again to this thread with the same information. So it runs
//   once, with the signal's own arguments.
// - The earlier alternate stack is not put back while the handler runs on ours (the
//   kernel refuses that); the actions are restored regardless.
// - Nothing in the handler allocates or locks.

#include <signal.h>

#include "ruzoduve/crash/capture/ZVZContext.h"

// Start-up: resets the record file, installs the alternate stack on the calling thread
// and the handlers (plus the thread-capture signal's).
void ZVZSignalInitialize(ZVZSignalReadOnlyContext* signalContext, void* stack);
bool ZVZSignalInstallAltStack(ZVZSignalReadOnlyContext* signalContext, void* stack);
bool ZVZSignalInstallHandlers(ZVZSignalReadOnlyContext* signalContext);
void ZVZSignalHandler(int signal, siginfo_t* info, void* uapVoid);
// Sets the seven signals (SIGABRT only when includingAbort) to the default action.
void ZVZSignalSafeRemoveHandlers(bool includingAbort);
// Puts back the saved actions (never calling them); the earlier stack only when the
// calling thread is not running on an alternate stack. False when a step failed.
bool ZVZSignalSafeInstallPreexistingHandlers(ZVZSignalReadOnlyContext* signalContext);
// After start-up: writes one line to standard error for each fatal signal whose handler
// is no longer ours.
void ZVZSignalCheckHandlers();
