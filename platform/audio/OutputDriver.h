#pragma once
// audio::OutputDriver — what runs an output unit's render cycles: a sound device (SDL),
// or the manual driver that tests call cycle by cycle.
//
// The process picks one kind for every output unit that starts afterwards: the factory
// set here, else $LARKSPAN_AUDIO_DRIVER ("manual" or "sdl"), else SDL. SDL itself takes
// its device from $SDL_AUDIODRIVER (dummy and disk work without a sound card).

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/Types.h"

namespace audio {

class OutputUnit;

class OutputDriver {
public:
    virtual ~OutputDriver() = default;
    // Begins render cycles: from now on the driver calls unit.renderForDevice() with
    // interleaved float buffers of `channels` channels at `sampleRate`.
    virtual Status open(OutputUnit& unit, double sampleRate, uint32_t channels, uint32_t framesPerCycle) = 0;
    // Ends render cycles. When it returns, no cycle is running and none will start.
    virtual void close() = 0;
    virtual const char* name() const = 0;
};

using OutputDriverFactory = std::function<std::unique_ptr<OutputDriver>()>;
// Replaces the process-wide choice (an empty function restores the default).
void setOutputDriverFactory(OutputDriverFactory factory);
std::unique_ptr<OutputDriver> makeOutputDriver();

}  // namespace audio
