/*
 * Implements the event record. Creation stamps a fresh upper-case hex ID and an expiration seven
 * days after the process clock's current date, and copying rebuilds an event with the same ID and
 * fields. Equality and hashing work over the identifying fields and the payload bytes. Payload
 * bytes come from the data object when it is set and are what gets archived; unarchiving rebuilds
 * an event from those bytes alone, without a data object.
 */
#include "ruzoduve/data_transport/ZVRCOREvent.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/UUID.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"

namespace {
// Seven days in seconds: 7 × 24 × 3600.
constexpr double kLifetime = 604800.0;
}

std::string ZVRCOREvent::nextEventID() {
    std::string s = fnd::UUID::random().string();
    // Dropping the four hyphens of the UUID text leaves 32 hex characters.
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

ZVRCOREvent::ZVRCOREvent(std::string mappingID, int64_t target)
    : eventID_(nextEventID()),
      mappingID_(std::move(mappingID)),
      target_(target),
      expirationDate_(fnd::Date::fromUnix(dispatch::Clock::date().unixSeconds() + kLifetime)) {}

std::shared_ptr<ZVRCOREvent> ZVRCOREvent::make(const std::string& mappingID, int64_t target) {
    if (mappingID.empty() || target <= 0) return nullptr;
    auto e = std::make_shared<ZVRCOREvent>(mappingID, target);
    ZVRCORLog(0, 1, "Event %@ created. ID:%@ mappingID: %@ target:%ld", ZVRCORLogDescription(*e), e->eventID_,
              mappingID, long(target));
    return e;
}

std::shared_ptr<ZVRCOREvent> ZVRCOREvent::copy() const {
    // The constructor gives the copy a new ID and an expiration counted from now. The ID is
    // overwritten below; the expiration is not.
    auto c = std::make_shared<ZVRCOREvent>(mappingID_, target_);
    c->eventID_ = eventID_;
    // Setting the same data object asks it for its bytes again rather than sharing the source's
    // bytes.
    c->setDataObject(dataObject_);
    if (!dataObject_) c->bytes_ = bytes_;  // an unarchived event keeps its bytes
    c->qosTier_ = qosTier_;
    c->clockSnapshot_ = clockSnapshot_;
    c->customBytes_ = customBytes_;
    ZVRCORLog(0, 1, "Copying event %@ to event %@", eventID_, c->eventID_);
    return c;
}

void ZVRCOREvent::setDataObject(std::shared_ptr<ZVRCOREventDataObject> object) {
    dataObject_ = std::move(object);
    bytes_ = dataObject_ ? dataObject_->transportBytes() : std::nullopt;
}

size_t ZVRCOREvent::hash() const {
    std::hash<std::string> hs;
    size_t bytesHash = 0;
    if (bytes_) bytesHash = hs(std::string(bytes_->begin(), bytes_->end()));
    // XOR combining lets differing events collide, so equality compares fields instead.
    return hs(eventID_) ^ hs(mappingID_) ^ (clockSnapshot_ ? clockSnapshot_->hash() : 0) ^ bytesHash ^
           std::hash<int64_t>{}(target_) ^ std::hash<int64_t>{}(qosTier_);
}

bool ZVRCOREvent::operator==(const ZVRCOREvent& o) const {
    const bool clocksEqual = (!clockSnapshot_ && !o.clockSnapshot_) ||
                             (clockSnapshot_ && o.clockSnapshot_ && *clockSnapshot_ == *o.clockSnapshot_);
    // Expiration date, custom bytes and the data object itself take no part in equality.
    return eventID_ == o.eventID_ && mappingID_ == o.mappingID_ && target_ == o.target_ &&
           qosTier_ == o.qosTier_ && clocksEqual && bytes_ == o.bytes_;
}

void ZVRCOREvent::encode(fnd::KeyedArchiver& a) const {
    a.encodeString("ZVRCOREventEventIDKey", eventID_);
    a.encodeString("ZVRCOREventMappingIDKey", mappingID_);
    a.encodeInt64("ZVRCOREventTargetKey", target_);
    a.encodeInt64("ZVRCOREventQoSTierKey", qosTier_);
    // Absent optional fields write no key, so the decoder sees them as missing.
    if (clockSnapshot_) a.encodeObject("ZVRCOREventClockSnapshotKey", clockSnapshot_.get());
    if (customBytes_) a.encodeData("ZVRCOREventCustomDataKey", *customBytes_);
    a.encodeDate("ZVRCOREventExpirationDateKey", expirationDate_);
    if (bytes_) a.encodeData("ZVRCOREventSerializedDataObjectBytesKey", *bytes_);
}

void ZVRCOREvent::registerForCoding() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The event decoder unarchives a clock snapshot, so the clock class is registered first.
        ZVRCORClock::registerForCoding();
        fnd::SecureCodingRegistry::registerClass(
            "ZVRCOREvent", [](fnd::KeyedUnarchiver& u) -> std::shared_ptr<fnd::SecureCoding> {
                auto bytes = u.decodeData("ZVRCOREventSerializedDataObjectBytesKey");
                if (!bytes) return nullptr;
                auto e = std::make_shared<ZVRCOREvent>(u.decodeString("ZVRCOREventMappingIDKey").value_or(""),
                                                       u.decodeInt64("ZVRCOREventTargetKey"));
                // The constructor drew a new ID, and an archived ID replaces it. An archive
                // without an expiration keeps the constructor's decode time plus seven days.
                if (auto id = u.decodeString("ZVRCOREventEventIDKey")) e->eventID_ = *id;
                e->qosTier_ = int(u.decodeInt64("ZVRCOREventQoSTierKey"));
                e->clockSnapshot_ =
                    u.decodeObject<ZVRCORClock>("ZVRCOREventClockSnapshotKey", {"ZVRCORClock"});
                e->customBytes_ = u.decodeData("ZVRCOREventCustomDataKey");
                if (auto d = u.decodeDate("ZVRCOREventExpirationDateKey")) e->expirationDate_ = *d;
                e->bytes_ = std::move(bytes);
                return e;
            });
    });
}
