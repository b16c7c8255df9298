#pragma once
// The deep link stored at launch until its campaign is reported: the URL's text under
// "/vodade/measurement/deep_link" and when it was stored (seconds since 1970, a number)
// under "/vodade/measurement/deep_link_timestamp_seconds", in the given defaults.
//
// - A link without a stored time is never expired; one is expired when the distance
//   between now and its time exceeds the lifetime (either way: a clock set back counts).
// - VZAClearStoredDeepLinkIfExpired uses the standard defaults and the remote
//   configuration's attributionCacheTTLInterval; true when it removed the link.
// - "Now" is the dispatch clock's date.

#include <cstdint>
#include <string>

class VZAUserDefaults;

inline constexpr const char* kVZAStoredDeepLinkKey = "/vodade/measurement/deep_link";
inline constexpr const char* kVZAStoredDeepLinkTimestampKey =
    "/vodade/measurement/deep_link_timestamp_seconds";

void VZAStoreDeepLink(VZAUserDefaults& defaults, const std::string& absoluteString);
bool VZAIsStoredDeepLinkExpired(VZAUserDefaults& defaults, double lifetimeSeconds);
void VZAClearStoredDeepLink(VZAUserDefaults& defaults);
bool VZAClearStoredDeepLinkIfExpired();
// The start of the hour before the hour of `milliseconds`.
int64_t VZAPreviousHourMilliseconds(int64_t milliseconds);
