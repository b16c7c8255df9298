#pragma once
// PVCircularBuffer — the byte ring through which the SDK hands audio between threads
// without locks: one producer writes at the head, one consumer reads at the tail, and
// the atomic `fillCount` is the only word both sides change. The memory is mirrored, so
// the free space after the head and the held bytes after the tail are always one
// contiguous block: no copy is ever split at the wrap.
//
// Calling order: producer PVBHead, write up to the free bytes, PVBProduce(count written);
// consumer PVBTail, read up to the bytes held, PVBConsume(count read). PVBClear belongs to
// the consumer. Set-up and release happen while neither side uses the ring. Head, tail,
// produce and consume never allocate, lock or wait.
//
// A record that is all zero (`PVCircularBuffer ring{};`) is a ring that is not set up.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pavirel/util/PVAssert.h"

struct PVCircularBuffer {
    void* buffer = nullptr;      // start of the first mapping; null while not set up
    uint32_t length = 0;         // capacity in bytes, whole pages
    uint32_t tail = 0;           // next byte to read (consumer only)
    uint32_t head = 0;           // next byte to write (producer only)
    std::atomic<int32_t> fillCount{0};
    bool atomic = false;
};

// Sets the ring up with at least `length` bytes (rounded up to whole pages). `recordSize`
// is sizeof(PVCircularBuffer) as the caller was built: a mismatch is fatal. A zero length
// is fatal. Up to four attempts; NO (after one line on standard output naming the step)
// when the last fails, with nothing left mapped.
bool _PVBInit(PVCircularBuffer* buffer, uint32_t length, size_t recordSize);
#define PVBInit(buffer, length) _PVBInit((buffer), (length), sizeof(PVCircularBuffer))

// Releases the mapping and zeroes the record (a released ring may be released again).
void PVBCleanup(PVCircularBuffer* buffer);
// Consumes everything held now; bytes produced meanwhile stay.
void PVBClear(PVCircularBuffer* buffer);
inline void PVBSetAtomic(PVCircularBuffer* buffer, bool atomic) { buffer->atomic = atomic; }

// Producer: the write position and the free bytes; null when the ring is full.
inline void* PVBHead(PVCircularBuffer* buffer, uint32_t* availableBytes) {
    const int32_t fill = buffer->fillCount.load(std::memory_order_acquire);
    *availableBytes = buffer->length - uint32_t(fill);
    if (*availableBytes == 0) return nullptr;
    return static_cast<uint8_t*>(buffer->buffer) + buffer->head;
}

// Producer: commits n written bytes (publishing them to the consumer).
inline void PVBProduce(PVCircularBuffer* buffer, uint32_t amount) {
    buffer->head = (buffer->head + amount) % buffer->length;
    const int32_t now = buffer->fillCount.fetch_add(int32_t(amount)) + int32_t(amount);
    PVAssertCondition(now <= int32_t(buffer->length), "buffer->fillCount <= buffer->length", "PVCircularBuffer",
                      __LINE__);
}

// Consumer: the read position and the bytes held; null when the ring is empty.
inline void* PVBTail(PVCircularBuffer* buffer, uint32_t* availableBytes) {
    const int32_t fill = buffer->fillCount.load(std::memory_order_acquire);
    *availableBytes = uint32_t(fill);
    if (fill == 0) return nullptr;
    return static_cast<uint8_t*>(buffer->buffer) + buffer->tail;
}

// Consumer: releases n read bytes to the producer.
inline void PVBConsume(PVCircularBuffer* buffer, uint32_t amount) {
    buffer->tail = (buffer->tail + amount) % buffer->length;
    const int32_t now = buffer->fillCount.fetch_sub(int32_t(amount)) - int32_t(amount);
    PVAssertCondition(now >= 0, "buffer->fillCount >= 0", "PVCircularBuffer", __LINE__);
}
