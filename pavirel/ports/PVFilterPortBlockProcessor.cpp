/*
 * Regroups a filter port's audio into whole blocks of a fixed size for the process block, whatever
 * the render cycle's size. configure() must come first, and until it has made the rings the other
 * calls do nothing or report zero. Each cycle the caller appends input, runs processBlocks() and
 * then calls takeOutput(). format_ decides how all ring bytes are read as frames.
 */
#include "pavirel/ports/PVFilterPortBlockProcessor.h"

#include <algorithm>
#include <utility>

#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"

PVFilterPortBlockProcessor::PVFilterPortBlockProcessor(ProcessBlock block, uint32_t blockSize)
    : block_(std::move(block)), blockSize_(blockSize) {}

PVFilterPortBlockProcessor::~PVFilterPortBlockProcessor() {
    PVBCleanup(&in_);
    PVBCleanup(&out_);
    PVAudioBufferListRelease(processing_);
}

void PVFilterPortBlockProcessor::configure(const audio::StreamFormat& clientFormat) {
    // The rings are made only on the first call. Later calls keep them, and their contents, unless
    // the format changes.
    if (!in_.buffer) PVBInit(&in_, kRingBytes);
    if (!out_.buffer) PVBInit(&out_, kRingBytes);
    if (!(clientFormat == format_)) {
        // Audio of the old format would be misread: start empty.
        PVBClear(&in_);
        PVBClear(&out_);
    }
    format_ = clientFormat;
    PVAudioBufferListRelease(processing_);
    // A block size of 0, or of kMaxFrames or more, gives a list of kMaxFrames frames; a block size
    // of 256 gives 256.
    processingFrames_ = blockSize_ >= 1 && blockSize_ < kMaxFrames ? blockSize_ : kMaxFrames;
    processing_ = PVAudioBufferListCreate(clientFormat, processingFrames_);
}

bool PVFilterPortBlockProcessor::appendInput(const audio::BufferList* input, uint32_t frames,
                                             const audio::TimeStamp* timeStamp) {
    if (!in_.buffer || !input || frames == 0) return false;
    return PVBCopyBL(&in_, input, timeStamp, frames, format_);
}

uint32_t PVFilterPortBlockProcessor::processBlocks(bool bypassed, bool produce, PVCircularBuffer* monitor) {
    if (!in_.buffer || !processing_) return 0;
    const uint32_t available = PVBPeekBL(&in_, nullptr, format_);
    if (available == 0) return 0;
    // With block size 256 and 700 frames held, size is 256 and the loop runs twice, leaving 188
    // frames for a later cycle. With block size 0, one block takes all that is held, up to the
    // list's length.
    const uint32_t size = std::min(blockSize_ != 0 ? blockSize_ : available, processingFrames_);
    uint32_t blocks = 0;
    while (uint64_t(blocks + 1) * size <= available) {
        audio::BufferList list = *processing_;
        audio::TimeStamp stamp;
        uint32_t frames = size;
        // frames comes back as the count actually dequeued, and the byte sizes are set from it so
        // the block and the copies see only that much.
        PVBDequeueBLFrames(&in_, &frames, &list, &stamp, format_);
        for (uint32_t i = 0; i < list.count; ++i) list.buffers[i].byteSize = frames * format_.bytesPerFrame;
        // A bypassed block still goes, unprocessed, to the output ring and the monitor.
        if (!bypassed && block_) block_(&list, frames, &stamp);
        if (produce) PVBCopyBL(&out_, &list, nullptr, frames, format_);
        // The monitor hears every processed block, also while nothing goes out.
        if (monitor && monitor->buffer) PVBCopyBL(monitor, &list, nullptr, frames, format_);
        ++blocks;
    }
    return blocks;
}

void PVFilterPortBlockProcessor::takeOutput(audio::BufferList* output, uint32_t frames) {
    const uint32_t held = out_.buffer ? PVBPeekBL(&out_, nullptr, format_) : 0;
    // With 512 frames asked and 300 held, the first 212 frames are silence and the 300 held follow
    // them. With 800 held nothing is silenced and 288 stay for later.
    const uint32_t missing = held < frames ? frames - held : 0;
    PVAudioBufferListSilenceWithFormat(output, format_, 0, missing);
    audio::BufferList behind = *output;
    for (uint32_t i = 0; i < behind.count; ++i) {
        const uint32_t skip = std::min(behind.buffers[i].byteSize, missing * format_.bytesPerFrame);
        behind.buffers[i].data = static_cast<uint8_t*>(behind.buffers[i].data) + skip;
        behind.buffers[i].byteSize -= skip;
    }
    uint32_t take = std::min(held, frames);
    if (take > 0) PVBDequeueBLFrames(&out_, &take, &behind, nullptr, format_);
}

void PVFilterPortBlockProcessor::clearOutput() {
    if (out_.buffer) PVBClear(&out_);
}

uint32_t PVFilterPortBlockProcessor::inputFramesHeld() {
    return in_.buffer ? PVBPeekBL(&in_, nullptr, format_) : 0;
}

uint32_t PVFilterPortBlockProcessor::outputFramesHeld() {
    return out_.buffer ? PVBPeekBL(&out_, nullptr, format_) : 0;
}
