/*
 * Implements the Queue handle over QueueImpl. Factories build the main queue, the four global root
 * queues, and serial or concurrent queues that target global(Default) unless given a target.
 * QueueImpl::stack() holds the queues the calling thread is running, innermost last, and answers
 * current(), isCurrent() and getSpecific(). async and sync hand work to the impl, and after()
 * registers it with the current Schedule and posts it with async once the deadline passes.
 */
#include "platform/dispatch/Queue.h"

#include <array>

#include "platform/dispatch/Thread.h"
#include "platform/dispatch/detail/QueueImpl.h"
#include "platform/dispatch/detail/Schedule.h"
#include "platform/foundation/Assert.h"

namespace dispatch {

using detail::QueueImpl;

Queue Queue::main() {
    // Allocated once and never freed, so handles to the main queue stay valid during static
    // destruction.
    static auto* q =
        new Queue(std::make_shared<QueueImpl>(QueueImpl::Kind::Main, "main", Priority::High, nullptr));
    return *q;
}

Queue Queue::global(Priority priority) {
    static auto* roots = new std::array<Queue, 4>{
        Queue(std::make_shared<QueueImpl>(QueueImpl::Kind::Root, "global.high", Priority::High, nullptr)),
        Queue(
            std::make_shared<QueueImpl>(QueueImpl::Kind::Root, "global.default", Priority::Default, nullptr)),
        Queue(std::make_shared<QueueImpl>(QueueImpl::Kind::Root, "global.low", Priority::Low, nullptr)),
        Queue(std::make_shared<QueueImpl>(QueueImpl::Kind::Root, "global.background", Priority::Background,
                                          nullptr)),
    };
    // Priority values 0 to 3 index the array directly, so the array's order must follow the
    // enum's.
    return (*roots)[size_t(priority)];
}

Queue Queue::serial(std::string label, Queue target) {
    if (!target) target = global();
    return Queue(std::make_shared<QueueImpl>(QueueImpl::Kind::Serial, std::move(label), Priority::Default,
                                             target.impl_));
}

Queue Queue::concurrent(std::string label, Queue target) {
    if (!target) target = global();
    return Queue(std::make_shared<QueueImpl>(QueueImpl::Kind::Concurrent, std::move(label), Priority::Default,
                                             target.impl_));
}

Queue Queue::current() {
    auto& st = QueueImpl::stack();
    // When queues nest through targets or sync, back() is the innermost queue, and that is the one
    // reported.
    if (!st.empty()) return Queue(st.back()->shared_from_this());
    if (isMainThread()) return main();
    return Queue();
}

bool Queue::isCurrent() const {
    if (!impl_) return false;
    if (impl_->kind == QueueImpl::Kind::Main && isMainThread()) return true;
    for (auto* q : QueueImpl::stack())
        if (q == impl_.get()) return true;
    return false;
}

void Queue::async(Work work) const {
    LK_ASSERT(impl_ != nullptr, "async on a null queue.");
    LK_ASSERT(bool(work), "async of an empty function.");
    impl_->enqueue(std::move(work));
}

void Queue::syncWork(const std::function<void()>& work) const {
    LK_ASSERT(impl_ != nullptr, "sync on a null queue.");
    impl_->sync(work);
}

Cancellable Queue::after(double seconds, Work work) const {
    LK_ASSERT(impl_ != nullptr, "after on a null queue.");
    LK_ASSERT(bool(work), "after with an empty function.");
    auto state = std::make_shared<Cancellable::State>();
    auto sched = detail::Schedule::current();
    // A negative delay is clamped to zero, so after(-1, w) behaves like after(0, w).
    double deadline = Clock::now() + (seconds > 0 ? seconds : 0.0);
    Queue q = *this;
    // The schedule entry holds the work; cancelling removes the entry (dropping the work),
    // and the flag stops an item that has already been handed to the queue.
    uint64_t entry = sched->add(deadline, [q, state, work = std::move(work)]() mutable {
        // There are two cancelled checks, one on each side of the hand-off: here when the entry
        // fires, and inside the queued item. started is set there before the check, so an item
        // cancelled after hand-off still reports hasStarted().
        if (state->cancelled) return;
        q.async([state, work = std::move(work)] {
            state->started = true;
            if (!state->cancelled) work();
        });
    });
    // A weak pointer, so a Cancellable does not keep the Schedule alive; if the Schedule is gone,
    // removing the entry is skipped.
    state->onCancel = [w = std::weak_ptr<detail::Schedule>(sched), entry] {
        if (auto s = w.lock()) s->cancel(entry);
    };
    return Cancellable(state);
}

void Queue::suspend() const {
    impl_->suspend();
}
void Queue::resume() const {
    impl_->resume();
}
bool Queue::isSuspended() const {
    return impl_->isSuspended();
}

void Queue::setTarget(const Queue& target) const {
    impl_->setTarget(target.impl_);
}

Queue Queue::target() const {
    auto t = impl_->target();
    return t ? Queue(t) : Queue();
}

void Queue::setSpecific(const void* key, void* value) const {
    impl_->setSpecific(key, value);
}
void* Queue::specific(const void* key) const {
    return impl_->specific(key);
}

void* Queue::getSpecific(const void* key) {
    auto& st = QueueImpl::stack();
    std::shared_ptr<QueueImpl> q;
    if (!st.empty())
        q = st.back()->shared_from_this();
    else if (isMainThread())
        q = main().impl_;
    // Walks from the current queue out through its targets. The found flag tells a key stored with
    // a null value apart from a missing key, so an inner null ends the search.
    for (; q; q = q->target()) {
        bool found = false;
        void* v = q->specific(key, &found);
        if (found) return v;
    }
    return nullptr;
}

const std::string& Queue::label() const {
    return impl_->label;
}
bool Queue::isSerial() const {
    return impl_->serialLike();
}
bool Queue::isMain() const {
    return impl_ && impl_->kind == QueueImpl::Kind::Main;
}

}  // namespace dispatch
