#include "ruzoduve/data_transport/ZVRCORLog.h"

#include "platform/foundation/Log.h"

void ZVRCORLogLine(long code, const std::string& text) {
    fnd::log(fnd::LogLevel::Warning,
             VDUFormat("%@[%@] %@", "[ZirodeVevaRuderarud]", VDUFormat("I-ZVRCOR%06ld", code), text));
}
