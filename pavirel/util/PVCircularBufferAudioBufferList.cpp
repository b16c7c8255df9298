/*
 * Stores audio buffer lists as self-describing blocks in the byte ring. The producer reserves a
 * block at the head with PVBPrepareEmptyBL, fills its 16-byte-aligned data areas, then commits it
 * with PVBProduceBL, which trims the block to what its last buffer holds; PVBCopyBL does all three
 * steps in one call. The consumer finds blocks by starting at the tail and adding each block's
 * totalLength. It counts frames with the peek functions, trims the front of the first block with
 * PVBConsumeBLPartial, or copies across blocks with PVBDequeueBLFrames. Each block is contiguous
 * because the mapping is mirrored.
 */
#include "pavirel/util/PVCircularBufferAudioBufferList.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "pavirel/util/PVHostTime.h"

namespace {

// The buffer list is declared with room for maxBuffers records, but only count records are
// written. The first data area therefore starts right after the last record in use, not after the
// full declared list.
struct Block {
    audio::TimeStamp timeStamp;
    uint32_t totalLength;
    audio::BufferList bufferList;  // only `count` buffer records are stored
};

constexpr uint32_t kListOffset = offsetof(Block, bufferList);
// Offset of the first buffer record inside a block. PVBBlockHeaderSize adds one record per buffer
// to this offset.
constexpr uint32_t kRecordsOffset = kListOffset + offsetof(audio::BufferList, buffers);

// Rounds up to the next multiple of 16: 33 becomes 48, and 48 stays 48.
constexpr uint32_t align16(uint64_t v) { return uint32_t((v + 15) & ~uint64_t(15)); }

// The offset is taken modulo the length because a walk from the tail adds up to the fill count,
// which can pass the end of the ring. The mirror covers any block that then crosses the end.
Block* blockAt(PVCircularBuffer* ring, uint32_t offset) {
    return reinterpret_cast<Block*>(static_cast<uint8_t*>(ring->buffer) + offset % ring->length);
}

const char* kCircularBufferFile = "PVCircularBuffer+AudioBufferList";

}  // namespace

uint32_t PVBBlockHeaderSize(uint32_t buffers) { return kRecordsOffset + buffers * uint32_t(sizeof(audio::Buffer)); }

audio::BufferList* PVBPrepareEmptyBL(PVCircularBuffer* ring, uint32_t buffers, uint32_t bytesPerBuffer,
                                     const audio::TimeStamp* timeStamp) {
    // Zero buffers, or more than a list can hold, cannot describe a block.
    if (buffers == 0 || buffers > audio::BufferList::maxBuffers) return nullptr;
    uint32_t available = 0;
    auto* start = static_cast<uint8_t*>(PVBHead(ring, &available));
    if (!start) return nullptr;
    const uint64_t header = PVBBlockHeaderSize(buffers);
    // An early check that the header and the data fit before anything is written. The padding
    // between buffers is checked inside the loop.
    if (available < header + uint64_t(buffers) * bytesPerBuffer) return nullptr;
    auto* block = reinterpret_cast<Block*>(start);
    if (timeStamp)
        block->timeStamp = *timeStamp;
    else
        block->timeStamp = {0, 0, 0, 0, 0};
    block->bufferList.count = buffers;
    // Example with a 40-byte header and two buffers of 100 bytes: buffer 0 starts at 48, buffer 1
    // at 160 (148 rounded up), and the block totals 272 (260 rounded up).
    uint64_t position = header;
    for (uint32_t i = 0; i < buffers; ++i) {
        position = align16(position);
        audio::Buffer& b = block->bufferList.buffers[i];
        b.data = start + position;
        b.channels = 1;
        b.byteSize = bytesPerBuffer;
        position += bytesPerBuffer;
        // The header has already been written at the head, but returning without PVBProduce leaves
        // fillCount unchanged, so the consumer never sees the partial block.
        if (position > available) return nullptr;
    }
    position = align16(position);
    if (position > available) return nullptr;
    // This is the reserved size. PVBProduceBL may shrink it to what was actually written.
    block->totalLength = uint32_t(position);
    return &block->bufferList;
}

audio::BufferList* PVBPrepareEmptyBLWithFormat(PVCircularBuffer* ring, const audio::StreamFormat& format,
                                               uint32_t frames, const audio::TimeStamp* timeStamp) {
    // A non-interleaved format gets one buffer per channel; an interleaved one gets a single
    // buffer carrying every channel.
    const uint32_t buffers = format.isNonInterleaved() ? format.channelsPerFrame : 1;
    return PVBPrepareEmptyBL(ring, buffers, frames * format.bytesPerFrame, timeStamp);
}

