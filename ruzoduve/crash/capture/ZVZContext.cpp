/*
 * Builds the crash-time state for one launch: one guarded allocation holds a read-only context
 * (paths, limits, stacks), a writable context (flags, counters) and two stacks, published through
 * atomic pointers that handlers load without locks. ZVZContextInitializeWithData fills these
 * contexts by running one start-up block per subsystem concurrently on the global queue, then a
 * group completion marks the read-only context initialized and write-protects it; the caller waits
 * for that completion. Paths are copied into the read-only region with ZVZDupString, so every copy
 * must happen before protection. Three serial queues named after the SDK identifier and an
 * optional test hook are kept in a shared, mutex-guarded record.
 */
#include "ruzoduve/crash/capture/ZVZContext.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/crash/AbortMessage.h"
#include "platform/crash/Debugger.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZInternalReport.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/capture/ZVZAllocator.h"
#include "ruzoduve/crash/capture/ZVZApplication.h"
#include "ruzoduve/crash/unwind/ZVZBinaryImageMainExecutable.h"
#include "ruzoduve/crash/capture/ZVZException.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/capture/ZVZHost.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/capture/ZVZMachException.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/crash/capture/ZVZSignal.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"
#include "ruzoduve/crash/unwind/ZVZBinaryImage.h"

std::atomic<ZVZReadOnlyContext*> gZVZContext{nullptr};
std::atomic<ZVZReadWriteContext*> gZVZWritableContext{nullptr};
std::atomic<ZVZAllocator*> gZVZAllocator{nullptr};

