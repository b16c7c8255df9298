#include "platform/audio/SdlOutputDriver.h"

#include <SDL.h>

#include <mutex>

#include "platform/audio/OutputUnit.h"
#include "platform/foundation/Log.h"

namespace audio {

namespace {
// SDL's audio subsystem is shared by every open device; SDL counts its own inits but
// they must not race.
std::mutex& sdlMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

SdlOutputDriver::~SdlOutputDriver() { close(); }

Status SdlOutputDriver::open(OutputUnit& unit, double sampleRate, uint32_t channels, uint32_t framesPerCycle) {
    std::lock_guard<std::mutex> guard(sdlMutex());
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        fnd::logf(fnd::LogLevel::Error, "audio output: SDL audio unavailable: %s", SDL_GetError());
        return status::noDevice;
    }
    subsystem_ = true;
    unit_ = &unit;
    channels_ = channels;
    uint32_t samples = 1;
    while (samples < framesPerCycle) samples <<= 1;  // SDL wants a power of two
    SDL_AudioSpec want{};
    SDL_AudioSpec have{};
    want.freq = int(sampleRate);
    want.format = AUDIO_F32SYS;
    want.channels = uint8_t(channels);
    want.samples = uint16_t(samples);
    want.callback = &SdlOutputDriver::callback;
    want.userdata = this;
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
        fnd::logf(fnd::LogLevel::Error, "audio output: cannot open SDL audio device: %s", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystem_ = false;
        unit_ = nullptr;
        return status::noDevice;
    }
    SDL_PauseAudioDevice(device_, 0);
    return status::ok;
}

void SdlOutputDriver::close() {
    std::lock_guard<std::mutex> guard(sdlMutex());
    if (device_) {
        SDL_PauseAudioDevice(device_, 1);
        SDL_CloseAudioDevice(device_);  // waits for the callback thread to end
        device_ = 0;
    }
    if (subsystem_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystem_ = false;
    }
    unit_ = nullptr;
}

void SdlOutputDriver::callback(void* userData, uint8_t* stream, int length) {
    auto* self = static_cast<SdlOutputDriver*>(userData);
    uint32_t frames = uint32_t(length) / (sizeof(float) * self->channels_);
    self->unit_->renderForDevice(frames, reinterpret_cast<float*>(stream), self->channels_);
}

}  // namespace audio
