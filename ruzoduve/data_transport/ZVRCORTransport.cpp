/*
 * Checks the mapping ID and target at creation. It then sends copies of caller events, each
 * stamped with the current clock snapshot, to the transformer instance captured when the transport
 * was built.
 */
#include "ruzoduve/data_transport/ZVRCORTransport.h"

#include "ruzoduve/data_transport/ZVRCORLog.h"

ZVRCORTransport::ZVRCORTransport(std::string mappingID,
                                 std::vector<std::shared_ptr<ZVRCOREventTransformer>> transformers,
                                 int64_t target)
    : mappingID_(std::move(mappingID)),
      transformers_(std::move(transformers)),
      target_(target),
      transformerInstance_(ZVRCORTransformer::sharedInstance()) {}

std::shared_ptr<ZVRCORTransport> ZVRCORTransport::make(
    std::string mappingID, std::vector<std::shared_ptr<ZVRCOREventTransformer>> transformers,
    int64_t target) {
    // Example: ("", 1000), ("x", 0) and ("x", -5) all give null, and no log line is written.
    if (mappingID.empty() || target <= 0) return nullptr;
    auto t = std::make_shared<ZVRCORTransport>(std::move(mappingID), std::move(transformers), target);
    ZVRCORLog(0, 1, "Transport object created. mappingID:%@ transformers:%@ target:%ld", t->mappingID_,
              std::to_string(t->transformers_.size()), long(target));
    return t;
}

void ZVRCORTransport::sendDataEvent(ZVRCOREvent& event, ZVRCORTransformer::Completion completion) {
    sendEvent(event, std::move(completion));
}

void ZVRCORTransport::sendTelemetryEvent(ZVRCOREvent& event, ZVRCORTransformer::Completion completion) {
    // The tier is set on the caller's event before the copy is taken, so the change stays visible
    // to the caller.
    event.setQosTier(ZVRCOREventQoSTelemetry);
    sendEvent(event, std::move(completion));
}

void ZVRCORTransport::sendEvent(ZVRCOREvent& event, ZVRCORTransformer::Completion completion) {
    // The copy is what gets stamped and queued, so the caller can reuse or change its event right
    // after the call.
    auto copy = event.copy();
    copy->setClockSnapshot(ZVRCORClock::snapshot());
    transformerInstance_->transformEvent(std::move(copy), transformers_, std::move(completion));
}
