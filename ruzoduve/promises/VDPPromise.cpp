/*
 * Implements the promise as lock-guarded state that moves once from Pending to Fulfilled or
 * Rejected. A promise built pending enters a process-wide dispatch group and leaves it when it
 * settles or is destroyed still pending, so the group counts unfinished promise work. Observers
 * added while pending are stored as closures that settle calls, and each closure posts its
 * callback to its queue through the group. Observers added after settlement are posted at once.
 * chain builds a new pending promise that is settled by a block's result, and it follows that
 * result when the result is itself a promise.
 */
#include "ruzoduve/promises/VDPPromise.h"

#include <cstdio>

#include "platform/foundation/Assert.h"

namespace {

// Class-wide lock guarding the default queue, so setDefaultDispatchQueue and readers on other
// threads do not race.
std::mutex& vdpPromiseClassLock() {
    static std::mutex m;
    return m;
}

// Shared with worker threads that may still run while the process exits: never destroyed.
dispatch::Queue& defaultQueueStorage() {
    static auto* q = new dispatch::Queue(dispatch::Queue::main());
    return *q;
}

}  // namespace

// Returns a copy taken under the lock, so a later set cannot change the queue the caller already
// holds.
dispatch::Queue VDPPromise::defaultDispatchQueue() {
    std::lock_guard lock(vdpPromiseClassLock());
    return defaultQueueStorage();
}

void VDPPromise::setDefaultDispatchQueue(dispatch::Queue queue) {
    std::lock_guard lock(vdpPromiseClassLock());
    defaultQueueStorage() = std::move(queue);
}

const dispatch::Group& VDPPromise::dispatchGroup() {
    // Entered and left by promises on worker threads, which may outlive main(): the group is
    // created once and never destroyed.
    static const auto* group = new dispatch::Group;
    return *group;
}

VDPPromise::VDPPromise(Tag, bool pending) {
    if (pending) {
        // Records that enter was called, so settle or the destructor leaves exactly once; promises
        // from resolvedWith never entered and must never leave.
        countedInGroup_ = true;
        dispatchGroup().enter();
    }
}

VDPPromise::~VDPPromise() {
    // A promise dropped while pending leaves the group, so the group can still empty; its
    // observers are never called.
    if (state_ == Pending && countedInGroup_) dispatchGroup().leave();
}

VDPPromise::Ptr VDPPromise::pendingPromise() {
    return std::make_shared<VDPPromise>(Tag{}, true);
}

VDPPromise::Ptr VDPPromise::resolvedWith(VDPResolution resolution) {
    auto p = std::make_shared<VDPPromise>(Tag{}, false);
    if (resolution.isError()) {
        p->state_ = Rejected;
        p->error_ = resolution.error();
    } else {
        p->state_ = Fulfilled;
        p->value_ = std::move(resolution);
    }
    return p;
}

void VDPPromise::fulfill(VDPResolution value) {
    if (value.isError()) {
        reject(value.error());
        return;
    }
    settle(Fulfilled, std::move(value));
}

void VDPPromise::reject(fnd::Error error) {
    settle(Rejected, VDPResolution(std::move(error)));
}

void VDPPromise::reject(const VDPResolution& error) {
    // Not an error: a programming error, raised as the very object handed in.
    if (!error.isError()) throw error;
    reject(error.error());
}

void VDPPromise::settle(State state, VDPResolution resolution) {
    // Observers and pending objects are moved out under the lock, so a second settle finds none.
    // The pending objects are released when these locals die, after the lock scope has ended.
    std::unique_ptr<std::vector<std::function<void(State, const VDPResolution&)>>> observers;
    std::unique_ptr<std::vector<std::shared_ptr<void>>> pendingObjects;
    {
        std::lock_guard lock(lock_);
        // Second and later settlements return here, so only the first counts and the group is left
        // only once.
        if (state_ != Pending) return;
        state_ = state;
        if (state == Fulfilled)
            value_ = resolution;
        else
            error_ = resolution.error();
        pendingObjects = std::move(pendingObjects_);
        observers = std::move(observers_);
        // Observers only post to their queues, so calling them here runs no caller block.
        if (observers)
            for (auto& o : *observers) o(state, resolution);
    }
    // Leaves the group only after the observers have posted their work through group.async. As a
    // result, the group cannot reach zero between settlement and the callbacks it queued.
    if (countedInGroup_) dispatchGroup().leave();
}

