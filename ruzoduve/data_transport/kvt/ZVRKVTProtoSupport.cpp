/*
 * Turns stored events into the nanopb LogRequest messages an upload carries, and decodes the
 * service's LogResponse. Events are grouped by mapping ID, and each group becomes one request
 * whose log source is parsed from that ID. The batched request is encoded in two passes, first to
 * measure it and then into a buffer of exactly that size. Repeated and text fields go through
 * nanopb callbacks whose arg points into the caller's value objects, so those objects must outlive
 * the encode. The decoders bound every text and payload length before allocating, and they report
 * nanopb's message on failure.
 */
#include "ruzoduve/data_transport/kvt/ZVRKVTProtoSupport.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ZVRKVTLogRequest.pb.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Locale.h"
#include "platform/net/HttpMessage.h"
#include "ruzoduve/data_transport/ZVRCORClock.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"
#include "ruzoduve/data_transport/ZVRCORPlatform.h"

namespace {

// --- encoding callbacks -------------------------------------------------------------------

bool ZVRKVTProtoWriteBytes(pb_ostream_t* stream, const pb_field_t* field, const uint8_t* bytes, size_t size) {
    // nanopb calls an encode callback once for its field, so the callback writes the tag and the
    // length-prefixed bytes itself.
    return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, bytes, size);
}

bool ZVRKVTProtoEncodeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    // arg points at a string held by the caller's request value, which must still be alive when
    // pb_encode runs.
    const auto* text = static_cast<const std::string*>(*arg);
    return ZVRKVTProtoWriteBytes(stream, field, reinterpret_cast<const uint8_t*>(text->data()), text->size());
}

bool ZVRKVTProtoEncodePayload(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* value = static_cast<const ZVRKVTLogEventValue*>(*arg);
    const auto& bytes = value->event ? value->event->serializedDataObjectBytes() : std::nullopt;
    // An event without bytes still gets the field, written as a tag plus zero length, so every
    // event encoded here carries a source_extension.
    if (!bytes) return ZVRKVTProtoWriteBytes(stream, field, nullptr, 0);
    return ZVRKVTProtoWriteBytes(stream, field, bytes->data(), bytes->size());
}

void ZVRKVTProtoSetText(pb_callback_t& callback, const std::string* text) {
    callback.funcs.encode = &ZVRKVTProtoEncodeText;
    callback.arg = const_cast<std::string*>(text);
}

// pb_encode_submessage runs a submessage's callbacks twice, once to size it and once to write it.
// These callbacks only read the value objects, so both runs produce the same bytes.
bool ZVRKVTProtoEncodeEvents(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* events = static_cast<const std::vector<ZVRKVTLogEventValue>*>(*arg);
    for (const auto& e : *events) {
        ZVRKVTLogEvent message = ZVRKVTLogEvent_init_zero;
        message.has_event_time_ms = true;
        message.event_time_ms = e.eventTimeMillis;
        message.source_extension.funcs.encode = &ZVRKVTProtoEncodePayload;
        message.source_extension.arg = const_cast<ZVRKVTLogEventValue*>(&e);
        if (e.eventCode) {
            message.has_event_code = true;
            message.event_code = *e.eventCode;
        }
        message.has_timezone_offset_seconds = true;
        message.timezone_offset_seconds = e.timezoneOffsetSeconds;
        message.has_event_uptime_ms = true;
        message.event_uptime_ms = e.eventUptimeMillis;
        if (e.networkConnectionInfo) {
            message.has_network_connection_info = true;
            auto& info = message.network_connection_info;
            // Each has_ flag follows its optional, so the -1 and 0 placeholders are never written
            // for absent values.
            info.has_network_type = e.networkConnectionInfo->networkType.has_value();
            info.network_type = e.networkConnectionInfo->networkType.value_or(-1);
            info.has_mobile_subtype = e.networkConnectionInfo->mobileSubtype.has_value();
            info.mobile_subtype = e.networkConnectionInfo->mobileSubtype.value_or(0);
        }
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, ZVRKVTLogEvent_fields, &message))
            return false;
    }
    return true;
}

