/*
 * Writes the whole-process part of a crash record. ZVZHandler captures the calling thread's
 * registers, suspends every other thread, then writes sections for each thread's registers and
 * stack, the crash messages, queue labels, thread names, memory and CPU use, and storage. It then
 * marks the crash and resumes the threads. Threads are indexed 0 to count-1 in
 * crashrt::ThreadCapture after suspension, and every per-thread section walks those same indices,
 * so entry i in each refers to the same thread. Stack walking lowers the internal log level during
 * deep recursion and restores it when done. The dumping thread's id is published while the dump
 * runs and cleared after it.
 */
#include "ruzoduve/crash/capture/ZVZProcess.h"

#include <atomic>
#include <cstring>

#include "platform/crash/AbortMessage.h"
#include "platform/crash/ProcessFacts.h"
#include "platform/crash/ThreadCapture.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"

namespace {

// The kernel id of the thread currently writing a dump, or 0 when none is; read through
// ZVZProcessDumpingTid.
std::atomic<pid_t> gZVZProcessDumpingTid{0};

// Writes every machine register by name. The frame, stack, program counter and link registers pass
// through machineContextStripPointer first; the rest are written as read.
void ZVZProcessWriteRegisters(ZVZFile* file, const ZVZThreadContext* registers) {
    ZVZFileWriteHashKey(file, "registers");
    ZVZFileWriteHashStart(file);
    for (size_t i = 0; i < crashrt::kMachineRegisterCount; ++i) {
        uint64_t value = registers->registers[i];
        if (i == crashrt::kMachineRegisterFP || i == crashrt::kMachineRegisterSP ||
            i == crashrt::kMachineRegisterPC || i == crashrt::kMachineRegisterLR)
            value = crashrt::machineContextStripPointer(value);
        ZVZFileWriteHashEntryUint64(file, crashrt::machineRegisterName(i), value);
    }
    ZVZFileWriteHashEnd(file);
}

// Takes each thread's registers from one of three sources: the signal's user context for the
// crashed thread when one is given, the registers captured at handler entry for the thread running
// the dump, and the saved context for every other thread. Each thread becomes a hash of registers
// and stacktrace, with a crashed flag only when true and repeat data only when recursion was
// found.
void ZVZProcessRecordAllThreads(ZVZFile* file, size_t count, pid_t crashedThread, const void* uapVoid,
                                const ZVZThreadContext* current) {
    ZVZFileWriteSectionStart(file, "threads");
    ZVZFileWriteArrayStart(file);
    for (size_t i = 0; i < count; ++i) {
        const crashrt::CapturedThread& thread = crashrt::ThreadCapture::thread(i);
        ZVZSDKLOG_INFO("recording thread %d data\n", int(i));
        ZVZThreadContext registers;
        bool crashed = thread.tid == crashedThread;
        // The Mach path passes a null uapVoid, so its crashed thread falls through to the later
        // branches.
        if (crashed && uapVoid) {
            crashrt::machineContextFromUserContext(uapVoid, &registers);
        } else if (thread.isCurrent) {
            ZVZSDKLOG_WARN("Faking current thread\n");
            std::memcpy(&registers, current, sizeof(registers));
        } else {
            std::memcpy(&registers, &thread.context, sizeof(registers));
        }
        ZVZFileWriteHashStart(file);
        ZVZProcessWriteRegisters(file, &registers);
        uintptr_t repeatedPC = 0;
        uint32_t repeatCount = 0;
        ZVZFileWriteHashKey(file, "stacktrace");
        ZVZFileWriteArrayStart(file);
        ZVZProcessRecordThread(file, &registers, &repeatedPC, &repeatCount);
        ZVZFileWriteArrayEnd(file);
        if (crashed) ZVZFileWriteHashEntryBoolean(file, "crashed", true);
        if (repeatedPC) {
            ZVZFileWriteHashEntryUint64(file, "repeated_pc", repeatedPC);
            ZVZFileWriteHashEntryUint64(file, "repeat_count", repeatCount);
        }
        ZVZFileWriteHashEnd(file);
    }
    ZVZFileWriteArrayEnd(file);
    ZVZFileWriteSectionEnd(file);
    ZVZSDKLOG_INFO("Completed recording all thread data\n");
}

// Skips empty messages. Others have their first parenthesised 36-character group masked and are
// then written hex-encoded into the open array.
void ZVZProcessWriteCrashMessage(ZVZFile* file, char* text, size_t length) {
    if (length == 0) return;
    ZVZRedactUUID(text);
    ZVZFileWriteArrayEntryHexEncodedString(file, text);
}

// "crash_info_entries": the messages the crash left behind, each as hex — the C library's
// abort message (assert() and its own fatal checks) and the text of an uncaught exception
// that is taking the process down.
void ZVZProcessRecordCrashInfo(ZVZFile* file) {
    char text[kZVZCrashMessageSize];
    // copy returns the copied length, which is 0 when there is no abort message, and that entry is
    // then skipped.
    ZVZProcessWriteCrashMessage(file, text, crashrt::AbortMessage::copy(text, sizeof(text)));
    ZVZReadWriteContext* writable = gZVZWritableContext.load(std::memory_order_acquire);
    if (!writable) return;
    const ZVZExceptionWritableContext& exception = writable->exception;
    size_t length = exception.crashMessageLength.load(std::memory_order_acquire);
    // A message too long to fit with its terminator is left out whole rather than cut.
    if (length >= sizeof(text)) return;
    std::memcpy(text, exception.crashMessage, length);
    text[length] = 0;
    ZVZProcessWriteCrashMessage(file, text, length);
}

void ZVZProcessRecordRuntimeInfo(ZVZFile* file) {
    // No message-send selectors exist on this platform; the key stays so every reader
    // finds the same shape.
    ZVZFileWriteSectionStart(file, "runtime");
    ZVZFileWriteHashStart(file);
    ZVZFileWriteHashEntryString(file, "objc_selector", "");
    ZVZFileWriteHashKey(file, "crash_info_entries");
    ZVZFileWriteArrayStart(file);
    ZVZProcessRecordCrashInfo(file);
    ZVZFileWriteArrayEnd(file);
    ZVZFileWriteHashEnd(file);
    ZVZFileWriteSectionEnd(file);
}

void ZVZProcessRecordDispatchQueueNames(ZVZFile* file, size_t count) {
    ZVZFileWriteSectionStart(file, "dispatch_queue_names");
    ZVZFileWriteArrayStart(file);
    for (size_t i = 0; i < count; ++i) {
        const crashrt::CapturedThread& thread = crashrt::ThreadCapture::thread(i);
        // 129 bytes hold up to 128 label bytes plus the terminator that the memset leaves.
        char label[129];
        std::memset(label, 0, sizeof(label));
        if (thread.queueLabel) {
            // The label lives in the thread's queue object: copy it through the kernel, as
            // far as it can be read (at most 128 bytes).
            for (size_t n = 0; n < sizeof(label) - 1; ++n) {
                char c = 0;
                // A byte that cannot be read ends the label at what was read so far; a thread with
                // no queue gets an empty string.
                if (!ZVZReadMemory(thread.queueLabel + n, &c, 1) || c == 0) break;
                label[n] = c;
            }
        }
        ZVZFileWriteArrayEntryString(file, label);
    }
    ZVZFileWriteArrayEnd(file);
    ZVZFileWriteSectionEnd(file);
}

void ZVZProcessRecordThreadNames(ZVZFile* file, size_t count) {
    ZVZFileWriteSectionStart(file, "thread_names");
    ZVZFileWriteArrayStart(file);
    for (size_t i = 0; i < count; ++i) {
        const crashrt::CapturedThread& thread = crashrt::ThreadCapture::thread(i);
        char name[17];
        std::memset(name, 0, sizeof(name));
        std::memcpy(name, thread.name, sizeof(thread.name));
        ZVZFileWriteArrayEntryString(file, name);
    }
    ZVZFileWriteArrayEnd(file);
    ZVZFileWriteSectionEnd(file);
}

// Both readings must succeed or the whole section is left out; the free count is written under
// both "freeMem" and "free_mem".
void ZVZProcessRecordStats(ZVZFile* file) {
    crashrt::HostMemory memory{};
    if (!crashrt::readHostMemory(&memory)) {
        ZVZSDKLOG_WARN("Failed to get vm statistics\n");
        ZVZSDKLOG_WARN("Unable to get process memory usage\n");
        return;
    }
    crashrt::ProcessUsage usage{};
    if (!crashrt::readProcessUsage(&usage)) {
        ZVZSDKLOG_WARN("Failed to get task info\n");
        ZVZSDKLOG_WARN("Unable to get process stats\n");
        return;
    }
    ZVZFileWriteSectionStart(file, "process_stats");
    ZVZFileWriteHashStart(file);
    ZVZFileWriteHashEntryUint64(file, "active", memory.active);
    ZVZFileWriteHashEntryUint64(file, "inactive", memory.inactive);
    ZVZFileWriteHashEntryUint64(file, "wired", memory.wired);
    ZVZFileWriteHashEntryUint64(file, "freeMem", memory.free);
    ZVZFileWriteHashEntryUint64(file, "free_mem", memory.free);
    ZVZFileWriteHashEntryUint64(file, "virtual", usage.virtualBytes);
    ZVZFileWriteHashEntryUint64(file, "resident", usage.residentBytes);
    ZVZFileWriteHashEntryUint64(file, "user_time", usage.userMicroseconds);
    ZVZFileWriteHashEntryUint64(file, "sys_time", usage.systemMicroseconds);
    ZVZFileWriteHashEnd(file);
    ZVZFileWriteSectionEnd(file);
}

}  // namespace

