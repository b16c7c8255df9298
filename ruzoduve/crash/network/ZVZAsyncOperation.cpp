/*
 * Keeps an asynchronous operation's executing and finished flags under a recursive mutex and
 * announces each change to key-value observers through a nested Announcer object. start() either
 * finishes a cancelled operation at once through checkForCancellation() or marks it started and
 * calls main(), after which a subclass must call markDone(). Every flag change is bracketed by
 * willChange and didChange on the announcer while the lock is held, and observe() registers
 * callbacks with that same announcer.
 */
#include "ruzoduve/crash/network/ZVZAsyncOperation.h"

// The object observers register with; it answers the operation's flags by key.
class ZVZAsyncOperation::Announcer : public fnd::Object {
  public:
    explicit Announcer(ZVZAsyncOperation* owner) : owner_(owner) {}
    // Reads through the owner's locked getters, so an observer that reads a value from inside a
    // change notification re-locks the recursive mutex on the same thread instead of deadlocking.
    // Unknown keys fall back to the base object.
    fnd::Value valueForKey(const std::string& key) const override {
        if (key == "isExecuting") return fnd::Value(owner_->internalExecuting());
        if (key == "isFinished") return fnd::Value(owner_->internalFinished());
        if (key == "isCancelled") return fnd::Value(owner_->isCancelled());
        return fnd::Object::valueForKey(key);
    }

  private:
    ZVZAsyncOperation* owner_;
};

ZVZAsyncOperation::ZVZAsyncOperation() : ZVZAsyncOperation(kLockName) {}

ZVZAsyncOperation::ZVZAsyncOperation(std::string lockName)
    : announcer_(std::make_shared<Announcer>(this)), lockName_(std::move(lockName)) {}

ZVZAsyncOperation::~ZVZAsyncOperation() = default;

bool ZVZAsyncOperation::internalExecuting() const {
    std::lock_guard guard(lock_);
    return internalExecuting_;
}

bool ZVZAsyncOperation::internalFinished() const {
    std::lock_guard guard(lock_);
    return internalFinished_;
}

void ZVZAsyncOperation::start() {
    // Checked before markStarted(), so a cancelled operation goes straight to finished and never
    // announces isExecuting as true.
    if (checkForCancellation()) return;
    markStarted();
    main();
}

bool ZVZAsyncOperation::checkForCancellation() {
    if (!isCancelled()) return false;
    markDone();
    return true;
}

void ZVZAsyncOperation::markStarted() {
    lock([&] {
        // The private flag changes between the two announcements, so observers see the new value.
        // setExecuting then updates the base operation's own state.
        changeValueForKey("isExecuting", [&] { internalExecuting_ = true; });
        setExecuting(true);
    });
}

void ZVZAsyncOperation::markDone() {
    lock([&] {
        changeValueForKey("isExecuting", [&] { internalExecuting_ = false; });
        changeValueForKey("isFinished", [&] { internalFinished_ = true; });
        setExecuting(false);
        setFinished(true);
    });
}

// The mutex is recursive because the block, or an observer it triggers, may call
// internalExecuting() or internalFinished() on the same thread.
void ZVZAsyncOperation::lock(const std::function<void()>& block) {
    std::lock_guard guard(lock_);
    block();
}

void ZVZAsyncOperation::changeValueForKey(const std::string& key, const std::function<void()>& block) {
    announcer_->willChange(key);
    block();
    announcer_->didChange(key);
}

fnd::ObservationToken ZVZAsyncOperation::observe(const std::string& key, fnd::ObservingOptions options,
                                                 fnd::KeyValueCallback callback) {
    return announcer_->observe(key, options, std::move(callback));
}