bool ZVRKVTProtoEncodeLogRequests(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* requests = static_cast<const std::vector<ZVRKVTLogRequestValue>*>(*arg);
    for (const auto& r : *requests) {
        ZVRKVTLogRequest message = ZVRKVTLogRequest_init_zero;
        // A request built from an empty event set is still written, as an empty LogRequest
        // submessage, and keeps its place in the batch.
        if (!r.empty) {
            message.has_client_info = true;
            message.client_info.has_client_type = true;
            message.client_info.client_type = ZVRKVTClientInfo_ClientType_IOS_SDK;
            message.client_info.has_ios_client_info = true;
            auto& ios = message.client_info.ios_client_info;
            const auto& c = r.clientInfo;
            ZVRKVTProtoSetText(ios.os_major_version, &c.osMajorVersion);
            ZVRKVTProtoSetText(ios.os_full_version, &c.osFullVersion);
            if (c.applicationBuild) ZVRKVTProtoSetText(ios.application_build, &*c.applicationBuild);
            if (c.country) ZVRKVTProtoSetText(ios.country, &*c.country);
            ZVRKVTProtoSetText(ios.model, &c.model);
            ZVRKVTProtoSetText(ios.language_code, &c.languageCode);
            ZVRKVTProtoSetText(ios.application_bundle_id, &c.applicationBundleID);
            message.has_log_source = true;
            message.log_source = r.logSource;
            // Nested callback: each request's events are encoded by ZVRKVTProtoEncodeEvents from a
            // pointer into r.events.
            message.log_event.funcs.encode = &ZVRKVTProtoEncodeEvents;
            message.log_event.arg = const_cast<std::vector<ZVRKVTLogEventValue>*>(&r.events);
            message.has_request_time_ms = true;
            message.request_time_ms = r.requestTimeMillis;
            message.has_request_uptime_ms = true;
            message.request_uptime_ms = r.requestUptimeMillis;
        }
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, ZVRKVTLogRequest_fields, &message))
            return false;
    }
    return true;
}

std::string ZVRKVTProtoMessage(const char* message) {
    // A null message becomes "(none)", so logs and error strings are never left empty.
    return message ? message : "(none)";
}

// The 16-byte network connection record: a presence byte and a little-endian 32-bit value
// for the network type (bytes 0 and 4..7) and for the mobile subtype (8 and 12..15).
std::optional<ZVRKVTNetworkConnectionInfoValue> ZVRKVTProtoParseNetworkRecord(const fnd::Data& d) {
    // Any other length gives nullopt, and ZVRKVTConstructLogEvent then leaves the event without
    // connection info.
    if (d.size() != 16) return std::nullopt;
    auto i32 = [&](size_t at) {
        return int32_t(uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
                       uint32_t(d[at + 3]) << 24);
    };
    ZVRKVTNetworkConnectionInfoValue v;
    // Example: byte 0 = 1 with bytes 4..7 = 02 00 00 00 gives networkType 2. Byte 8 = 0 leaves
    // mobileSubtype unset, whatever bytes 12..15 hold.
    if (d[0]) v.networkType = i32(4);
    if (d[8]) v.mobileSubtype = i32(12);
    return v;
}

// --- decoding callbacks -------------------------------------------------------------------

bool ZVRKVTProtoDecodeQosTier(pb_istream_t* stream, const pb_field_t*, void** arg) {
    // Called once per qos_tier_configuration entry, each time on a substream bounded to that
    // entry. A tier missing either field keeps that field unset.
    auto* tiers = static_cast<std::vector<ZVRKVTLogSourceQosTierValue>*>(*arg);
    ZVRKVTLogSourceQosTier message = ZVRKVTLogSourceQosTier_init_zero;
    if (!pb_decode(stream, ZVRKVTLogSourceQosTier_fields, &message)) return false;
    ZVRKVTLogSourceQosTierValue v;
    if (message.has_log_source) v.logSource = int32_t(message.log_source);
    if (message.has_qos_tier) v.qosTier = int32_t(message.qos_tier);
    tiers->push_back(v);
    return true;
}

// Shared state for one batched decode: the cap on each payload's size and the requests decoded so
// far.
struct ZVRKVTProtoRequestDecoding {
    size_t maxPayload;
    std::vector<ZVRKVTDecodedLogRequest> requests;
};