bool VDPPromise::isPending() const {
    return state() == Pending;
}
bool VDPPromise::isFulfilled() const {
    return state() == Fulfilled;
}
bool VDPPromise::isRejected() const {
    return state() == Rejected;
}

VDPPromise::State VDPPromise::state() const {
    std::lock_guard lock(lock_);
    return state_;
}

VDPResolution VDPPromise::value() const {
    std::lock_guard lock(lock_);
    return value_;
}

fnd::Error VDPPromise::error() const {
    std::lock_guard lock(lock_);
    return error_;
}

void VDPPromise::addPendingObject(std::shared_ptr<void> object) {
    std::lock_guard lock(lock_);
    // Once the promise has settled, the object is not stored, because settle has already taken the
    // list and nothing would release a new one.
    if (state_ != Pending) return;
    if (!pendingObjects_) pendingObjects_ = std::make_unique<std::vector<std::shared_ptr<void>>>();
    pendingObjects_->push_back(std::move(object));
}

size_t VDPPromise::pendingObjectCount() const {
    std::lock_guard lock(lock_);
    return pendingObjects_ ? pendingObjects_->size() : 0;
}

void VDPPromise::observe(const dispatch::Queue& queue, FulfillCallback fulfill, RejectCallback reject) {
    LK_ASSERT(queue && fulfill && reject, "A promise is observed on a queue with both callbacks.");
    const auto& group = dispatchGroup();
    std::lock_guard lock(lock_);
    switch (state_) {
        case Fulfilled:
            // The value or error is copied into the posted block, so the callback runs later on
            // the queue and never inside observe.
            group.async(queue, [fulfill = std::move(fulfill), v = value_] { fulfill(v); });
            return;
        case Rejected:
            group.async(queue, [reject = std::move(reject), e = error_] { reject(e); });
            return;
        case Pending:
            if (!observers_)
                observers_ =
                    std::make_unique<std::vector<std::function<void(State, const VDPResolution&)>>>();
            // The stored closure receives the outcome from settle and posts exactly one callback
            // through the group; for a rejection, the resolution carries the error that reject is
            // given.
            observers_->push_back([queue, fulfill = std::move(fulfill), reject = std::move(reject)](
                                      State state, const VDPResolution& resolution) {
                dispatchGroup().async(queue, [state, resolution, fulfill, reject] {
                    if (state == Fulfilled)
                        fulfill(resolution);
                    else
                        reject(resolution.error());
                });
            });
            return;
    }
}

void VDPPromise::resolveFollowing(const dispatch::Queue& queue, VDPResolution x) {
    if (auto followed = x.promise()) {
        // Requires ownership by a shared_ptr. If a then-block returns a pending promise P, self
        // observes P and settles with P's eventual value or error. The captured self keeps this
        // promise alive until then.
        auto self = std::static_pointer_cast<VDPPromise>(shared_from_this());
        followed->observe(
            queue, [self](const VDPResolution& v) { self->fulfill(v); },
            [self](const fnd::Error& e) { self->reject(e); });
    } else {
        fulfill(std::move(x));
    }
}

VDPPromise::Ptr VDPPromise::chain(const dispatch::Queue& queue, ChainedFulfill chainedFulfill,
                                  ChainedReject chainedReject) {
    auto p = pendingPromise();
    // With no block, the outcome passes through: an error is wrapped as a resolution, and fulfill
    // turns it back into a rejection.
    auto resolve = [p, queue](VDPResolution x) { p->resolveFollowing(queue, std::move(x)); };
    observe(
        queue,
        [resolve, chainedFulfill = std::move(chainedFulfill)](const VDPResolution& v) {
            resolve(chainedFulfill ? chainedFulfill(v) : v);
        },
        [resolve, chainedReject = std::move(chainedReject)](const fnd::Error& e) {
            resolve(chainedReject ? chainedReject(e) : VDPResolution(e));
        });
    return p;
}

std::string VDPPromise::description() const {
    char address[32];
    // The address is formatted into a 32-byte buffer before the lock is taken, and only the
    // state-dependent part is read under it.
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string head = "<" + className() + " " + address + ">";
    std::lock_guard lock(lock_);
    switch (state_) {
        case Fulfilled:
            return head + " Fulfilled: " + value_.description();
        case Rejected:
            return head + " Rejected: " + error_.description();
        case Pending:
            break;
    }
    return head + " Pending";
}
