#pragma once
// audio::CaptureDriver — what delivers an output unit's input (element 1): a sound
// device's capture side (SDL), or the manual driver that tests feed slice by slice.
//
// The process picks the kind: the factory set here, else the kind of output driver the
// process makes (so ManualDriver::install() and $LARKSPAN_AUDIO_DRIVER=manual give manual
// capture too), else SDL. SDL takes its capture device from
// $SDL_AUDIODRIVER; its disk driver reads raw 32-bit float samples from
// $SDL_DISKAUDIOFILE_IN
// (SDL 2 itself reads $SDL_DISKAUDIOFILEIN; either is taken).

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/Types.h"

namespace audio {

// Receives captured audio on the driver's thread: interleaved float frames with the
// channel count the driver was opened with.
class CaptureSink {
  public:
    virtual ~CaptureSink() = default;
    virtual void captured(const float* interleaved, uint32_t frames) = 0;
};

class CaptureDriver {
  public:
    virtual ~CaptureDriver() = default;
    // Begins capture: from now on the driver calls sink.captured() with `channels`
    // channels at `sampleRate`, about `framesPerCycle` frames at a time.
    virtual Status open(CaptureSink& sink, double sampleRate, uint32_t channels, uint32_t framesPerCycle) = 0;
    // Ends capture. When it returns, no delivery is running and none will start.
    virtual void close() = 0;
    virtual const char* name() const = 0;
    // Input channels the capture device offers.
    virtual uint32_t deviceChannels() const { return 2; }
};

using CaptureDriverFactory = std::function<std::unique_ptr<CaptureDriver>()>;
// Replaces the process-wide choice (an empty function restores the default).
void setCaptureDriverFactory(CaptureDriverFactory factory);
std::unique_ptr<CaptureDriver> makeCaptureDriver();

}  // namespace audio
