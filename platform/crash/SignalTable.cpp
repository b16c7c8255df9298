/*
 * Defines the fatal-signal list in installation order and maps this kernel's signal numbers to
 * record names, with a code name only for SIGABRT.
 */
#include "platform/crash/SignalTable.h"

namespace crashrt {

// Installation order; the element count must equal kFatalSignalCount.
const int kFatalSignals[kFatalSignalCount] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

const char* signalName(int signal) {
    switch (signal) {
        case SIGILL:
            return "SIGILL";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGABRT:
            return "SIGABRT";
        case SIGFPE:
            return "SIGFPE";
        case SIGBUS:
            return "SIGBUS";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "UNKNOWN";
    }
}

const char* signalCodeName(int signal) {
    return signal == SIGABRT ? "ABORT" : nullptr;
}

}  // namespace crashrt
