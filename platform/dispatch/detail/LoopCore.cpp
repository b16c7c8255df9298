/*
 * Keeps a run loop's work under one mutex: posted closures, timer and perform records keyed by id,
 * descriptor sources, event sources and observers. Each record is armed as an entry on a Schedule;
 * when it fires, onDeadline marks the record due, re-arms a repeating timer and wakes the loop
 * through an eventfd. A pass runs event sources, then due records in deadline order, then posts,
 * then a zero-timeout poll of descriptors, with mutex_ released around every callback so callbacks
 * may call back in. Between passes the thread blocks in ppoll, or hands waiting to driveUntil on a
 * virtual clock's driving thread. While it blocks, its activity share is taken out and put back by
 * the waker or on return.
 */
#include "platform/dispatch/detail/LoopCore.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <tuple>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/detail/Activity.h"
#include "platform/dispatch/detail/ClockState.h"
#include "platform/dispatch/detail/Schedule.h"
#include "platform/dispatch/detail/Waiter.h"
#include "platform/foundation/Assert.h"

namespace dispatch::detail {

namespace {
// The shortest repeat interval of a timer; shorter ones would keep the loop spinning.
constexpr double kMinRepeatInterval = 1e-4;
}  // namespace

struct LoopCore::RunScope {
    // `counted` is fixed at construction so the destructor undoes exactly what the constructor
    // did, even if the driving thread changes meanwhile; nested runs on one thread each add their
    // own share.
    explicit RunScope(LoopCore& c) : core(c), counted(!ClockState::get().isDriverThread()) {
        ++core.runDepth_;
        if (counted) {
            ++Activity::contribution();
            Activity::get().inc();
        }
    }
    ~RunScope() {
        if (counted) {
            --Activity::contribution();
            Activity::get().dec();
        }
        --core.runDepth_;
    }
    LoopCore& core;
    const bool counted;
};

LoopCore::LoopCore(bool m) : isMain(m) {
    // Non-blocking so the drain loop in waitForWork ends once the counter is empty instead of
    // blocking; close-on-exec keeps the descriptor out of exec'd programs.
    efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    LK_ASSERT(efd_ >= 0, "Could not create the run loop's event descriptor.");
}

LoopCore::~LoopCore() {
    // Cancels the schedule entries still armed; their callbacks hold only a weak pointer, so one
    // already firing finds no loop.
    for (auto& [id, r] : records_) disarmLocked(r);
    if (efd_ >= 0) ::close(efd_);
}

// --- wake-ups ------------------------------------------------------------------------

void LoopCore::wakeLocked() {
    // Counts wake-ups even when nothing became ready (wakeUp, addFd), so waitDriving's predicate
    // still sees them.
    ++wakeups_;
    // If the loop's thread is blocked with its share taken out, the waker puts the share back now,
    // before the write, so the busy count never reaches zero while work is handed over; the waiter
    // then finds removed_ at zero and adds nothing.
    if (waiting_ && removed_ > 0) {
        Activity::get().inc(removed_);
        removed_ = 0;
    }
    uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(efd_, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void LoopCore::wakeUp() {
    {
        std::lock_guard lk(mutex_);
        wakeLocked();
    }
    // The main loop may be waited on by the virtual clock's driver through Activity's condition
    // variable rather than the eventfd; notify() is called after mutex_ is released, as Activity
    // requires.
    if (isMain) Activity::get().notify();
}

void LoopCore::postWork(std::function<void()> work) {
    {
        std::lock_guard lk(mutex_);
        posts_.push_back(std::move(work));
        updateReadyLocked();
        wakeLocked();
    }
    if (isMain) Activity::get().notify();
}

void LoopCore::stop() {
    {
        std::lock_guard lk(mutex_);
        stop_ = true;
        wakeLocked();
    }
    if (isMain) Activity::get().notify();
}

bool LoopCore::consumeStop() {
    // The exchange clears the request, so one stop() ends one run.
    return stop_.exchange(false);
}

bool LoopCore::isWaiting() const {
    std::lock_guard lk(mutex_);
    return waiting_;
}

void LoopCore::updateReadyLocked() {
    // Kept in the atomic so hasReadyWork() and waitDriving's predicate read it without taking
    // mutex_.
    ready_ = posts_.size() + dueCount_;
}

// --- timers and performs ---------------------------------------------------------------

void LoopCore::armLocked(uint64_t id, Record& r) {
    // A record keeps the schedule it was first armed on; rescheduleRecord clears it so the next
    // arm uses the current one.
    if (!r.schedule) r.schedule = Schedule::current();
    // The entry holds only a weak pointer and the id, so it does nothing once the loop is gone or
    // the record removed.
    r.entry = r.schedule->add(r.deadline, [w = weak_from_this(), id] {
        if (auto c = w.lock()) c->onDeadline(id);
    });
}

void LoopCore::disarmLocked(Record& r) {
    if (r.entry && r.schedule) r.schedule->cancel(r.entry);
    r.entry = 0;
}

void LoopCore::onDeadline(uint64_t id) {
    {
        std::lock_guard lk(mutex_);
        auto it = records_.find(id);
        if (it == records_.end()) return;
        Record& r = it->second;
        r.entry = 0;
        // A record already due keeps its first dueAt, so a repeating timer that fires again before
        // a pass is run once, not once per tick.
        if (!r.due) {
            r.due = true;
            r.dueAt = r.deadline;
            ++dueCount_;
        }
        if (r.repeats) {
            ++r.ticks;
            // Computed from the base rather than the last deadline, so rounding does not
            // accumulate.
            double next = r.base + double(r.ticks) * r.interval;
            if (r.schedule == Schedule::current()) {
                double now = Clock::now();
                // Example: base 10, interval 1, ticks now 3 gives next 13; if now is 15.4, ticks
                // becomes floor(5.4)+1 = 6 and next is 16. The catch-up is done only on the
                // current schedule, whose time Clock::now() gives.
                if (next <= now) {  // the loop fell behind: skip the missed ticks
                    r.ticks = uint64_t(std::floor((now - r.base) / r.interval)) + 1;
                    next = r.base + double(r.ticks) * r.interval;
                }
            }
            r.deadline = next;
            armLocked(id, r);
        }
        updateReadyLocked();
        wakeLocked();
    }
    if (isMain) Activity::get().notify();
}

void LoopCore::addTimer(const std::shared_ptr<Timer>& t) {
    double first;
    {
        std::lock_guard tl(t->mutex_);
        // A requested fire date (any value from 0 up) wins; otherwise the first fire is one
        // interval from now, a negative interval counting as 0. The timer's lock is released
        // before mutex_ is taken.
        first = t->requestedFire_ >= 0 ? t->requestedFire_ : Clock::now() + std::max(0.0, t->interval());
        t->loop_ = weak_from_this();
    }
    std::lock_guard lk(mutex_);
    uint64_t id = nextRecord_++;
    Record& r = records_[id];
    r.isTimer = true;
    r.timer = t;
    r.repeats = t->repeats();
    // Repeating intervals are floored, so a repeating timer of interval 0 ticks every 1e-4 s; a
    // one-shot keeps its interval, which only its first deadline used.
    r.interval = r.repeats ? std::max(t->interval(), kMinRepeatInterval) : t->interval();
    r.base = first;
    r.deadline = first;
    r.seq = nextSeq_++;
    t->record_ = id;
    armLocked(id, r);
}

void LoopCore::removeRecord(uint64_t id) {
    // Holds the record's timer, closure and argument until after the unlock, so their destructors
    // run without mutex_ held.
    Record dead;
    {
        std::lock_guard lk(mutex_);
        auto it = records_.find(id);
        if (it == records_.end()) return;
        // Keeps dueCount_ equal to the number of records marked due; runDue returns at once when
        // it is zero.
        if (it->second.due) --dueCount_;
        disarmLocked(it->second);
        dead = std::move(it->second);
        records_.erase(it);
        updateReadyLocked();
    }
}

double LoopCore::recordDeadline(uint64_t id) const {
    std::lock_guard lk(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return kForever;
    // A due record reports when it became due, which may be in the past; an unknown id reports
    // kForever.
    return it->second.due ? it->second.dueAt : it->second.deadline;
}

void LoopCore::rescheduleRecord(uint64_t id, double when) {
    std::lock_guard lk(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return;
    Record& r = it->second;
    // Un-marks a pending run, so a record moved to a later time does not also run in the next
    // pass.
    if (r.due) {
        r.due = false;
        --dueCount_;
    }
    disarmLocked(r);
    // The tick count restarts from `when`, and the record is re-armed on the current schedule.
    r.schedule = nullptr;
    r.base = when;
    r.ticks = 0;
    r.deadline = when;
    armLocked(id, r);
    updateReadyLocked();
}

void LoopCore::addPerform(const void* target, std::string action, fnd::Value argument, double delay,
                          std::function<void()> fn) {
    // A zero or negative delay means due now, yet the perform still becomes due only through its
    // schedule entry, never inline.
    double deadline = Clock::now() + (delay > 0 ? delay : 0.0);
    std::lock_guard lk(mutex_);
    uint64_t id = nextRecord_++;
    Record& r = records_[id];
    r.target = target;
    r.action = std::move(action);
    r.argument = std::move(argument);
    r.fn = std::move(fn);
    r.base = r.deadline = deadline;
    r.seq = nextSeq_++;
    armLocked(id, r);
}

size_t LoopCore::cancelPerforms(const void* target, const std::string_view* action,
                                const fnd::Value* argument) {
    std::vector<Record> dead;  // destroyed after the lock: their captures may call back in
    {
        std::lock_guard lk(mutex_);
        for (auto it = records_.begin(); it != records_.end();) {
            Record& r = it->second;
            // Timers never match; a null action or argument pointer matches any value.
            bool match = !r.isTimer && r.target == target && (!action || r.action == *action) &&
                         (!argument || r.argument == *argument);
            if (!match) {
                ++it;
                continue;
            }
            if (r.due) --dueCount_;
            disarmLocked(r);
            dead.push_back(std::move(r));
            it = records_.erase(it);
        }
        updateReadyLocked();
    }
    // The removed records are destroyed when `dead` goes out of scope, after the unlock.
    return dead.size();
}

size_t LoopCore::countPerforms(const void* target, std::string_view action) const {
    std::lock_guard lk(mutex_);
    size_t n = 0;
    for (auto& [id, r] : records_)
        if (!r.isTimer && r.target == target && (action.empty() || r.action == action)) ++n;
    return n;
}

double LoopCore::nextDeadline() const {
    std::lock_guard lk(mutex_);
    double best = kForever;
    // Due records count by dueAt, so an overdue one makes the result a past time; kForever when
    // there are no records.
    for (auto& [id, r] : records_) best = std::min(best, r.due ? r.dueAt : r.deadline);
    return best;
}

// --- descriptors, event sources, observers ----------------------------------------------

std::shared_ptr<FdSource> LoopCore::addFd(int fd, FdSource::Handler onReadable,
                                          FdSource::Handler onWritable) {
    auto s = std::make_shared<FdSource>(fd, weak_from_this());
    // Handlers are shared pointers so runFds can copy them under the source's lock and call them
    // after releasing it.
    if (onReadable) s->read_ = std::make_shared<FdSource::Handler>(std::move(onReadable));
    if (onWritable) s->write_ = std::make_shared<FdSource::Handler>(std::move(onWritable));
    {
        std::lock_guard lk(mutex_);
        fds_.push_back(s);
        // Wakes a blocked wait so it returns and the next wait polls the new descriptor.
        wakeLocked();
    }
    return s;
}

void LoopCore::removeFd(const FdSource* source) {
    std::shared_ptr<FdSource> dead;
    {
        std::lock_guard lk(mutex_);
        auto it = std::find_if(fds_.begin(), fds_.end(), [&](auto& p) { return p.get() == source; });
        if (it == fds_.end()) return;
        dead = std::move(*it);
        fds_.erase(it);
        // Wakes a blocked wait so it stops polling the removed descriptor.
        wakeLocked();
    }
}

void LoopCore::addEventSource(std::shared_ptr<EventSource> source) {
    {
        std::lock_guard lk(mutex_);
        sources_.push_back(std::move(source));
        wakeLocked();
    }
    if (isMain) Activity::get().notify();
}

void LoopCore::removeEventSource(const std::shared_ptr<EventSource>& source) {
    // Declared before the lock guard, so it is destroyed after the unlock; no wake-up is sent
    // here.
    std::shared_ptr<EventSource> dead;
    std::lock_guard lk(mutex_);
    auto it = std::find(sources_.begin(), sources_.end(), source);
    if (it == sources_.end()) return;
    dead = std::move(*it);
    sources_.erase(it);
}

RunLoop::ObserverId LoopCore::addObserver(unsigned mask, std::function<void(RunLoop::Activity)> callback) {
    std::lock_guard lk(mutex_);
    RunLoop::ObserverId id = nextObserver_++;
    observers_.push_back(
        {id, mask, std::make_shared<std::function<void(RunLoop::Activity)>>(std::move(callback))});
    return id;
}

void LoopCore::removeObserver(RunLoop::ObserverId id) {
    // Destroyed after the unlock because it is declared before the lock guard.
    std::shared_ptr<std::function<void(RunLoop::Activity)>> dead;
    std::lock_guard lk(mutex_);
    auto it = std::find_if(observers_.begin(), observers_.end(), [&](auto& o) { return o.id == id; });
    if (it == observers_.end()) return;
    dead = std::move(it->callback);
    observers_.erase(it);
}

void LoopCore::notifyObservers(RunLoop::Activity activity) {
    // Only pointers are copied under the lock; a callback removed while it runs stays alive until
    // this call ends.
    std::vector<std::shared_ptr<std::function<void(RunLoop::Activity)>>> call;
    {
        std::lock_guard lk(mutex_);
        for (auto& o : observers_)
            if (o.mask & activity) call.push_back(o.callback);
    }
    for (auto& c : call) (*c)(activity);
}

// --- one pass ----------------------------------------------------------------------------

size_t LoopCore::runDue() {
    // A snapshot sorted by due time, ties broken by creation sequence, so earlier records run
    // first.
    std::vector<std::tuple<double, uint64_t, uint64_t>> list;
    {
        std::lock_guard lk(mutex_);
        if (dueCount_ == 0) return 0;
        for (auto& [id, r] : records_)
            if (r.due) list.emplace_back(r.dueAt, r.seq, id);
    }
    std::sort(list.begin(), list.end());
    size_t n = 0;
    for (auto& [at, seq, id] : list) {
        std::shared_ptr<Timer> timer;
        std::function<void()> fn;
        {
            std::lock_guard lk(mutex_);
            auto it = records_.find(id);
            // A callback may remove or reschedule a record later in the snapshot; such a record is
            // skipped.
            if (it == records_.end() || !it->second.due) continue;  // cancelled by an earlier one
            Record& r = it->second;
            r.due = false;
            --dueCount_;
            if (r.isTimer) {
                timer = r.timer;
                // A one-shot timer's record is erased and the timer made invalid before its
                // handler runs; a repeating one stays armed for its next tick.
                if (!r.repeats) {
                    disarmLocked(r);
                    timer->record_ = 0;
                    timer->valid_ = false;
                    records_.erase(it);
                }
            } else {
                fn = std::move(r.fn);
                disarmLocked(r);
                records_.erase(it);
            }
            updateReadyLocked();
        }
        ++n;
        if (timer) {
            Timer::Handler h;
            {
                std::lock_guard tl(timer->mutex_);
                h = timer->handler_;
            }
            // A repeating timer invalidated since its record was taken does not run; a one-shot,
            // invalidated just above, still does.
            if (h && (timer->isValid() || !timer->repeats())) h(*timer);
            // After its single run a one-shot timer drops its handler, which is destroyed after
            // the timer's lock is released since `old` outlives the guard.
            if (!timer->repeats()) {
                Timer::Handler old;
                std::lock_guard tl(timer->mutex_);
                old = std::move(timer->handler_);
            }
        } else if (fn) {
            fn();
        }
    }
    return n;
}

size_t LoopCore::runPosts() {
    size_t count;
    {
        std::lock_guard lk(mutex_);
        // Bounded by the count at entry: posts added by these closures wait for the next pass, so
        // a closure that reposts itself cannot keep one pass going for ever.
        count = posts_.size();
    }
    size_t n = 0;
    for (; n < count; ++n) {
        std::function<void()> w;
        {
            std::lock_guard lk(mutex_);
            // Another thread may have taken posts meanwhile.
            if (posts_.empty()) break;
            w = std::move(posts_.front());
            posts_.pop_front();
            updateReadyLocked();
        }
        w();
    }
    return n;
}

size_t LoopCore::runEventSources() {
    std::vector<std::shared_ptr<EventSource>> list;
    {
        std::lock_guard lk(mutex_);
        // A copy, so sources may add or remove sources while dispatching; each source that reports
        // dispatched work counts once.
        list = sources_;
    }
    size_t n = 0;
    for (auto& s : list)
        if (s->dispatchPending()) ++n;
    return n;
}

size_t LoopCore::runFds(int timeoutMs) {
    std::vector<std::shared_ptr<FdSource>> list;
    {
        std::lock_guard lk(mutex_);
        if (fds_.empty()) return 0;
        list = fds_;
    }
    std::vector<pollfd> pfds;
    std::vector<FdSource*> owners;
    for (auto& s : list) {
        std::lock_guard sl(s->mutex_);
        short ev = 0;
        if (s->read_) ev |= POLLIN;
        if (s->write_) ev |= POLLOUT;
        // Cancelled sources and those with no handler are not polled.
        if (s->cancelled_ || ev == 0) continue;
        pfds.push_back({s->fd(), ev, 0});
        owners.push_back(s.get());
    }
    if (pfds.empty()) return 0;
    int r = ::poll(pfds.data(), pfds.size(), timeoutMs);
    // A timeout or a poll error runs nothing.
    if (r <= 0) return 0;
    size_t n = 0;
    for (size_t i = 0; i < pfds.size(); ++i) {
        short re = pfds[i].revents;
        if (!re) continue;
        FdSource* s = owners[i];
        std::shared_ptr<FdSource::Handler> rh, wh;
        {
            std::lock_guard sl(s->mutex_);
            if (s->cancelled_) continue;
            // Hang-up, error and invalid-descriptor events go to the read handler, so a reader
            // learns of them.
            if (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) rh = s->read_;
            if (re & POLLOUT) wh = s->write_;
        }
        if (rh) {
            (*rh)();
            ++n;
        }
        if (wh) {
            (*wh)();
            ++n;
        }
        // A descriptor that is not open can never be waited on again.
        if (re & POLLNVAL) s->cancel();
    }
    return n;
}

size_t LoopCore::pass(size_t* fdCalls) {
    // Recursive, so a callback may run a nested pass on the same thread while other threads wait
    // for this one to end.
    std::lock_guard g(passMutex_);
    // On a virtual clock the schedule's entries due at the current time fire first, so records due
    // now run in this pass.
    if (Clock::isVirtual()) Schedule::current()->fireDue(Clock::now());
    size_t n = 0;
    notifyObservers(RunLoop::BeforeSources);
    n += runEventSources();
    notifyObservers(RunLoop::BeforeTimers);
    n += runDue();
    n += runPosts();
    size_t f = runFds(0);
    if (fdCalls) *fdCalls = f;
    return n + f;
}

// --- waiting and running -------------------------------------------------------------------

void LoopCore::waitForWork(double realTimeout, double virtualDeadline) {
    std::vector<pollfd> pfds;
    // Slot 0 is the eventfd every wake-up writes to.
    pfds.push_back({efd_, POLLIN, 0});
    double timeout = realTimeout;
    {
        std::vector<std::shared_ptr<FdSource>> fds;
        std::vector<std::shared_ptr<EventSource>> sources;
        {
            std::lock_guard lk(mutex_);
            fds = fds_;
            sources = sources_;
        }
        for (auto& s : fds) {
            std::lock_guard sl(s->mutex_);
            short ev = 0;
            if (s->read_) ev |= POLLIN;
            if (s->write_) ev |= POLLOUT;
            if (!s->cancelled_ && ev) pfds.push_back({s->fd(), ev, 0});
        }
        for (auto& s : sources) {
            if (s->fd() >= 0) pfds.push_back({s->fd(), POLLIN, 0});
            // Each event source may shorten the real wait to its maxWait().
            timeout = std::min(timeout, s->maxWait());
        }
    }
    std::shared_ptr<Schedule> sched;
    uint64_t entry = 0;
    // On a virtual clock the real timeout is forever; a schedule entry wakes the loop when virtual
    // time reaches the deadline.
    if (Clock::isVirtual() && std::isfinite(virtualDeadline)) {
        sched = Schedule::current();
        entry = sched->add(virtualDeadline, [w = weak_from_this()] {
            if (auto c = w.lock()) c->wakeUp();
        });
    }
    long share = 0;
    bool wait = false;
    {
        std::lock_guard lk(mutex_);
        // Decided under mutex_ together with setting waiting_, so any waker from here on sees
        // waiting_ and restores removed_; ready work or a stop means no wait.
        if (ready_.load() == 0 && !stop_.load()) {
            wait = true;
            waiting_ = true;
            share = Activity::contribution();
            removed_ = share;
        }
    }
    if (wait) {
        if (share > 0) Activity::get().dec(share);
        timespec ts{}, *tsp = nullptr;
        if (std::isfinite(timeout)) {
            timeout = std::max(0.0, timeout);
            // Example: 1.25 s becomes tv_sec 1 and tv_nsec 250000000.
            ts.tv_sec = time_t(timeout);
            ts.tv_nsec = long((timeout - double(ts.tv_sec)) * 1e9);
            tsp = &ts;
        }
        int r;
        do {
            r = ::ppoll(pfds.data(), pfds.size(), tsp, nullptr);
        } while (r < 0 && errno == EINTR && !tsp);
        uint64_t v;
        // Drains the eventfd so the next wait does not return at once.
        while (::read(efd_, &v, sizeof v) > 0) {
        }
        std::lock_guard lk(mutex_);
        waiting_ = false;
        // If no waker restored the share, it is put back here.
        if (removed_ > 0) {
            Activity::get().inc(removed_);
            removed_ = 0;
        }
    }
    if (entry) sched->cancel(entry);
}

bool LoopCore::waitDriving(double deadline) {
    // The predicate handed to driveUntil is true once work is ready, a stop is asked, or any
    // wake-up happened since this call began.
    const uint64_t w0 = wakeups_.load();
    return driveUntil([&] { return ready_.load() > 0 || stop_.load() || wakeups_.load() != w0; }, deadline);
}

size_t LoopCore::pump() {
    size_t total = 0;
    // At most a million passes.
    for (int guard = 0; guard < 1'000'000; ++guard) {
        size_t fdCalls = 0;
        size_t n = pass(&fdCalls);
        total += n;
        // Descriptors are level-triggered (a writable one is ready all the time): they get
        // one call per pass but do not keep the pump going by themselves.
        if (n > fdCalls) continue;
        notifyObservers(RunLoop::BeforeWaiting);
        // On a virtual clock, schedule entries due at the current time count as more work.
        bool more = hasReadyWork() || (Clock::isVirtual() && Schedule::current()->hasDue(Clock::now()));
        if (!more) break;
    }
    return total;
}

bool LoopCore::runOnce(double maxWait) {
    RunScope scope(*this);
    if (pass()) return true;
    notifyObservers(RunLoop::BeforeWaiting);
    // BeforeWaiting observers may have posted work; if so it runs without waiting.
    if (hasReadyWork()) return pass() > 0;
    // Written as !(maxWait > 0) so a NaN wait also returns without waiting.
    if (!(maxWait > 0)) return false;
    const bool isVirtual = Clock::isVirtual();
    // The driving thread of a virtual clock waits through driveUntil, another thread waits for
    // virtual time, and a real clock waits real seconds.
    if (isVirtual && ClockState::get().isDriverThread())
        waitDriving(Clock::now() + maxWait);
    else if (isVirtual)
        waitForWork(kForever, Clock::now() + maxWait);
    else
        waitForWork(maxWait, kForever);
    notifyObservers(RunLoop::AfterWaiting);
    // The result is whether this last pass ran anything.
    return pass() > 0;
}

bool LoopCore::runUntil(const std::function<bool()>& done, double deadline) {
    RunScope scope(*this);
    for (;;) {
        // `done` and a stop are checked before and after each pass, so a pass that satisfies
        // `done` returns true even when a stop was also asked.
        if (done && done()) return true;
        if (consumeStop()) return false;
        size_t n = pass();
        if (done && done()) return true;
        if (consumeStop()) return false;
        if (Clock::now() >= deadline) return false;
        // A pass that ran something loops straight back without waiting.
        if (n) continue;
        notifyObservers(RunLoop::BeforeWaiting);
        if (hasReadyWork()) continue;
        const double now = Clock::now();
        if (now >= deadline) return false;
        const bool isVirtual = Clock::isVirtual();
        if (isVirtual && ClockState::get().isDriverThread())
            waitDriving(deadline);
        else if (isVirtual)
            waitForWork(kForever, deadline);
        else
            waitForWork(deadline - now, kForever);
        notifyObservers(RunLoop::AfterWaiting);
    }
}

}  // namespace dispatch::detail
