#pragma once
// crashrt process facts read at crash time: validated reads of this process's memory and
// the memory, CPU and storage figures of a crash record.
//
// Every function is async-signal-safe: raw system calls, stack buffers, no allocation.

#include <cstddef>
#include <cstdint>

namespace crashrt {

// Copies length bytes at source into destination through the kernel (process_vm_readv),
// so an unmapped or unreadable source is false instead of a fault. A source below 4096
// is false.
bool readMemory(const void* source, void* destination, size_t length);

// Host memory in bytes from /proc/meminfo: active, inactive, wired (unevictable plus
// locked), free.
struct HostMemory {
    uint64_t active, inactive, wired, free;
};
bool readHostMemory(HostMemory* out);

// This process: virtual and resident size (/proc/self/statm), user and system time in
// microseconds (getrusage).
struct ProcessUsage {
    uint64_t virtualBytes, residentBytes, userMicroseconds, systemMicroseconds;
};
bool readProcessUsage(ProcessUsage* out);

// Free (available to this user) and total bytes of the file system holding path.
bool readStorage(const char* path, uint64_t* freeBytes, uint64_t* totalBytes);

// The value of "<key>:" in a /proc/meminfo text, in bytes (the file gives kB); false when
// the key is missing. Exposed for tests.
bool parseMeminfoValue(const char* text, size_t length, const char* key, uint64_t* bytes);

}  // namespace crashrt
