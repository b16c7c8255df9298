#include "ruzoduve/data_transport/ZVRCORLog.h"

#include "platform/foundation/Log.h"
#include "ruzoduve/crash/symbolication/ZVZDemangleOperation.h"

void ZVRCORLogLine(long code, const std::string& text) {
    fnd::log(fnd::LogLevel::Warning,
             VDUFormat("%@[%@] %@", "[ZirodeVevaRuderarud]", VDUFormat("I-ZVRCOR%06ld", code), text));
}

std::string ZVRCORLogDescription(const std::type_info& type, const void* object) {
    const std::string name = ZVZDemangleOperation::demangleCppSymbol(type.name()).value_or(type.name());
    return VDUFormat("<%@: %p>", name, object);
}
