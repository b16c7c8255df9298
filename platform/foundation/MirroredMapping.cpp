/*
 * Builds the mirrored mapping in four steps. It reserves twice the length of inaccessible address
 * space, creates an anonymous memory file of the length, then maps that file at offset 0 over the
 * lower half and over the upper half with MAP_FIXED, so both halves share the same pages. Each
 * failure releases what earlier steps made and reports its step. A test hook can force any step to
 * fail a set number of times, and a counter of live mappings lets tests check for leaks.
 */
#include "platform/foundation/MirroredMapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace fnd {
namespace {

std::atomic<int> gFailStep{0};
std::atomic<int> gFailCount{0};
std::atomic<int> gLiveMappings{0};

// Uses up one of the counted failures only when `step` is the armed one. The compare-exchange loop
// decrements only a positive count, so with a count of 2 exactly two calls fail, even from several
// threads.
bool injectedFailure(MirrorStep step) {
    if (gFailStep.load(std::memory_order_relaxed) != int(step)) return false;
    int n = gFailCount.load();
    while (n > 0 && !gFailCount.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

void* fail(MirrorFailure* failure, MirrorStep step, int error) {
    if (failure) *failure = {step, error};
    return nullptr;
}

}  // namespace

size_t pageSize() {
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

void* mapMirrored(size_t length, MirrorFailure* failure) {
    if (length == 0 || length % pageSize() != 0) return fail(failure, MirrorStep::Reserve, EINVAL);

    // Reserve 2 x length of address space so both fixed maps land in our own range.
    void* reserved = MAP_FAILED;
    // PROT_NONE with MAP_NORESERVE takes address space without committing memory.
    if (!injectedFailure(MirrorStep::Reserve))
        reserved = mmap(nullptr, 2 * length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return fail(failure, MirrorStep::Reserve, errno ? errno : ENOMEM);
    auto* base = static_cast<uint8_t*>(reserved);

    int fd = injectedFailure(MirrorStep::CreateMemory) ? -1 : memfd_create("larkspan-ring", MFD_CLOEXEC);
    // ftruncate gives the file its size. A failed create or resize closes the file if it is open
    // and drops the reservation.
    if (fd < 0 || ftruncate(fd, off_t(length)) != 0) {
        const int error = fd < 0 ? (errno ? errno : EMFILE) : errno;
        if (fd >= 0) close(fd);
        munmap(base, 2 * length);
        return fail(failure, MirrorStep::CreateMemory, error);
    }

    void* lower = injectedFailure(MirrorStep::MapLower)
                      ? MAP_FAILED
                      : mmap(base, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (lower == MAP_FAILED) {
        const int error = errno ? errno : ENOMEM;
        close(fd);
        munmap(base, 2 * length);
        return fail(failure, MirrorStep::MapLower, error);
    }
    void* upper = injectedFailure(MirrorStep::MapUpper)
                      ? MAP_FAILED
                      : mmap(base + length, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    // Saved before close(), which may itself set errno.
    const int upperError = errno;
    close(fd);  // the mappings keep the memory alive
    // MAP_FIXED is expected to place the upper half at base + length; any other address is
    // reported as Misplaced.
    if (upper == MAP_FAILED || upper != base + length || injectedFailure(MirrorStep::Misplaced)) {
        // Release the whole reservation: both halves and whatever landed in them.
        munmap(base, 2 * length);
        if (upper != MAP_FAILED && upper != base + length) munmap(upper, length);
        return upper == MAP_FAILED ? fail(failure, MirrorStep::MapUpper, upperError ? upperError : ENOMEM)
                                   : fail(failure, MirrorStep::Misplaced, 0);
    }
    gLiveMappings.fetch_add(1);
    if (failure) *failure = {};
    return base;
}

void unmapMirrored(void* base, size_t length) {
    if (!base) return;
    munmap(base, 2 * length);
    gLiveMappings.fetch_sub(1);
}

void failNextMirrorMaps(MirrorStep step, int count) {
    gFailCount.store(step == MirrorStep::None ? 0 : count);
    gFailStep.store(int(step));
}

int liveMirroredMappings() { return gLiveMappings.load(); }

}  // namespace fnd
