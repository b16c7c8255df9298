/*
 * Builds the crash-time allocator inside a single page mapping and hands out memory from it.
 * ZVZAllocatorCreate maps the regions with a guard page before, between and after them, and places
 * the allocator's own record at the start of the readable region. Allocation is a lock-free bump
 * of a region cursor; when a request cannot be served it falls back to zeroed heap memory and logs
 * a warning. ZVZAllocatorProtect sets the protection flag and makes the readable region read-only.
 * Because the flag is set first, every later allocation goes to the heap.
 */
#include "ruzoduve/crash/capture/ZVZAllocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/crash/GuardedMapping.h"
#include "ruzoduve/crash/capture/ZVZHost.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"

namespace {

constexpr size_t kZVZAllocatorAlignment = 16;

// With 4096-byte pages: 100 gives 4096, 8192 gives 12288, and 0 gives 0, an empty region.
size_t ZVZAllocatorRoundedRegion(size_t size, size_t page) {
    return size > 0 ? page * (size / page + 1) : 0;
}

// Asks for at least one byte, so a zero-size request still returns a distinct block. The failure
// text names ZVZAllocatorSafeAllocate.
void* ZVZAllocatorHeapFallback(size_t size, const char* failure) {
    void* memory = std::calloc(1, size ? size : 1);
    if (!memory)
        ZVZInternalLog(ZVZInternalLogLevelWarn, "WARN  [%s:%d] %s\n", "ZVZAllocatorSafeAllocate", __LINE__,
                       failure);
    return memory;
}

}  // namespace

ZVZAllocator* ZVZAllocatorCreate(size_t writableSize, size_t readableSize) {
    size_t page = ZVZHostGetPageSize();
    size_t writable = ZVZAllocatorRoundedRegion(writableSize, page);
    // The readable region also holds the 64-byte allocator record. For example, 100 + 64 = 164
    // bytes rounds to one page.
    size_t readable = ZVZAllocatorRoundedRegion(readableSize + kZVZAllocatorRecordSize, page);
    // Three guard pages. With 4096-byte pages, a writable size of 8192 and a readable size of 100,
    // the mapping is 12288 + 4096 + 12288 = 28672 bytes.
    size_t total = writable + readable + 3 * page;
    int error = 0;
    auto* mapping = static_cast<char*>(crashrt::mapPages(total, &error));
    if (!mapping) {
        ZVZSDKLOG_ERROR("Mapping failed %s\n", strerrordesc_np(error));
        return nullptr;
    }
    // The first page of the mapping is the leading guard page. The readable region starts after
    // the writable region and the middle guard page.
    char* writableStart = mapping + page;
    char* readableStart = writableStart + writable + page;
    ZVZSDKLOG_INFO("Mapping: %p %p %p, total: %zu K\n", static_cast<void*>(mapping),
                   static_cast<void*>(writableStart), static_cast<void*>(readableStart), total / 1024);
    if ((error = crashrt::protectPages(mapping, page, crashrt::PageAccess::None)) != 0) {
        ZVZSDKLOG_ERROR("First guard protection failed %s\n", strerrordesc_np(error));
        return nullptr;
    }
    if ((error = crashrt::protectPages(writableStart + writable, page, crashrt::PageAccess::None)) != 0) {
        ZVZSDKLOG_ERROR("Middle guard protection failed %s\n", strerrordesc_np(error));
        return nullptr;
    }
    if ((error = crashrt::protectPages(readableStart + readable, page, crashrt::PageAccess::None)) != 0) {
        ZVZSDKLOG_ERROR("Last guard protection failed %s\n", strerrordesc_np(error));
        return nullptr;
    }
    // The record is placed at the start of the readable region, so protecting that region also
    // freezes the allocator's own fields. This is why the readable cursor starts 64 bytes in.
    auto* allocator = new (readableStart) ZVZAllocator{};
    allocator->protectionEnabled.store(false);
    allocator->writableRegion.size = writable;
    allocator->writableRegion.start = uintptr_t(writableStart);
    allocator->writableRegion.cursor.store(uintptr_t(writableStart));
    allocator->readableRegion.size = readable;
    allocator->readableRegion.start = uintptr_t(readableStart);
    allocator->readableRegion.cursor.store(uintptr_t(readableStart) + kZVZAllocatorRecordSize);
    // The fence makes the fields written above visible to other threads before the pointer is
    // returned.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ZVZSDKLOG_DEBUG("Allocator successfully created %p", static_cast<void*>(allocator));
    return allocator;
}

