#pragma once

#include <cstddef>

namespace fnd {

// The first touch of each fresh 4 KiB page costs the process a page fault, and on a
// virtual machine that pages through its host, a dear one: a launch that builds its window
// and player screen touches a few thousand of them. LaunchHeap sets the main thread's heap
// up so that what the launch allocates lands in transparent huge pages (one fault per
// 2 MiB) where the kernel grants them only on request ("madvise" mode, the usual default).
//
// Call it once, first thing in main, before the launch's allocations; later calls do
// nothing. It keeps the heap's top `reserveBytes` wide (so the region asked for stays the
// heap's and is not given back and made again in small pages) and lets allocations up to
// `largeBytes` come from the heap rather than a mapping of their own (the screen's
// surface among them). Where the kernel grants no huge pages the heap works as before.
class LaunchHeap {
public:
    static constexpr size_t kDefaultReserveBytes = size_t(32) << 20;
    static constexpr size_t kDefaultLargeBytes = size_t(8) << 20;

    static void prepare(size_t reserveBytes = kDefaultReserveBytes, size_t largeBytes = kDefaultLargeBytes);

    // Whether prepare() asked the kernel for huge pages over the heap (false where it
    // could not, or before prepare()).
    static bool hugePagesRequested();
};

}  // namespace fnd
