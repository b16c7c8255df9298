#pragma once
// Exception capture: the terminate handler that records an uncaught exception (with the
// crash dump) in "exception.zvzrecord" before handing on to the handler it replaced, and
// the common recorder that also takes the app's custom (non-fatal) exceptions.
//
// What a caller may rely on:
// - An uncaught fnd::Exception is recorded as type 1 ("objective-c") with one frame per
//   return address of its throw site; any other C++ exception as type 2 ("c++") with its
//   demangled type name and what() text (a C string or std::string: their text).
// - The terminate handler does not mark the process crashed: the abort() that follows is
//   recorded by the signal handler as well, so a fatal exception leaves two records.
// - Fatal records are written one at a time (the exception queue); custom exceptions go
//   to the rotating pair of custom-exception files.

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "ruzoduve/crash/RUZExceptionModel.h"
#include "ruzoduve/crash/RUZStackFrame.h"
#include "ruzoduve/crash/capture/ZVZContext.h"

struct ZVZFile;

enum ZVZExceptionType : uint32_t {
    ZVZExceptionTypeObjectiveC = 1,
    ZVZExceptionTypeCpp = 2,
    ZVZExceptionTypeUnknown = 3,
    ZVZExceptionTypeCustom = 4,
};

// "objective-c", "c++", "unknown", "custom"; "unknown" for any other value.
const char* ZVZExceptionNameForType(uint32_t type);
bool ZVZExceptionIsFatal(uint32_t type);

void ZVZExceptionInitialize(ZVZExceptionReadOnlyContext* context, ZVZExceptionWritableContext* writable);
[[noreturn]] void ZVZTerminateHandler();
void ZVZCatchAndRecordActiveException(const std::type_info* type);
void ZVZExceptionRecordFndException(const std::string& name, const std::string& reason,
                                    const std::vector<uintptr_t>& returnAddresses);
void ZVZExceptionRecordModel(const RUZExceptionModel& model);
void ZVZExceptionRecord(uint32_t type, const std::string& name, const std::string& reason,
                        const std::vector<RUZStackFrame>& frames, bool attemptDelivery);
void ZVZExceptionWrite(ZVZFile* file, uint32_t type, const std::string& name, const std::string& reason,
                       const std::vector<RUZStackFrame>& frames);
// After start-up: warns (console log) when another terminate handler replaced ours.
void ZVZExceptionCheckHandlers();
// The demangled form of a C++ (Itanium ABI) name; the name itself when it does not demangle.
std::string ZVZExceptionDemangle(const char* typeName);

// How custom exceptions reach disk; set by user logging at start-up (none: dropped).
using ZVZCustomExceptionWriter = void (*)(uint32_t type, const std::string& name, const std::string& reason,
                                          const std::vector<RUZStackFrame>& frames);
void ZVZExceptionSetCustomWriter(ZVZCustomExceptionWriter writer);
