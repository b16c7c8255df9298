/*
 * Records exceptions: ZVZExceptionInitialize clears the old record file and installs
 * ZVZTerminateHandler, saving the handler it replaces. When the process terminates, that handler
 * rethrows the active exception to classify it, hands it to ZVZExceptionRecord, then calls the
 * saved handler and aborts. ZVZExceptionRecord does nothing until the shared context is
 * initialized. Fatal types are handled one at a time on the context's exception queue: the crash
 * message goes into the writable context, and an exception section plus the crash dump go to the
 * context's exception path. Non-fatal types go only to the writer set by
 * ZVZExceptionSetCustomWriter, and are dropped while it is null.
 */
#include "ruzoduve/crash/capture/ZVZException.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

#include "platform/crash/ThreadCapture.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Demangler.h"
#include "platform/foundation/Error.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/capture/ZVZProcess.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"

namespace {

// Holds the custom writer. It is stored with release and loaded with acquire, so a writer set on
// one thread is seen by a recorder on another.
std::atomic<ZVZCustomExceptionWriter> gZVZExceptionCustomWriter{nullptr};

ZVZExceptionReadOnlyContext* ZVZExceptionContext() {
    ZVZReadOnlyContext* context = gZVZContext.load(std::memory_order_acquire);
    // Null until the shared context is allocated, which every caller must allow for.
    return context ? &context->exception : nullptr;
}

// What the dump's "runtime" section (and the abort's signal record after it) carries as
// the crash's message, in the words the platform's runtimes use for an uncaught exception.
void ZVZExceptionSetCrashMessage(uint32_t type, const std::string& name, const std::string& reason) {
    ZVZReadWriteContext* writable = gZVZWritableContext.load(std::memory_order_acquire);
    if (!writable) return;
    std::string text;
    // Type 1 uses the "Terminating app" wording, and any other type the C++ wording. For a
    // runtime_error named "std::runtime_error" with reason "boom", the text is "terminating due to
    // uncaught exception of type std::runtime_error: boom", and with an empty reason the ": ..."
    // part is left off.
    if (type == ZVZExceptionTypeObjectiveC)
        text = "*** Terminating app due to uncaught exception '" + name + "', reason: '" + reason + "'";
    else
        text = "terminating due to uncaught exception of type " + name + (reason.empty() ? "" : ": " + reason);
    // Leaves one byte for the terminating zero.
    size_t length = std::min(text.size(), kZVZCrashMessageSize - 1);
    // Never cut a character in two.
    while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    ZVZExceptionWritableContext& exception = writable->exception;
    // The length is zero while the bytes change and is set again only after the bytes and
    // terminator are stored. A reader that loads the length with acquire therefore sees either
    // zero or a complete message.
    exception.crashMessageLength.store(0, std::memory_order_release);
    std::memcpy(exception.crashMessage, text.data(), length);
    exception.crashMessage[length] = 0;
    exception.crashMessageLength.store(uint32_t(length), std::memory_order_release);
}

void ZVZExceptionWriteFatal(uint32_t type, const std::string& name, const std::string& reason,
                            const std::vector<RUZStackFrame>& frames, pid_t crashedThread) {
    ZVZExceptionReadOnlyContext* context = ZVZExceptionContext();
    ZVZFile file;
    // Without a context or an openable file nothing is written, not even the crash dump.
    if (!context || !ZVZFileInitWithPathMode(&file, context->path, true, false)) {
        ZVZSDKLOG_WARN("Unable to open exception file\n");
        return;
    }
    ZVZExceptionWrite(&file, type, name, reason, frames);
    // After the exception section, ZVZHandler adds the dump for the thread that was terminating,
    // which the caller captured before switching to the queue.
    ZVZHandler(&file, crashedThread, nullptr);
    ZVZFileClose(&file);
}

}  // namespace

const char* ZVZExceptionNameForType(uint32_t type) {
    switch (type) {
        // Type 3 has no case of its own and comes out as "unknown" through the default.
        case ZVZExceptionTypeObjectiveC:
            return "objective-c";
        case ZVZExceptionTypeCpp:
            return "c++";
        case ZVZExceptionTypeCustom:
            return "custom";
        default:
            return "unknown";
    }
}

bool ZVZExceptionIsFatal(uint32_t type) {
    // Only types 1 and 2 are fatal; custom and unknown records never take the fatal path.
    return type == ZVZExceptionTypeObjectiveC || type == ZVZExceptionTypeCpp;
}

std::string ZVZExceptionDemangle(const char* typeName) {
    if (!typeName) return "";
    // A null name gives an empty string, and a name that does not demangle is returned as it is.
    return fnd::Demangler::demangle(typeName).value_or(typeName);
}

void ZVZExceptionSetCustomWriter(ZVZCustomExceptionWriter writer) {
    gZVZExceptionCustomWriter.store(writer, std::memory_order_release);
}

