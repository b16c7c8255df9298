#pragma once
// crashrt guarded mappings: anonymous private memory in whole pages whose parts can be
// made inaccessible (guard pages) or read-only afterwards. A write to an inaccessible or
// read-only page raises SIGSEGV. Every function is async-signal-safe (raw system calls).
// Page caching has no per-mapping switch on Linux; mappings are ordinary private memory.

#include <cstddef>

namespace crashrt {

enum class PageAccess { None, ReadOnly, ReadWrite };

// A readable and writable mapping of size bytes (rounded up to whole pages by the kernel);
// nullptr with *error set to errno on failure.
void* mapPages(size_t size, int* error);
// Changes the access of [address, address + size); 0 or errno.
int protectPages(void* address, size_t size, PageAccess access);
// 0 or errno.
int unmapPages(void* address, size_t size);

}  // namespace crashrt
