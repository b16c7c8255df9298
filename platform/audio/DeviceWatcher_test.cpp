/*
 * Checks the device watcher end to end: an observer on the shared session records each
 * route-change reason, the watcher starts, and hand-made SDL device events pushed through SDL's
 * queue must reach the observer only once the virtual clock drains the main queue. Output devices
 * added or removed map to NewDeviceAvailable and OldDeviceUnavailable, while capture devices and
 * unrelated events post nothing. After stop(), events pushed are no longer announced.
 */
#include "platform/audio/DeviceWatcher.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/audio/Session.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

using DeviceWatcherReason = audio::Session::RouteChangeReason;

// Device events as SDL's hot-plug detection pushes them, through SDL's own queue.
struct DeviceWatcherCase {
    const char* what;
    uint32_t type;
    uint8_t capture;
    std::vector<int64_t> posted;
};

}  // namespace

TEST(DeviceWatcher, OutputsPluggedInOrRemovedBecomeRouteChangesOnTheMainQueue) {
    dispatch::VirtualClock clock;
    std::vector<int64_t> seen;
    audio::Session& session = audio::Session::shared();
    const auto token = session.addRouteChangeObserver([&](const fnd::Dictionary& info) {
        seen.push_back(info[audio::Session::routeChangeReasonKey].integerValue());
    });
    audio::DeviceWatcher& watcher = audio::DeviceWatcher::shared();
    watcher.start();
    ASSERT_TRUE(watcher.isWatching());
    clock.runUntilIdle();
    // The queue is drained first, so any announcement of devices present at start would already
    // show up here.
    EXPECT_TRUE(seen.empty()) << "the devices already there are not news";

    const DeviceWatcherCase cases[] = {
        {"headphones plugged in", SDL_AUDIODEVICEADDED, 0, {int64_t(DeviceWatcherReason::NewDeviceAvailable)}},
        {"headphones removed", SDL_AUDIODEVICEREMOVED, 0, {int64_t(DeviceWatcherReason::OldDeviceUnavailable)}},
        {"a microphone plugged in", SDL_AUDIODEVICEADDED, 1, {}},
        {"a microphone removed", SDL_AUDIODEVICEREMOVED, 1, {}},
        {"a key press", SDL_KEYDOWN, 0, {}},
    };
    for (const DeviceWatcherCase& c : cases) {
        SCOPED_TRACE(c.what);
        SDL_Event event{};
        event.type = c.type;
        if (c.type == SDL_AUDIODEVICEADDED || c.type == SDL_AUDIODEVICEREMOVED) {
            event.adevice.which = 3;
            event.adevice.iscapture = c.capture;
        }
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
        // Nothing reaches the observer synchronously; the reason arrives only through the main
        // queue.
        EXPECT_TRUE(seen.empty()) << "posted before the main queue ran";
        clock.runUntilIdle();
        EXPECT_EQ(seen, c.posted);
        seen.clear();
    }
    // Leftover events are flushed so they cannot leak into later tests or into the stopped-watcher
    // check.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    watcher.stop();
    EXPECT_FALSE(watcher.isWatching());
    watcher.stop();  // idempotent

    // Stopped: nothing is announced any more.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0);
    SDL_Event event{};
    // which and iscapture stay zero, so while watched this would count as an output being added.
    event.type = SDL_AUDIODEVICEADDED;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    clock.runUntilIdle();
    EXPECT_TRUE(seen.empty());
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    // The observer captures locals by reference, so it is removed before they go out of scope.
    session.removeObserver(token);
}
