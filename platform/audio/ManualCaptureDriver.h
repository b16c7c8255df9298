#pragma once
// audio::ManualCaptureDriver — a capture driver with no device: each capture() delivers
// one slice of scripted input on the caller's thread, as a sound card's input thread
// would. ManualDriver::install() makes every output unit started afterwards with input
// enabled use one; reach it with ManualCaptureDriver::of(unit).

#include <atomic>
#include <vector>

#include "platform/audio/CaptureDriver.h"

namespace audio {

class OutputUnit;

class ManualCaptureDriver : public CaptureDriver {
  public:
    // The manual capture driver of a running unit with input enabled, or null.
    static ManualCaptureDriver* of(const OutputUnit& unit);
    // Input channels the scripted device offers (default 2), for units enabled from now on.
    static void setDeviceChannelCount(uint32_t channels);

    Status open(CaptureSink& sink, double sampleRate, uint32_t channels, uint32_t framesPerCycle) override;
    void close() override;
    const char* name() const override { return "manual"; }
    uint32_t deviceChannels() const override;

    // Delivers `frames` interleaved frames (channels() per frame). noDevice when closed.
    Status capture(const float* interleaved, uint32_t frames);
    Status capture(const std::vector<float>& interleaved) {
        return capture(interleaved.data(), uint32_t(interleaved.size() / channels_));
    }
    uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }

  private:
    std::atomic<CaptureSink*> sink_{nullptr};
    std::atomic<int> capturing_{0};
    uint32_t channels_ = 2;
    double sampleRate_ = 44100;
};

}  // namespace audio
