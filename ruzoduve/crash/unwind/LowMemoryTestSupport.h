#pragma once
// Test support: memory below 2^36, where arm64 stacks and images built in a buffer must
// lie (arm64 unwinding keeps only the low 36 bits of fp, lr, sp and pc, as pointer
// authentication requires), mapped at a fixed address without replacing anything. The
// first hints lie below 2 GiB, the only low memory AddressSanitizer leaves to programs.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zvz_unwind_test {

class LowMemory {
  public:
    explicit LowMemory(size_t size, uintptr_t hint = 0x20000000) : size_(size) {
        for (uintptr_t at = hint; at < (uintptr_t(1) << 36) && !base_; at += 0x1000000) {
            void* p = ::mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == MAP_FAILED) continue;
            if (p != reinterpret_cast<void*>(at)) {
                ::munmap(p, size);
                continue;
            }
            base_ = static_cast<uint8_t*>(p);
        }
    }
    ~LowMemory() {
        if (base_) ::munmap(base_, size_);
    }
    LowMemory(const LowMemory&) = delete;
    LowMemory& operator=(const LowMemory&) = delete;
    uint8_t* data() const { return base_; }
    uintptr_t address() const { return reinterpret_cast<uintptr_t>(base_); }
    size_t size() const { return size_; }
    template <typename T>
    T* as(size_t offset = 0) const {
        return reinterpret_cast<T*>(base_ + offset);
    }

  private:
    uint8_t* base_ = nullptr;
    size_t size_;
};

}  // namespace zvz_unwind_test
