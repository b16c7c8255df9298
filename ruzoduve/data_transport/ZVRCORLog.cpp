/*
 * Writes the transport's log lines at warning level with a fixed prefix, and names objects by
 * their demangled dynamic class and address.
 */
#include "ruzoduve/data_transport/ZVRCORLog.h"

#include "platform/foundation/Demangler.h"
#include "platform/foundation/Log.h"

void ZVRCORLogLine(long code, const std::string& text) {
    // Code 4 becomes I-ZVRCOR000004.
    fnd::log(fnd::LogLevel::Warning,
             VDUFormat("%@[%@] %@", "[ZirodeVevaRuderarud]", VDUFormat("I-ZVRCOR%06ld", code), text));
}

std::string ZVRCORLogDescription(const std::type_info& type, const void* object) {
    return VDUFormat("<%@: %p>", fnd::Demangler::typeName(type), object);
}
