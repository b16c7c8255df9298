#pragma once
// audio::SdlOutputDriver — plays an output unit through SDL. Every output unit running
// at the same time shares one SDL audio device: the first to start opens it (32-bit
// float, its rate and channels), later ones join its mix (audio::DeviceMix, converted to
// the device's rate when theirs differs), and the last to stop closes it. Without a sound
// card SDL's dummy driver discards the audio, and its disk driver writes the mix to
// $SDL_DISKAUDIOFILE.

#include <cstdint>

#include "platform/audio/OutputDriver.h"

namespace audio {

class SdlOutputDriver : public OutputDriver {
public:
    ~SdlOutputDriver() override;
    Status open(OutputUnit& unit, double sampleRate, uint32_t channels, uint32_t framesPerCycle) override;
    // Leaves the device's mix; returns once the device is not inside the unit any more.
    void close() override;
    const char* name() const override { return "sdl"; }

    // The shared device's format while one is open (for tests and diagnostics): false
    // when no unit plays through SDL.
    static bool deviceFormat(double* sampleRate, uint32_t* channels, size_t* units);

private:
    OutputUnit* unit_ = nullptr;
};

}  // namespace audio
