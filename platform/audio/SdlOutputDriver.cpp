#include "platform/audio/SdlOutputDriver.h"

#include <SDL.h>

#include <memory>
#include <mutex>

#include "platform/audio/DeviceMix.h"
#include "platform/audio/OutputUnit.h"
#include "platform/foundation/Log.h"

namespace audio {

namespace {

// The one SDL device every running unit plays through. Opening, joining, leaving and
// closing are serialised by the mutex; the device's own thread only reads the mix, which
// a leaving unit waits out (DeviceMix::detach).
struct SharedDevice {
    std::mutex mutex;
    SDL_AudioDeviceID id = 0;
    std::unique_ptr<DeviceMix> mix;
};

// Never destroyed: units are closed by the owners' destructors, some of them static ones
// that run at exit after a function-local static made later would already be gone.
SharedDevice& device() {
    static SharedDevice* d = new SharedDevice;
    return *d;
}

void deviceCallback(void* userData, uint8_t* stream, int length) {
    auto* mix = static_cast<DeviceMix*>(userData);
    const uint32_t frames = uint32_t(length) / uint32_t(sizeof(float) * mix->channels());
    mix->render(reinterpret_cast<float*>(stream), frames);
}

}  // namespace

SdlOutputDriver::~SdlOutputDriver() { close(); }

Status SdlOutputDriver::open(OutputUnit& unit, double sampleRate, uint32_t channels, uint32_t framesPerCycle) {
    SharedDevice& d = device();
    std::lock_guard<std::mutex> guard(d.mutex);
    if (unit_) return status::initialized;
    if (!d.id) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            fnd::logf(fnd::LogLevel::Error, "audio output: SDL audio unavailable: %s", SDL_GetError());
            return status::noDevice;
        }
        uint32_t samples = 1;
        while (samples < framesPerCycle) samples <<= 1;  // SDL wants a power of two
        // No changes allowed: SDL converts to the hardware, so the mix sees what it asked for.
        auto mix = std::make_unique<DeviceMix>(sampleRate, channels, samples);
        SDL_AudioSpec want{};
        SDL_AudioSpec have{};
        want.freq = int(sampleRate);
        want.format = AUDIO_F32SYS;
        want.channels = uint8_t(channels);
        want.samples = uint16_t(samples);
        want.callback = &deviceCallback;
        want.userdata = mix.get();
        d.id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (d.id == 0) {
            fnd::logf(fnd::LogLevel::Error, "audio output: cannot open SDL audio device: %s", SDL_GetError());
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return status::noDevice;
        }
        d.mix = std::move(mix);
    }
    if (Status s = d.mix->attach(unit, sampleRate)) {
        fnd::logf(fnd::LogLevel::Error, "audio output: cannot join the SDL device's mix (%d)", int(s));
        if (d.mix->unitCount() == 0) {
            SDL_CloseAudioDevice(d.id);
            d.id = 0;
            d.mix.reset();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }
        return s;
    }
    unit_ = &unit;
    SDL_PauseAudioDevice(d.id, 0);
    return status::ok;
}

void SdlOutputDriver::close() {
    SharedDevice& d = device();
    std::lock_guard<std::mutex> guard(d.mutex);
    if (!unit_ || !d.mix) return;
    d.mix->detach(*unit_);  // waits for a device cycle inside the unit
    unit_ = nullptr;
    if (d.mix->unitCount() == 0) {
        SDL_PauseAudioDevice(d.id, 1);
        SDL_CloseAudioDevice(d.id);  // waits for the callback thread to end
        d.id = 0;
        d.mix.reset();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

bool SdlOutputDriver::deviceFormat(double* sampleRate, uint32_t* channels, size_t* units) {
    SharedDevice& d = device();
    std::lock_guard<std::mutex> guard(d.mutex);
    if (!d.mix) return false;
    if (sampleRate) *sampleRate = d.mix->sampleRate();
    if (channels) *channels = d.mix->channels();
    if (units) *units = d.mix->unitCount();
    return true;
}

}  // namespace audio