void PVBProduceBL(PVCircularBuffer* ring, const audio::TimeStamp* timeStamp) {
    uint32_t available = 0;
    // Nothing has been committed since the prepare, so the head still points at the prepared
    // block.
    auto* start = static_cast<uint8_t*>(PVBHead(ring, &available));
    PVAssertCondition(start != nullptr, "block", kCircularBufferFile, __LINE__);
    auto* block = reinterpret_cast<Block*>(start);
    PVAssertCondition(block->bufferList.count > 0 && block->bufferList.buffers[0].byteSize > 0,
                      "block->bufferList.mBuffers[0].mDataByteSize > 0", kCircularBufferFile, __LINE__);
    if (timeStamp) block->timeStamp = *timeStamp;
    const audio::Buffer& last = block->bufferList.buffers[block->bufferList.count - 1];
    // The committed length runs from the block start to the end of the last buffer's data, rounded
    // up to 16. Example: last buffer at offset 160, with its byteSize reduced to 60, gives 224.
    // Only the last buffer's size is used, since every buffer of a block holds the same byte
    // count.
    const uint32_t calculated = align16(uint64_t(static_cast<uint8_t*>(last.data) - start) + last.byteSize);
    PVAssertCondition(calculated <= block->totalLength && calculated <= available,
                      "calculatedLength <= block->totalLength && calculatedLength <= availableBytes", kCircularBufferFile,
                      __LINE__);
    block->totalLength = calculated;
    PVBProduce(ring, calculated);
}

bool PVBCopyBL(PVCircularBuffer* ring, const audio::BufferList* source, const audio::TimeStamp* timeStamp,
               uint32_t frames, const audio::StreamFormat& format) {
    // Nothing to copy counts as success, and the ring is left untouched.
    if (frames == 0 || source->count == 0) return true;
    uint32_t bytes = source->buffers[0].byteSize;
    // 0xFFFFFFFF takes buffer 0's full byte size. Any other frame count may select a shorter
    // prefix, but never more than buffer 0 holds.
    if (frames != 0xFFFFFFFFu) {
        const uint64_t wanted = uint64_t(frames) * format.bytesPerFrame;
        PVAssertCondition(wanted <= bytes, "byteCount <= inBufferList->mBuffers[0].mDataByteSize", kCircularBufferFile, __LINE__);
        bytes = uint32_t(wanted);
    }
    if (bytes == 0) return true;
    audio::BufferList* list = PVBPrepareEmptyBL(ring, source->count, bytes, timeStamp);
    if (!list) return false;
    // Every buffer copies the same byte count, taken from buffer 0 or the frame count.
    for (uint32_t i = 0; i < source->count; ++i) std::memcpy(list->buffers[i].data, source->buffers[i].data, bytes);
    // A null stamp keeps the time stamp written during the prepare.
    PVBProduceBL(ring, nullptr);
    return true;
}

uint32_t PVBPeekBLContiguous(PVCircularBuffer* ring, audio::TimeStamp* timeStamp, const audio::StreamFormat& format,
                             uint32_t tolerance, uint32_t wrapPoint) {
    uint32_t filled = 0;
    // On an empty ring this returns 0 frames and leaves *timeStamp as it was.
    if (!PVBTail(ring, &filled)) return 0;
    const Block* first = blockAt(ring, ring->tail);
    if (timeStamp) *timeStamp = first->timeStamp;
    // A zero bytes-per-frame counts bytes as frames instead of dividing by zero.
    const uint32_t bpf = format.bytesPerFrame ? format.bytesPerFrame : 1;
    uint64_t bytes = first->bufferList.buffers[0].byteSize;
    uint32_t seen = first->totalLength;
    const Block* previous = first;
    // The fill is sampled once, so blocks committed during the walk are not counted. seen grows by
    // each block's totalLength until it covers every filled byte.
    while (seen < filled) {
        const Block* next = blockAt(ring, ring->tail + seen);
        if (tolerance != 0xFFFFFFFFu) {
            // The expected start of the next block is the previous start plus its frames. Example
            // with wrap point 1024: a block at 768 with 256 frames expects 1024; the next block at
            // 0 gives a gap of 1024, and since gap minus wrap point is 0, the block still counts
            // as contiguous.
            double expected = previous->timeStamp.sampleTime + double(previous->bufferList.buffers[0].byteSize / bpf);
            if (wrapPoint && expected > double(wrapPoint)) expected = std::fmod(expected, double(wrapPoint));
            const double gap = std::fabs(next->timeStamp.sampleTime - expected);
            // The walk stops at the first block outside the tolerance. Later blocks are not
            // counted even if they resume the sequence.
            if (gap > tolerance && (!wrapPoint || std::fabs(gap - wrapPoint) > tolerance)) break;
        }
        bytes += next->bufferList.buffers[0].byteSize;
        seen += next->totalLength;
        previous = next;
    }
    return uint32_t(bytes / bpf);
}

uint32_t PVBPeekBL(PVCircularBuffer* ring, audio::TimeStamp* timeStamp, const audio::StreamFormat& format) {
    return PVBPeekBLContiguous(ring, timeStamp, format, 0xFFFFFFFFu, 0);
}

