/*
 * Feeds a CaptureSink from SDL's default capture device. open() starts the SDL audio subsystem,
 * asks for 32-bit float at the caller's rate and channel count with a power-of-two buffer, and
 * unpauses the device. SDL then calls deviceCallback on its own thread, which hands each slice to
 * the sink. close(), which the destructor also runs, stops the device before it clears the sink
 * and releases the subsystem reference that open() took.
 */
#include "platform/audio/SdlCaptureDriver.h"

#include <SDL2/SDL.h>

#include <cstdlib>

#include "platform/foundation/Log.h"

namespace audio {

SdlCaptureDriver::~SdlCaptureDriver() {
    close();
}

void SdlCaptureDriver::deviceCallback(void* userData, uint8_t* stream, int length) {
    auto* d = static_cast<SdlCaptureDriver*>(userData);
    // length is in bytes, so 4096 bytes of stereo float is 512 frames.
    const uint32_t frames = uint32_t(length) / uint32_t(sizeof(float) * d->channels_);
    d->sink_->captured(reinterpret_cast<const float*>(stream), frames);
}

Status SdlCaptureDriver::open(CaptureSink& sink, double sampleRate, uint32_t channels,
                              uint32_t framesPerCycle) {
    // A nonzero id means the driver is already open; the sink is not replaced.
    if (id_) return status::initialized;
    if (channels == 0 || channels > 8) return status::invalidParameter;
    // SDL 2's disk driver reads SDL_DISKAUDIOFILEIN; later SDLs name it SDL_DISKAUDIOFILE_IN.
    // Either name works here.
    if (const char* in = std::getenv("SDL_DISKAUDIOFILE_IN"); in && !std::getenv("SDL_DISKAUDIOFILEIN"))
        setenv("SDL_DISKAUDIOFILEIN", in, 0);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        fnd::logf(fnd::LogLevel::Error, "audio input: SDL audio unavailable: %s", SDL_GetError());
        return status::noDevice;
    }
    uint32_t samples = 1;
    while (samples < framesPerCycle) samples <<= 1;  // SDL wants a power of two
    sink_ = &sink;
    channels_ = channels;
    SDL_AudioSpec want{};
    SDL_AudioSpec have{};
    want.freq = int(sampleRate);
    want.format = AUDIO_F32SYS;
    want.channels = uint8_t(channels);
    want.samples = uint16_t(samples);
    want.callback = &SdlCaptureDriver::deviceCallback;
    want.userdata = this;
    // No changes allowed: SDL converts from the hardware, so the unit gets what it asked for.
    id_ = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
    if (id_ == 0) {
        fnd::logf(fnd::LogLevel::Error, "audio input: cannot open SDL capture device: %s", SDL_GetError());
        // A failed open releases the subsystem and drops the sink, so open() can be tried again.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sink_ = nullptr;
        return status::noDevice;
    }
    SDL_PauseAudioDevice(id_, 0);
    return status::ok;
}

void SdlCaptureDriver::close() {
    if (!id_) return;
    // Callbacks stop, and the close waits out the capture thread, before sink_ is cleared, so the
    // callback never reads a null sink.
    SDL_PauseAudioDevice(id_, 1);
    SDL_CloseAudioDevice(id_);  // waits for the capture thread to end
    id_ = 0;
    sink_ = nullptr;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

uint32_t SdlCaptureDriver::deviceChannels() const {
    uint32_t channels = 2;
    // The query holds its own subsystem reference and falls back to 2 on any failure. The
    // per-device spec query exists only from SDL 2.0.16.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return channels;
#if SDL_VERSION_ATLEAST(2, 0, 16)
    SDL_AudioSpec deviceFormat{};
    if (SDL_GetNumAudioDevices(1) > 0 && SDL_GetAudioDeviceSpec(0, 1, &deviceFormat) == 0 && deviceFormat.channels > 0)
        channels = deviceFormat.channels;
#endif
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return channels;
}

}  // namespace audio
