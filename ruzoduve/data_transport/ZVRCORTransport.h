#pragma once
// ZVRCORTransport — a sender's binding to one mapping ID and one upload target. It makes
// fresh events and sends a copy of each, stamped with a clock snapshot, through the
// shared event transformer (ZVRCORTransformer.h); the caller's event is not kept.

#include <memory>
#include <string>
#include <vector>

#include "ruzoduve/data_transport/ZVRCOREvent.h"
#include "ruzoduve/data_transport/ZVRCORTransformer.h"

enum ZVRCORTarget : int64_t {
    ZVRCORTargetTest = 999,
    ZVRCORTargetKVT = 1000,
    ZVRCORTargetZLL = 1001,
    ZVRCORTargetCSH = 1002,
    ZVRCORTargetINT = 1003,
};

class ZVRCORTransport {
  public:
    // Null unless the mapping ID is non-empty and the target positive.
    static std::shared_ptr<ZVRCORTransport> make(
        std::string mappingID, std::vector<std::shared_ptr<ZVRCOREventTransformer>> transformers,
        int64_t target);

    std::shared_ptr<ZVRCOREvent> eventForTransport() const { return ZVRCOREvent::make(mappingID_, target_); }

    void sendDataEvent(ZVRCOREvent& event, ZVRCORTransformer::Completion completion = {});
    // Sets the caller's event to tier 1 first.
    void sendTelemetryEvent(ZVRCOREvent& event, ZVRCORTransformer::Completion completion = {});

    // The four fields are read-write; the caller that changes one while another thread
    // sends through the transport orders the two itself.
    const std::string& mappingID() const { return mappingID_; }
    void setMappingID(std::string mappingID) { mappingID_ = std::move(mappingID); }
    int64_t target() const { return target_; }
    void setTarget(int64_t target) { target_ = target; }
    const std::vector<std::shared_ptr<ZVRCOREventTransformer>>& transformers() const { return transformers_; }
    void setTransformers(std::vector<std::shared_ptr<ZVRCOREventTransformer>> transformers) {
        transformers_ = std::move(transformers);
    }
    const std::shared_ptr<ZVRCORTransformer>& transformerInstance() const { return transformerInstance_; }
    void setTransformerInstance(std::shared_ptr<ZVRCORTransformer> t) { transformerInstance_ = std::move(t); }

    ZVRCORTransport(std::string mappingID, std::vector<std::shared_ptr<ZVRCOREventTransformer>> transformers,
                    int64_t target);

  private:
    void sendEvent(ZVRCOREvent& event, ZVRCORTransformer::Completion completion);

    std::string mappingID_;
    std::vector<std::shared_ptr<ZVRCOREventTransformer>> transformers_;
    int64_t target_;
    std::shared_ptr<ZVRCORTransformer> transformerInstance_;
};
