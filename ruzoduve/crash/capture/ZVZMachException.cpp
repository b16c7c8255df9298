/*
 * Serves Mach exceptions for the crash context. Init clears the record file, registers a receive
 * port for the task's exception ports and starts ZVZMachExceptionServer on the context's stack.
 * The server loops through receive, dispatch and reply. Dispatch checks the task, puts back the
 * earlier exception ports and signal handlers, then writes the exception and the whole-process
 * dump through ZVZHandler. Every kernel call goes through context->backend. The registration state
 * (port, mask, previousPorts) lives in the read-only context and is shared by registration,
 * unregistration and the server thread, so Register must run before ThreadStart, whose failure
 * undoes it.
 */
#include "ruzoduve/crash/capture/ZVZMachException.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <ctime>

#include "platform/crash/ThreadCapture.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/capture/ZVZProcess.h"
#include "ruzoduve/crash/capture/ZVZSignal.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"

namespace {

// The same behavior is passed when claiming the ports and when Unregister points left-over mask
// bits at no port.
constexpr int32_t kZVZMachBehavior = crashrt::kMachExceptionDefault | int32_t(crashrt::kMachExceptionCodes);

}  // namespace

// Only these five exception numbers have names; any other number gives nullptr for the record's
// "name" entry.
const char* ZVZMachExceptionName(int32_t exception) {
    switch (exception) {
        case 1:
            return "EXC_BAD_ACCESS";
        case 2:
            return "EXC_BAD_INSTRUCTION";
        case 3:
            return "EXC_ARITHMETIC";
        case 6:
            return "EXC_BREAKPOINT";
        case 12:
            return "EXC_GUARD";
        default:
            return nullptr;
    }
}

// Only bad accesses (exception 1) get a code name, and it is chosen from the first code; a null
// array or a count of 0 reads as code 0 and gives nullptr. Example: exception 1 with codes {2, 0}
// gives "KERN_PROTECTION_FAILURE", while exception 3 with the same codes gives nullptr.
const char* ZVZMachExceptionCodeName(int32_t exception, uint32_t codeCount, const int64_t* codes) {
    if (exception != 1) return nullptr;
    int64_t first = codeCount > 0 && codes ? codes[0] : 0;
    if (first == 1) return "KERN_INVALID_ADDRESS";
    if (first == 2) return "KERN_PROTECTION_FAILURE";
    return nullptr;
}

// Registers in three steps and stops at the first refusal: a receive port, a send right on it,
// then a swap that hands the masked exception kinds to that port. The swap keeps the earlier
// owners in context->previousPorts for Unregister. excludedMask takes kinds away: 0x1000 leaves
// 0x104E & ~0x1000 = 0x4E.
bool ZVZMachExceptionRegister(ZVZMachReadOnlyContext* context, uint32_t excludedMask) {
    crashrt::MachExceptionBackend* backend = context->backend;
    int result = backend->allocateReceivePort(&context->port);
    if (result != crashrt::kMachKernSuccess) {
        ZVZSDKLOG_WARN("Error: mach_port_allocate failed %d\n", result);
        ZVZSDKLOG_WARN("Unable to register mach exception handler\n");
        return false;
    }
    result = backend->insertSendRight(context->port);
    if (result != crashrt::kMachKernSuccess) {
        ZVZSDKLOG_WARN("Error: mach_port_insert_right failed %d\n", result);
        // The port is released here because, without a send right, it cannot be given the
        // exceptions.
        backend->deallocatePort(context->port);
        ZVZSDKLOG_WARN("Unable to register mach exception handler\n");
        return false;
    }
    // The mask is stored before the swap so that Unregister knows which kinds to give back.
    context->mask = kZVZMachExceptionMask & ~excludedMask;
    result = backend->swapExceptionPorts(context->mask, context->port, kZVZMachBehavior,
                                         crashrt::kMachThreadStateNone, &context->previousPorts);
    if (result != crashrt::kMachKernSuccess) {
        ZVZSDKLOG_WARN("Error: task_swap_exception_ports %d\n", result);
        ZVZSDKLOG_WARN("Unable to register mach exception handler\n");
        return false;
    }
    // Bounded by the arrays' capacity as well as by the reported count, so a count above
    // kMachMaxPreviousPorts cannot index past them.
    for (uint32_t i = 0; i < context->previousPorts.count && i < crashrt::kMachMaxPreviousPorts; ++i)
        ZVZSDKLOG_WARN("original 0x%x 0x%x 0x%x 0x%x\n", context->previousPorts.ports[i],
                       context->previousPorts.masks[i], unsigned(context->previousPorts.behaviors[i]),
                       unsigned(context->previousPorts.flavors[i]));
    return true;
}

