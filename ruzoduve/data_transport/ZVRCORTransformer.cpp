#include "ruzoduve/data_transport/ZVRCORTransformer.h"

#include <mutex>

#include "ruzoduve/data_transport/ZVRCOREvent.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"

namespace {

// Stands in while no storage layer is installed: refuses every event, visibly.
class Unstored : public ZVRCORTransformer {
  public:
    void transformEvent(std::shared_ptr<ZVRCOREvent> event,
                        const std::vector<std::shared_ptr<ZVRCOREventTransformer>>&,
                        Completion completion) override {
        ZVRCORLog(0, 1, "No event storage for target %ld; event %@ not stored.", long(event->target()),
                  event->eventID());
        if (completion)
            completion(false, fnd::Error("ZVRCORTransformer", 1, "No event storage is installed."));
    }
};

std::mutex mutex;
std::shared_ptr<ZVRCORTransformer> installed;

}  // namespace

std::shared_ptr<ZVRCORTransformer> ZVRCORTransformer::sharedInstance() {
    std::lock_guard lock(mutex);
    if (!installed) installed = std::make_shared<Unstored>();
    return installed;
}

void ZVRCORTransformer::setSharedInstance(std::shared_ptr<ZVRCORTransformer> transformer) {
    std::lock_guard lock(mutex);
    installed = std::move(transformer);
}
