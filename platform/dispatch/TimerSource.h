#pragma once
// dispatch::TimerSource — a timer whose handler runs on a queue. A handle: copies share
// the same timer; the timer stays armed while started, even if every handle is dropped,
// until cancel().
//
//   auto t = dispatch::TimerSource(queue);
//   t.setHandler([] { ... });
//   t.schedule(0.5, 30.0, 5.0);   // first fire 0.5 s from now, then every 30 s, leeway 5 s
//   t.start();
//   ...
//   t.cancel();
//
// Fires that fall due while the previous handler has not run yet are merged into one run
// (missedFires() tells how many were merged). Leeway lets the system fire late by up to that
// much; this implementation fires at the deadline. A repeating timer's deadlines are
// start + k x interval (no drift). After cancel() the handler never runs again (a run in
// progress finishes) and the cancel handler, if any, runs once on the queue.

#include <functional>
#include <memory>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace dispatch {

class TimerSource {
public:
    TimerSource() = default;  // null handle
    explicit TimerSource(Queue queue);

    void setHandler(Queue::Work handler) const;
    void setCancelHandler(Queue::Work handler) const;

    // First fire `startDelay` seconds from now, then every `interval` seconds; an interval
    // of 0 or kForever fires once. May be called again while started: re-arms from now.
    void schedule(double startDelay, double interval = kForever, double leeway = 0) const;

    // Arms the timer (the schedule may be set before or after). Idempotent.
    void start() const;
    // Disarms without cancelling; start() arms it again with the current schedule.
    void stop() const;
    void cancel() const;

    bool isStarted() const;
    bool isCancelled() const;
    double leeway() const;
    double interval() const;
    // Clock time of the next fire, kForever when none is pending.
    double nextFire() const;
    // Fires merged into the handler run in progress (valid inside the handler).
    unsigned long missedFires() const;

    explicit operator bool() const { return bool(state_); }
    bool operator==(const TimerSource& o) const { return state_ == o.state_; }

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace dispatch
