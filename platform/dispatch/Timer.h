#pragma once
// dispatch::Timer — a one-shot or repeating timer on a run loop. The handler runs on the
// loop's thread, during a pass of that loop. The loop keeps a scheduled timer alive until
// it is invalidated (a one-shot timer invalidates itself before its handler runs).
//
//   auto t = dispatch::Timer::schedule(1.0 / 30, true, [this](dispatch::Timer&) { onTimer(); });
//   ...
//   t->invalidate();
//
// A repeating timer fires at start + k x interval on the clock; ticks missed while the
// loop was busy are skipped, not queued up (one run per pass at most).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/Clock.h"

namespace dispatch {

class RunLoop;

namespace detail {
class LoopCore;
class Schedule;
}  // namespace detail

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Handler = std::function<void(Timer&)>;

    // Makes a timer and adds it to `loop` (the calling thread's loop by default): first fire
    // `interval` seconds from now.
    static std::shared_ptr<Timer> schedule(double interval, bool repeats, Handler handler);
    static std::shared_ptr<Timer> schedule(double interval, bool repeats, Handler handler, RunLoop& loop);
    // Makes a timer that is not yet on any loop (RunLoop::add puts it on one).
    static std::shared_ptr<Timer> make(double interval, bool repeats, Handler handler);

    // Stops it for good; the loop lets go of it. Any thread.
    void invalidate();
    bool isValid() const;

    // Runs the handler now, on the calling thread, without changing the schedule (a one-shot
    // timer is invalidated, as when it fires).
    void fire();

    double interval() const { return interval_; }
    bool repeats() const { return repeats_; }
    // Clock time of the next fire (kForever when invalid or not on a loop).
    double fireTime() const;
    // Moves the next fire to clock time `t`; a repeating timer continues from there.
    void setFireTime(double t);
    double tolerance() const;
    void setTolerance(double seconds);

    Timer(double interval, bool repeats, Handler handler);
    ~Timer();

private:
    friend class detail::LoopCore;
    friend class RunLoop;
    const double interval_;
    const bool repeats_;
    mutable std::mutex mutex_;
    Handler handler_;
    double tolerance_ = 0;
    std::weak_ptr<detail::LoopCore> loop_;
    double requestedFire_ = -1;  // fire time set before the timer was added (-1: none)
    std::atomic<bool> valid_{true};
    std::atomic<uint64_t> record_{0};  // the loop's record of this timer
};

}  // namespace dispatch
