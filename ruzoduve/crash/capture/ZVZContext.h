#pragma once
// The crash-time context: every piece of state the crash-time code (signal handlers, the
// terminate handler, the image tracker) reads, made once per launch by
// ZVZContextInitialize inside one guarded allocation (ZVZAllocator.h):
// - ZVZReadOnlyContext: paths, limits and stacks; write-protected once start-up is done.
// - ZVZReadWriteContext: open-file state, counters and the crashed flag.
//
// What a caller may rely on:
// - The globals below are plain atomic pointers (no guarded statics): a handler reads
//   them without locks. Each launch's contexts live for the rest of the process.
// - ZVZContextIsInitialized() is true once every start-up block has finished and the
//   read-only context is marked initialized.
// - ZVZContextMarkAndCheckIfCrashed() is one atomic exchange on the crashed flag: of any
//   number of threads racing, exactly one sees false ("record this crash"), every other
//   one true. It holds from the moment the writable context exists, so handlers armed
//   during start-up are honoured before the context is marked initialized.

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/crash/MachExceptionBackend.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/unwind/ZVZBinaryImage.h"

class ZVZInternalReport;
class ZVZFileManager;

// Told after a fatal exception was recorded (set by the capture code; none at start-up).
class ZVZCrashDelegate {
  public:
    virtual ~ZVZCrashDelegate() = default;
    virtual void potentiallySubmittableCrashOccurred() = 0;
};

inline constexpr size_t kZVZStackSize = 262144;
inline constexpr size_t kZVZPathStorageSize = 16384;

struct ZVZHostReadOnlyContext {
    const char* documentDirectoryPath;
    size_t pageSize;
};

// The signal handlers' part: the record path, the seven actions in place before ours (in
// crashrt::kFatalSignals order; hasPrevious false means nothing to restore) and the
// alternate stack that was set before ours.
struct ZVZSignalReadOnlyContext {
    const char* path;
    struct sigaction previousActions[7];
    bool hasPrevious[7];
    stack_t previousStack;
};

// The terminate handler's part: the record path and the handler in place before ours.
struct ZVZExceptionReadOnlyContext {
    const char* path;
    void (*previousTerminateHandler)();
};

// The Mach exception server's part (see ZVZMachException.h).
struct ZVZMachReadOnlyContext {
    uint32_t port;
    uintptr_t thread;
    const char* path;
    uint32_t mask;
    crashrt::MachExceptionBackend* backend;
    crashrt::MachPreviousPorts previousPorts;
};

struct ZVZReadOnlyContext {
    std::atomic<bool> initialized;
    bool debuggerAttached;
    const char* previouslyCrashedFileFullPath;
    const char* logPath;
    void* signalStack;
    void* machStack;
    ZVZCrashDelegate* delegate;
    ZVZPathReadOnlyContext binaryImage;
    ZVZExceptionReadOnlyContext exception;
    ZVZHostReadOnlyContext host;
    ZVZSignalReadOnlyContext signal;
    ZVZMachReadOnlyContext machException;
    ZVZLoggingReadOnlyContext logging;
};

inline constexpr size_t kZVZCrashMessageSize = 1024;

// The message a fatal exception leaves for the dump's "runtime" section: the text (cut at
// kZVZCrashMessageSize - 1 bytes), then its length, published last so a reader on another
// thread or in a signal handler sees whole text or none. customExceptionCount counts the
// entries of the active custom-exception file (the user-logging store's counter).
struct ZVZExceptionWritableContext {
    char crashMessage[kZVZCrashMessageSize];
    std::atomic<uint32_t> crashMessageLength;
    uint32_t customExceptionCount;
};

struct ZVZReadWriteContext {
    ZVZInternalLoggingWritableContext internalLogging;
    std::atomic<bool> crashOccurred;
    ZVZBinaryImageWritableContext binaryImage;
    ZVZLoggingWritableContext logging;
    ZVZExceptionWritableContext exception;
};

// What the allocator is created with: two stacks and the writable context; the read-only
// context and room for its copied paths.
inline constexpr size_t kZVZWritableRegionSize = 2 * kZVZStackSize + sizeof(ZVZReadWriteContext);
inline constexpr size_t kZVZReadableRegionSize = sizeof(ZVZReadOnlyContext) + kZVZPathStorageSize;

struct ZVZAllocator;
extern std::atomic<ZVZReadOnlyContext*> gZVZContext;
extern std::atomic<ZVZReadWriteContext*> gZVZWritableContext;
extern std::atomic<ZVZAllocator*> gZVZAllocator;

// The values the context takes from the crash reporter's settings.
struct ZVZContextSettings {
    bool errorReportingEnabled = true;
    uint32_t maxCustomExceptions = 8;
    uint32_t logBufferSize = 64000;
    uint32_t maxCustomKeys = 64;
};

struct ZVZContextInitData {
    ZVZCrashDelegate* delegate = nullptr;
    std::optional<std::string> customBundleId;
    std::optional<std::string> rootPath;
    std::string previouslyCrashedFileRootPath;
    std::string sessionId;
    std::string betaToken;
    uint32_t machExceptionMask = 0;
    bool errorsEnabled = true;
    uint32_t maxCustomExceptions = 0;
    uint32_t maxLogSize = 0;
    uint32_t maxKeyValues = 0;
};

ZVZContextInitData ZVZContextMakeInitData(const ZVZInternalReport* report, const ZVZContextSettings& settings,
                                          const ZVZFileManager* fileManager);

// Allocates this launch's contexts and starts every crash-time subsystem; true when the
// report has a usable root path (false stops after the allocation: nothing is armed).
// Waits at most 5 s (on the dispatch clock) for the start-up blocks and the completion
// that marks the contexts initialized and protects the read-only one: on a return within
// that time ZVZContextIsInitialized() is already true. After the time-out the completion
// still runs once the blocks are done.
bool ZVZContextInitialize(const ZVZInternalReport* report, const ZVZContextSettings& settings,
                          const ZVZFileManager* fileManager);
bool ZVZContextInitializeWithData(const ZVZContextInitData& initData);
bool ZVZContextIsInitialized();
// Async-signal-safe.
bool ZVZContextMarkAndCheckIfCrashed();
bool ZVZContextRecordMetadata(const char* rootPath, const ZVZContextInitData& initData);
// Async-signal-safe: creates the empty crashed marker in the crash reporter's root.
void ZVZCreateCrashedMarkerFile();
// Copies text into the read-only class; nullptr for nullptr.
const char* ZVZDupString(const char* text);

// This launch's serial queues, created by ZVZContextInitialize (replacing earlier ones).
namespace dispatch {
class Queue;
}
dispatch::Queue ZVZContextLoggingQueue();
dispatch::Queue ZVZContextBinaryImagesQueue();
dispatch::Queue ZVZContextExceptionQueue();

// Test support: called at the start of each start-up block with its name ("host",
// "user-logging", "binary-images", "crashed-marker", "signals", "mach-exceptions",
// "exceptions", "metadata") and of the completion ("initialized"), on the block's thread.
void ZVZContextSetInitializationStepHookForTesting(std::function<void(const char* step)> hook);
