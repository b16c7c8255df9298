#pragma once
// VDUZeroingWeakContainer — holds an object weakly: object() is null once it is destroyed.
// The sequence number orders containers by when they were made (the interceptor
// registry calls interceptors in registration order).

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/foundation/Object.h"

class VDUZeroingWeakContainer : public fnd::Object {
  public:
    explicit VDUZeroingWeakContainer(std::weak_ptr<fnd::Object> object) : object_(std::move(object)) {
        static std::atomic<uint64_t> next{0};
        sequence_ = next.fetch_add(1) + 1;
    }
    std::shared_ptr<fnd::Object> object() const { return object_.lock(); }
    uint64_t sequence() const { return sequence_; }

  private:
    std::weak_ptr<fnd::Object> object_;
    uint64_t sequence_ = 0;
};
