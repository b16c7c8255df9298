// Linked into every test program. Tests never need a sound card or a display: unless the
// caller chose otherwise, SDL gets its dummy audio and offscreen video drivers. Nothing a
// test writes outside its own folders reaches the user's home: unless the caller chose a
// home, the program gets a private one (LARKSPAN_HOME) that goes when the program ends.
// Under LeakSanitizer, the process-lifetime caches of system libraries are not reported.

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

char testEnvironmentHome[] = "/tmp/larkspan-test-home-XXXXXX";
pid_t testEnvironmentOwner = 0;

int testEnvironmentRemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    (void)::remove(path);
    return 0;
}

// Only the process that made the home removes it: a forked child that exits normally
// (a death test, a coordination test) must not take it from its parent.
void testEnvironmentRemoveHome() {
    if (::getpid() != testEnvironmentOwner) return;
    (void)::nftw(testEnvironmentHome, testEnvironmentRemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

struct TestEnvironment {
    TestEnvironment() {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
        const char* home = std::getenv("LARKSPAN_HOME");
        if ((home == nullptr || *home == '\0') && ::mkdtemp(testEnvironmentHome) != nullptr) {
            setenv("LARKSPAN_HOME", testEnvironmentHome, 1);
            testEnvironmentOwner = ::getpid();
            // Registered before anything the tests start, so it runs after their exit work.
            std::atexit(testEnvironmentRemoveHome);
        }
    }
} testEnvironment;

}  // namespace

// Read by LeakSanitizer at start-up; keep in step with cmake/lsan.supp, which programs
// started by the tests get through LSAN_OPTIONS.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n"
           "leak:libpango\n"
           "leak:libglib\n"
           "leak:libgobject\n"
           "leak:libharfbuzz\n"
           "leak:libcairo\n"
           "leak:libSDL2\n"
           "leak:libX11\n"
           "leak:libxcb\n"
           "leak:libdbus\n"
           "leak:libubsan\n"
           "leak:libGL\n"
           "leak:libEGL\n"
           "leak:libLLVM\n"
           "leak:_dri.so\n";
}