void ZVZExceptionInitialize(ZVZExceptionReadOnlyContext* context, ZVZExceptionWritableContext* writable) {
    // A failure to remove the old record is only logged, and installation goes ahead.
    if (!ZVZUnlinkIfExists(context->path))
        ZVZSDKLOG_WARN("Unable to reset the exception file %s\n", context->path ? context->path : "(null)");
    // Keeps the replaced handler so the terminate handler can restore it and hand on to it. If
    // this is called twice, the saved handler is this one, a case the terminate handler checks
    // for.
    context->previousTerminateHandler = std::set_terminate(ZVZTerminateHandler);
    // Clears any crash message left from before.
    if (writable) writable->crashMessageLength.store(0, std::memory_order_release);
}

void ZVZTerminateHandler() {
    ZVZSDKLOG_WARN("C++ terminate handler invoked\n");
    ZVZExceptionReadOnlyContext* context = ZVZExceptionContext();
    std::terminate_handler previous = context ? context->previousTerminateHandler : nullptr;
    // Calling our own saved handler would loop forever, so it is dropped and the function goes
    // straight to abort.
    if (previous == ZVZTerminateHandler) {
        ZVZSDKLOG_WARN("Error: original handler was set recursively\n");
        previous = nullptr;
    } else if (previous) {
        ZVZSDKLOG_WARN("restoring pre-existing handler\n");
        // If the previous handler is already the current one, this handler is running a second
        // time, so it aborts at once instead of recording again.
        if (std::set_terminate(previous) == previous) {
            ZVZSDKLOG_WARN("handler has already been restored, aborting\n");
            abort();
        }
    }
    std::exception_ptr active = std::current_exception();
    // The type pointer is asked for only while an exception is active; otherwise null is passed,
    // and the recorder stops at its own active check.
    ZVZCatchAndRecordActiveException(active ? abi::__cxa_current_exception_type() : nullptr);
    if (previous) {
        ZVZSDKLOG_WARN("invoking pre-existing handler\n");
        // The previous handler runs after the record is written. The abort below covers a handler
        // that returns.
        previous();
    }
    ZVZSDKLOG_WARN("aborting\n");
    abort();
}

void ZVZCatchAndRecordActiveException(const std::type_info* type) {
    std::exception_ptr active = std::current_exception();
    if (!active) {
        ZVZSDKLOG_WARN("no active exception\n");
        return;
    }
    // Pointers below 4096, null among them, are refused before type->name() would dereference
    // them.
    if (reinterpret_cast<uintptr_t>(type) < 4096) {
        ZVZSDKLOG_WARN("Error: invalid parameter\n");
        return;
    }
    const char* typeName = type->name();
    ZVZSDKLOG_WARN("Recording exception of type '%s'\n", typeName);
    try {
        // Rethrows so the catch clauses can sort the exception by its static type. The clauses are
        // tried in order, so a type that matches both fnd::Exception and std::exception is
        // recorded as type 1.
        std::rethrow_exception(active);
    } catch (const fnd::Exception& exception) {
        ZVZExceptionRecordFndException(exception.name(), exception.reason(),
                                       exception.callStackReturnAddresses());
    } catch (const char* text) {
        // A thrown C string is reported under the fixed name "const char *", with a null pointer
        // giving an empty reason; every C++ branch asks for delivery.
        ZVZExceptionRecord(ZVZExceptionTypeCpp, "const char *", text ? text : "", {}, true);
    } catch (const std::string& text) {
        ZVZExceptionRecord(ZVZExceptionTypeCpp, "std::string", text, {}, true);
    } catch (const std::exception& exception) {
        ZVZExceptionRecord(ZVZExceptionTypeCpp, ZVZExceptionDemangle(typeName), exception.what(), {}, true);
    } catch (const std::exception* exception) {
        ZVZExceptionRecord(ZVZExceptionTypeCpp, ZVZExceptionDemangle(typeName),
                           exception ? exception->what() : "", {}, true);
    } catch (...) {
        ZVZExceptionRecord(ZVZExceptionTypeCpp, ZVZExceptionDemangle(typeName), "", {}, true);
    }
}

void ZVZExceptionRecordFndException(const std::string& name, const std::string& reason,
                                    const std::vector<uintptr_t>& returnAddresses) {
    ZVZSDKLOG_WARN("Recording an NSException\n");
    std::vector<RUZStackFrame> frames;
    frames.reserve(returnAddresses.size());
    // Frames carry only the return address, with no symbol, library or file filled in.
    for (uintptr_t address : returnAddresses) frames.push_back(RUZStackFrame::stackFrameWithAddress(address));
    ZVZExceptionRecord(ZVZExceptionTypeObjectiveC, name, reason, frames, true);
}

