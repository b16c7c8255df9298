#pragma once
// ZVRCOREvent — one opaque payload on its way to the telemetry service: an event ID (32
// upper-case hexadecimal characters), the mapping ID and upload target of its transport, a
// quality-of-service tier (3 unless set), a clock snapshot taken when it is sent, an
// expiration date seven days after its creation, and the payload's bytes, taken from its
// data object when that is set.
//
// Archived with secure coding (every field but the data object); an archive without
// payload bytes does not unarchive.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/SecureCoding.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/data_transport/ZVRCORClock.h"

// A payload: the same bytes every time it is asked.
class ZVRCOREventDataObject {
  public:
    virtual ~ZVRCOREventDataObject() = default;
    virtual std::optional<fnd::Data> transportBytes() = 0;
};

enum ZVRCOREventQoS : int {
    ZVRCOREventQoSUnknown = 0,
    ZVRCOREventQoSTelemetry = 1,
    ZVRCOREventQoSDefault = 3,
    ZVRCOREventQoSFast = 4,
};

class ZVRCOREvent : public fnd::SecureCoding {
  public:
    static std::string nextEventID();
    // Null unless the mapping ID is non-empty and the target positive.
    static std::shared_ptr<ZVRCOREvent> make(const std::string& mappingID, int64_t target);

    std::shared_ptr<ZVRCOREvent> copy() const;

    const std::string& eventID() const { return eventID_; }
    void setEventID(std::string id) { eventID_ = std::move(id); }
    const std::string& mappingID() const { return mappingID_; }
    int64_t target() const { return target_; }
    const std::shared_ptr<ZVRCOREventDataObject>& dataObject() const { return dataObject_; }
    void setDataObject(std::shared_ptr<ZVRCOREventDataObject> object);
    const std::optional<fnd::Data>& serializedDataObjectBytes() const { return bytes_; }
    int qosTier() const { return qosTier_; }
    void setQosTier(int tier) { qosTier_ = tier; }
    const std::shared_ptr<ZVRCORClock>& clockSnapshot() const { return clockSnapshot_; }
    void setClockSnapshot(std::shared_ptr<ZVRCORClock> c) { clockSnapshot_ = std::move(c); }
    fnd::Date expirationDate() const { return expirationDate_; }
    void setExpirationDate(fnd::Date d) { expirationDate_ = d; }
    const std::optional<fnd::Data>& customBytes() const { return customBytes_; }
    void setCustomBytes(std::optional<fnd::Data> b) { customBytes_ = std::move(b); }

    // Upload fields kept as a JSON object in customBytes ("needs_network_connection_info",
    // "network_connection_info" as base64 of the 16-byte record, "event_code_info" as
    // decimal text). Bytes that do not parse are left as they are by every setter.
    bool needsNetworkConnectionInfoPopulated() const;
    void setNeedsNetworkConnectionInfoPopulated(bool needed);
    std::optional<fnd::Data> networkConnectionInfoData() const;
    void setNetworkConnectionInfoData(const std::optional<fnd::Data>& data);
    std::optional<int64_t> eventCode() const;
    void setEventCode(std::optional<int64_t> code);

    size_t hash() const;
    // Equal when event ID, mapping ID, target, tier, clock and payload bytes are equal: two
    // events whose hashes merely collide stay two events in a batch.
    bool operator==(const ZVRCOREvent& o) const;

    std::string className() const override { return "ZVRCOREvent"; }
    void encode(fnd::KeyedArchiver& archiver) const override;
    static void registerForCoding();

    ZVRCOREvent(std::string mappingID, int64_t target);

  private:
    std::string eventID_;
    std::string mappingID_;
    int64_t target_ = 0;
    std::shared_ptr<ZVRCOREventDataObject> dataObject_;
    std::optional<fnd::Data> bytes_;
    int qosTier_ = ZVRCOREventQoSDefault;
    std::shared_ptr<ZVRCORClock> clockSnapshot_;
    fnd::Date expirationDate_;
    std::optional<fnd::Data> customBytes_;
};
