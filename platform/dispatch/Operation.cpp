/*
 * Implements an Operation's life cycle. start moves it from waiting to executing, and a
 * synchronous operation goes straight on to finished. setFinished tells the owning queue, wakes
 * dependents so their queue tries to start ready work, and posts the completion to the global
 * queue. Last, it leaves a Group entered at construction, which releases waitUntilFinished. The
 * state flags are atomics, while the name, completion, dependency lists and weak queue link share
 * mutex_.
 */
#include "platform/dispatch/Operation.h"

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/detail/OperationQueueCore.h"

namespace dispatch {

Operation::Operation() {
    auto g = std::make_shared<Group>();
    g->enter();  // left when the operation finishes
    finishedSignal_ = g;
}

Operation::~Operation() = default;

void Operation::start() {
    // A second start does nothing. A cancelled operation skips main() but still finishes, so its
    // queue and dependents move on.
    if (isFinished() || isExecuting()) return;
    if (isCancelled()) {
        finish();
        return;
    }
    setExecuting(true);
    main();
    if (!isAsynchronous()) finish();
}

void Operation::cancel() {
    // The exchange makes only the first cancel notify the queue.
    if (cancelled_.exchange(true)) return;
    // A cancelled operation is ready at once: its queue may start (and so finish) it now.
    std::shared_ptr<detail::OperationQueueCore> q;
    {
        std::lock_guard lk(mutex_);
        q = queue_.lock();
    }
    if (q) q->operationCancelled();
}

bool Operation::isReady() const {
    if (isCancelled()) return true;
    std::lock_guard lk(mutex_);
    for (auto& d : dependencies_)
        if (!d->isFinished()) return false;
    return true;
}

void Operation::setCompletion(std::function<void()> completion) {
    std::lock_guard lk(mutex_);
    completion_ = std::move(completion);
}

void Operation::setName(std::string name) {
    std::lock_guard lk(mutex_);
    name_ = std::move(name);
}

std::string Operation::name() const {
    std::lock_guard lk(mutex_);
    return name_;
}

void Operation::addDependency(const std::shared_ptr<Operation>& other) {
    if (!other || other.get() == this) return;
    {
        std::lock_guard lk(mutex_);
        dependencies_.push_back(other);
    }
    std::lock_guard lk(other->mutex_);
    other->dependents_.push_back(weak_from_this());
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
    std::lock_guard lk(mutex_);
    return dependencies_;
}

void Operation::waitUntilFinished() {
    std::static_pointer_cast<Group>(finishedSignal_)->wait();
}

void Operation::setExecuting(bool executing) {
    executing_ = executing;
}

void Operation::setFinished(bool finished) {
    // The exchange lets exactly one caller run the finishing steps, and setFinished(false) does
    // nothing. What those steps need is copied under the lock and used after it, so no callback
    // runs with mutex_ held.
    if (!finished || finished_.exchange(true)) return;
    executing_ = false;
    std::function<void()> completion;
    std::shared_ptr<detail::OperationQueueCore> q;
    std::vector<std::weak_ptr<Operation>> dependents;
    {
        std::lock_guard lk(mutex_);
        completion = std::move(completion_);
        q = queue_.lock();
        dependents = dependents_;
    }
    if (q) q->finished(this);
    for (auto& w : dependents)
        if (auto d = w.lock()) d->dependencyFinished();
    if (completion) Queue::global().async(std::move(completion));
    // This leave comes after the queue and dependents have been told, and it releases callers
    // blocked in waitUntilFinished.
    std::static_pointer_cast<Group>(finishedSignal_)->leave();
}

void Operation::dependencyFinished() {
    std::shared_ptr<detail::OperationQueueCore> q;
    {
        std::lock_guard lk(mutex_);
        q = queue_.lock();
    }
    if (q) q->startReady();
}

}  // namespace dispatch