bool ZVRKVTProtoReadBytes(pb_istream_t* stream, size_t limit, std::string& out) {
    // bytes_left is the length of this field's substream, so an oversized field is refused before
    // any allocation.
    if (stream->bytes_left > limit) PB_RETURN_ERROR(stream, "bytes field too long");
    out.resize(stream->bytes_left);
    return pb_read(stream, reinterpret_cast<pb_byte_t*>(out.data()), out.size());
}

// All seven iOS text fields share this callback and one map keyed by field tag, so a tag seen
// twice keeps the later text. A text over 4096 bytes fails the whole decode.
bool ZVRKVTProtoDecodeIosText(pb_istream_t* stream, const pb_field_t* field, void** arg) {
    auto* fields = static_cast<std::map<int, std::string>*>(*arg);
    std::string text;
    if (!ZVRKVTProtoReadBytes(stream, 4096, text)) return false;
    (*fields)[int(field->tag)] = std::move(text);
    return true;
}

struct ZVRKVTProtoEventDecoding {
    size_t maxPayload;
    std::optional<fnd::Data>* payload;
};

// The cap comes from the caller of ZVRKVTDecodeBatchedLogRequest. A second payload field in one
// event replaces the first.
bool ZVRKVTProtoDecodePayload(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* d = static_cast<ZVRKVTProtoEventDecoding*>(*arg);
    if (stream->bytes_left > d->maxPayload) PB_RETURN_ERROR(stream, "payload too long");
    fnd::Data bytes(stream->bytes_left);
    if (!pb_read(stream, bytes.data(), bytes.size())) return false;
    *d->payload = std::move(bytes);
    return true;
}

bool ZVRKVTProtoDecodeEvent(pb_istream_t* stream, const pb_field_t*, void** arg) {
    // arg pairs the payload cap with the vector the event is appended to;
    // ZVRKVTProtoDecodeLogRequest sets it up.
    auto* decoding = static_cast<std::pair<size_t, std::vector<ZVRKVTDecodedLogEvent>*>*>(*arg);
    ZVRKVTDecodedLogEvent e;
    ZVRKVTProtoEventDecoding payload{decoding->first, &e.payload};
    ZVRKVTLogEvent message = ZVRKVTLogEvent_init_zero;
    message.source_extension.funcs.decode = &ZVRKVTProtoDecodePayload;
    message.source_extension.arg = &payload;
    if (!pb_decode(stream, ZVRKVTLogEvent_fields, &message)) return false;
    // Only fields present on the wire are copied, so absent ones keep the defaults of
    // ZVRKVTDecodedLogEvent.
    if (message.has_event_time_ms) e.eventTimeMillis = message.event_time_ms;
    if (message.has_timezone_offset_seconds) e.timezoneOffsetSeconds = message.timezone_offset_seconds;
    if (message.has_event_uptime_ms) e.eventUptimeMillis = message.event_uptime_ms;
    if (message.has_event_code) e.eventCode = message.event_code;
    if (message.has_network_connection_info) {
        ZVRKVTNetworkConnectionInfoValue n;
        if (message.network_connection_info.has_network_type)
            n.networkType = int32_t(message.network_connection_info.network_type);
        if (message.network_connection_info.has_mobile_subtype)
            n.mobileSubtype = int32_t(message.network_connection_info.mobile_subtype);
        e.networkConnectionInfo = n;
    }
    // An event is appended only after its whole submessage has decoded; a failure returns false
    // and aborts the outer decode.
    decoding->second->push_back(std::move(e));
    return true;
}

