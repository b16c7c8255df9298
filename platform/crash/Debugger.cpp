/*
 * Reports a tracer when a line of /proc/self/status starts with TracerPid: and its value, after
 * blanks, begins with a digit from 1 to 9.
 */
#include "platform/crash/Debugger.h"

#include "platform/crash/HostFacts.h"

namespace crashrt {

bool debuggerAttached() {
    char status[8192];
    long n = readSmallFile("/proc/self/status", status, sizeof status);
    if (n <= 0) return false;
    static constexpr char kKey[] = "TracerPid:";
    for (long i = 0; i < n; ++i) {
        if (i != 0 && status[i - 1] != '\n') continue;
        long k = 0;
        while (kKey[k] && i + k < n && status[i + k] == kKey[k]) ++k;
        if (kKey[k]) continue;
        long j = i + k;
        while (j < n && (status[j] == ' ' || status[j] == '\t')) ++j;
        // A value of 0 starts with '0', so it reads as no tracer.
        return j < n && status[j] >= '1' && status[j] <= '9';
    }
    return false;
}

}  // namespace crashrt
