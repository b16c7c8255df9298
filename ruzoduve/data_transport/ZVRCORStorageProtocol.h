#pragma once
// What the transformer, the upload coordinator and the upload operation ask of an event
// store: the callback interface (ZVRCORStorageProtocol) and the promise interface
// (ZVRCORStoragePromiseProtocol), with the selector and batch types they pass.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "ruzoduve/data_transport/ZVRCOREvent.h"
#include "ruzoduve/data_transport/ZVRCORLifecycleProtocol.h"
#include "ruzoduve/promises/VDPPromise.h"

// Which events of one target a batch takes; an empty set selects everything on its axis.
struct ZVRCORStorageEventSelector {
    int64_t selectedTarget = 0;
    std::set<std::string> selectedEventIDs;
    std::set<std::string> selectedMappingIDs;
    std::set<int64_t> selectedQosTiers;

    static ZVRCORStorageEventSelector eventSelectorForTarget(int64_t target) { return {target, {}, {}, {}}; }
};

// Events kept by value: two events are one only when all their compared fields are equal
// (a full ordering of those fields, not of hashes).
struct ZVRCOREventLess {
    static auto key(const ZVRCOREvent& e) {
        const auto& c = e.clockSnapshot();
        return std::make_tuple(std::cref(e.eventID()), std::cref(e.mappingID()), e.target(), e.qosTier(),
                               c ? 1 : 0, c ? c->timeMillis() : 0, c ? c->timezoneOffsetSeconds() : 0,
                               c ? c->kernelBootTimeNanoseconds() : 0, c ? c->uptimeNanoseconds() : 0,
                               std::cref(e.serializedDataObjectBytes()));
    }
    bool operator()(const std::shared_ptr<ZVRCOREvent>& a, const std::shared_ptr<ZVRCOREvent>& b) const {
        return key(*a) < key(*b);
    }
};
using ZVRCOREventSet = std::set<std::shared_ptr<ZVRCOREvent>, ZVRCOREventLess>;

class ZVRCORUploadBatch : public fnd::Object {
  public:
    ZVRCORUploadBatch(int64_t batchID, ZVRCOREventSet events) : batchID_(batchID), events_(std::move(events)) {}
    int64_t batchID() const { return batchID_; }
    const ZVRCOREventSet& events() const { return events_; }

  private:
    int64_t batchID_;
    ZVRCOREventSet events_;
};

class ZVRCORStorageProtocol : public ZVRCORLifecycleProtocol {
  public:
    using StoreCompletion = std::function<void(bool written, std::optional<fnd::Error> error)>;
    using BatchCompletion = std::function<void(std::optional<int64_t> batchID, ZVRCOREventSet events)>;

    virtual void storeEvent(std::shared_ptr<ZVRCOREvent> event, StoreCompletion completion) = 0;
    virtual void batchWithEventSelector(ZVRCORStorageEventSelector selector, fnd::Date batchExpiration,
                                        BatchCompletion completion) = 0;
    virtual void removeBatchWithID(int64_t batchID, bool deleteEvents, std::function<void()> completion) = 0;
    virtual void batchIDsForTarget(int64_t target,
                                   std::function<void(std::optional<std::set<int64_t>>)> completion) = 0;
    virtual void hasEventsForTarget(int64_t target, std::function<void(bool)> completion) = 0;
    virtual void checkForExpirations() = 0;
};

class ZVRCORStoragePromiseProtocol {
  public:
    virtual ~ZVRCORStoragePromiseProtocol() = default;
    virtual VDPPromise::Ptr batchIDsForTarget(int64_t target) = 0;
    virtual VDPPromise::Ptr removeBatchWithID(int64_t batchID, bool deleteEvents) = 0;
    virtual VDPPromise::Ptr removeBatchesWithIDs(std::vector<int64_t> batchIDs, bool deleteEvents) = 0;
    virtual VDPPromise::Ptr removeAllBatchesForTarget(int64_t target, bool deleteEvents) = 0;
    virtual VDPPromise::Ptr hasEventsForTarget(int64_t target) = 0;
    virtual VDPPromise::Ptr batchWithEventSelector(ZVRCORStorageEventSelector selector,
                                                   fnd::Date batchExpiration) = 0;
};

// Upload conditions: a bit set.
enum ZVRCORUploadConditions : int64_t {
    ZVRCORUploadConditionNoNetwork = 1,
    ZVRCORUploadConditionMobileData = 2,
    ZVRCORUploadConditionWifiData = 4,
    ZVRCORUploadConditionHighPriority = 16,
};

class ZVRCORUploader {
  public:
    virtual ~ZVRCORUploader() = default;
    virtual void uploadTarget(int64_t target, int64_t conditions) = 0;
};