// Sets up a detached thread on the caller's stack of kZVZStackSize bytes. The first failing step's
// error is kept and later steps are skipped, and a null stack counts as EINVAL. On any failure the
// exception ports are given back through Unregister, so no claimed port is left without a server.
// context->thread is written only after pthread_create succeeds.
bool ZVZMachExceptionThreadStart(ZVZMachReadOnlyContext* context, void* stack) {
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) {
        ZVZSDKLOG_WARN("pthread_attr_init %s\n", strerror(error));
    } else if ((error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED)) != 0) {
        ZVZSDKLOG_WARN("pthread_attr_setdetachstate %s\n", strerror(error));
    } else if ((error = stack ? pthread_attr_setstack(&attributes, stack, kZVZStackSize) : EINVAL) != 0) {
        ZVZSDKLOG_WARN("pthread_attr_setstack %s\n", strerror(error));
    } else {
        pthread_t thread;
        error = pthread_create(&thread, &attributes, ZVZMachExceptionServer, context);
        if (error != 0)
            ZVZSDKLOG_WARN("pthread_create %s\n", strerror(error));
        else
            context->thread = uintptr_t(thread);
    }
    pthread_attr_destroy(&attributes);
    if (error == 0) return true;
    ZVZSDKLOG_WARN("Unable to start thread\n");
    ZVZMachExceptionUnregister(context);
    return false;
}

void ZVZMachExceptionInit(ZVZMachReadOnlyContext* context, uint32_t excludedMask,
                          crashrt::MachExceptionBackend* backend) {
    // A null backend selects the system one; tests pass a fake instead.
    context->backend = backend ? backend : crashrt::systemMachExceptionBackend();
    // Removes any record left from an earlier run, so that context->path only ever holds this
    // run's exception.
    if (!ZVZUnlinkIfExists(context->path))
        ZVZSDKLOG_WARN("Unable to reset the mach exception file %s\n", strerror(errno));
    // A kernel without Mach exceptions (Linux) is no failure to report in every report's
    // log: signal capture records every crash there.
    if (!context->backend->isAvailable()) return;
    if (!ZVZMachExceptionRegister(context, excludedMask)) return;
    // The server's stack comes from the whole context. If that context is not yet published, the
    // null stack makes ThreadStart fail and undo the registration.
    ZVZReadOnlyContext* whole = gZVZContext.load(std::memory_order_acquire);
    ZVZMachExceptionThreadStart(context, whole ? whole->machStack : nullptr);
}

