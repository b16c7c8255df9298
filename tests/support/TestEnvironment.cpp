// Linked into every test program. Tests never need a sound card or a display: unless the
// caller chose otherwise, SDL gets its dummy audio and offscreen video drivers. Nothing a
// test writes outside its own folders reaches the user's home: unless the caller chose a
// home, the program gets a private one (LARKSPAN_HOME) that goes when the program ends.
// The program's temporary folder (TMPDIR) is a private one too, which goes when the program
// ends, with whatever its processes left there: the test program run again for a death
// test's statement, or a forked child that crashes on purpose, sets up its fixture under a
// pid of its own and dies before the fixture's TearDown could remove what it made.
// Under LeakSanitizer, the process-lifetime caches of system libraries are not reported.

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../testing/TemporaryFolder.h"

namespace {

char testEnvironmentHome[4096] = "/tmp/larkspan-test-home-XXXXXX";
bool testEnvironmentMadeHome = false;
// Its name is short: the inter-app and bus tests make sockets under it, whose paths have a
// small limit. Empty when the program keeps a folder its parent made.
char testEnvironmentTemporary[4096] = "";
pid_t testEnvironmentOwner = 0;

int testEnvironmentRemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    (void)::remove(path);
    return 0;
}

// Only the process that made the folders removes them: a forked child that exits normally
// (a death test, a coordination test) must not take them from its parent.
void testEnvironmentRemoveFolders() {
    if (::getpid() != testEnvironmentOwner) return;
    if (testEnvironmentMadeHome)
        (void)::nftw(testEnvironmentHome, testEnvironmentRemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (testEnvironmentTemporary[0] != '\0')
        (void)::nftw(testEnvironmentTemporary, testEnvironmentRemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

struct TestEnvironment {
    TestEnvironment() {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
        testEnvironmentOwner = ::getpid();
        const char* mark = std::getenv(lktest::kTemporaryFolderVariable);
        if (mark == nullptr || *mark == '\0') {
            const char* outer = std::getenv("TMPDIR");
            std::snprintf(testEnvironmentTemporary, sizeof testEnvironmentTemporary, "%s/lkt-XXXXXX",
                          outer && *outer ? outer : "/tmp");
            if (::mkdtemp(testEnvironmentTemporary) != nullptr) {
                // As /tmp is: a test that gives up root in a child still reaches its files.
                ::chmod(testEnvironmentTemporary, 01777);
                setenv("TMPDIR", testEnvironmentTemporary, 1);
                setenv(lktest::kTemporaryFolderVariable, testEnvironmentTemporary, 1);
            } else {
                testEnvironmentTemporary[0] = '\0';
            }
        }
        const char* home = std::getenv("LARKSPAN_HOME");
        if (home == nullptr || *home == '\0') {
            // Inside the temporary folder, its own or its parent's: it goes with it.
            const char* folder = std::getenv(lktest::kTemporaryFolderVariable);
            if (folder && *folder)
                std::snprintf(testEnvironmentHome, sizeof testEnvironmentHome, "%s/home-XXXXXX", folder);
            if (::mkdtemp(testEnvironmentHome) != nullptr) {
                setenv("LARKSPAN_HOME", testEnvironmentHome, 1);
                testEnvironmentMadeHome = !(folder && *folder);
            }
        }
        // Registered before anything the tests start, so it runs after their exit work.
        std::atexit(testEnvironmentRemoveFolders);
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
