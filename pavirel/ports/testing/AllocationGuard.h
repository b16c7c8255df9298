#pragma once
// Test helper: counts heap allocations made on the calling thread while a guard is up, so a
// test can show that a render function allocates nothing. Every plain form of operator new
// and delete is replaced once for the whole test program (AllocationGuard_test.cpp); under
// ThreadSanitizer, whose runtime owns them, its allocation hook counts instead.
//
//   { pvtest::AllocationGuard guard; render(...); EXPECT_EQ(guard.count(), 0); }

namespace allocation_guard {
extern thread_local bool active;
extern thread_local int count;
}  // namespace allocation_guard

namespace pvtest {

struct AllocationGuard {
    AllocationGuard() {
        allocation_guard::count = 0;
        allocation_guard::active = true;
    }
    ~AllocationGuard() { allocation_guard::active = false; }
    AllocationGuard(const AllocationGuard&) = delete;
    AllocationGuard& operator=(const AllocationGuard&) = delete;
    int count() const { return allocation_guard::count; }
};

}  // namespace pvtest