namespace {

// Guarded by its mutex: the queues are replaced on each initialization while other threads may be
// fetching them.
struct ZVZContextQueues {
    std::mutex mutex;
    dispatch::Queue logging, binaryImages, exception;
    std::function<void(const char*)> stepHook;
};

ZVZContextQueues& ZVZContextShared() {
    // Allocated and never destroyed, so the record stays usable even from code running during
    // static destruction.
    static ZVZContextQueues& shared = *new ZVZContextQueues;
    return shared;
}

void ZVZContextRunStepHook(const char* step) {
    // The hook is copied under the lock and called outside it, so a hook that calls back into the
    // setter cannot deadlock on the non-recursive mutex.
    std::function<void(const char*)> hook;
    {
        std::lock_guard lock(ZVZContextShared().mutex);
        hook = ZVZContextShared().stepHook;
    }
    if (hook) hook(step);
}

void ZVZContextCreateQueues() {
    std::string prefix = ZVZApplicationGetSDKBundleID();
    auto& shared = ZVZContextShared();
    std::lock_guard lock(shared.mutex);
    // Each call makes fresh queues, e.g. the logging queue is the SDK identifier plus ".logging",
    // and handles returned earlier are not updated.
    shared.logging = dispatch::Queue::serial(prefix + ".logging");
    shared.binaryImages = dispatch::Queue::serial(prefix + ".binary-images");
    shared.exception = dispatch::Queue::serial(prefix + ".exception");
}

// The allocation every launch starts with; the contexts are published once zeroed.
void ZVZContextAllocate() {
    ZVZContextCreateQueues();
    // The writable region is sized for two stacks plus the writable context, the readable one for
    // the read-only context plus path storage.
    ZVZAllocator* allocator = ZVZAllocatorCreate(kZVZWritableRegionSize, kZVZReadableRegionSize);
    // The allocator is published before the carving below, since ZVZDupString later reads it from
    // the global.
    gZVZAllocator.store(allocator, std::memory_order_seq_cst);
    void* readOnlyMemory =
        ZVZAllocatorSafeAllocate(allocator, sizeof(ZVZReadOnlyContext), ZVZAllocationClassReadOnly);
    void* signalStack = ZVZAllocatorSafeAllocate(allocator, kZVZStackSize, ZVZAllocationClassReadWrite);
    void* machStack = ZVZAllocatorSafeAllocate(allocator, kZVZStackSize, ZVZAllocationClassReadWrite);
    void* writableMemory =
        ZVZAllocatorSafeAllocate(allocator, sizeof(ZVZReadWriteContext), ZVZAllocationClassReadWrite);
    // Without either context nothing is published and the globals keep whatever they held; missing
    // stacks alone do not stop the launch.
    if (!readOnlyMemory || !writableMemory) return;
    std::memset(readOnlyMemory, 0, sizeof(ZVZReadOnlyContext));
    std::memset(writableMemory, 0, sizeof(ZVZReadWriteContext));
    if (signalStack) std::memset(signalStack, 0, kZVZStackSize);
    if (machStack) std::memset(machStack, 0, kZVZStackSize);
    auto* readOnly = new (readOnlyMemory) ZVZReadOnlyContext{};
    auto* writable = new (writableMemory) ZVZReadWriteContext{};
    readOnly->signalStack = signalStack;
    readOnly->machStack = machStack;
    readOnly->initialized.store(false);
    // -1 is the no-descriptor value, so the internal log writes nowhere until a file is opened.
    writable->internalLogging.logFd.store(-1);
    writable->internalLogging.logLevel.store(ZVZInternalLogLevelDebug);
    writable->crashOccurred.store(false);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The writable context is published before the read-only one, so a reader that finds the
    // read-only context also finds the writable one.
    gZVZWritableContext.store(writable, std::memory_order_seq_cst);
    gZVZContext.store(readOnly, std::memory_order_seq_cst);
}

const char* ZVZContextDupPath(const std::string& directory, const char* name) {
    // For example directory "/r" and name "x.log" give a copy of "/r/x.log" in the read-only
    // region, or null when that region is full.
    return ZVZDupString((directory + "/" + name).c_str());
}

// The crash-time log and the image table live in these contexts but sit below this code:
// they are told how to find them here, before any context exists. Both lookups are plain
// atomic loads, safe in a signal handler.
ZVZInternalLogDestination ZVZContextInternalLogDestination() {
    ZVZReadOnlyContext* context = gZVZContext.load(std::memory_order_acquire);
    ZVZReadWriteContext* writable = gZVZWritableContext.load(std::memory_order_acquire);
    return {context ? context->logPath : nullptr, writable ? &writable->internalLogging : nullptr};
}

ZVZBinaryImageWritableContext* ZVZContextBinaryImageWritable() {
    ZVZReadWriteContext* writable = gZVZWritableContext.load();
    return writable ? &writable->binaryImage : nullptr;
}

const char* ZVZContextBinaryImageRecordPath() {
    ZVZReadOnlyContext* context = gZVZContext.load();
    return context ? context->binaryImage.path : nullptr;
}

constexpr ZVZBinaryImageContextAccess kZVZContextBinaryImageAccess{
    ZVZContextBinaryImageWritable, ZVZContextBinaryImageRecordPath, ZVZContextBinaryImagesQueue};

[[maybe_unused]] const bool kZVZContextLowerLayersToldWhereItIs = [] {
    ZVZInternalLogSetDestinationFunction(ZVZContextInternalLogDestination);
    ZVZBinaryImageSetContextAccess(&kZVZContextBinaryImageAccess);
    return true;
}();

}  // namespace

const char* ZVZDupString(const char* text) {
    if (!text) return nullptr;
    // The length counts the terminator, so "abc" takes 4 bytes of the read-only class.
    size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(ZVZAllocatorSafeAllocate(gZVZAllocator.load(std::memory_order_acquire),
                                                             length, ZVZAllocationClassReadOnly));
    // On allocation failure the result is null and nothing is copied.
    if (copy) std::memcpy(copy, text, length);
    return copy;
}

