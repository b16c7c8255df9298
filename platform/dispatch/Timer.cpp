/*
 * Timer keeps its handler, tolerance, requested fire time and a weak link to its loop core under a
 * mutex, with an atomic valid flag and loop record id beside them. make builds a timer, and
 * schedule also adds it to a loop. Once a timer has a loop, fireTime and setFireTime go through
 * the loop's record for it; before that, they only read or store requestedFire_. invalidate clears
 * valid_, takes the handler out, and removes the loop record. exchange(0) hands the id to just one
 * caller.
 */
#include "platform/dispatch/Timer.h"

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/detail/LoopCore.h"

namespace dispatch {

Timer::Timer(double interval, bool repeats, Handler handler)
    : interval_(interval), repeats_(repeats), handler_(std::move(handler)) {}

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::make(double interval, bool repeats, Handler handler) {
    return std::make_shared<Timer>(interval, repeats, std::move(handler));
}

std::shared_ptr<Timer> Timer::schedule(double interval, bool repeats, Handler handler) {
    return schedule(interval, repeats, std::move(handler), RunLoop::current());
}

std::shared_ptr<Timer> Timer::schedule(double interval, bool repeats, Handler handler, RunLoop& loop) {
    auto t = make(interval, repeats, std::move(handler));
    loop.add(t);
    return t;
}

void Timer::invalidate() {
    valid_ = false;
    Handler old;  // released outside the lock: it may hold the timer's owner
    std::shared_ptr<detail::LoopCore> loop;
    {
        std::lock_guard lk(mutex_);
        old = std::move(handler_);
        loop = loop_.lock();
    }
    uint64_t id = record_.exchange(0);
    if (loop && id) loop->removeRecord(id);
}

bool Timer::isValid() const {
    return valid_.load();
}

void Timer::fire() {
    if (!valid_) return;
    Handler h;
    {
        std::lock_guard lk(mutex_);
        h = handler_;
    }
    // The handler was copied out first, so it still runs once even though invalidate drops the
    // stored one.
    if (!repeats_) invalidate();
    if (h) h(*this);
}

double Timer::fireTime() const {
    std::shared_ptr<detail::LoopCore> loop;
    {
        std::lock_guard lk(mutex_);
        loop = loop_.lock();
        if (!valid_) return kForever;
        // Not on a loop yet: report the time stored by setFireTime, or kForever while it is still
        // -1.
        if (!loop) return requestedFire_ >= 0 ? requestedFire_ : kForever;
    }
    uint64_t id = record_.load();
    return id ? loop->recordDeadline(id) : kForever;
}

void Timer::setFireTime(double t) {
    std::shared_ptr<detail::LoopCore> loop;
    {
        std::lock_guard lk(mutex_);
        loop = loop_.lock();
        if (!loop) {
            requestedFire_ = t;
            return;
        }
    }
    if (uint64_t id = record_.load()) loop->rescheduleRecord(id, t);
}

double Timer::tolerance() const {
    std::lock_guard lk(mutex_);
    return tolerance_;
}

void Timer::setTolerance(double seconds) {
    std::lock_guard lk(mutex_);
    tolerance_ = seconds < 0 ? 0 : seconds;
}

}  // namespace dispatch
