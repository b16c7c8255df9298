#pragma once
// audio::RealtimeSignal — wakes a waiting worker thread from a render thread.
//
// post() never allocates, locks or waits: it sets a flag and, only when the worker is
// asleep, makes one futex wake call. Posts that arrive before the worker has woken are
// merged into one wake-up; the worker re-checks its own state after each wait().

#include <atomic>
#include <cstdint>

namespace audio {

class RealtimeSignal {
public:
    // Render thread (or any thread): wake the worker.
    void post();
    // Worker: returns once a post() has arrived since the previous return.
    void wait();

private:
    std::atomic<uint32_t> posted_{0};
    std::atomic<uint32_t> sleeping_{0};
};

}  // namespace audio
