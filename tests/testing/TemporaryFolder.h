#pragma once
// The environment variable naming a test program's private temporary folder. The program
// makes the folder at start-up and sets it beside TMPDIR (tests/support/TestEnvironment.cpp);
// a test program started by another keeps its parent's folder instead of making its own, and
// lktest::ChildProcess hands both to every program it starts.

namespace lktest {

inline constexpr const char* kTemporaryFolderVariable = "LARKSPAN_TEST_TMPDIR";

}  // namespace lktest
