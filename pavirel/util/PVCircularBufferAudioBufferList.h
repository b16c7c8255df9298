#pragma once
// Timestamped audio buffer lists in a PVCircularBuffer: a producer on one thread appends
// whole lists with their time stamps, a consumer on another takes audio out by frame
// count. One producer (prepare, produce, copy) and one consumer (peek, consume, dequeue)
// per ring; nothing here allocates, locks or waits.
//
// Each block in the ring: the time stamp of its first frame (zero when none was given),
// its total length (a multiple of 16: the distance to the next block), its buffer list
// (count, then one record per buffer), then each buffer's data at a 16-byte boundary.
// The buffers' data addresses point into the ring's mapping, so a consumer can hand a
// block's list to audio code as it is. All buffers of a block hold the same byte count;
// its frames are buffer 0's bytes / the caller's format's bytes per frame.

#include <cstdint>

#include "pavirel/util/PVCircularBuffer.h"
#include "platform/audio/Types.h"

// Header bytes of a block with n buffers.
uint32_t PVBBlockHeaderSize(uint32_t buffers);

// Reserves a block at the head without committing it: null when it does not fit.
audio::BufferList* PVBPrepareEmptyBL(PVCircularBuffer* ring, uint32_t buffers, uint32_t bytesPerBuffer,
                                     const audio::TimeStamp* timeStamp);
audio::BufferList* PVBPrepareEmptyBLWithFormat(PVCircularBuffer* ring, const audio::StreamFormat& format,
                                               uint32_t frames, const audio::TimeStamp* timeStamp);
// Commits the prepared block, trimmed to the byte size its last buffer now has.
void PVBProduceBL(PVCircularBuffer* ring, const audio::TimeStamp* timeStamp);
// Prepares, fills and commits in one call; frames 0xFFFFFFFF takes all of `source`.
// NO when the ring has no room (nothing is written).
bool PVBCopyBL(PVCircularBuffer* ring, const audio::BufferList* source, const audio::TimeStamp* timeStamp,
               uint32_t frames, const audio::StreamFormat& format);

// Frames of all blocks; the first block's time stamp when asked.
uint32_t PVBPeekBL(PVCircularBuffer* ring, audio::TimeStamp* timeStamp, const audio::StreamFormat& format);
// Frames of the blocks that follow each other in time from the first on (tolerance in
// frames, 0xFFFFFFFF: none; wrap point in frames, 0: none).
uint32_t PVBPeekBLContiguous(PVCircularBuffer* ring, audio::TimeStamp* timeStamp, const audio::StreamFormat& format,
                             uint32_t tolerance, uint32_t wrapPoint);
// Consumes frames from the front of the first block.
void PVBConsumeBLPartial(PVCircularBuffer* ring, uint32_t frames, const audio::StreamFormat& format);
// Copies (or, with a null list, discards) up to *ioFrames frames across blocks into
// `output` from its start; *ioFrames becomes the frames found. The output list's byte
// sizes are left as they were.
void PVBDequeueBLFrames(PVCircularBuffer* ring, uint32_t* ioFrames, audio::BufferList* output,
                        audio::TimeStamp* timeStamp, const audio::StreamFormat& format);
