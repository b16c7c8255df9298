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

#if defined(__SANITIZE_THREAD__)
#define ALLOCATION_GUARD_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ALLOCATION_GUARD_HOOKS 1
#endif
#endif

#ifdef ALLOCATION_GUARD_HOOKS
// ThreadSanitizer's runtime owns operator new and delete (clang links its own into every
// program, so a second definition does not link): allocations are counted from the
// runtime's allocation hook instead, which sees new and malloc alike. (Declared here: GCC
// ships no header for it.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*allocated)(const volatile void*, size_t), void (*freed)(const volatile void*));

namespace allocation_guard {
namespace {
void allocationGuardCounted(const volatile void*, size_t) {
    if (active) ++count;
}
void allocationGuardReleased(const volatile void*) {}
[[maybe_unused]] const int allocationGuardHooked =
    __sanitizer_install_malloc_and_free_hooks(allocationGuardCounted, allocationGuardReleased);
}  // namespace
}  // namespace allocation_guard
#else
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
#endif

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
