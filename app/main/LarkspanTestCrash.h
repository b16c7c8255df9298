#pragma once
// LarkspanTestCrash — a crash on demand, for the crash reporter's end-to-end tests. Built
// only into the tests' build of the program (app/testing/larkspan, target
// larkspan_test_build), never into the one people run.
//
//   LARKSPAN_TEST_CRASH=KIND[,startup][,worker]
//
// KIND is segv, abort, assert (a failing assert(), whatever the build type), throw (an
// uncaught C++ exception), fnd-exception (an uncaught fnd::Exception) or overflow (unbounded
// recursion). The crash comes out of a chain of three of the app's own functions —
// LarkspanTestCrashFirst calls LarkspanTestCrashSecond calls LarkspanTestCrashThird
// (overflow: LarkspanTestCrashRecurse; assert: LarkspanTestCrashAssert) — on the main thread,
// or on a worker thread with "worker". It happens at the first main-queue turn after the
// SDKs are configured, or with "startup" right after configure, before that turn.

// Once configure has made the crash reporter, a console line says
// "larkspan: configured; crashed during the previous execution: YES" (or NO). Then the
// trigger fires, when the variable names a kind (otherwise a line says it was not understood).
void installLarkspanTestCrash();
