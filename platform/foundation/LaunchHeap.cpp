#include "platform/foundation/LaunchHeap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace fnd {

namespace {

constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
std::atomic<bool> prepared{false};
std::atomic<bool> requested{false};

}  // namespace

void LaunchHeap::prepare(size_t reserveBytes, size_t largeBytes) {
    if (prepared.exchange(true)) return;
    // Fixed thresholds (setting them turns off glibc's own adjustment of the mapping
    // threshold): the heap keeps `reserveBytes` of room at its top when it trims, and
    // blocks up to `largeBytes` come from the heap. Both lie inside the range glibc's own
    // adjustment moves them to once a program frees its first large block (up to 32 MiB
    // and twice that), so what the process holds over its life is as before.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBytes));
    mallopt(M_TOP_PAD, static_cast<int>(reserveBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * reserveBytes));
    // Grow the heap now, by more than the room its top has left and then by the reserve, so
    // the region exists to be advised. (volatile: a compiler may drop a malloc whose block
    // is only freed.)
    const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
    void* volatile grow = std::malloc(std::min(largeBytes / 2, reserveBytes));
    std::free(grow);
    const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
    // The whole heap, not only the new room: a block made now may reuse a free one below.
    // (The main arena's heap is one region, from `after` back by the bytes it holds.)
    const size_t held = mallinfo2().arena;
    const uintptr_t base = held <= after ? after - held : before;
    const uintptr_t start = (std::min(base, before) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = after & ~(kHugePage - 1);
    if (end > start && madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) == 0)
        requested.store(true);
}

bool LaunchHeap::hugePagesRequested() { return requested.load(); }

}  // namespace fnd
