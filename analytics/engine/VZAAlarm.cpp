/*
 * A one-shot timer whose state lives in a shared State, so that each timer handler holds only a
 * weak reference; a handler that outlives the alarm finds no State and does nothing. Each arming
 * bumps a generation counter that its handler captures. Under the mutex, onFire compares that
 * counter to drop stale fires, then clears the alarm and runs the block unlocked. runAfterDelay,
 * cancel and the destructor all go through cancelLocked.
 */
#include "analytics/engine/VZAAlarm.h"

#include <cstdint>
#include <mutex>

#include "analytics/engine/VZAMonitor.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TimerSource.h"

struct VZAAlarm::State {
    dispatch::Queue queue;
    std::string name;
    mutable std::mutex mutex;
    dispatch::TimerSource timer;
    uint64_t generation = 0;  // which arming the current timer belongs to
    std::optional<fnd::Date> scheduledTimestamp;

    bool hasActiveTimerLocked() const { return timer && !timer.isCancelled(); }

    // The monitor never calls back into an alarm, so logging under the lock is safe.
    void cancelLocked() {
        // Idleness is judged by scheduledTimestamp, so cancelling an idle alarm logs nothing and
        // touches no timer.
        if (!scheduledTimestamp) return;
        VZAMonitor::shared()->logWithLevel(7, 2003, name + " canceled");
        if (hasActiveTimerLocked()) {
            timer.cancel();
        } else {
            VZAMonitor::shared()->logWithLevel(4, 2004, name + " is not active");
        }
        // The timer handle is dropped, so hasActiveTimer() reports false until the next arming.
        timer = {};
        scheduledTimestamp.reset();
    }

    // A fire of an arming that was replaced or cancelled meanwhile is ignored. The block
    // runs without the lock, once the alarm is idle, so it may arm the alarm again.
    void onFire(uint64_t firedGeneration, const Block& block) {
        {
            std::lock_guard lock(mutex);
            if (firedGeneration != generation || !scheduledTimestamp) return;
            VZAMonitor::shared()->logWithLevel(7, 2001, name + " fired");
            cancelLocked();
        }
        block();
    }
};

VZAAlarm::VZAAlarm(dispatch::Queue queue, const std::string& name) : state_(std::make_shared<State>()) {
    state_->queue = std::move(queue);
    // An empty name is stored as "Timer", and every log line uses the stored name.
    state_->name = name.empty() ? std::string("Timer") : name;
}

VZAAlarm::~VZAAlarm() {
    cancel();
}

void VZAAlarm::runAfterDelay(double seconds, Block block) {
    if (!block) {
        VZAMonitor::shared()->logWithLevel(1, 2000, state_->name + " tried to schedule an empty block");
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelLocked();
        // A negative delay is clamped for the timer only, so -2 s schedules a fire at once.
        double delay = seconds > 0 ? seconds : 0.0;
        state_->scheduledTimestamp = dispatch::Clock::date().adding(seconds);
        dispatch::TimerSource timer(state_->queue);
        std::weak_ptr<State> weak = state_;
        // Arming twice gives generations 1 and 2. A late fire of generation 1 then fails the check
        // in onFire and is ignored.
        uint64_t generation = ++state_->generation;
        timer.setHandler([weak, generation, block = std::move(block)] {
            if (auto state = weak.lock()) state->onFire(generation, block);
        });
        // The first fire cancels the timer in onFire, so the kForever interval never repeats.
        timer.schedule(delay, dispatch::kForever, 0);
        state_->timer = timer;
        // The timer starts while the lock is still held. A fire on another thread waits in onFire
        // for the lock, so it sees the new timer and generation already stored.
        timer.start();
    }
    // Logged after the lock is released. The delay is reported as given, before clamping.
    VZAMonitor::shared()->logWithLevel(7, 2002, state_->name + " scheduled to fire in approx. (s)", seconds);
}

void VZAAlarm::cancel() {
    std::lock_guard lock(state_->mutex);
    state_->cancelLocked();
}

bool VZAAlarm::hasActiveTimer() const {
    std::lock_guard lock(state_->mutex);
    return state_->hasActiveTimerLocked();
}

std::optional<fnd::Date> VZAAlarm::scheduledTimestamp() const {
    std::lock_guard lock(state_->mutex);
    return state_->scheduledTimestamp;
}

const std::string& VZAAlarm::name() const {
    return state_->name;
}
