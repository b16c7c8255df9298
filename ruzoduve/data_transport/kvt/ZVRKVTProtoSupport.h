#pragma once
// The telemetry upload's messages as values: a batch of events becomes one
// ZVRKVTBatchedLogRequest (one log request per mapping ID, each with the client info of
// this device and one log event per event), encoded with nanopb; the service's answer is
// decoded from a ZVRKVTLogResponse.
//
// What the bytes hold (field numbers of ZVRKVTLogRequest.proto):
//  - log request: client info (1, client type 15 and the iOS client info), log source (2,
//    the mapping ID read as a 32-bit integer, 0 when it is no number), events (3), request
//    time (4) and uptime (8) in milliseconds from one clock snapshot; an empty event set
//    gives a log request with no field at all;
//  - log event: time (1), payload (6, present even when empty), event code (11, only when
//    the event has one), time zone offset in seconds (15, zigzag), uptime (17), network
//    connection info (23, only when the event carries a well-formed 16-byte record);
//  - iOS client info: OS major version (3), OS version (4), model (7) and bundle
//    identifier (11) are present even when empty; the build (5) and the country (6) are
//    left out when there is none; the language (8) is "en" when the bundle has none.
//
// Payloads are written through callbacks straight from the events' bytes, so a batch of
// megabytes is never copied into fixed-size arrays, and encoding fails rather than
// truncates: a caller never gets part of a request.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/data_transport/ZVRCORStorageProtocol.h"

struct ZVRKVTNetworkConnectionInfoValue {
    std::optional<int32_t> networkType;
    std::optional<int32_t> mobileSubtype;
};

struct ZVRKVTLogEventValue {
    std::shared_ptr<const ZVRCOREvent> event;  // the payload's owner
    int64_t eventTimeMillis = 0;
    int64_t timezoneOffsetSeconds = 0;
    int64_t eventUptimeMillis = 0;
    std::optional<int32_t> eventCode;
    std::optional<ZVRKVTNetworkConnectionInfoValue> networkConnectionInfo;
};

struct ZVRKVTIosClientInfoValue {
    std::string osMajorVersion, osFullVersion;
    std::optional<std::string> applicationBuild, country;
    std::string model, languageCode, applicationBundleID;
};

struct ZVRKVTLogRequestValue {
    bool empty = true;  // no field set (an empty event set)
    int32_t logSource = 0;
    ZVRKVTIosClientInfoValue clientInfo;
    std::vector<ZVRKVTLogEventValue> events;
    int64_t requestTimeMillis = 0;
    int64_t requestUptimeMillis = 0;
};

struct ZVRKVTBatchedLogRequestValue {
    std::vector<ZVRKVTLogRequestValue> logRequests;
};

struct ZVRKVTLogSourceQosTierValue {
    std::optional<int32_t> logSource, qosTier;
};

struct ZVRKVTLogResponseValue {
    std::optional<int64_t> nextRequestWaitMillis;
    std::optional<int64_t> qosTierFingerprint;
    std::vector<ZVRKVTLogSourceQosTierValue> qosTiers;
};

// Mapping ID → the events of that mapping ID; requests follow the map's order.
using ZVRKVTEventsByMappingID = std::map<std::string, ZVRCOREventSet>;

ZVRKVTEventsByMappingID ZVRKVTGroupEventsByMappingID(const ZVRCOREventSet& events);
ZVRKVTBatchedLogRequestValue ZVRKVTConstructBatchedLogRequest(
    const ZVRKVTEventsByMappingID& eventsByMappingID);
ZVRKVTLogRequestValue ZVRKVTConstructLogRequest(int32_t logSource, const ZVRCOREventSet& events);
ZVRKVTLogEventValue ZVRKVTConstructLogEvent(const std::shared_ptr<ZVRCOREvent>& event);
ZVRKVTIosClientInfoValue ZVRKVTConstructiOSClientInfo();

// The mapping ID as a 32-bit integer: leading blanks, a sign and digits; anything else
// ends the number, no digits give 0, and values beyond 32 bits saturate.
int32_t ZVRKVTLogSourceFromMappingID(const std::string& mappingID);
// The country of the process's locale ("de_AT.UTF-8" → "AT"), nullopt when it names none.
std::optional<std::string> ZVRKVTLocaleCountryCode();

// The encoded request, or nullopt when nanopb fails (logged at level 4, code 1006, with
// its message in `error` when given). Never a truncated request.
std::optional<fnd::Data> ZVRKVTEncodeBatchedLogRequest(const ZVRKVTBatchedLogRequestValue& request,
                                                       std::string* error = nullptr);

// The decoded response; on failure an empty value and, in `error`, domain NSURLErrorDomain,
// code -1, user info {"nanopb error:": nanopb's message or "(none)"}.
ZVRKVTLogResponseValue ZVRKVTDecodeLogResponse(const fnd::Data& data, fnd::Error* error = nullptr);
inline constexpr const char* kZVRKVTNanopbErrorKey = "nanopb error:";

// Encodes a log response (for the collector and the tests).
std::optional<fnd::Data> ZVRKVTEncodeLogResponse(const ZVRKVTLogResponseValue& response);

// Decoding a request, as the collector reads one: every field with its presence.
struct ZVRKVTDecodedLogEvent {
    std::optional<int64_t> eventTimeMillis, timezoneOffsetSeconds, eventUptimeMillis;
    std::optional<int32_t> eventCode;
    std::optional<fnd::Data> payload;
    std::optional<ZVRKVTNetworkConnectionInfoValue> networkConnectionInfo;
};
struct ZVRKVTDecodedLogRequest {
    std::optional<int32_t> logSource, clientType;
    bool hasClientInfo = false, hasIosClientInfo = false;
    std::map<int, std::string> iosClientInfo;  // field number → text, present fields only
    std::vector<ZVRKVTDecodedLogEvent> events;
    std::optional<int64_t> requestTimeMillis, requestUptimeMillis;
};
// nullopt (and nanopb's message in `error`) when the bytes are no request. Payloads larger
// than `maxPayload` bytes fail the decode.
std::optional<std::vector<ZVRKVTDecodedLogRequest>> ZVRKVTDecodeBatchedLogRequest(
    const uint8_t* bytes, size_t size, std::string* error = nullptr, size_t maxPayload = size_t(64) << 20);
