// The wrapper that runs each sanitized test program in a PID namespace and a /tmp of its own
// (cmake/OwnPidNamespace.sh) must not hide what the run needs: a checkout, a build folder
// and a program that live under /tmp (a clone made there, as CI runners and try-outs do)
// run as anywhere else. What the program writes to /tmp stays its own and goes when it
// ends, and its exit status comes through.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/testing/ScratchDir.h"

namespace {

namespace fs = std::filesystem;

std::string ownPidNamespaceRead(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `command` through /bin/sh with its output in `log`; the exit status, or -1.
int ownPidNamespaceShell(const std::string& command, const fs::path& log) {
    const std::string line = command + " >'" + log.string() + "' 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class OwnPidNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(place_.made());
        ASSERT_TRUE(outerTemporary_.made());
        // A build folder under /tmp, with a program in it that reads a file beside itself and
        // tells where it runs and what it sees of /tmp.
        build_ = place_.path() / "build" / "tests";
        fs::create_directories(build_);
        std::ofstream(build_ / "data.txt") << "beside the program\n";
        program_ = build_ / "wrapped-program";
        mark_ = "/tmp/" + place_.path().filename().string() + "-mark";
        std::ofstream(program_) << "#!/bin/sh\n"
                                   "echo \"cwd=$(pwd)\"\n"
                                   "echo \"tmpdir=$TMPDIR\"\n"
                                   "cat data.txt\n"
                                   "if [ -e '" << mark_.string() << "' ]; then echo seen-mark; fi\n"
                                   "echo \"$1\" >'" << mark_.string() << "'\n"
                                   "echo \"$1\" >\"$TMPDIR/wrapped-own\"\n"
                                   "exit \"$2\"\n";
        fs::permissions(program_, fs::perms::owner_all);
    }

    // The wrapper on the program, from its build folder, with a /tmp of its own made in the
    // given temporary folder, as CTest starts a sanitized test program.
    int runWrapped(const std::string& name, int exitStatus, const fs::path& log) {
        const std::string wrapper = std::string(LK_SOURCE_DIR) + "/cmake/OwnPidNamespace.sh";
        return ownPidNamespaceShell("cd '" + build_.string() + "' && TMPDIR='" + outerTemporary_.path().string() +
                                        "' /bin/sh '" + wrapper + "' '" + program_.string() + "' " + name + " " +
                                        std::to_string(exitStatus),
                                    log);
    }

    static bool namespacesAvailable() {
        return std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
    }

    lktest::ScratchDir place_{"lk-wrapped"};
    lktest::ScratchDir outerTemporary_{"lk-wrapper-tmp"};
    fs::path build_;
    fs::path program_;
    fs::path mark_;
};

TEST_F(OwnPidNamespace, ProgramUnderTmpRunsFromItsBuildFolderAndKeepsItsStatus) {
    const fs::path log = place_.path() / "first.log";
    EXPECT_EQ(runWrapped("first", 7, log), 7) << ownPidNamespaceRead(log);
    const std::string out = ownPidNamespaceRead(log);
    EXPECT_NE(out.find("cwd=" + build_.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("beside the program\n"), std::string::npos) << out;
}

TEST_F(OwnPidNamespace, WhatTheProgramWritesToTmpStaysItsOwnAndGoesWithIt) {
    if (!namespacesAvailable()) GTEST_SKIP() << "no PID and mount namespaces here: the wrapper runs programs as they are";
    const fs::path first = place_.path() / "first.log";
    const fs::path second = place_.path() / "second.log";
    ASSERT_EQ(runWrapped("first", 0, first), 0) << ownPidNamespaceRead(first);
    ASSERT_EQ(runWrapped("second", 0, second), 0) << ownPidNamespaceRead(second);

    // Inside, the program's temporary folder is its private /tmp.
    EXPECT_NE(ownPidNamespaceRead(first).find("tmpdir=/tmp\n"), std::string::npos) << ownPidNamespaceRead(first);
    // The second program never sees what the first left in its /tmp, ...
    EXPECT_EQ(ownPidNamespaceRead(second).find("seen-mark"), std::string::npos) << ownPidNamespaceRead(second);
    // ... nor does anyone outside, ...
    EXPECT_FALSE(fs::exists(mark_));
    // ... and the private folders are gone, with nothing of the programs left in the folder
    // they were made in, while the build folder under /tmp is as it was.
    EXPECT_TRUE(fs::is_empty(outerTemporary_.path()));
    EXPECT_TRUE(fs::exists(build_ / "data.txt"));
}

}  // namespace
