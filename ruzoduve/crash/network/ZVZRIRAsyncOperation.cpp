#include "ruzoduve/crash/network/ZVZRIRAsyncOperation.h"

// The object observers register with; it answers the operation's flags by key.
class ZVZRIRAsyncOperation::Announcer : public fnd::Object {
  public:
    explicit Announcer(ZVZRIRAsyncOperation* owner) : owner_(owner) {}
    fnd::Value valueForKey(const std::string& key) const override {
        if (key == "isExecuting") return fnd::Value(owner_->internalExecuting());
        if (key == "isFinished") return fnd::Value(owner_->internalFinished());
        if (key == "isCancelled") return fnd::Value(owner_->isCancelled());
        return fnd::Object::valueForKey(key);
    }

  private:
    ZVZRIRAsyncOperation* owner_;
};

ZVZRIRAsyncOperation::ZVZRIRAsyncOperation() : announcer_(std::make_shared<Announcer>(this)) {}

ZVZRIRAsyncOperation::~ZVZRIRAsyncOperation() = default;

bool ZVZRIRAsyncOperation::internalExecuting() const {
    std::lock_guard guard(lock_);
    return internalExecuting_;
}

bool ZVZRIRAsyncOperation::internalFinished() const {
    std::lock_guard guard(lock_);
    return internalFinished_;
}

void ZVZRIRAsyncOperation::start() {
    if (checkForCancellation()) return;
    markStarted();
    main();
}

void ZVZRIRAsyncOperation::finishWithError(std::optional<fnd::Error> error) {
    AsyncCompletion completion;
    {
        std::lock_guard guard(lock_);
        completion = asyncCompletion_;
    }
    if (completion) completion(std::move(error));
    markDone();
}

bool ZVZRIRAsyncOperation::checkForCancellation() {
    if (!isCancelled()) return false;
    markDone();
    return true;
}

void ZVZRIRAsyncOperation::markStarted() {
    lock([&] {
        changeValueForKey("isExecuting", [&] { internalExecuting_ = true; });
        setExecuting(true);
    });
}

void ZVZRIRAsyncOperation::markDone() {
    lock([&] {
        changeValueForKey("isExecuting", [&] { internalExecuting_ = false; });
        changeValueForKey("isFinished", [&] { internalFinished_ = true; });
        setExecuting(false);
        setFinished(true);
    });
}

void ZVZRIRAsyncOperation::setAsyncCompletion(AsyncCompletion completion) {
    std::lock_guard guard(lock_);
    asyncCompletion_ = std::move(completion);
}

void ZVZRIRAsyncOperation::lock(const std::function<void()>& block) {
    std::lock_guard guard(lock_);
    block();
}

void ZVZRIRAsyncOperation::changeValueForKey(const std::string& key, const std::function<void()>& block) {
    announcer_->willChange(key);
    block();
    announcer_->didChange(key);
}

fnd::ObservationToken ZVZRIRAsyncOperation::observe(const std::string& key, fnd::ObservingOptions options,
                                                    fnd::KeyValueCallback callback) {
    return announcer_->observe(key, options, std::move(callback));
}
