#include "platform/audio/DeviceWatcher.h"

#include <SDL.h>

#include "platform/audio/Session.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

namespace audio {

DeviceWatcher& DeviceWatcher::shared() {
    // Never destroyed: SDL may call the event watch from its own threads until stop().
    static DeviceWatcher* watcher = new DeviceWatcher;
    return *watcher;
}

int64_t DeviceWatcher::routeChangeReasonFor(const SDL_Event& event) {
    if (event.type != SDL_AUDIODEVICEADDED && event.type != SDL_AUDIODEVICEREMOVED) return 0;
    if (event.adevice.iscapture) return 0;
    return int64_t(event.type == SDL_AUDIODEVICEADDED ? Session::RouteChangeReason::NewDeviceAvailable
                                                       : Session::RouteChangeReason::OldDeviceUnavailable);
}

int DeviceWatcher::onEvent(void*, SDL_Event* event) {
    // Called on the thread that pushed the event (SDL's hot-plug thread): the session's
    // observers run on the main queue.
    if (const int64_t reason = routeChangeReasonFor(*event)) {
        dispatch::Queue::main().async(
            [reason] { Session::shared().postRouteChange(static_cast<Session::RouteChangeReason>(reason)); });
    }
    return 1;
}

void DeviceWatcher::start() {
    if (watching_) return;
    if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
        fnd::logf(fnd::LogLevel::Warning, "audio: device changes are not followed (%s)", SDL_GetError());
        return;
    }
    // Devices present now are announced while the subsystem starts, before the watch is on.
    audioUp_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    SDL_AddEventWatch(&DeviceWatcher::onEvent, this);
    watching_ = true;
}

void DeviceWatcher::stop() {
    if (!watching_) return;
    SDL_DelEventWatch(&DeviceWatcher::onEvent, this);
    if (audioUp_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    audioUp_ = false;
    watching_ = false;
}

}  // namespace audio
