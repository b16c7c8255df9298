#pragma once
// ZVZAllocator — the crash-time memory of one launch: one mapping laid out as
//   guard page | writable region | guard page | readable region | guard page
// with bump allocation from each region and no freeing. Guard pages are inaccessible, so
// running off either region raises SIGSEGV instead of corrupting the other; once
// ZVZAllocatorProtect has run, the readable region (the read-only context and its copied
// paths) is read-only.
//
// What a caller may rely on:
// - Region sizes are whole pages with one page to spare: page x (size / page + 1), even
//   for an exact multiple; the readable region also holds the allocator's 64-byte record.
// - Allocation advances a region's cursor by compare-and-swap only (any thread); each
//   allocation is rounded up to 16 bytes so that every block is aligned for any type.
// - When a region is exhausted, the allocator is missing, or it is protected already,
//   zeroed heap memory is handed out with a warning in "sdk.log". That only happens at
//   start-up: crash-time code never allocates.

#include <atomic>
#include <cstddef>
#include <cstdint>

enum ZVZAllocationClass : int {
    ZVZAllocationClassReadOnly = 0,
    ZVZAllocationClassReadWrite = 1,
};

struct ZVZAllocatorRegion {
    size_t size;
    uintptr_t start;
    std::atomic<uintptr_t> cursor;
};

struct ZVZAllocator {
    std::atomic<bool> protectionEnabled;
    ZVZAllocatorRegion writableRegion;
    ZVZAllocatorRegion readableRegion;
};

inline constexpr size_t kZVZAllocatorRecordSize = 64;
static_assert(sizeof(ZVZAllocator) <= kZVZAllocatorRecordSize);

ZVZAllocator* ZVZAllocatorCreate(size_t writableSize, size_t readableSize);
void* ZVZAllocatorSafeAllocate(ZVZAllocator* allocator, size_t size, int allocationClass);
void* ZVZAllocatorSafeAllocateFromRegion(ZVZAllocatorRegion* region, size_t size);
bool ZVZAllocatorProtect(ZVZAllocator* allocator);

// The first byte of the whole mapping and its size (for tests of the guard pages).
uintptr_t ZVZAllocatorMappingStart(const ZVZAllocator* allocator);