// Gives each earlier owner back its own kinds and clears them from the claimed mask, then points
// any kinds that had no earlier owner at no port. Example: claiming 0x104E with one earlier owner
// of 0x2 makes two calls, 0x2 to that owner and 0x104C to no port. A failed restore is only
// logged; false comes only from the final reset.
bool ZVZMachExceptionUnregister(ZVZMachReadOnlyContext* context) {
    uint32_t mask = context->mask;
    const crashrt::MachPreviousPorts& previous = context->previousPorts;
    for (uint32_t i = 0; i < previous.count && i < crashrt::kMachMaxPreviousPorts; ++i) {
        if (context->backend->setExceptionPorts(previous.masks[i], previous.ports[i], previous.behaviors[i],
                                                previous.flavors[i]) != crashrt::kMachKernSuccess)
            ZVZSDKLOG_WARN("unable to restore original port: %d", int(previous.ports[i]));
        mask &= ~previous.masks[i];
    }
    // When the earlier owners covered every claimed kind, mask is 0 and no reset call is made.
    if (mask != 0 &&
        context->backend->setExceptionPorts(mask, crashrt::kMachPortNull, kZVZMachBehavior,
                                            crashrt::kMachThreadStateNone) != crashrt::kMachKernSuccess) {
        ZVZSDKLOG_WARN("unable to unset unregistered mask: 0x%x", mask);
        return false;
    }
    return true;
}

bool ZVZMachExceptionReadMessage(ZVZMachReadOnlyContext* context, crashrt::MachExceptionRequest* request) {
    // Zeroed first so that any field the backend leaves unset reads as 0.
    std::memset(request, 0, sizeof(*request));
    int result = context->backend->receive(context->port, request);
    if (result != crashrt::kMachKernSuccess) {
        ZVZSDKLOG_WARN("Error receving mach_msg (%d)\n", result);
        return false;
    }
    return true;
}

bool ZVZMachExceptionRecord(ZVZMachReadOnlyContext* context, const crashrt::MachExceptionRequest& request) {
    // Marking and checking happen in one call, so of two crashes only the first goes on to write;
    // a later one ends the process at once.
    if (ZVZContextMarkAndCheckIfCrashed()) {
        ZVZSDKLOG_WARN("Error: aborting mach exception handler because crash has already occurred\n");
        _exit(1);
    }
    ZVZFile file;
    if (!ZVZFileInitWithPathMode(&file, context->path, true, false)) {
        ZVZSDKLOG_WARN("Unable to open mach exception file\n");
        return false;
    }
    // At most two codes are recorded, and the capped count also limits what the code name looks
    // at.
    uint32_t codeCount = request.codeCount < 2 ? request.codeCount : 2;
    // The message packs its codes at 4-byte alignment: copy them before use.
    int64_t codes[2];
    std::memcpy(codes,
                reinterpret_cast<const char*>(&request) + offsetof(crashrt::MachExceptionRequest, codes),
                sizeof(codes));
    ZVZFileWriteSectionStart(&file, "mach_exception");
    ZVZFileWriteHashStart(&file);
    ZVZFileWriteHashEntryUint64(&file, "exception", uint64_t(uint32_t(request.exception)));
    ZVZFileWriteHashKey(&file, "codes");
    ZVZFileWriteArrayStart(&file);
    for (uint32_t i = 0; i < codeCount; ++i) ZVZFileWriteArrayEntryUint64(&file, uint64_t(codes[i]));
    ZVZFileWriteArrayEnd(&file);
    ZVZFileWriteHashEntryString(&file, "name", ZVZMachExceptionName(request.exception));
    ZVZFileWriteHashEntryString(&file, "code_name",
                                ZVZMachExceptionCodeName(request.exception, codeCount, codes));
    // The number of earlier owners that the swap reported.
    ZVZFileWriteHashEntryUint64(&file, "original_ports", context->previousPorts.count);
    ZVZFileWriteHashEntryUint64(&file, "time", uint64_t(time(nullptr)));
    ZVZFileWriteHashEnd(&file);
    ZVZFileWriteSectionEnd(&file);
    // Threads are named by their kernel ids here; the message's thread port is that id.
    ZVZHandler(&file, pid_t(request.thread.name), nullptr);
    ZVZFileClose(&file);
    return true;
}