ZVZContextInitData ZVZContextMakeInitData(const ZVZInternalReport* report, const ZVZContextSettings& settings,
                                          const ZVZFileManager* fileManager) {
    ZVZContextInitData data;
    // rootPath stays empty when there is no report or its path is empty, which makes the
    // initialization return false.
    if (report && !report->path().empty()) data.rootPath = report->path();
    if (fileManager) data.previouslyCrashedFileRootPath = fileManager->rootPath();
    if (report) data.sessionId = report->identifier();
    // The delegate, custom bundle identifier and Mach exception mask keep their defaults: null,
    // none and 0.
    data.betaToken = "";
    data.errorsEnabled = settings.errorReportingEnabled;
    data.maxCustomExceptions = settings.maxCustomExceptions;
    data.maxLogSize = settings.logBufferSize;
    data.maxKeyValues = settings.maxCustomKeys;
    return data;
}

bool ZVZContextInitialize(const ZVZInternalReport* report, const ZVZContextSettings& settings,
                          const ZVZFileManager* fileManager) {
    return ZVZContextInitializeWithData(ZVZContextMakeInitData(report, settings, fileManager));
}

bool ZVZContextInitializeWithData(const ZVZContextInitData& initDataIn) {
    // The data is shared with the start-up blocks, which may still run after the caller's copy is
    // gone when the wait times out.
    auto initData = std::make_shared<const ZVZContextInitData>(initDataIn);
    ZVZContextAllocate();
    ZVZReadOnlyContext* context = gZVZContext.load();
    ZVZAllocator* allocator = gZVZAllocator.load();
    dispatch::Group group;
    dispatch::Queue queue = dispatch::Queue::global();
    // A false return comes after the allocation and queue creation, before any subsystem is
    // started.
    if (!context || !initData->rootPath || initData->rootPath->empty()) return false;
    const std::string rootPath = *initData->rootPath;

    context->logPath = ZVZContextDupPath(rootPath, kZVZInternalLogFile);
    // Any log left at this path is removed so that this launch's internal log starts empty; a
    // failure is only reported.
    if (!ZVZUnlinkIfExists(context->logPath))
        ZVZErrorLog("Unable to write initialize SDK write paths %s",
                    std::string(context->logPath ? context->logPath : "(null)"));
    context->debuggerAttached = crashrt::debuggerAttached();
    // Copied now, because the read-only context becomes write-protected once start-up is done.
    context->delegate = initData->delegate;

    // Every block writes a different member of the read-only context, which lets them run
    // concurrently without locks.
    group.async(queue, [context] {
        ZVZContextRunStepHook("host");
        ZVZHostInitialize(&context->host);
    });
    group.async(queue, [context, initData] {
        ZVZContextRunStepHook("user-logging");
        context->logging.errorsEnabled = initData->errorsEnabled;
        context->logging.maxCustomExceptions = initData->maxCustomExceptions;
        context->logging.maxLogSize = initData->maxLogSize;
        context->logging.maxKeyValues = initData->maxKeyValues;
        // The writable context was published with the read-only one in the same allocation, so it
        // is present here.
        ZVZReadWriteContext* writable = gZVZWritableContext.load();
        ZVZUserLoggingInit(*initData->rootPath, &context->logging, &writable->logging,
                           &writable->exception.customExceptionCount);
    });
    group.async(queue, [context, rootPath] {
        ZVZContextRunStepHook("binary-images");
        context->binaryImage.path = ZVZContextDupPath(rootPath, kZVZBinaryImagesFile);
        // The image tracker gets both halves: the read-only path and the writable state its
        // crash-time code updates.
        ZVZBinaryImageInit(&context->binaryImage, &gZVZWritableContext.load()->binaryImage);
    });
    group.async(queue, [context, initData] {
        ZVZContextRunStepHook("crashed-marker");
        // This path comes from the file manager's root, not the report's, so the marker outlives
        // the report folder.
        context->previouslyCrashedFileFullPath =
            ZVZContextDupPath(initData->previouslyCrashedFileRootPath, kZVZCrashedMarkerFile);
    });
    // With a debugger attached, the signal handlers, Mach exception handling and terminate handler
    // are all left uninstalled; the other blocks still run.
    if (context->debuggerAttached) {
        ZVZSDKLOG_WARN("Debugger present - not installing handlers\n");
    } else {
        // An alternate stack belongs to one thread: the context's goes to the thread that
        // starts the crash reporter (the main thread), not to a start-up block's worker.
        ZVZSignalInstallAltStack(&context->signal, context->signalStack);
        group.async(queue, [context, rootPath] {
            ZVZContextRunStepHook("signals");
            context->signal.path = ZVZContextDupPath(rootPath, kZVZSignalFile);
            // The previous launch's signal record is cleared before the handlers go in, so a
            // record can only come from this launch.
            if (!ZVZUnlinkIfExists(context->signal.path))
                ZVZSDKLOG_WARN("Unable to reset the signal log file %s\n", strerror(errno));
            // The dump reads the C library's abort message; finding it is no work for a
            // signal handler.
            crashrt::AbortMessage::locate();
            ZVZSignalInstallHandlers(&context->signal);
        });
        group.async(queue, [context, rootPath, initData] {
            ZVZContextRunStepHook("mach-exceptions");
            context->machException.path = ZVZContextDupPath(rootPath, kZVZMachExceptionFile);
            // The mask is the init data's machExceptionMask, which ZVZContextMakeInitData leaves
            // at 0.
            ZVZMachExceptionInit(&context->machException, initData->machExceptionMask, nullptr);
        });
        group.async(queue, [context, rootPath] {
            ZVZContextRunStepHook("exceptions");
            context->exception.path = ZVZContextDupPath(rootPath, kZVZExceptionFile);
            ZVZExceptionInitialize(&context->exception, &gZVZWritableContext.load()->exception);
        });
    }
    group.async(queue, [rootPath, initData] {
        ZVZContextRunStepHook("metadata");
        ZVZContextRecordMetadata(rootPath.c_str(), *initData);
    });
    // The completion is part of the wait: the caller goes on (and may crash at once) with a
    // context that crash-time readers already accept, not one that becomes initialized
    // whenever the global queue gets to it.
    dispatch::Group completed;
    // Entered before notify is registered, so the wait below cannot succeed until the completion
    // has left.
    completed.enter();
    group.notify(queue, [context, allocator, completed] {
        ZVZContextRunStepHook("initialized");
        // Set only after every start-up block has finished, which is what ZVZContextIsInitialized
        // reports.
        context->initialized.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Protection follows the flag, so the flag is written while the region is still writable;
        // a failure leaves the context usable but writable.
        if (!ZVZAllocatorProtect(allocator)) ZVZSDKLOG_WARN("Error: Memory protection failed\n");
        completed.leave();
    });
    // A time-out only logs a warning: the result is still true and the completion still runs
    // later.
    if (!completed.wait(5.0)) ZVZSDKLOG_WARN("Error: Delayed initialization\n");
    return true;
}

