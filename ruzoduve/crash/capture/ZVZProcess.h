#pragma once
// ZVZHandler — the crash dump every fatal path appends to its record file after its own
// first line: it stops the other threads (crashrt::ThreadCapture), writes every thread's
// registers and walked stack ("threads"), "runtime" (the crash's messages: the C library's
// abort message and an uncaught exception's text), "dispatch_queue_names",
// "thread_names", "process_stats" and "storage", creates the crashed marker and lets the
// threads run again.
//
// What a caller may rely on:
// - Async-signal-safe: no allocation, no locks; memory that may be unmapped is read only
//   through crashrt::readMemory. Threads are named by their kernel thread ids.
// - The crashed thread's registers are those of the signal's user context when one is
//   given; the dumping thread's own are a register snapshot taken here.
// - A thread that did not answer the stop request is recorded with a zero context and an
//   empty stack; the others are still recorded.
// - ZVZProcessIsDumping() / ZVZProcessDumpingTid() tell a second fatal signal whether it
//   arrived on the dumping thread itself.

#include <sys/types.h>

#include <cstddef>

#include "ruzoduve/crash/unwind/ZVZUnwind.h"

struct ZVZFile;

// Returns the result of resuming the stopped threads.
bool ZVZHandler(ZVZFile* file, pid_t crashedThread, const void* uapVoid);
// The thread id running a dump, 0 when none is.
pid_t ZVZProcessDumpingTid();

// One thread's stack into the open "stacktrace" array, folding the first run of ten or
// more identical frames into "repeated_pc"/"repeat_count" (written by the caller from
// the returned values).
void ZVZProcessRecordThread(ZVZFile* file, const ZVZThreadContext* registers, uintptr_t* repeatedPC,
                            uint32_t* repeatCount);
void ZVZHostWriteDiskUsage(ZVZFile* file);

// Blanks the identifier in a crash message, in place: the first "(" whose next ")" comes
// 37 bytes after it (a printed UUID between them) has those 36 characters turned into "*",
// dashes kept. Only that group changes; text without one is left alone.
void ZVZRedactUUID(char* text);

// Validated reads of this process's memory (through the kernel: an unmapped source is
// false, never a fault). A source below 4096 is false.
bool ZVZReadMemory(const void* source, void* destination, size_t length);
// Checks the string at source byte by byte up to its 0 byte or maxLength bytes and, when
// every byte could be read, sets *out to source (the string is used in place).
bool ZVZReadString(const char* source, const char** out, size_t maxLength);
