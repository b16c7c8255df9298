#pragma once
// PVFilterPortBypass — what a filter port around the app's own unit needs to bypass it:
// the unit's input (element 1, captured in the render notification of bus 1) replayed as
// the unit's output (bus 0) in the same render cycle, through a converter when the unit's
// input and output formats differ.
//
// Both render calls run on the unit's render thread, capture before replay, so the ring
// has one thread on both ends. configure() and release() run with the port's lock held
// exclusively (no render call inside).

#include <cstdint>
#include <memory>

#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBuffer.h"
#include "platform/audio/Converter.h"
#include "platform/audio/Types.h"

class PVFilterPortBypass {
  public:
    static constexpr uint32_t kRingFrames = 8192;
    static constexpr uint32_t kMaxFrames = kPVMaximumFramesPerSlice;

    PVFilterPortBypass() = default;
    ~PVFilterPortBypass() { release(); }
    PVFilterPortBypass(const PVFilterPortBypass&) = delete;
    PVFilterPortBypass& operator=(const PVFilterPortBypass&) = delete;

    // Remakes the ring (8,192 frames of the input format) and, when the formats differ,
    // the converter from input to output format. Drops what was captured.
    void configure(const audio::StreamFormat& inputFormat, const audio::StreamFormat& outputFormat);
    void release();
    bool converts() const { return converter_ != nullptr; }
    bool configured() const { return ring_.buffer != nullptr; }
    // Frames captured and not yet replayed.
    uint32_t framesHeld();

    // Render thread, bus 1: keeps `frames` frames of the unit's input.
    void capture(const audio::BufferList* input, uint32_t frames);
    // Render thread, bus 0: overwrites `output` (the output format) with the captured
    // input; frames not captured yet are silence.
    void replay(audio::BufferList* output, uint32_t frames);

    friend audio::Status PVAudioFilterPortBypassInputProc(audio::Converter*, uint32_t*, audio::BufferList*,
                                                          void*);

  private:
    PVCircularBuffer ring_{};
    std::unique_ptr<audio::Converter> converter_;
    audio::BufferList* scratch_ = nullptr;  // input format, kMaxFrames: what the converter reads
    audio::StreamFormat input_;
    audio::StreamFormat output_;
};

// The converter's input: up to the asked packets from the ring, copied into the scratch
// list (the ring's block stays valid only until the next capture). An empty ring ends the
// fill with kPVFilterPortBypassNoInput, so the converter keeps its state for the next one.
audio::Status PVAudioFilterPortBypassInputProc(audio::Converter* converter, uint32_t* ioPackets,
                                               audio::BufferList* ioData, void* bypass);
inline constexpr audio::Status kPVFilterPortBypassNoInput = 0x6e6f696e;  // 'noin'
