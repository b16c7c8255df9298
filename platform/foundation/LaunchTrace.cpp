#include "platform/foundation/LaunchTrace.h"

#include <cstring>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace fnd {

namespace {

// Read once, the first time any mark asks; later changes to the environment do not count.
int launchTraceState = -1;

constexpr char launchTraceVariable[] = "LARKSPAN_LAUNCH_TRACE=";

// The earliest mark runs before the C library's own initialisation (no getenv, no stdio
// yet): it reads the environment it is handed.
bool launchTraceOnIn(char** envp) {
    for (char** e = envp; e && *e; ++e)
        if (std::strncmp(*e, launchTraceVariable, sizeof launchTraceVariable - 1) == 0)
            return (*e)[sizeof launchTraceVariable - 1] != '\0';
    return false;
}

bool launchTraceOn() {
    int state = __atomic_load_n(&launchTraceState, __ATOMIC_ACQUIRE);
    if (state < 0) {
        const char* flag = std::getenv("LARKSPAN_LAUNCH_TRACE");
        state = (flag && *flag) ? 1 : 0;
        __atomic_store_n(&launchTraceState, state, __ATOMIC_RELEASE);
    }
    return state == 1;
}

// Formats by hand, for the same reason.
void launchTraceWriteAt(const char* name, timespec now) {
    char line[192];
    size_t n = 0;
    auto put = [&](const char* text) {
        while (*text && n < sizeof line - 32) line[n++] = *text++;
    };
    put("launch-trace ");
    put(name);
    line[n++] = ' ';
    char digits[24];
    int d = 0;
    unsigned long long seconds = static_cast<unsigned long long>(now.tv_sec);
    do {
        digits[d++] = static_cast<char>('0' + seconds % 10);
        seconds /= 10;
    } while (seconds && d < 20);
    while (d) line[n++] = digits[--d];
    line[n++] = '.';
    long nanos = now.tv_nsec;
    for (int i = 8; i >= 0; --i) {
        line[n + i] = static_cast<char>('0' + nanos % 10);
        nanos /= 10;
    }
    n += 9;
    line[n++] = '\n';
    // One write so lines from several threads never interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line, n);
    (void)ignored;
}

void launchTraceWrite(const char* name) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    launchTraceWriteAt(name, now);
}

// Runs after the dynamic loader has mapped and relocated every shared library and before
// any of their initialisers: the end of dynamic loading. (Only an executable's preinit
// array is honoured; in a shared library this entry is ignored.)
void launchTracePreinit(int, char**, char** envp) {
    if (launchTraceOnIn(envp)) launchTraceWrite("loaded");
}
__attribute__((section(".preinit_array"), used)) void (*launchTracePreinitEntry)(int, char**, char**) =
    launchTracePreinit;

// The executable's first static initialiser: the shared libraries' initialisers are done.
__attribute__((constructor(101))) void launchTraceFirstConstructor() {
    if (launchTraceOn()) launchTraceWrite("libraries-initialised");
}

}  // namespace

bool LaunchTrace::enabled() { return launchTraceOn(); }

void LaunchTrace::mark(const char* name) {
    if (launchTraceOn()) launchTraceWrite(name);
}

void LaunchTrace::markAt(const char* name, double monotonicSeconds) {
    if (!launchTraceOn() || !(monotonicSeconds >= 0)) return;
    timespec at{};
    at.tv_sec = static_cast<time_t>(monotonicSeconds);
    at.tv_nsec = static_cast<long>((monotonicSeconds - static_cast<double>(at.tv_sec)) * 1e9);
    if (at.tv_nsec > 999999999) at.tv_nsec = 999999999;
    launchTraceWriteAt(name, at);
}

double LaunchTrace::now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace fnd
