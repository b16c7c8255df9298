// Linked into every test program. Tests never need a sound card or a display: unless the
// caller chose otherwise, SDL gets its dummy audio and offscreen video drivers. Under
// LeakSanitizer, the process-lifetime caches of system libraries are not reported.

#include <cstdlib>

namespace {

struct TestEnvironment {
    TestEnvironment() {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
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