void PVBConsumeBLPartial(PVCircularBuffer* ring, uint32_t frames, const audio::StreamFormat& format) {
    uint32_t filled = 0;
    auto* start = static_cast<uint8_t*>(PVBTail(ring, &filled));
    if (!start) return;
    auto* block = reinterpret_cast<Block*>(start);
    // The byte count is capped at the block's size, so asking for more frames than the first block
    // holds consumes only that block.
    const uint32_t bytes =
        uint32_t(std::min<uint64_t>(uint64_t(frames) * format.bytesPerFrame, block->bufferList.buffers[0].byteSize));
    // When the whole block is taken, the ring releases its full totalLength, padding included.
    if (bytes == block->bufferList.buffers[0].byteSize) {
        PVBConsume(ring, block->totalLength);
        return;
    }
    // Otherwise the data stays in place and each buffer's pointer and size move forward by the
    // consumed bytes.
    for (uint32_t i = 0; i < block->bufferList.count; ++i) {
        audio::Buffer& b = block->bufferList.buffers[i];
        PVAssertCondition(bytes <= b.byteSize, "bytesToConsume <= block->bufferList.mBuffers[i].mDataByteSize", kCircularBufferFile,
                          __LINE__);
        b.data = static_cast<uint8_t*>(b.data) + bytes;
        b.byteSize -= bytes;
    }
    const uint32_t consumedFrames = format.bytesPerFrame ? bytes / format.bytesPerFrame : 0;
    // The stamps are advanced by the consumed frames so they still describe the block's new first
    // frame. Each stamp moves only when its valid flag is set.
    if (block->timeStamp.flags & audio::TimeStamp::sampleTimeValid) block->timeStamp.sampleTime += consumedFrames;
    if ((block->timeStamp.flags & audio::TimeStamp::hostTimeValid) && format.sampleRate > 0)
        block->timeStamp.hostTime += PVHostTicksFromSeconds(double(consumedFrames) / format.sampleRate);
    // Block starts must stay on 16-byte boundaries, so only whole 16-byte steps are released.
    // Example: consuming 100 bytes releases 96, leaving 4 bytes of skipped data behind the moved
    // header.
    const uint32_t move = bytes & ~15u;
    if (move == 0) return;
    const uint32_t header = PVBBlockHeaderSize(block->bufferList.count);
    // memmove is used because the source and destination overlap whenever move is smaller than the
    // header. Buffer data pointers are absolute addresses, so they stay valid after the header
    // moves.
    std::memmove(start + move, start, header);
    // totalLength shrinks by the same amount the tail advances, so the next block is still found
    // at the same address.
    reinterpret_cast<Block*>(start + move)->totalLength -= move;
    PVBConsume(ring, move);
}

void PVBDequeueBLFrames(PVCircularBuffer* ring, uint32_t* ioFrames, audio::BufferList* output,
                        audio::TimeStamp* timeStamp, const audio::StreamFormat& format) {
    const uint32_t bpf = format.bytesPerFrame;
    uint64_t remaining = uint64_t(*ioFrames) * bpf;
    uint32_t copied = 0;
    bool first = true;
    while (remaining > 0 && bpf > 0) {
        uint32_t filled = 0;
        auto* start = static_cast<uint8_t*>(PVBTail(ring, &filled));
        if (!start) {
            // If the ring is already empty on the first pass, the reported stamp is zeroed.
            if (first && timeStamp) *timeStamp = {0, 0, 0, 0, 0};
            break;
        }
        auto* block = reinterpret_cast<Block*>(start);
        if (first && timeStamp) *timeStamp = block->timeStamp;
        first = false;
        const uint32_t take = uint32_t(std::min<uint64_t>(block->bufferList.buffers[0].byteSize, remaining));
        if (take < bpf) {  // a block holding less than one frame carries no audio
            PVBConsume(ring, block->totalLength);
            continue;
        }
        // With a null output list, blocks are consumed without copying, which discards their
        // frames.
        if (output) {
            // Block buffers beyond the output's count are not copied, and output buffers beyond
            // the block's count are left alone.
            for (uint32_t i = 0; i < block->bufferList.count && i < output->count; ++i) {
                PVAssertCondition(uint64_t(copied) + take <= output->buffers[i].byteSize,
                                  "bytesCopied + bytesToCopy <= outputBufferList->mBuffers[i].mDataByteSize", kCircularBufferFile,
                                  __LINE__);
                std::memcpy(static_cast<uint8_t*>(output->buffers[i].data) + copied, block->bufferList.buffers[i].data,
                            take);
            }
        }
        // This moves to the next block only when take covered the whole block. Otherwise it trims
        // the front of this block and shifts its stamps.
        PVBConsumeBLPartial(ring, take / bpf, format);
        copied += take;
        remaining -= take;
    }
    *ioFrames -= uint32_t(remaining / (bpf ? bpf : 1));
}
