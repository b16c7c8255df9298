/*
 * A process-wide gate shared by all threads: close() shuts it and stamps the time, open() clears
 * it and wakes every thread blocked in wait(), and wait() sleeps until the gate opens or until the
 * given seconds past that close stamp run out. All state lives in one heap object guarded by one
 * mutex.
 */
#include "platform/foundation/FirstFrameGate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fnd {

namespace {

struct FirstFrameGateState {
    std::mutex mutex;
    std::condition_variable opened;
    bool closed = false;
    std::chrono::steady_clock::time_point closedAt;
};

// Never destroyed: a thread may still wait on it while the process exits.
FirstFrameGateState& gateState() {
    static auto* state = new FirstFrameGateState;
    return *state;
}

}  // namespace

void FirstFrameGate::close() {
    auto& g = gateState();
    std::lock_guard lock(g.mutex);
    g.closed = true;
    g.closedAt = std::chrono::steady_clock::now();
}

void FirstFrameGate::open() {
    auto& g = gateState();
    {
        std::lock_guard lock(g.mutex);
        if (!g.closed) return;
        g.closed = false;
    }
    // The flag is cleared under the lock before notifying, so a waiter whose predicate runs after
    // the clear cannot miss the open.
    g.opened.notify_all();
}

bool FirstFrameGate::isOpen() {
    auto& g = gateState();
    std::lock_guard lock(g.mutex);
    return !g.closed;
}

bool FirstFrameGate::wait(double maximumSeconds) {
    auto& g = gateState();
    std::unique_lock lock(g.mutex);
    // The limit counts from the close, not from this call: if the gate closed at t and the call
    // comes at t+0.4 with 1.0 seconds, the waiter sleeps at most 0.6 more, and wait(0) on a closed
    // gate returns false at once.
    const auto limit = g.closedAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(maximumSeconds));
    return g.opened.wait_until(lock, limit, [&] { return !g.closed; });
}

}  // namespace fnd
