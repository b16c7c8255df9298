#pragma once
// A render function that stays inside its call until released, for tests that show a
// caller waits for a call in flight (notify removal, a leaving mixer unit, a host taking
// a unit over). Header-only; for tests.

#include <atomic>
#include <functional>
#include <thread>

#include "platform/audio/Types.h"

namespace audio::testing {

struct HeldRender {
    std::atomic<bool> inside{false}, release{false}, left{false};
    std::atomic<int> calls{0};

    static Status proc(void* ref, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t, BufferList*) {
        auto* h = static_cast<HeldRender*>(ref);
        h->calls.fetch_add(1);
        h->inside.store(true);
        while (!h->release.load()) std::this_thread::yield();
        h->left.store(true);
        return status::ok;
    }

    // With a call held (started by the caller on another thread): runs `action` on a thread
    // of its own, lets the call go a while later, and answers whether `action` returned
    // only after the call had left.
    bool actionWaitsForTheCall(const std::function<void()>& action) {
        while (!inside.load()) std::this_thread::yield();
        std::atomic<bool> done{false};
        bool leftFirst = false;
        std::thread t([&] {
            action();
            leftFirst = left.load();
            done.store(true);
        });
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        const bool returnedEarly = done.load();
        release.store(true);
        t.join();
        return !returnedEarly && leftFirst;
    }
};

}  // namespace audio::testing