bool ZVRKVTProtoDecodeLogRequest(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* decoding = static_cast<ZVRKVTProtoRequestDecoding*>(*arg);
    ZVRKVTDecodedLogRequest r;
    std::pair<size_t, std::vector<ZVRKVTDecodedLogEvent>*> events{decoding->maxPayload, &r.events};
    ZVRKVTLogRequest message = ZVRKVTLogRequest_init_zero;
    // nanopb calls the callbacks while it reads, so they must be wired before pb_decode and after
    // init_zero, which would clear them.
    auto& ios = message.client_info.ios_client_info;
    for (pb_callback_t* cb : {&ios.os_major_version, &ios.os_full_version, &ios.application_build,
                              &ios.country, &ios.model, &ios.language_code, &ios.application_bundle_id}) {
        cb->funcs.decode = &ZVRKVTProtoDecodeIosText;
        cb->arg = &r.iosClientInfo;
    }
    message.log_event.funcs.decode = &ZVRKVTProtoDecodeEvent;
    message.log_event.arg = &events;
    if (!pb_decode(stream, ZVRKVTLogRequest_fields, &message)) return false;
    if (message.has_log_source) r.logSource = message.log_source;
    r.hasClientInfo = message.has_client_info;
    if (message.has_client_info && message.client_info.has_client_type)
        r.clientType = int32_t(message.client_info.client_type);
    r.hasIosClientInfo = message.has_client_info && message.client_info.has_ios_client_info;
    if (message.has_request_time_ms) r.requestTimeMillis = message.request_time_ms;
    if (message.has_request_uptime_ms) r.requestUptimeMillis = message.request_uptime_ms;
    decoding->requests.push_back(std::move(r));
    return true;
}

}  // namespace

// --- building -------------------------------------------------------------------------------

int32_t ZVRKVTLogSourceFromMappingID(const std::string& mappingID) {
    // Skips leading whitespace, takes one optional sign, then reads digits up to the first other
    // character. The magnitude is held at INT32_MAX + 1, so the sign can still reach INT32_MIN.
    // Examples: " -42abc" gives -42, "abc" and "" give 0, "99999999999" gives INT32_MAX and
    // "-2147483648" gives INT32_MIN.
    size_t i = 0;
    while (i < mappingID.size() && std::isspace(static_cast<unsigned char>(mappingID[i]))) ++i;
    bool negative = false;
    if (i < mappingID.size() && (mappingID[i] == '+' || mappingID[i] == '-'))
        negative = mappingID[i++] == '-';
    int64_t value = 0;
    for (; i < mappingID.size() && std::isdigit(static_cast<unsigned char>(mappingID[i])); ++i) {
        value = value * 10 + (mappingID[i] - '0');
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
    }
    if (negative) return int32_t(-value < INT32_MIN ? INT32_MIN : -value);
    return int32_t(value > INT32_MAX ? INT32_MAX : value);
}

std::optional<std::string> ZVRKVTLocaleCountryCode() {
    return fnd::Locale::currentRegionCode();
}

ZVRKVTIosClientInfoValue ZVRKVTConstructiOSClientInfo() {
    ZVRKVTIosClientInfoValue info;
    const auto device = fnd::Device::current();
    info.osFullVersion = device.systemVersion();
    // With no dot, find returns npos and substr keeps the whole string: "17.4.1" gives "17", and
    // "17" stays "17".
    info.osMajorVersion = info.osFullVersion.substr(0, info.osFullVersion.find('.'));
    auto& bundle = fnd::Bundle::main();
    auto build = bundle.objectForInfoDictionaryKey("CFBundleVersion");
    // applicationBuild stays unset unless CFBundleVersion holds a string.
    if (build.isString()) info.applicationBuild = build.string();
    info.country = ZVRKVTLocaleCountryCode();
    info.model = ZVRCORHardwareModel();
    auto languages = bundle.preferredLocalizations();
    // Falls back to "en" when the bundle has no preferred localization or the first one is empty.
    info.languageCode = languages.empty() || languages.front().empty() ? "en" : languages.front();
    info.applicationBundleID = bundle.bundleIdentifier();
    return info;
}

ZVRKVTLogEventValue ZVRKVTConstructLogEvent(const std::shared_ptr<ZVRCOREvent>& event) {
    ZVRKVTLogEventValue value;
    value.event = event;
    // Without a clock snapshot the three time fields keep their defaults.
    if (const auto& clock = event->clockSnapshot()) {
        value.eventTimeMillis = clock->timeMillis();
        value.timezoneOffsetSeconds = clock->timezoneOffsetSeconds();
        value.eventUptimeMillis = clock->uptimeMilliseconds();
    }
    // Connection info and the event code are read only when the event carries custom bytes.
    if (event->customBytes()) {
        if (auto record = event->networkConnectionInfoData())
            value.networkConnectionInfo = ZVRKVTProtoParseNetworkRecord(*record);
        if (auto code = event->eventCode()) value.eventCode = int32_t(*code);
    }
    return value;
}

