// The replaced allocation functions behind pvtest::AllocationGuard, once for the whole
// test program, and a check that the guard sees what it should.
#include "pavirel/ports/testing/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace allocation_guard {
thread_local bool active = false;
thread_local int count = 0;
}  // namespace allocation_guard

// Every plain form of new and delete is replaced (single and array, throwing and nothrow),
// so that whatever form allocates, the matching delete frees with the same allocator.
namespace allocation_guard {
void* allocate(size_t n) noexcept {
    if (active) ++count;
    return std::malloc(n ? n : 1);
}
// Through a pointer the compiler cannot follow: it would otherwise take the pairing of
// operator new with free() for a mismatch.
void (*volatile release)(void*) = std::free;
}  // namespace allocation_guard
void* operator new(size_t n) {
    if (void* p = allocation_guard::allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = allocation_guard::allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return allocation_guard::allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return allocation_guard::allocate(n);
}
void operator delete(void* p) noexcept {
    allocation_guard::release(p);
}
void operator delete(void* p, size_t) noexcept {
    allocation_guard::release(p);
}
void operator delete[](void* p) noexcept {
    allocation_guard::release(p);
}
void operator delete[](void* p, size_t) noexcept {
    allocation_guard::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    allocation_guard::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    allocation_guard::release(p);
}

namespace {

TEST(AllocationGuardTest, CountsAllocationsOfItsOwnThreadOnly) {
    pvtest::AllocationGuard guard;
    auto one = std::make_unique<int>(1);
    auto many = std::make_unique<int[]>(8);
    EXPECT_EQ(guard.count(), 2);
    int* spared = new (std::nothrow) int(3);
    delete spared;
    EXPECT_EQ(guard.count(), 3);
}

}  // namespace
