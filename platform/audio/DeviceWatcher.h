#pragma once
// audio::DeviceWatcher — follows the machine's audio outputs: a device plugged in or
// removed (SDL's device events) becomes the audio session's route change, reason
// NewDeviceAvailable or OldDeviceUnavailable, posted on the main queue, as a phone posts
// one when headphones come and go.
//
// What a caller may rely on:
// - Devices present when the watcher starts are not announced; each later output device
//   that appears or goes is announced once. Capture devices are not routes the player
//   plays to and are not announced.
// - start() keeps SDL's audio subsystem up (so devices are detected even while no output
//   plays); stop() lets it go. Both main thread only, and idempotent.
// - It works without a sound card: SDL's event queue is enough for events to arrive.

#include <cstdint>

union SDL_Event;

namespace audio {

class DeviceWatcher {
public:
    static DeviceWatcher& shared();

    void start();
    void stop();
    bool isWatching() const { return watching_; }

    // The route change an SDL event stands for: 0 for none, else the value of a
    // Session::RouteChangeReason. Any thread.
    static int64_t routeChangeReasonFor(const SDL_Event& event);

private:
    DeviceWatcher() = default;
    static int onEvent(void* self, SDL_Event* event);

    bool watching_ = false;
    bool audioUp_ = false;
};

}  // namespace audio