void ZVZExceptionRecordModel(const RUZExceptionModel& model) {
    // Custom exceptions keep the model's own frames and never ask for delivery.
    ZVZExceptionRecord(ZVZExceptionTypeCustom, model.name(), model.reason(), model.stackTrace(), false);
}

void ZVZExceptionRecord(uint32_t type, const std::string& name, const std::string& reason,
                        const std::vector<RUZStackFrame>& frames, bool attemptDelivery) {
    if (!ZVZContextIsInitialized()) return;
    bool fatal = ZVZExceptionIsFatal(type);
    ZVZSDKLOG_WARN("Recording an exception structure (%d, %d)\n", attemptDelivery ? 1 : 0, fatal ? 1 : 0);
    if (fatal) {
        // The thread that is terminating is the crashed one, wherever the queue runs the work.
        pid_t crashedThread = crashrt::ThreadCapture::currentTid();
        // sync keeps two terminating threads from interleaving the message and the file, and
        // returns only once both are written, so the delegate below is told after the record
        // exists.
        ZVZContextExceptionQueue().sync([&] {
            ZVZExceptionSetCrashMessage(type, name, reason);
            ZVZExceptionWriteFatal(type, name, reason, frames, crashedThread);
        });
        ZVZReadOnlyContext* context = gZVZContext.load(std::memory_order_acquire);
        // The delegate is told only for deliverable fatal records, and only when the context and a
        // delegate exist.
        if (attemptDelivery && context && context->delegate)
            context->delegate->potentiallySubmittableCrashOccurred();
    } else if (ZVZCustomExceptionWriter writer = gZVZExceptionCustomWriter.load(std::memory_order_acquire)) {
        writer(type, name, reason, frames);
    }
    ZVZSDKLOG_WARN("Finished recording an exception structure\n");
}

void ZVZExceptionWrite(ZVZFile* file, uint32_t type, const std::string& name, const std::string& reason,
                       const std::vector<RUZStackFrame>& frames) {
    ZVZFileWriteSectionStart(file, "exception");
    ZVZFileWriteHashStart(file);
    // Name, reason and the text fields of each frame are written hex-encoded, so arbitrary bytes
    // cannot break the record's syntax. The time is in whole seconds.
    ZVZFileWriteHashEntryString(file, "type", ZVZExceptionNameForType(type));
    ZVZFileWriteHashEntryHexEncodedBytes(file, "name", name.data(), name.size());
    ZVZFileWriteHashEntryHexEncodedBytes(file, "reason", reason.data(), reason.size());
    ZVZFileWriteHashEntryUint64(file, "time", uint64_t(time(nullptr)));
    // The "frames" key is left out entirely when there are no frames. Within a frame, pc, offset
    // and line are always written, and symbol, library and file only when present.
    if (!frames.empty()) {
        ZVZFileWriteHashKey(file, "frames");
        ZVZFileWriteArrayStart(file);
        for (const RUZStackFrame& frame : frames) {
            ZVZFileWriteHashStart(file);
            ZVZFileWriteHashEntryUint64(file, "pc", frame.address());
            if (frame.symbol())
                ZVZFileWriteHashEntryHexEncodedBytes(file, "symbol", frame.symbol()->data(),
                                                     frame.symbol()->size());
            ZVZFileWriteHashEntryUint64(file, "offset", frame.offset());
            if (frame.library())
                ZVZFileWriteHashEntryHexEncodedBytes(file, "library", frame.library()->data(),
                                                     frame.library()->size());
            if (frame.fileName())
                ZVZFileWriteHashEntryHexEncodedBytes(file, "file", frame.fileName()->data(),
                                                     frame.fileName()->size());
            ZVZFileWriteHashEntryUint64(file, "line", frame.lineNumber());
            ZVZFileWriteHashEnd(file);
        }
        ZVZFileWriteArrayEnd(file);
    }
    ZVZFileWriteHashEnd(file);
    ZVZFileWriteSectionEnd(file);
}

void ZVZExceptionCheckHandlers() {
    ZVZReadOnlyContext* context = gZVZContext.load(std::memory_order_acquire);
    // No warning when the context records a debugger, because the handlers are not installed in
    // that case.
    if (context && context->debuggerAttached) return;
    std::terminate_handler current = std::get_terminate();
    if (current == ZVZTerminateHandler) return;
    Dl_info found{};
    const char* symbol = nullptr;
    const char* image = nullptr;
    // dladdr names the handler's symbol and image; a null handler or a failed lookup gives
    // "unknown" for both.
    if (current && dladdr(reinterpret_cast<void*>(current), &found) != 0) {
        symbol = found.dli_sname;
        image = found.dli_fname;
    }
    ZVZWarningLog("Warning: std::get_terminate is '%s' in '%s'", std::string(symbol ? symbol : "unknown"),
                  std::string(image ? image : "unknown"));
}
