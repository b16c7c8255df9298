#pragma once
// Where a transport hands its events over: the process's event transformer, which applies
// a transport's transformers and has the target's storage write the event. The storage and
// the transformer's queue belong to the data transport's storage layer, which installs its
// transformer with setSharedInstance() at class-load time.
//
// Until one is installed, events handed over are not stored: the completion (if any) is
// called with false and an error of domain "ZVRCORTransformer", code 1.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/Error.h"

class ZVRCOREvent;

// Answers the event to send on (possibly changed), or null to drop it.
class ZVRCOREventTransformer {
  public:
    virtual ~ZVRCOREventTransformer() = default;
    virtual std::shared_ptr<ZVRCOREvent> transformZVREvent(std::shared_ptr<ZVRCOREvent> event) = 0;
};

class ZVRCORTransformer {
  public:
    using Completion = std::function<void(bool written, std::optional<fnd::Error> error)>;
    virtual ~ZVRCORTransformer() = default;
    virtual void transformEvent(std::shared_ptr<ZVRCOREvent> event,
                                const std::vector<std::shared_ptr<ZVRCOREventTransformer>>& transformers,
                                Completion completion) = 0;

    static std::shared_ptr<ZVRCORTransformer> sharedInstance();
    static void setSharedInstance(std::shared_ptr<ZVRCORTransformer> transformer);
};
