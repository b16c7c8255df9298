#pragma once
// crashrt signal tables: the fatal signals the crash reporter handles, in installation
// order, and the names its records carry. Numbers are those of this kernel (on Linux
// SIGBUS is 7 and SIGSYS 31), so a record always names the signal that really arrived.
// Every function is async-signal-safe (constant tables, no allocation).

#include <csignal>
#include <cstddef>

namespace crashrt {

inline constexpr size_t kFatalSignalCount = 7;
// SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP.
extern const int kFatalSignals[kFatalSignalCount];

// "SIGSEGV" and the like for the seven fatal signals, "UNKNOWN" for any other number.
const char* signalName(int signal);
// "ABORT" for SIGABRT, nullptr for every other signal.
const char* signalCodeName(int signal);

}  // namespace crashrt
