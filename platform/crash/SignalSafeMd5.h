#pragma once
// crashrt::SignalSafeMd5 — MD5 (RFC 1321) with no allocation and no locks, so a signal
// handler can compute the identity of an image without a build-id the same way the
// start-up code does (ElfImage.h).

#include <cstddef>
#include <cstdint>

namespace crashrt {

class SignalSafeMd5 {
  public:
    SignalSafeMd5();
    void update(const void* bytes, size_t length);
    void finish(uint8_t digest[16]);

  private:
    void block(const uint8_t* bytes);
    uint32_t state_[4];
    uint64_t length_ = 0;
    uint8_t buffer_[64] = {};
    size_t buffered_ = 0;
};

}  // namespace crashrt