bool ZVZContextIsInitialized() {
    // The full fence orders this read after any earlier writes by this thread.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ZVZReadOnlyContext* context = gZVZContext.load(std::memory_order_seq_cst);
    return context && context->initialized.load(std::memory_order_seq_cst);
}

bool ZVZContextMarkAndCheckIfCrashed() {
    ZVZReadWriteContext* writable = gZVZWritableContext.load(std::memory_order_seq_cst);
    if (!writable) return false;
    // The exchange returns the old value: the first caller sees false and records the crash, every
    // later caller sees true.
    return writable->crashOccurred.exchange(true, std::memory_order_seq_cst);
}

bool ZVZContextRecordMetadata(const char* rootPath, const ZVZContextInitData& initData) {
    std::string path = std::string(rootPath) + "/" + kZVZMetadataFile;
    // The file is recreated on each launch; a failed unlink is only logged and opening is still
    // tried.
    if (!ZVZUnlinkIfExists(path.c_str()))
        ZVZSDKLOG_WARN("Unable to unlink existing metadata file %s\n", path.c_str());
    ZVZFile file;
    if (!ZVZFileInitWithPath(&file, path.c_str(), false)) {
        ZVZSDKLOG_WARN("Unable to open metadata file %s\n", path.c_str());
        ZVZSDKLOG_WARN("Unable to record context metadata\n");
        return false;
    }
    std::string generator = ZVZSDKGeneratorName();
    std::string version = ZVZSDKVersion();
    // The record holds, in order, the identity section, the host's metadata, the application
    // section and the main executable's image record.
    ZVZFileWriteSectionStart(&file, "identity");
    ZVZFileWriteHashStart(&file);
    ZVZFileWriteHashEntryString(&file, "generator", generator.c_str());
    ZVZFileWriteHashEntryString(&file, "display_version", version.c_str());
    ZVZFileWriteHashEntryString(&file, "build_version", version.c_str());
    // Seconds since the epoch, as returned by time.
    ZVZFileWriteHashEntryUint64(&file, "started_at", uint64_t(time(nullptr)));
    ZVZFileWriteHashEntryString(&file, "session_id", initData.sessionId.c_str());
    ZVZFileWriteHashEntryString(&file, "install_id", "");
    ZVZFileWriteHashEntryString(&file, "beta_token", initData.betaToken.c_str());
    ZVZFileWriteHashEntryBoolean(&file, "absolute_log_timestamps", true);
    ZVZFileWriteHashEnd(&file);
    ZVZFileWriteSectionEnd(&file);

    ZVZHostWriteMetadata(&file);

    std::string bundleId = ZVZApplicationGetBundleIdentifier();
    std::string buildVersion = ZVZApplicationGetBundleVersion();
    std::string displayVersion = ZVZApplicationGetShortBundleVersion();
    auto extension = ZVZApplicationExtensionPointIdentifier();
    ZVZFileWriteSectionStart(&file, "application");
    ZVZFileWriteHashStart(&file);
    ZVZFileWriteHashEntryString(&file, "bundle_id", bundleId.c_str());
    ZVZFileWriteHashEntryString(&file, "custom_bundle_id",
                                initData.customBundleId ? initData.customBundleId->c_str() : nullptr);
    ZVZFileWriteHashEntryString(&file, "build_version", buildVersion.c_str());
    ZVZFileWriteHashEntryString(&file, "display_version", displayVersion.c_str());
    ZVZFileWriteHashEntryString(&file, "extension_id", extension ? extension->c_str() : nullptr);
    ZVZFileWriteHashEnd(&file);
    ZVZFileWriteSectionEnd(&file);

    ZVZBinaryImageRecordMainExecutable(&file);
    ZVZFileClose(&file);
    return true;
}