// Masks the first parenthesised group whose inside is exactly 36 characters, replacing every
// character except '-' with '*', then stops; groups of other lengths are passed over. Example:
// "(ab)" is skipped, while a group of 8-4-4-4-12 hex digits becomes
// "(********-****-****-****-************)". A '(' with no later ')' ends the scan.
void ZVZRedactUUID(char* text) {
    if (!text) return;
    for (char* open = text; *open; ++open) {
        if (*open != '(') continue;
        char* close = open + 1;
        while (*close && *close != ')') ++close;
        if (*close != ')') return;
        // A difference of 37 between the brackets means 36 characters inside them.
        if (close - open != 37) continue;
        for (char* c = open + 1; c < close; ++c)
            if (*c != '-') *c = '*';
        return;
    }
}

bool ZVZReadMemory(const void* source, void* destination, size_t length) {
    return crashrt::readMemory(source, destination, length);
}

// Checks byte by byte through readMemory that the string is readable up to its terminator or
// maxLength bytes, then hands back source itself; nothing is copied. A null out or an address
// below 4096 fails at once. A string with no terminator within maxLength still succeeds.
bool ZVZReadString(const char* source, const char** out, size_t maxLength) {
    if (!out || reinterpret_cast<uintptr_t>(source) < 4096) return false;
    for (size_t i = 0; i < maxLength; ++i) {
        char c = 0;
        if (!crashrt::readMemory(source + i, &c, 1)) return false;
        if (c == 0) break;
    }
    *out = source;
    return true;
}