ZVRKVTLogRequestValue ZVRKVTConstructLogRequest(int32_t logSource, const ZVRCOREventSet& events) {
    ZVRKVTLogRequestValue request;
    // For an empty set only an error is logged and the default value comes back; request.empty is
    // cleared only on the path below.
    if (events.empty()) {
        ZVRCORLog(1006, 4, "%@", "An empty event set can't be serialized to proto.");
        return request;
    }
    request.empty = false;
    request.logSource = logSource;
    request.clientInfo = ZVRKVTConstructiOSClientInfo();
    request.events.reserve(events.size());
    for (const auto& e : events) request.events.push_back(ZVRKVTConstructLogEvent(e));
    auto now = ZVRCORClock::snapshot();
    request.requestTimeMillis = now->timeMillis();
    request.requestUptimeMillis = now->uptimeMilliseconds();
    return request;
}

ZVRKVTEventsByMappingID ZVRKVTGroupEventsByMappingID(const ZVRCOREventSet& events) {
    ZVRKVTEventsByMappingID grouped;
    // Null events are dropped. Each group is a ZVRCOREventSet, so events equal in every compared
    // field collapse into one.
    for (const auto& e : events)
        if (e) grouped[e->mappingID()].insert(e);
    return grouped;
}

ZVRKVTBatchedLogRequestValue ZVRKVTConstructBatchedLogRequest(
    const ZVRKVTEventsByMappingID& eventsByMappingID) {
    ZVRKVTBatchedLogRequestValue request;
    request.logRequests.reserve(eventsByMappingID.size());
    // One LogRequest per mapping ID; an ID with no leading number yields log source 0.
    for (const auto& [mappingID, events] : eventsByMappingID)
        request.logRequests.push_back(
            ZVRKVTConstructLogRequest(ZVRKVTLogSourceFromMappingID(mappingID), events));
    return request;
}

// --- encoding and decoding -----------------------------------------------------------------

std::optional<fnd::Data> ZVRKVTEncodeBatchedLogRequest(const ZVRKVTBatchedLogRequestValue& request,
                                                       std::string* error) {
    ZVRKVTBatchedLogRequest message = ZVRKVTBatchedLogRequest_init_zero;
    message.log_request.funcs.encode = &ZVRKVTProtoEncodeLogRequests;
    message.log_request.arg = const_cast<std::vector<ZVRKVTLogRequestValue>*>(&request.logRequests);

    // The sizing pass measures the message, so the buffer is allocated once at its exact size.
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    if (!pb_encode(&sizing, ZVRKVTBatchedLogRequest_fields, &message)) {
        std::string why = ZVRKVTProtoMessage(PB_GET_ERROR(&sizing));
        ZVRCORLog(1006, 4, "Error in nanopb encoding for size: %@", why);
        if (error) *error = why;
        return std::nullopt;
    }
    fnd::Data bytes(sizing.bytes_written);
    pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
    // The callbacks run again on this pass, so the bytes written are checked against the size the
    // first pass measured.
    if (!pb_encode(&stream, ZVRKVTBatchedLogRequest_fields, &message) ||
        stream.bytes_written != bytes.size()) {
        std::string why = ZVRKVTProtoMessage(PB_GET_ERROR(&stream));
        ZVRCORLog(1006, 4, "Error in nanopb encoding for bytes: %@", why);
        if (error) *error = why;
        return std::nullopt;
    }
    return bytes;
}

