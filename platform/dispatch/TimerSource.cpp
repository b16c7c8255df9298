/*
 * A TimerSource handle points to a State that holds the schedule (base, interval, tick count) and
 * the arming status under one mutex. armLocked computes the next deadline and adds an entry to the
 * current Schedule. That entry's callback holds a shared_ptr to the State, so an armed timer lives
 * on without any handle. When a deadline comes, onDeadline advances the ticks and re-arms a
 * repeating timer. It then posts runHandler to the queue, or counts a merged fire if a run is
 * already queued. runHandler publishes the merge count and calls the handler outside the lock.
 */
#include "platform/dispatch/TimerSource.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/dispatch/detail/Schedule.h"
#include "platform/foundation/Assert.h"

namespace dispatch {

struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
    std::mutex mutex;
    Queue queue;
    Queue::Work handler, cancelHandler;
    double base = kForever;  // first deadline
    double interval = kForever;
    double leeway = 0;
    // Intervals from base to the armed deadline; schedule resets it to 0.
    uint64_t ticks = 0;
    double next = kForever;
    bool started = false;
    bool cancelled = false;
    std::shared_ptr<detail::Schedule> schedule;
    // Id of the pending Schedule entry, 0 when none is armed.
    uint64_t entry = 0;
    bool firePending = false;  // a handler run is queued
    unsigned long merged = 0;  // fires merged into the queued run
    std::atomic<unsigned long> missed{0};

    void armLocked();
    void disarmLocked();
    void onDeadline();
    void runHandler();
};

void TimerSource::State::disarmLocked() {
    if (entry && schedule) schedule->cancel(entry);
    entry = 0;
    next = kForever;
}

void TimerSource::State::armLocked() {
    // Cancelling the old entry first keeps at most one deadline pending, so re-arming replaces a
    // fire rather than adding one.
    disarmLocked();
    if (!std::isfinite(base)) return;
    next = base + (std::isfinite(interval) ? double(ticks) * interval : 0.0);
    schedule = detail::Schedule::current();
    // The pending deadline owns the timer: an armed timer runs on without any handle.
    entry = schedule->add(next, [s = shared_from_this()] { s->onDeadline(); });
}

void TimerSource::State::onDeadline() {
    bool post = false;
    {
        std::lock_guard lk(mutex);
        // The entry that called this has fired, so its id must not be cancelled later.
        entry = 0;
        if (!started || cancelled) return;
        if (std::isfinite(interval)) {
            ++ticks;
            double now = Clock::now();
            if (base + double(ticks) * interval <= now)  // fell behind: skip to the next tick
                ticks = uint64_t(std::floor((now - base) / interval)) + 1;
            armLocked();
        } else {
            started = false;  // one fire only
            next = kForever;
        }
        if (firePending) {
            ++merged;
        } else {
            firePending = true;
            post = true;
        }
    }
    if (post) queue.async([s = shared_from_this()] { s->runHandler(); });
}

void TimerSource::State::runHandler() {
    Queue::Work h;
    {
        std::lock_guard lk(mutex);
        firePending = false;
        if (cancelled) return;
        // missed is atomic so that missedFires can read it inside the handler without the lock.
        missed = merged;
        merged = 0;
        h = handler;
    }
    if (h) h();
}

TimerSource::TimerSource(Queue queue) : state_(std::make_shared<State>()) {
    LK_ASSERT(bool(queue), "A timer needs a queue to run its handler on.");
    state_->queue = std::move(queue);
}

void TimerSource::setHandler(Queue::Work handler) const {
    // old is declared before the lock, so the replaced handler is destroyed after the mutex is
    // released.
    Queue::Work old;
    std::lock_guard lk(state_->mutex);
    old = std::move(state_->handler);
    state_->handler = std::move(handler);
}

void TimerSource::setCancelHandler(Queue::Work handler) const {
    Queue::Work old;
    std::lock_guard lk(state_->mutex);
    old = std::move(state_->cancelHandler);
    state_->cancelHandler = std::move(handler);
}

void TimerSource::schedule(double startDelay, double interval, double leeway) const {
    std::lock_guard lk(state_->mutex);
    if (state_->cancelled) return;
    state_->base = Clock::now() + (startDelay > 0 ? startDelay : 0.0);
    state_->interval = (interval > 0 && std::isfinite(interval)) ? interval : kForever;
    state_->leeway = leeway > 0 ? leeway : 0;
    state_->ticks = 0;
    // When not started, the schedule is only stored, and start arms it later from this base.
    if (state_->started) state_->armLocked();
}

void TimerSource::start() const {
    std::lock_guard lk(state_->mutex);
    if (state_->cancelled || state_->started) return;
    state_->started = true;
    state_->armLocked();
}

void TimerSource::stop() const {
    std::lock_guard lk(state_->mutex);
    state_->started = false;
    state_->disarmLocked();
}

void TimerSource::cancel() const {
    Queue::Work cancelHandler, handler;
    Queue queue;
    {
        std::lock_guard lk(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        state_->started = false;
        state_->disarmLocked();
        cancelHandler = std::move(state_->cancelHandler);
        // Taking the handler out means no later run can call it, and its captures are released
        // outside the lock.
        handler = std::move(state_->handler);
        queue = state_->queue;
    }
    if (cancelHandler) queue.async(std::move(cancelHandler));
}

bool TimerSource::isStarted() const {
    std::lock_guard lk(state_->mutex);
    return state_->started;
}

bool TimerSource::isCancelled() const {
    std::lock_guard lk(state_->mutex);
    return state_->cancelled;
}

double TimerSource::leeway() const {
    std::lock_guard lk(state_->mutex);
    return state_->leeway;
}

double TimerSource::interval() const {
    std::lock_guard lk(state_->mutex);
    return state_->interval;
}

double TimerSource::nextFire() const {
    std::lock_guard lk(state_->mutex);
    return state_->started ? state_->next : kForever;
}

unsigned long TimerSource::missedFires() const {
    return state_->missed.load();
}

}  // namespace dispatch
