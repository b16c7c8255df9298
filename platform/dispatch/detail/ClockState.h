#pragma once
// The process-wide clock state behind Clock and VirtualClock. Reads are lock-free.

#include <atomic>
#include <thread>

namespace dispatch::detail {

struct ClockState {
    std::atomic<bool> isVirtual{false};
    std::atomic<double> now{0};        // virtual seconds
    std::atomic<double> start{0};      // virtual seconds when the clock was made
    std::atomic<double> startUnix{0};  // wall-clock date then, in Unix seconds
    std::atomic<std::thread::id> driver{};

    static ClockState& get();

    // Moves virtual time to `t` unless it is already later.
    void moveTo(double t);
    bool isDriverThread() const { return isVirtual.load() && driver.load() == std::this_thread::get_id(); }
};

}  // namespace dispatch::detail
