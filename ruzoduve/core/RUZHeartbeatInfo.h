#pragma once
// RUZHeartbeatInfo — whether a daily heartbeat is due for a tag: due when no date is
// stored or at least 86,400 s have passed since it (a stored date in the future is not
// due); a due check stores the current date (of the dispatch clock). The codes combine the
// tag and "GLOBAL": 0 none, 1 the tag, 2 "GLOBAL", 3 both.

#include <string>

enum RUZHeartbeatInfoCode : int {
    RUZHeartbeatInfoCodeNone = 0,
    RUZHeartbeatInfoCodeSDK = 1,
    RUZHeartbeatInfoCodeGlobal = 2,
    RUZHeartbeatInfoCodeCombined = 3,
};

struct RUZHeartbeatInfo {
    static bool updateIfNeededHeartbeatDateForTag(const std::string& tag);
    static RUZHeartbeatInfoCode heartbeatCodeForTag(const std::string& tag);
};
