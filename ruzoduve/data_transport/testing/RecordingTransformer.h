#pragma once
// Test helper: a transformer that keeps every event handed to it (from any thread) and
// reports each one written, standing in where the storage would take them.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ruzoduve/data_transport/ZVRCOREvent.h"
#include "ruzoduve/data_transport/ZVRCORTransformer.h"

namespace rztest {

class RecordingTransformer : public ZVRCORTransformer {
  public:
    void transformEvent(std::shared_ptr<ZVRCOREvent> event,
                        const std::vector<std::shared_ptr<ZVRCOREventTransformer>>&,
                        Completion completion) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        if (completion) completion(true, std::nullopt);
    }
    // The events so far, which are then forgotten.
    std::vector<std::shared_ptr<ZVRCOREvent>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ZVRCOREvent>> events_;
};

}  // namespace rztest
