#include "platform/dispatch/detail/Schedule.h"
#include "platform/dispatch/detail/ThreadSignalStack.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <new>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/detail/Activity.h"

namespace dispatch::detail {

namespace {
std::mutex& currentMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::shared_ptr<Schedule>& virtualSlot() {
    static auto* s = new std::shared_ptr<Schedule>;
    return *s;
}
}  // namespace

Schedule::Schedule(bool isVirtual) : virtual_(isVirtual) {
    if (!virtual_) startThread();
}

void Schedule::startThread() {
    pid_ = ::getpid();
    thread_ = std::thread([this] { threadMain(); });
}

Schedule::~Schedule() {
    // The real schedule lives for the whole process; a virtual one has no thread.
    if (thread_.joinable()) thread_.detach();
}

std::shared_ptr<Schedule> Schedule::real() {
    static auto* s = [] {
        auto* p = new std::shared_ptr<Schedule>(std::make_shared<Schedule>(false));
        // Fork with the lock held so that the child's copy is consistent. The child gets a
        // thread of its own to fire the deadlines once it sets one: not before, since most
        // forked children only exec a program (a library spawning a helper), and a thread
        // started between fork and exec runs beside code that may only make async-signal-safe
        // calls; the deadlines it would fire are the parent's work.
        pthread_atfork([] { real()->mutex_.lock(); }, [] { real()->mutex_.unlock(); },
                       [] {
                           auto r = real();
                           // The parent's clock thread does not exist here: forget it, and
                           // the waiter its condition variable still counts.
                           new (&r->thread_) std::thread();
                           new (&r->cv_) std::condition_variable();
                           r->threadWanted_ = true;
                           r->mutex_.unlock();
                       });
        return p;
    }();
    return *s;
}

std::shared_ptr<Schedule> Schedule::current() {
    {
        std::lock_guard lk(currentMutex());
        if (virtualSlot()) return virtualSlot();
    }
    return real();
}

void Schedule::setVirtual(std::shared_ptr<Schedule> s) {
    std::lock_guard lk(currentMutex());
    virtualSlot() = std::move(s);
}

uint64_t Schedule::add(double deadline, std::function<void()> fire) {
    if (std::isnan(deadline)) deadline = Clock::now();
    uint64_t id;
    bool first;
    {
        std::lock_guard lk(mutex_);
        id = nextId_++;
        Key key{deadline, id};
        entries_.emplace(key, std::move(fire));
        byId_.emplace(id, key);
        first = entries_.begin()->first == key;
        if (threadWanted_) {
            threadWanted_ = false;
            startThread();  // the thread waits for the lock, then sees every entry
        }
    }
    if (virtual_) {
        // A driving thread waiting for the process to settle must see new due work.
        Activity::get().notify();
    } else if (first) {
        cv_.notify_one();
    }
    return id;
}

bool Schedule::cancel(uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lk(mutex_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    auto e = entries_.find(it->second);
    dropped = std::move(e->second);
    entries_.erase(e);
    byId_.erase(it);
    return true;
}

void Schedule::clear() {
    std::map<Key, std::function<void()>> dropped;  // destroyed outside the lock
    std::lock_guard lk(mutex_);
    dropped.swap(entries_);
    byId_.clear();
}

double Schedule::nextDeadline() const {
    std::lock_guard lk(mutex_);
    return entries_.empty() ? kForever : entries_.begin()->first.first;
}

bool Schedule::hasDue(double now) const {
    std::lock_guard lk(mutex_);
    return !entries_.empty() && entries_.begin()->first.first <= now;
}

size_t Schedule::size() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}

size_t Schedule::fireDue(double now) {
    size_t n = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(mutex_);
            if (entries_.empty() || entries_.begin()->first.first > now) break;
            auto it = entries_.begin();
            fn = std::move(it->second);
            byId_.erase(it->first.second);
            entries_.erase(it);
        }
        if (fn) fn();
        ++n;
    }
    return n;
}

void Schedule::threadMain() {
    installThreadSignalStack();
    setCurrentThreadName("lk.dispatch.clk");
    using namespace std::chrono;
    std::unique_lock lk(mutex_);
    for (;;) {
        if (entries_.empty()) {
            cv_.wait(lk);
            continue;
        }
        double deadline = entries_.begin()->first.first;
        double now = Clock::realNow();
        if (deadline > now) {
            // steady_clock is the monotonic clock realNow() reads.
            auto when = steady_clock::time_point(
                duration_cast<steady_clock::duration>(duration<double>(std::min(deadline, now + 3600.0))));
            cv_.wait_until(lk, when);
            continue;
        }
        auto it = entries_.begin();
        auto fn = std::move(it->second);
        byId_.erase(it->first.second);
        entries_.erase(it);
        lk.unlock();
        if (fn) fn();
        fn = nullptr;
        lk.lock();
    }
}

}  // namespace dispatch::detail
