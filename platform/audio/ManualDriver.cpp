/*
 * Runs render cycles on demand. open() records the unit and its format, each pull() has the unit
 * render one cycle into the caller's buffer, and close() clears the unit, then waits until no
 * pull() is still rendering.
 */
#include "platform/audio/ManualDriver.h"

#include <cstring>
#include <thread>

#include "platform/audio/OutputUnit.h"

namespace audio {

void ManualDriver::install() {
    setOutputDriverFactory([] { return std::make_unique<ManualDriver>(); });
}

ManualDriver* ManualDriver::of(const OutputUnit& unit) { return dynamic_cast<ManualDriver*>(unit.driver()); }

Status ManualDriver::open(OutputUnit& unit, double sampleRate, uint32_t channels, uint32_t framesPerCycle) {
    sampleRate_ = sampleRate;
    channels_ = channels;
    framesPerCycle_ = framesPerCycle;
    unit_.store(&unit);
    return status::ok;
}

void ManualDriver::close() {
    unit_.store(nullptr);
    while (pulling_.load() != 0) std::this_thread::yield();  // let a cycle in progress end
}

Status ManualDriver::pull(uint32_t frames, float* out) {
    pulling_.fetch_add(1);
    OutputUnit* unit = unit_.load();
    if (!unit) {
        pulling_.fetch_sub(1);
        // The silence is frames x channels_ floats, with channels_ kept from the last open (2
        // before any), so out must hold that many.
        std::memset(out, 0, sizeof(float) * frames * channels_);
        return status::noDevice;
    }
    unit->renderForDevice(frames, out, channels_);
    pulling_.fetch_sub(1);
    return status::ok;
}

std::vector<float> ManualDriver::pull(uint32_t frames) {
    std::vector<float> out(size_t(frames) * channels_);
    pull(frames, out.data());
    return out;
}

}  // namespace audio
