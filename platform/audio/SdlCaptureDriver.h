#pragma once
// audio::SdlCaptureDriver — an output unit's input through SDL: each unit with input
// enabled opens the default capture device (32-bit float at its rate and channel count;
// SDL converts from the hardware) and receives its slices on SDL's capture thread.
// Without a sound card SDL's disk driver reads the input from $SDL_DISKAUDIOFILE_IN
// (SDL 2 itself reads $SDL_DISKAUDIOFILEIN; either is taken).

#include <cstdint>

#include "platform/audio/CaptureDriver.h"

namespace audio {

class SdlCaptureDriver : public CaptureDriver {
  public:
    ~SdlCaptureDriver() override;
    Status open(CaptureSink& sink, double sampleRate, uint32_t channels, uint32_t framesPerCycle) override;
    // Returns once SDL's capture thread has left the sink.
    void close() override;
    const char* name() const override { return "sdl"; }
    // The default capture device's channels (2 when SDL cannot tell).
    uint32_t deviceChannels() const override;

  private:
    static void deviceCallback(void* userData, uint8_t* stream, int length);
    CaptureSink* sink_ = nullptr;
    uint32_t channels_ = 2;
    uint32_t id_ = 0;
};

}  // namespace audio
