/*
 * Runs LaunchHeap::prepare() in a child process and checks its effects from inside. A 6 MiB block
 * allocated afterwards must lie in the "[heap]" mapping. Where the kernel offers transparent huge
 * pages, prepare() must report asking for them and that mapping must carry the "hg" VmFlag. A
 * second prepare() must leave sbrk(0) unchanged. mappingOf finds the mapping by scanning
 * /proc/self/smaps.
 */
#include "platform/foundation/LaunchHeap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds replace malloc with their own allocator, so there is no C-library heap to
// inspect and the test skips.
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

// name is the pathname column of the smaps header (for example "[heap]", empty for anonymous
// memory); flags is the mapping's VmFlags line.
struct Mapping {
    std::string name;
    std::string flags;
};

// The mapping of this process that holds `address`, from /proc/self/smaps.
Mapping mappingOf(const void* address) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    Mapping found;
    while (std::getline(smaps, line)) {
        uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            // A second header after the matching one means that mapping's fields are all read, so
            // the scan stops.
            if (inside) break;
            inside = a >= from && a < to;
            if (inside) {
                std::string perms, offset, device, inode;
                head >> perms >> offset >> device >> inode;
                // Whatever follows the inode column is the name; it may be empty.
                std::getline(head >> std::ws, found.name);
            }
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            // The text after "VmFlags:" already starts with a space, and adding one at the end
            // lets a search for " hg " match only a whole flag, even the last one.
            found.flags = line.substr(8) + " ";
        }
    }
    return found;
}

}  // namespace

// A fresh process for the case: the heap's settings stay for the process's life.
TEST(LaunchHeapTest, ASurfaceSizedBlockComesFromTheHeapAdvisedForHugePagesAndASecondCallChangesNothing) {
    if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps no heap of the C library's";
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style re-executes the test binary for the child, so prepare() starts on a
    // heap no earlier call has set up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fnd::LaunchHeap::prepare();
            bool fine = true;
            // Transparent huge pages are in the kernel: the heap must have asked for them.
            const bool kernelHasThem = std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled");
            if (kernelHasThem && !fnd::LaunchHeap::hugePagesRequested()) {
                std::fputs("no huge pages were asked for\n", stderr);
                fine = false;
            }
            // Three huge pages' worth, under the size the heap still hands out itself (a
            // large screen's surface): its middle is past the heap's first, partial huge page.
            constexpr size_t kBlock = size_t(6) << 20;
            auto* block = static_cast<char*>(std::malloc(kBlock));
            std::memset(block, 1, kBlock);
            const Mapping where = mappingOf(block + kBlock / 2);
            if (where.name != "[heap]") {
                std::fprintf(stderr, "the block is in \"%s\", not the heap\n", where.name.c_str());
                fine = false;
            }
            if (kernelHasThem && where.flags.find(" hg ") == std::string::npos) {
                std::fprintf(stderr, "the block's mapping is not advised for huge pages: %s\n", where.flags.c_str());
                fine = false;
            }
            const void* top = sbrk(0);
            fnd::LaunchHeap::prepare();
            if (sbrk(0) != top) {
                // prepare() returns at once after its first call, so the heap's top must not have
                // moved.
                std::fputs("a second call moved the heap's top\n", stderr);
                fine = false;
            }
            std::free(block);
            std::exit(fine ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Restores the style saved before the child ran, so later tests keep their own style.
    GTEST_FLAG_SET(death_test_style, savedStyle);
}
