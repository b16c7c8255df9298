/*
 * Decides per tag whether a daily heartbeat is due and records the dates in the
 * "HEARTBEAT_INFO_STORAGE" file. One process-wide mutex is held across each read, compare and
 * write, so two threads of one process cannot both see the same tag as due.
 */
#include "ruzoduve/core/RUZHeartbeatInfo.h"

#include <mutex>

#include "platform/dispatch/Clock.h"
#include "ruzoduve/utilities/VDUHeartbeatDateStorage.h"

namespace {
std::mutex ruzHeartbeatInfoClassLock;
constexpr double kDay = 86400.0;
}  // namespace

bool RUZHeartbeatInfo::updateIfNeededHeartbeatDateForTag(const std::string& tag) {
    std::lock_guard lock(ruzHeartbeatInfoClassLock);
    VDUHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
    auto stored = storage.heartbeatDateForTag(tag);
    fnd::Date now = dispatch::Clock::date();
    // A stored date in the future gives a negative difference, so it is not due. Exactly 86,400 s
    // later it is due. The return value is the write's, so a failed store reports not due.
    if (stored && now.unixSeconds() - stored->unixSeconds() < kDay) return false;
    return storage.setHearbeatDate(now, tag);
}

RUZHeartbeatInfoCode RUZHeartbeatInfo::heartbeatCodeForTag(const std::string& tag) {
    // Both checks always run, the tag first and then "GLOBAL", so each due date is renewed even
    // when the other is not due.
    bool sdk = updateIfNeededHeartbeatDateForTag(tag);
    bool global = updateIfNeededHeartbeatDateForTag("GLOBAL");
    return RUZHeartbeatInfoCode((sdk ? 1 : 0) | (global ? 2 : 0));
}