pid_t ZVZProcessDumpingTid() {
    return gZVZProcessDumpingTid.load(std::memory_order_acquire);
}

// Walks frames from the given registers and writes each pc into the open array. The first frame
// whose repeat count reaches 10 starts a recursion run: its pc goes into repeatedPC and logging
// drops to ERROR. That frame and later frames with the same pc are not written; only the latest
// count is kept. The next frame with a different pc restores the log level and is written. Only
// one run per thread is tracked.
void ZVZProcessRecordThread(ZVZFile* file, const ZVZThreadContext* registers, uintptr_t* repeatedPC,
                            uint32_t* repeatCount) {
    ZVZUnwindContext unwind;
    if (!ZVZUnwindInit(&unwind, registers)) {
        ZVZSDKLOG_WARN("Unable to init unwind context\n");
        return;
    }
    ZVZReadWriteContext* writable = gZVZWritableContext.load(std::memory_order_acquire);
    // With no writable context, the level restored afterwards is debug.
    int savedLevel = writable ? writable->internalLogging.logLevel.load() : ZVZInternalLogLevelDebug;
    *repeatedPC = 0;
    *repeatCount = 0;
    while (ZVZUnwindNextFrame(&unwind)) {
        uintptr_t pc = ZVZUnwindGetPC(&unwind);
        uint32_t count = ZVZUnwindGetFrameRepeatCount(&unwind);
        if (*repeatedPC && *repeatedPC == pc) {
            *repeatCount = count;
            continue;
        }
        if (count >= 10 && !*repeatedPC) {
            ZVZSDKLOG_WARN("Possible infinite recursion - suppressing logging\n");
            // ERROR only: the walker's per-frame WARN lines would otherwise still fill the log.
            ZVZInternalLogSetMinimumLevel(ZVZInternalLogLevelError);
            *repeatedPC = pc;
            *repeatCount = count;
            continue;
        }
        if (*repeatedPC) ZVZInternalLogSetMinimumLevel(savedLevel);
        ZVZFileWriteArrayEntryUint64(file, pc);
    }
    // Restores the level however the walk ended, including when a run is still open at the last
    // frame.
    ZVZInternalLogSetMinimumLevel(savedLevel);
}

