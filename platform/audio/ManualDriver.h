#pragma once
// audio::ManualDriver — an output driver with no device: each pull() runs one render
// cycle of any frame count on the caller's thread. Tests install it for every output
// unit started afterwards with ManualDriver::install() (or LARKSPAN_AUDIO_DRIVER=manual)
// and reach a running unit's driver with ManualDriver::of(unit).

#include <atomic>
#include <vector>

#include "platform/audio/OutputDriver.h"

namespace audio {

class ManualDriver : public OutputDriver {
public:
    // Makes every output unit started from now on use a manual driver.
    static void install();
    // The manual driver of a running unit, or null (not running, or another driver).
    static ManualDriver* of(const OutputUnit& unit);

    Status open(OutputUnit& unit, double sampleRate, uint32_t channels, uint32_t framesPerCycle) override;
    void close() override;
    const char* name() const override { return "manual"; }

    // Renders one cycle of `frames` frames into `out` (interleaved, channels() per frame).
    // Returns noDevice (and writes silence) when the driver is closed.
    Status pull(uint32_t frames, float* out);
    // The same into a vector it returns.
    std::vector<float> pull(uint32_t frames);

    uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    uint32_t framesPerCycle() const { return framesPerCycle_; }

private:
    std::atomic<OutputUnit*> unit_{nullptr};
    std::atomic<int> pulling_{0};
    uint32_t channels_ = 2;
    double sampleRate_ = 44100;
    uint32_t framesPerCycle_ = 0;
};

}  // namespace audio
