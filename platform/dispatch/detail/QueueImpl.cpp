/*
 * Runs work for each kind of queue. enqueue routes an item down the target chain: serial and main
 * queues gather items into drain passes that their target (or the main run loop) runs, and
 * concurrent queues forward each item on, holding items back only while suspended. runOn and drain
 * push the queue on the calling thread's stack for as long as the work runs, and wouldDeadlock and
 * nested sync calls read that stack. sync runs work inline when the queue allows it. Otherwise it
 * borrows a serial queue's turn and runs the work on the caller's thread, or it hands the work
 * over and blocks, rethrowing any exception on the caller.
 */
#include "platform/dispatch/detail/QueueImpl.h"

#include "platform/dispatch/CurrentQueueLabel.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/detail/LoopCore.h"
#include "platform/dispatch/detail/Waiter.h"
#include "platform/dispatch/detail/WorkerPool.h"
#include "platform/foundation/Assert.h"

namespace dispatch::detail {

namespace {
// Items a serial queue runs before it lets its target run something else.
constexpr int kDrainBatch = 32;

// The label scope is built before the push and undone after the pop, so nested entries must end in
// reverse order, as sync's innermost-first pop does.
struct StackEntry {
    explicit StackEntry(QueueImpl* q) : label(q->label.c_str()) { QueueImpl::stack().push_back(q); }
    ~StackEntry() { QueueImpl::stack().pop_back(); }
    CurrentQueueLabelScope label;
};
}  // namespace

QueueImpl::QueueImpl(Kind k, std::string l, Priority p, std::shared_ptr<QueueImpl> t)
    : kind(k), label(std::move(l)), priority(p), target_(std::move(t)) {}

QueueImpl::~QueueImpl() {
    LabelLock wait;
}

// thread_local, so each thread sees only the queues its own calls entered; entries are raw
// pointers that StackEntry pops before its scope ends.
std::vector<QueueImpl*>& QueueImpl::stack() {
    thread_local std::vector<QueueImpl*> s;
    return s;
}

void QueueImpl::runOn(const Work& work) {
    StackEntry e(this);
    work();
}

void QueueImpl::enqueue(Work work) {
    switch (kind) {
        case Kind::Root: {
            auto self = shared_from_this();
            WorkerPool::shared().submit(priority, [self, w = std::move(work)] { self->runOn(w); });
            return;
        }
        case Kind::Concurrent: {
            std::shared_ptr<QueueImpl> t;
            {
                std::lock_guard lk(mutex_);
                // Items held here are released in order, as separate items to the target, by the
                // resume that brings the count to zero.
                if (suspended_ > 0) {
                    items_.push_back(std::move(work));
                    return;
                }
                t = target_;
            }
            auto self = shared_from_this();
            t->enqueue([self, w = std::move(work)] { self->runOn(w); });
            return;
        }
        case Kind::Main:
        case Kind::Serial: {
            bool start = false;
            {
                std::lock_guard lk(mutex_);
                items_.push_back(std::move(work));
                // scheduled_ keeps at most one drain in flight, which is what runs a serial
                // queue's items one at a time; an enqueue while a drain is pending only appends.
                if (!scheduled_ && suspended_ == 0) {
                    scheduled_ = true;
                    start = true;
                }
            }
            if (start) scheduleDrain();
            return;
        }
    }
}

// The main queue ignores its target and always drains on the main run loop; other queues read the
// target under the lock because setTarget may change it meanwhile.
void QueueImpl::scheduleDrain() {
    auto self = shared_from_this();
    if (kind == Kind::Main) {
        RunLoop::main().core()->postWork([self] { self->drain(); });
        return;
    }
    std::shared_ptr<QueueImpl> t;
    {
        std::lock_guard lk(mutex_);
        t = target_;
    }
    t->enqueue([self] { self->drain(); });
}

// Runs at most kDrainBatch items per pass, with the lock released around each one so the work can
// enqueue onto this queue and a suspend takes effect before the next item. With 40 items, 32 run
// here, the check after the loop finds 8 left, and a fresh drain is queued behind the target's
// other work.
void QueueImpl::drain() {
    {
        StackEntry e(this);
        for (int i = 0; i < kDrainBatch; ++i) {
            Work w;
            {
                std::lock_guard lk(mutex_);
                // scheduled_ is cleared under the same lock that enqueue takes, so a racing
                // enqueue either lands before this check or sees false and schedules its own
                // drain.
                if (suspended_ > 0 || items_.empty()) {
                    scheduled_ = false;
                    return;
                }
                w = std::move(items_.front());
                items_.pop_front();
            }
            w();
        }
    }
    {
        std::lock_guard lk(mutex_);
        if (suspended_ > 0 || items_.empty()) {
            scheduled_ = false;
            return;
        }
    }
    scheduleDrain();  // more to do: give the target's other work a turn first
}

// Only counts: an item already running finishes, and a serial drain stops at its next check.
void QueueImpl::suspend() {
    LK_ASSERT(kind == Kind::Serial || kind == Kind::Concurrent || kind == Kind::Main,
              "Global queues cannot be suspended.");
    std::lock_guard lk(mutex_);
    ++suspended_;
}

void QueueImpl::resume() {
    std::vector<Work> release;
    bool start = false;
    std::shared_ptr<QueueImpl> t;
    {
        std::lock_guard lk(mutex_);
        LK_ASSERT(suspended_ > 0, "Queue resumed more often than suspended.");
        // Only the resume that balances the last suspend acts: after two suspends, one resume
        // leaves the queue suspended.
        if (--suspended_ > 0) return;
        if (kind == Kind::Concurrent) {
            release.assign(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
            items_.clear();
            t = target_;
        } else if (!scheduled_ && !items_.empty()) {
            scheduled_ = true;
            start = true;
        }
    }
    if (start) scheduleDrain();
    auto self = shared_from_this();
    for (auto& w : release) t->enqueue([self, w = std::move(w)] { self->runOn(w); });
}

bool QueueImpl::isSuspended() const {
    std::lock_guard lk(mutex_);
    return suspended_ > 0;
}

void QueueImpl::setTarget(std::shared_ptr<QueueImpl> t) {
    LK_ASSERT(kind == Kind::Serial || kind == Kind::Concurrent,
              "Only serial and concurrent queues can be re-targeted.");
    LK_ASSERT(t != nullptr, "A queue needs a target.");
    // Walks the new target's chain before taking this queue's lock; target() locks each queue in
    // turn.
    for (auto q = t; q; q = q->target())
        LK_ASSERT(q.get() != this, "Setting this target would make a cycle of queues.");
    std::lock_guard lk(mutex_);
    target_ = std::move(t);
}

std::shared_ptr<QueueImpl> QueueImpl::target() const {
    std::lock_guard lk(mutex_);
    return target_;
}

void QueueImpl::setSpecific(const void* key, void* value) {
    std::lock_guard lk(mutex_);
    // A null value removes the key, so specific() then reports found as false.
    if (value)
        specifics_[key] = value;
    else
        specifics_.erase(key);
}

void* QueueImpl::specific(const void* key, bool* found) const {
    std::lock_guard lk(mutex_);
    auto it = specifics_.find(key);
    if (found) *found = it != specifics_.end();
    return it == specifics_.end() ? nullptr : it->second;
}

// Only serial-like queues in the chain can block: a concurrent or root queue can run the sync item
// beside the running one. The main queue counts as busy on the main thread even when it is not on
// the stack, since its items run only there.
bool QueueImpl::wouldDeadlock() const {
    auto& st = stack();
    for (auto q = shared_from_this(); q; q = q->target()) {
        if (!q->serialLike()) continue;
        if (q->kind == Kind::Main && isMainThread()) return true;
        if (std::find(st.begin(), st.end(), q.get()) != st.end()) return true;
    }
    return false;
}

void QueueImpl::sync(const Work& work) {
    LK_ASSERT(!wouldDeadlock(), "sync onto queue \"" + label +
                                    "\" from work already running on it (directly or through "
                                    "its targets) would never return.");

    std::exception_ptr error;
    auto guarded = [&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    };

    // Inline: a global queue, a concurrent queue that is not suspended, or an idle serial
    // queue that runs straight on a global queue.
    bool inlineOk = false;
    if (kind == Kind::Root) {
        inlineOk = true;
    } else if (kind == Kind::Concurrent) {
        std::lock_guard lk(mutex_);
        inlineOk = suspended_ == 0;
    } else if (kind == Kind::Serial) {
        std::lock_guard lk(mutex_);
        // An idle serial queue whose target is a root claims scheduled_ for the inline run, so an
        // enqueue meanwhile only appends and does not start a drain beside it.
        if (!scheduled_ && suspended_ == 0 && items_.empty() && target_->kind == Kind::Root) {
            scheduled_ = true;
            inlineOk = true;
        }
    }
    if (inlineOk) {
        // The target is pushed beneath the concurrent queue, matching the stack an item would have
        // when it ran through the target.
        if (kind == Kind::Concurrent) {
            auto t = target();
            StackEntry outer(t.get());
            runOn(guarded);
        } else {
            runOn(guarded);
        }
        // Items that arrived during the inline run go to a drain that reuses the claimed
        // scheduled_ flag; otherwise the flag is given back.
        if (kind == Kind::Serial) {
            bool start = false;
            {
                std::lock_guard lk(mutex_);
                if (!items_.empty() && suspended_ == 0)
                    start = true;
                else
                    scheduled_ = false;
            }
            if (start) scheduleDrain();
        }
        if (error) std::rethrow_exception(error);
        return;
    }

    // A serial queue busy elsewhere: wait for this work's turn, then run it here, on the
    // calling thread, while the queue holds still (a crash in it then names the thread that
    // asked for it). Work of the main queue keeps running on the main thread.
    bool reachesMain = false;
    // Collected innermost first; reversed below to push outermost first.
    std::vector<QueueImpl*> chain;
    for (auto q = shared_from_this(); q; q = q->target()) {
        reachesMain |= q->kind == Kind::Main;
        chain.push_back(q.get());
    }
    // A placeholder item takes the queue's turn and blocks its drain until the caller has run the
    // work, so the queue runs nothing else meanwhile. Turn is shared because the placeholder may
    // still be waking up after sync returns.
    if (kind == Kind::Serial && !reachesMain) {
        struct Turn {
            std::mutex m;
            bool started = false, finished = false;
            Waiter startedWaiter, finishedWaiter;
        };
        auto turn = std::make_shared<Turn>();
        enqueue([turn] {
            std::unique_lock lk(turn->m);
            turn->started = true;
            turn->startedWaiter.wake();
            while (!turn->finished) turn->finishedWaiter.wait(lk, std::numeric_limits<double>::infinity());
        });
        {
            std::unique_lock lk(turn->m);
            while (!turn->started) turn->startedWaiter.wait(lk, std::numeric_limits<double>::infinity());
        }
        {
            // The queue and its targets count as running here, outermost first, so nested
            // sync calls see them (deadlock checks, labels) as on the queue's own thread.
            std::vector<std::unique_ptr<StackEntry>> entries;
            for (auto it = chain.rbegin(); it != chain.rend(); ++it)
                entries.push_back(std::make_unique<StackEntry>(*it));
            guarded();
            // Innermost first, so each entry puts back the label that was current before it.
            while (!entries.empty()) entries.pop_back();
        }
        {
            std::lock_guard lk(turn->m);
            turn->finished = true;
            turn->finishedWaiter.wake();
        }
        if (error) std::rethrow_exception(error);
        return;
    }

    // Hand it to the queue and wait.
    struct Done {
        std::mutex m;
        bool done = false;
        Waiter waiter;
    };
    auto d = std::make_shared<Done>();
    // guarded and error are captured by reference; sync does not return before done is set, and
    // that happens after guarded has run.
    enqueue([d, &guarded] {
        guarded();
        std::lock_guard lk(d->m);
        d->done = true;
        d->waiter.wake();
    });
    std::unique_lock lk(d->m);
    while (!d->done) d->waiter.wait(lk, std::numeric_limits<double>::infinity());
    lk.unlock();
    if (error) std::rethrow_exception(error);
}

}  // namespace dispatch::detail