// Uses the document directory from the read-only context, or "/" when there is none. If storage
// cannot be read, the section holds an empty hash.
void ZVZHostWriteDiskUsage(ZVZFile* file) {
    ZVZFileWriteSectionStart(file, "storage");
    ZVZFileWriteHashStart(file);
    ZVZReadOnlyContext* context = gZVZContext.load(std::memory_order_acquire);
    const char* path = context ? context->host.documentDirectoryPath : nullptr;
    uint64_t freeBytes = 0, totalBytes = 0;
    if (crashrt::readStorage(path ? path : "/", &freeBytes, &totalBytes)) {
        ZVZFileWriteHashEntryUint64(file, "free", freeBytes);
        ZVZFileWriteHashEntryUint64(file, "total", totalBytes);
    }
    ZVZFileWriteHashEnd(file);
    ZVZFileWriteSectionEnd(file);
}

// Registers are captured and the dumping thread is published before the others are suspended, and
// every section is written while they stay suspended. A count of 0 still writes each section, with
// empty per-thread arrays. Returns false only when resuming fails.
bool ZVZHandler(ZVZFile* file, pid_t crashedThread, const void* uapVoid) {
    ZVZThreadContext current;
    crashrt::machineContextCaptureCurrent(&current);
    gZVZProcessDumpingTid.store(crashrt::ThreadCapture::currentTid(), std::memory_order_release);
    size_t count = crashrt::ThreadCapture::suspendOthers();
    if (count == 0) ZVZSDKLOG_WARN("Error: unable to get task threads\n");
    ZVZProcessRecordAllThreads(file, count, crashedThread, uapVoid, &current);
    ZVZProcessRecordRuntimeInfo(file);
    ZVZProcessRecordDispatchQueueNames(file, count);
    ZVZProcessRecordThreadNames(file, count);
    ZVZProcessRecordStats(file);
    ZVZHostWriteDiskUsage(file);
    ZVZCreateCrashedMarkerFile();
    // With nothing suspended there is nothing to resume, so a count of 0 counts as resumed.
    bool resumed = count == 0 || crashrt::ThreadCapture::resumeOthers();
    gZVZProcessDumpingTid.store(0, std::memory_order_release);
    return resumed;
}
