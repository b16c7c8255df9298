#pragma once
// A seconds counter driven by a repeating 0.1 s timer: it counts timer firings, not clock
// time, so it advances only while its run loop runs (and not while the app is suspended).
//
// The default counter is made exactly once, whichever thread asks first, and its timer
// runs on the main run loop, so it advances even when the first caller is a worker
// thread whose loop never runs. seconds() may be read from any thread.

#include <atomic>
#include <memory>

namespace dispatch {
class RunLoop;
class Timer;
}  // namespace dispatch

class PVSecondsCounter {
  public:
    static PVSecondsCounter& defaultCounter();
    static double seconds() { return defaultCounter().time(); }

    static constexpr double kInterval = 0.1;

    // Schedules the repeating timer on `loop`.
    explicit PVSecondsCounter(dispatch::RunLoop& loop);
    ~PVSecondsCounter();
    PVSecondsCounter(const PVSecondsCounter&) = delete;
    PVSecondsCounter& operator=(const PVSecondsCounter&) = delete;

    void timerFired();
    double time() const { return time_.load(std::memory_order_relaxed); }

  private:
    std::atomic<double> time_{0};
    std::shared_ptr<dispatch::Timer> timer_;
};
