/*
 * Tests the crash-time allocator against the actual page size. They check how region sizes are
 * rounded and laid out, and that blocks come from the right region in 16-byte steps. They also
 * check the heap fallbacks and the warnings they write into a captured sdk.log, and that a second
 * protect call succeeds with a single warning. Further cases check that threads bumping one cursor
 * never receive overlapping blocks, and that writes into any guard page or into the protected
 * region end the process with SIGSEGV.
 */
#include "ruzoduve/crash/capture/ZVZAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZHost.h"

namespace {

class ZVZAllocatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The "threadsafe" style runs each death test in a freshly re-executed process instead of
        // a plain fork. This matters because other tests in this file start threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dir_ = zvz_test::makeScratchDirectory("alloc");
        page_ = ZVZHostGetPageSize();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // A half-open range: start is inside the region, start + size is not.
    bool inRegion(const ZVZAllocatorRegion& region, void* p) {
        auto address = reinterpret_cast<uintptr_t>(p);
        return address >= region.start && address < region.start + region.size;
    }
    std::filesystem::path dir_;
    size_t page_ = 0;
};

TEST_F(ZVZAllocatorTest, RegionsAreWholePagesWithOneToSpare) {
    // Two exact pages still round up to three, and 100 plus the 64-byte record fits in one page.
    ZVZAllocator* allocator = ZVZAllocatorCreate(2 * page_, 100);
    ASSERT_NE(allocator, nullptr);
    EXPECT_EQ(allocator->writableRegion.size, 3 * page_);  // an exact multiple still gets a page
    EXPECT_EQ(allocator->readableRegion.size, page_);      // 100 + the 64-byte record
    EXPECT_EQ(allocator->writableRegion.start % page_, 0u);
    // Three writable pages plus the middle guard page put the readable region four pages after the
    // writable start.
    EXPECT_EQ(allocator->readableRegion.start,
              allocator->writableRegion.start + 4 * page_);  // after the middle guard
    EXPECT_EQ(reinterpret_cast<uintptr_t>(allocator), allocator->readableRegion.start);
    EXPECT_EQ(allocator->readableRegion.cursor.load(), allocator->readableRegion.start + 64);

    ZVZAllocator* sized = ZVZAllocatorCreate(kZVZWritableRegionSize, kZVZReadableRegionSize);
    ASSERT_NE(sized, nullptr);
    EXPECT_EQ(sized->writableRegion.size, page_ * (kZVZWritableRegionSize / page_ + 1));
    EXPECT_EQ(sized->readableRegion.size, page_ * ((kZVZReadableRegionSize + 64) / page_ + 1));
}

TEST_F(ZVZAllocatorTest, AllocationsComeFromTheirRegionsThenFallBackToTheHeap) {
    // Redirects the allocator's warnings into dir_/sdk.log for the rest of this test.
    zvz_test::ScopedLogContext log(dir_);
    // One page each rounds to two-page regions.
    ZVZAllocator* allocator = ZVZAllocatorCreate(page_, page_);
    ASSERT_NE(allocator, nullptr);
    void* writable = ZVZAllocatorSafeAllocate(allocator, 24, ZVZAllocationClassReadWrite);
    void* readable = ZVZAllocatorSafeAllocate(allocator, 10, ZVZAllocationClassReadOnly);
    void* next = ZVZAllocatorSafeAllocate(allocator, 10, ZVZAllocationClassReadOnly);
    EXPECT_TRUE(inRegion(allocator->writableRegion, writable));
    EXPECT_TRUE(inRegion(allocator->readableRegion, readable));
    // Each 10-byte request is rounded up to 16, so consecutive blocks sit 16 bytes apart.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(next) - reinterpret_cast<uintptr_t>(readable), 16u);  // aligned
    EXPECT_EQ(ZVZAllocatorSafeAllocate(allocator, 8, 7), nullptr);  // unknown class

    // Three pages cannot fit in a two-page region, so this block comes from the heap and must be
    // freed.
    void* tooLarge = ZVZAllocatorSafeAllocate(allocator, 3 * page_, ZVZAllocationClassReadWrite);
    ASSERT_NE(tooLarge, nullptr);
    EXPECT_FALSE(inRegion(allocator->writableRegion, tooLarge));
    EXPECT_NE(log.log().find("WARN  [ZVZAllocatorSafeAllocateFromRegion:"), std::string::npos);
    EXPECT_NE(log.log().find("] Unable to allocate sufficient memory, falling back to malloc\n"),
              std::string::npos);
    std::free(tooLarge);

    void* noAllocator = ZVZAllocatorSafeAllocate(nullptr, 8, ZVZAllocationClassReadOnly);
    ASSERT_NE(noAllocator, nullptr);
    std::free(noAllocator);
    EXPECT_NE(log.log().find("] Allocator invalid, falling back to malloc\n"), std::string::npos);

    // Protect twice: true both times, one warning; afterwards every allocation is heap memory.
    EXPECT_TRUE(ZVZAllocatorProtect(allocator));
    EXPECT_TRUE(ZVZAllocatorProtect(allocator));
    std::string text = log.log();
    size_t first = text.find("] Write protection already enabled");
    ASSERT_NE(first, std::string::npos);
    // The first call only sets the flag; only the second call warns.
    EXPECT_EQ(text.find("] Write protection already enabled", first + 1), std::string::npos);
    void* afterProtect = ZVZAllocatorSafeAllocate(allocator, 8, ZVZAllocationClassReadWrite);
    EXPECT_FALSE(inRegion(allocator->writableRegion, afterProtect));
    std::free(afterProtect);
    EXPECT_NE(log.log().find("] Allocator already protected, falling back to malloc\n"), std::string::npos);
    // An address of 16 is below 4096, so the call refuses without touching memory.
    EXPECT_FALSE(ZVZAllocatorProtect(reinterpret_cast<ZVZAllocator*>(16)));
    EXPECT_NE(log.log().find("] Invalid allocator"), std::string::npos);
}