int ZVZMachExceptionDispatchMessage(ZVZMachReadOnlyContext* context,
                                    const crashrt::MachExceptionRequest& request) {
    // Codes the message does not carry are logged as all ones.
    ZVZSDKLOG_WARN("Mach exception: 0x%x, count: %d, code: 0x%llx 0x%llx\n", unsigned(request.exception),
                   int(request.codeCount),
                   request.codeCount > 0 ? (unsigned long long)request.codes[0] : ~0ull,
                   request.codeCount > 1 ? (unsigned long long)request.codes[1] : ~0ull);
    // A request from another task is refused before anything changes, so the handler stays
    // registered for this task's own exceptions.
    if (request.task.name != context->backend->taskSelf()) {
        ZVZSDKLOG_WARN("Mach exception task mis-match, returning failure\n");
        return crashrt::kMachKernFailure;
    }
    ZVZSDKLOG_WARN("Unregistering handler\n");
    // The exception ports and the earlier signal handlers are put back before the record is
    // written, so what follows the reply goes to the earlier handlers. Any failure here is
    // answered with KERN_FAILURE through the reply.
    if (!ZVZMachExceptionUnregister(context)) {
        ZVZSDKLOG_WARN("Failed to unregister\n");
        return crashrt::kMachKernFailure;
    }
    ZVZSDKLOG_WARN("Restoring original signal handlers\n");
    ZVZReadOnlyContext* whole = gZVZContext.load(std::memory_order_acquire);
    if (!whole || !ZVZSignalSafeInstallPreexistingHandlers(&whole->signal)) {
        ZVZSDKLOG_WARN("Failed to restore signal handlers\n");
        return crashrt::kMachKernFailure;
    }
    ZVZSDKLOG_WARN("Recording mach exception\n");
    if (!ZVZMachExceptionRecord(context, request)) {
        ZVZSDKLOG_WARN("Failed to record mach exception\n");
        return crashrt::kMachKernFailure;
    }
    return crashrt::kMachKernSuccess;
}

// The reply keeps only the low five bits of the request's header bits, goes to the request's reply
// port and uses the request's id plus 100. Example: bits 0x80001112 and id 2405 give bits 0x12 and
// id 2505.
crashrt::MachExceptionReply ZVZMachExceptionMakeReply(const crashrt::MachExceptionRequest& request,
                                                      int returnCode) {
    crashrt::MachExceptionReply reply;
    std::memset(&reply, 0, sizeof(reply));
    reply.header.bits = request.header.bits & 0x1F;
    reply.header.size = sizeof(reply);
    reply.header.remotePort = request.header.remotePort;
    reply.header.localPort = crashrt::kMachPortNull;
    reply.header.id = request.header.id + 100;
    reply.ndr = crashrt::kMachNDR;
    reply.returnCode = returnCode;
    return reply;
}

bool ZVZMachExceptionReply(ZVZMachReadOnlyContext* context, const crashrt::MachExceptionRequest& request,
                           int returnCode) {
    crashrt::MachExceptionReply reply = ZVZMachExceptionMakeReply(request, returnCode);
    ZVZSDKLOG_WARN("Sending exception reply\n");
    int result = context->backend->send(reply);
    if (result != crashrt::kMachKernSuccess) {
        ZVZSDKLOG_WARN("mach_msg reply failed (%d)\n", result);
        return false;
    }
    ZVZSDKLOG_WARN("Exception reply delivered\n");
    return true;
}

void* ZVZMachExceptionServer(void* argument) {
    auto* context = static_cast<ZVZMachReadOnlyContext*>(argument);
    prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("MachExcServer"), 0, 0, 0);
    // Ends only when a receive or a reply fails; each received request gets exactly one reply,
    // carrying the dispatch result.
    for (;;) {
        crashrt::MachExceptionRequest request;
        if (!ZVZMachExceptionReadMessage(context, &request)) break;
        ZVZSDKLOG_WARN("Accepted mach exception message\n");
        int result = ZVZMachExceptionDispatchMessage(context, request);
        if (!ZVZMachExceptionReply(context, request, result)) break;
    }
    ZVZSDKLOG_WARN("Mach exception server thread exiting\n");
    return nullptr;
}

void ZVZMachExceptionCheckHandlers() {}