ZVRKVTLogResponseValue ZVRKVTDecodeLogResponse(const fnd::Data& data, fnd::Error* error) {
    ZVRKVTLogResponseValue value;
    std::vector<ZVRKVTLogSourceQosTierValue> tiers;
    ZVRKVTLogResponse message = ZVRKVTLogResponse_init_zero;
    // Tier entries are collected into a local vector through the callback and moved into the
    // result only after a successful decode.
    message.qos_tier.qos_tier_configuration.funcs.decode = &ZVRKVTProtoDecodeQosTier;
    message.qos_tier.qos_tier_configuration.arg = &tiers;
    pb_istream_t stream = pb_istream_from_buffer(data.data(), data.size());
    if (!pb_decode(&stream, ZVRKVTLogResponse_fields, &message)) {
        // On failure the result is an empty default value. The error carries the URL error domain,
        // code -1 and nanopb's message under kZVRKVTNanopbErrorKey.
        if (error) {
            fnd::Dictionary info;
            info.set(kZVRKVTNanopbErrorKey, fnd::Value(ZVRKVTProtoMessage(PB_GET_ERROR(&stream))));
            *error = fnd::Error(net::kURLErrorDomain, -1, std::move(info));
        }
        return {};
    }
    if (message.has_next_request_wait_millis) value.nextRequestWaitMillis = message.next_request_wait_millis;
    if (message.has_qos_tier && message.qos_tier.has_qos_tier_fingerprint)
        value.qosTierFingerprint = message.qos_tier.qos_tier_fingerprint;
    value.qosTiers = std::move(tiers);
    return value;
}

namespace {
bool ZVRKVTProtoEncodeQosTiers(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* tiers = static_cast<const std::vector<ZVRKVTLogSourceQosTierValue>*>(*arg);
    for (const auto& t : *tiers) {
        ZVRKVTLogSourceQosTier message = ZVRKVTLogSourceQosTier_init_zero;
        message.has_log_source = t.logSource.has_value();
        message.log_source = t.logSource.value_or(0);
        message.has_qos_tier = t.qosTier.has_value();
        message.qos_tier = t.qosTier.value_or(0);
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, ZVRKVTLogSourceQosTier_fields, &message))
            return false;
    }
    return true;
}
}  // namespace

std::optional<fnd::Data> ZVRKVTEncodeLogResponse(const ZVRKVTLogResponseValue& response) {
    ZVRKVTLogResponse message = ZVRKVTLogResponse_init_zero;
    message.has_next_request_wait_millis = response.nextRequestWaitMillis.has_value();
    message.next_request_wait_millis = response.nextRequestWaitMillis.value_or(0);
    // The qos_tier submessage is written only when it has a fingerprint or tiers, so a response
    // with neither encodes without it.
    if (response.qosTierFingerprint || !response.qosTiers.empty()) {
        message.has_qos_tier = true;
        message.qos_tier.has_qos_tier_fingerprint = response.qosTierFingerprint.has_value();
        message.qos_tier.qos_tier_fingerprint = response.qosTierFingerprint.value_or(0);
        message.qos_tier.qos_tier_configuration.funcs.encode = &ZVRKVTProtoEncodeQosTiers;
        message.qos_tier.qos_tier_configuration.arg =
            const_cast<std::vector<ZVRKVTLogSourceQosTierValue>*>(&response.qosTiers);
    }
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    // Uses the same two-pass sizing as the request encoder; a nanopb failure gives nullopt with no
    // message.
    if (!pb_encode(&sizing, ZVRKVTLogResponse_fields, &message)) return std::nullopt;
    fnd::Data bytes(sizing.bytes_written);
    pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
    if (!pb_encode(&stream, ZVRKVTLogResponse_fields, &message)) return std::nullopt;
    return bytes;
}

std::optional<std::vector<ZVRKVTDecodedLogRequest>> ZVRKVTDecodeBatchedLogRequest(const uint8_t* bytes,
                                                                                  size_t size,
                                                                                  std::string* error,
                                                                                  size_t maxPayload) {
    // maxPayload caps each event payload, while text fields keep their own 4096-byte cap.
    ZVRKVTProtoRequestDecoding decoding{maxPayload, {}};
    ZVRKVTBatchedLogRequest message = ZVRKVTBatchedLogRequest_init_zero;
    message.log_request.funcs.decode = &ZVRKVTProtoDecodeLogRequest;
    message.log_request.arg = &decoding;
    pb_istream_t stream = pb_istream_from_buffer(bytes, size);
    if (!pb_decode(&stream, ZVRKVTBatchedLogRequest_fields, &message)) {
        // Requests decoded before the failure are discarded, and only nanopb's message is
        // reported.
        if (error) *error = ZVRKVTProtoMessage(PB_GET_ERROR(&stream));
        return std::nullopt;
    }
    return std::move(decoding.requests);
}