TEST_F(ZVZAllocatorTest, ConcurrentAllocationsNeverOverlap) {
    // 64 KiB of writable space is far more than the 800 × 32 = 25600 bytes the threads request.
    ZVZAllocator* allocator = ZVZAllocatorCreate(64 * 1024, 0);
    ASSERT_NE(allocator, nullptr);
    std::vector<std::thread> threads;
    std::vector<std::vector<uintptr_t>> blocks(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                blocks[t].push_back(reinterpret_cast<uintptr_t>(
                    ZVZAllocatorSafeAllocate(allocator, 32, ZVZAllocationClassReadWrite)));
        });
    for (auto& thread : threads) thread.join();
    std::vector<uintptr_t> all;
    for (auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    // Each 32-byte request is already a multiple of 16, so sorted blocks at least 32 apart cannot
    // overlap.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i] - all[i - 1], 32u);
    // The cursor moved by exactly the total requested, so no compare-exchange lost or repeated an
    // increment.
    EXPECT_EQ(allocator->writableRegion.cursor.load() - allocator->writableRegion.start, 800u * 32u);
}

TEST_F(ZVZAllocatorTest, GuardPagesAndTheProtectedRegionKillWriters) {
    ZVZAllocator* allocator = ZVZAllocatorCreate(page_, page_);
    ASSERT_NE(allocator, nullptr);
    // volatile keeps the compiler from dropping or merging these accesses, so each one really
    // touches memory.
    auto* writable = reinterpret_cast<volatile char*>(allocator->writableRegion.start);
    auto* readable = reinterpret_cast<volatile char*>(allocator->readableRegion.start);
    writable[0] = 1;  // both regions are writable before protection
    readable[100] = 1;
    // Index -1 is the last byte of the leading guard page.
    EXPECT_EXIT(writable[-1] = 1, zvz_test::diedOfSegv, zvz_test::kSegvReport);  // first guard
    EXPECT_EXIT(writable[allocator->writableRegion.size] = 1, zvz_test::diedOfSegv,
                zvz_test::kSegvReport);  // middle guard
    EXPECT_EXIT(readable[allocator->readableRegion.size] = 1, zvz_test::diedOfSegv,
                zvz_test::kSegvReport);  // last guard
    ASSERT_TRUE(ZVZAllocatorProtect(allocator));
    // Offset 100 is past the 64-byte record but inside the readable region, which can still be
    // read after protection.
    EXPECT_EQ(readable[100], 1);  // still readable
    EXPECT_EXIT(readable[100] = 2, zvz_test::diedOfSegv, zvz_test::kSegvReport);
    writable[1] = 2;  // the writable region stays writable
    EXPECT_EQ(writable[1], 2);
}

}  // namespace