void ZVZCreateCrashedMarkerFile() {
    ZVZReadOnlyContext* context = gZVZContext.load(std::memory_order_acquire);
    const char* path = context ? context->previouslyCrashedFileFullPath : nullptr;
    int fd = -1;
    // Any pointer value below 4096, including null, is treated as no path and the open is skipped.
    if (reinterpret_cast<uintptr_t>(path) >= 4096) {
        do {
            // Opening is retried while interrupted by a signal; O_CREAT makes an empty file, and
            // an existing marker is left as it is.
            fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        ZVZSDKLOG_WARN("Unable to create the crashed marker file\n");
        return;
    }
    ::close(fd);
    ZVZSDKLOG_WARN("Created the crashed marker file\n");
}

dispatch::Queue ZVZContextLoggingQueue() {
    std::lock_guard lock(ZVZContextShared().mutex);
    return ZVZContextShared().logging;
}

dispatch::Queue ZVZContextBinaryImagesQueue() {
    std::lock_guard lock(ZVZContextShared().mutex);
    return ZVZContextShared().binaryImages;
}

dispatch::Queue ZVZContextExceptionQueue() {
    std::lock_guard lock(ZVZContextShared().mutex);
    return ZVZContextShared().exception;
}

void ZVZContextSetInitializationStepHookForTesting(std::function<void(const char* step)> hook) {
    std::lock_guard lock(ZVZContextShared().mutex);
    // Moving in an empty function removes the hook.
    ZVZContextShared().stepHook = std::move(hook);
}
