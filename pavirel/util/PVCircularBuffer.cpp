/*
 * Sets up, releases and empties the mirrored byte ring. _PVBInit checks the caller's record size
 * and the length, rounds the length up to whole pages, and asks the platform for a mirrored
 * mapping up to kAttempts times; only the last failure prints a line naming the failed step.
 * PVBCleanup unmaps the memory and returns the record to its all-zero, not-set-up state. PVBClear
 * runs on the consumer side: it hands the current fill to PVBConsume, so tail and fillCount move
 * exactly as they would for a normal read.
 */
#include "pavirel/util/PVCircularBuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/MirroredMapping.h"

namespace {

constexpr int kAttempts = 4;  // one try and three retries

// Gives the label printed for a failed step on the last attempt. Reserve, CreateMemory and
// MapLower have their own labels, and every other step gets "Remap buffer memory" (the tests check
// this for MapUpper). Misplaced never reaches here, because the caller prints its own message for
// it.
const char* stepText(fnd::MirrorStep step) {
    switch (step) {
    case fnd::MirrorStep::Reserve:
        return "Buffer allocation";
    case fnd::MirrorStep::CreateMemory:
    case fnd::MirrorStep::MapLower:
        return "Buffer deallocation";
    default:
        return "Remap buffer memory";
    }
}

}  // namespace

bool _PVBInit(PVCircularBuffer* buffer, uint32_t length, size_t recordSize) {
    PVAssertCondition(length > 0, "length > 0", "PVCircularBuffer", __LINE__);
    // The PVBInit macro bakes sizeof(PVCircularBuffer) into each caller. A different value means
    // the caller and this file lay the record out differently, so any later field write would land
    // at the wrong offset.
    if (recordSize != sizeof(PVCircularBuffer)) {
        std::fprintf(stderr,
                     "PVCircularBuffer: Header version mismatch. Check for old versions of PVCircularBuffer in "
                     "your project\n");
        std::fflush(stderr);
        std::abort();
    }
    const size_t page = fnd::pageSize();
    // With 4096-byte pages, a length of 1 becomes 4096 and 4097 becomes 8192. Doing the sum in 64
    // bits stops length + page - 1 from wrapping for lengths near the 32-bit limit.
    const uint64_t rounded = (uint64_t(length) + page - 1) / page * page;
    if (rounded > 0x80000000ull) {
        // fillCount is a signed 32-bit count: a larger ring could not report its content.
        std::printf("%s:%d: %s: %s\n", "PVCircularBuffer", __LINE__, "Buffer allocation", std::strerror(EINVAL));
        std::fflush(stdout);
        return false;
    }
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        buffer->length = uint32_t(rounded);
        fnd::MirrorFailure failure;
        // mapMirrored releases everything it made when a step fails, so a failed last
        // attempt leaves nothing mapped.
        void* base = fnd::mapMirrored(rounded, &failure);
        if (base) {
            buffer->buffer = base;
            buffer->tail = 0;
            buffer->head = 0;
            // The release store pairs with the acquire loads in PVBHead and PVBTail, so the other
            // side sees the new buffer and positions before it sees the zero fill.
            buffer->fillCount.store(0, std::memory_order_release);
            buffer->atomic = true;
            return true;
        }
        if (attempt == kAttempts) {
            if (failure.step == fnd::MirrorStep::Misplaced)
                std::printf("%s:%d: %s\n", "PVCircularBuffer", __LINE__, "Couldn't map buffer memory to end of buffer");
            else
                std::printf("%s:%d: %s: %s\n", "PVCircularBuffer", __LINE__, stepText(failure.step),
                            std::strerror(failure.error));
            std::fflush(stdout);
        }
    }
    // Together with the still-null buffer pointer, a zero length leaves the record looking like a
    // ring that was never set up.
    buffer->length = 0;
    return false;
}

void PVBCleanup(PVCircularBuffer* buffer) {
    // Only a ring that holds a mapping is unmapped, so a second cleanup just zeroes fields that
    // are already zero.
    if (buffer->buffer) fnd::unmapMirrored(buffer->buffer, buffer->length);
    buffer->buffer = nullptr;
    buffer->length = 0;
    buffer->tail = 0;
    buffer->head = 0;
    buffer->fillCount.store(0);
    buffer->atomic = false;
}

void PVBClear(PVCircularBuffer* buffer) {
    // The fill is read once. Bytes the producer commits after this load are not part of this
    // count, so they stay in the ring.
    const int32_t fill = buffer->fillCount.load(std::memory_order_acquire);
    if (fill == 0) return;
    PVBConsume(buffer, uint32_t(fill));
}
