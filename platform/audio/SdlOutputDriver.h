#pragma once
// audio::SdlOutputDriver — plays an output unit through an SDL audio device (32-bit
// float, the unit's rate and channels). Without a sound card SDL's dummy driver
// discards the audio, and its disk driver writes it to $SDL_DISKAUDIOFILE.

#include <cstdint>

#include "platform/audio/OutputDriver.h"

namespace audio {

class SdlOutputDriver : public OutputDriver {
public:
    ~SdlOutputDriver() override;
    Status open(OutputUnit& unit, double sampleRate, uint32_t channels, uint32_t framesPerCycle) override;
    void close() override;
    const char* name() const override { return "sdl"; }

private:
    static void callback(void* userData, uint8_t* stream, int length);
    OutputUnit* unit_ = nullptr;
    uint32_t device_ = 0;
    uint32_t channels_ = 2;
    bool subsystem_ = false;
};

}  // namespace audio