void* ZVZAllocatorSafeAllocateFromRegion(ZVZAllocatorRegion* region, size_t size) {
    // Rounds up to a multiple of 16: 10 becomes 16, 24 becomes 32, and 0 stays 0.
    size_t rounded = (size + kZVZAllocatorAlignment - 1) & ~(kZVZAllocatorAlignment - 1);
    uintptr_t cursor = region->cursor.load(std::memory_order_acquire);
    for (;;) {
        // Compares the request with the space left rather than adding to the cursor, so the sum
        // cannot overflow. A failed compare-exchange reloads the cursor, and the loop checks the
        // space again.
        if (rounded > region->size - (cursor - region->start)) break;
        if (region->cursor.compare_exchange_weak(cursor, cursor + rounded, std::memory_order_acq_rel))
            return reinterpret_cast<void*>(cursor);
    }
    ZVZSDKLOG_WARN("Unable to allocate sufficient memory, falling back to malloc\n");
    void* memory = std::calloc(1, size ? size : 1);
    if (!memory) ZVZSDKLOG_WARN("Unable to malloc in ZVZAllocatorSafeAllocateFromRegion\n");
    return memory;
}

void* ZVZAllocatorSafeAllocate(ZVZAllocator* allocator, size_t size, int allocationClass) {
    if (!allocator) {
        ZVZSDKLOG_WARN("Allocator invalid, falling back to malloc\n");
        return ZVZAllocatorHeapFallback(size, "Unable to malloc in ZVZAllocatorSafeAllocate");
    }
    if (allocator->protectionEnabled.load(std::memory_order_acquire)) {
        ZVZSDKLOG_WARN("Allocator already protected, falling back to malloc\n");
        return ZVZAllocatorHeapFallback(size, "Unable to malloc in ZVZAllocatorSafeAllocate");
    }
    // An unknown class returns null with no heap fallback.
    switch (allocationClass) {
        case ZVZAllocationClassReadWrite:
            return ZVZAllocatorSafeAllocateFromRegion(&allocator->writableRegion, size);
        case ZVZAllocationClassReadOnly:
            return ZVZAllocatorSafeAllocateFromRegion(&allocator->readableRegion, size);
        default:
            return nullptr;
    }
}

bool ZVZAllocatorProtect(ZVZAllocator* allocator) {
    // Any address below 4096 is rejected as an allocator, for example 16.
    if (reinterpret_cast<uintptr_t>(allocator) < 4096) {
        ZVZSDKLOG_ERROR("Invalid allocator");
        return false;
    }
    if (allocator->protectionEnabled.load(std::memory_order_acquire)) {
        ZVZSDKLOG_WARN("Write protection already enabled");
        return true;
    }
    // The flag is set before the pages change, so allocation from the regions stops from this
    // point on.
    allocator->protectionEnabled.store(true, std::memory_order_seq_cst);
    // Only the readable region changes access; the writable region stays writable.
    return crashrt::protectPages(reinterpret_cast<void*>(allocator->readableRegion.start),
                                 allocator->readableRegion.size, crashrt::PageAccess::ReadOnly) == 0;
}

// The mapping starts one page below the writable region, at the leading guard page.
uintptr_t ZVZAllocatorMappingStart(const ZVZAllocator* allocator) {
    return allocator ? allocator->writableRegion.start - ZVZHostGetPageSize() : 0;
}
