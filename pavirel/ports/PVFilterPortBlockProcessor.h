#pragma once
// PVFilterPortBlockProcessor — a filter port's processing in fixed blocks, for a port that
// runs the app's process block on an output unit of its own. Input of any cycle size goes
// into an input ring; whole blocks leave it through the process block into an output ring;
// the cycle's output is taken from the output ring, silence first when it holds too little.
// So processed audio reaches the output one block after its input.
//
// Block size 0 processes whatever input is there; sizes above 4,096 frames are cut to
// 4,096 (the processing list's length).
//
// The render functions run on the port's unit's render thread, which is both ends of both
// rings; configure() runs with the port's lock held exclusively.

#include <cstdint>
#include <functional>

#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBuffer.h"
#include "platform/audio/Types.h"

class PVFilterPortBlockProcessor {
  public:
    // Processes `frames` frames of `list` (the client format) in place.
    using ProcessBlock =
        std::function<void(audio::BufferList* list, uint32_t frames, const audio::TimeStamp* timeStamp)>;
    static constexpr uint32_t kMaxFrames = kPVMaximumFramesPerSlice;
    static constexpr uint32_t kRingBytes = 65536;

    PVFilterPortBlockProcessor(ProcessBlock block, uint32_t blockSize);
    ~PVFilterPortBlockProcessor();
    PVFilterPortBlockProcessor(const PVFilterPortBlockProcessor&) = delete;
    PVFilterPortBlockProcessor& operator=(const PVFilterPortBlockProcessor&) = delete;

    // Makes the rings (once) and the processing list for the client format.
    void configure(const audio::StreamFormat& clientFormat);
    uint32_t blockSize() const { return blockSize_; }
    const ProcessBlock& processBlock() const { return block_; }

    // --- Render thread.
    // Appends a cycle's input with its time stamp. NO when the ring is full (dropped).
    bool appendInput(const audio::BufferList* input, uint32_t frames, const audio::TimeStamp* timeStamp);
    // Runs every whole block the input ring holds. Bypassed blocks skip the process block.
    // With `produce` each block goes to the output ring; every block goes to `monitor` when
    // it is not null (the caller passes it while monitoring or while its gain is audible).
    // Returns the blocks run.
    uint32_t processBlocks(bool bypassed, bool produce, PVCircularBuffer* monitor);
    // Fills `output` with `frames` frames: silence for what the output ring lacks, then
    // its oldest frames.
    void takeOutput(audio::BufferList* output, uint32_t frames);
    // Empties the output ring (nothing is played).
    void clearOutput();
    uint32_t inputFramesHeld();
    uint32_t outputFramesHeld();

  private:
    ProcessBlock block_;
    uint32_t blockSize_ = 0;
    audio::StreamFormat format_;
    PVCircularBuffer in_{};
    PVCircularBuffer out_{};
    audio::BufferList* processing_ = nullptr;
    uint32_t processingFrames_ = 0;
};
