// The upload fields of an event, kept as a small JSON object in its custom bytes.

#include <charconv>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Json.h"
#include "ruzoduve/data_transport/ZVRCOREvent.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"

namespace {

constexpr const char* kNeedsInfo = "needs_network_connection_info";
constexpr const char* kInfo = "network_connection_info";
constexpr const char* kEventCode = "event_code_info";

// The parsed object: nullopt when there are no bytes, an error value when they do not
// parse as a JSON object.
struct Parsed {
    // Set when the event has custom bytes at all.
    bool present = false;
    // Set only when those bytes parsed as a JSON object. The object field then holds that object;
    // otherwise it stays empty.
    bool ok = false;
    fnd::Dictionary object;
};

Parsed parse(const std::optional<fnd::Data>& bytes) {
    Parsed p;
    if (!bytes) return p;
    p.present = true;
    // The bytes are read as text in place, through a view over the data.
    auto v = fnd::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (v && v->isDictionary()) {
        p.ok = true;
        p.object = v->dictionary();
    } else {
        ZVRCORLog(0, 1, "%@", "Custom bytes of an event are no JSON object.");
    }
    return p;
}

std::optional<fnd::Data> write(const fnd::Dictionary& object) {
    auto text = fnd::json::serialize(fnd::Value(object));
    if (!text) return std::nullopt;
    return fnd::Data(text->begin(), text->end());
}

}  // namespace

bool ZVRCOREvent::needsNetworkConnectionInfoPopulated() const {
    Parsed p = parse(customBytes_);
    return p.ok && p.object[kNeedsInfo].boolValue();
}

void ZVRCOREvent::setNeedsNetworkConnectionInfoPopulated(bool needed) {
    Parsed p = parse(customBytes_);
    // Bytes that exist but are not a JSON object are never overwritten. When there are no bytes at
    // all, a fresh object is started.
    if (p.present && !p.ok) return;
    if (needed) {
        p.object.set(kNeedsInfo, true);
        if (auto bytes = write(p.object)) customBytes_ = bytes;
    } else if (p.ok && p.object.contains(kEventCode)) {
        fnd::Dictionary only{{kEventCode, p.object[kEventCode]}};
        if (auto bytes = write(only)) customBytes_ = bytes;
    }
}

std::optional<fnd::Data> ZVRCOREvent::networkConnectionInfoData() const {
    Parsed p = parse(customBytes_);
    if (!p.ok) return std::nullopt;
    const fnd::Value& v = p.object[kInfo];
    if (!v.isString()) return std::nullopt;
    return fnd::Base64::decode(v.string());
}

void ZVRCOREvent::setNetworkConnectionInfoData(const std::optional<fnd::Data>& data) {
    if (!data) return;
    Parsed p = parse(customBytes_);
    if (p.present && !p.ok) return;
    p.object.set(kInfo, fnd::Base64::encode(*data));
    customBytes_ = write(p.object);
}

std::optional<int64_t> ZVRCOREvent::eventCode() const {
    Parsed p = parse(customBytes_);
    if (!p.ok) return std::nullopt;
    const fnd::Value& v = p.object[kEventCode];
    if (!v.isString()) return std::nullopt;
    const std::string& s = v.string();
    int64_t code = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), code);
    // Only a whole decimal integer counts: "12" gives 12, while "12x" or an out-of-range number
    // gives nothing.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return code;
}

void ZVRCOREvent::setEventCode(std::optional<int64_t> code) {
    Parsed p = parse(customBytes_);
    if (p.present && !p.ok) return;
    if (code) {
        // The code is stored as decimal text, so 1234 becomes "1234", which eventCode parses back.
        p.object.set(kEventCode, std::to_string(*code));
    } else {
        // Clearing a code when there are no custom bytes writes none, instead of writing an empty
        // object.
        if (!p.present) return;
        p.object.remove(kEventCode);
    }
    customBytes_ = write(p.object);
}
