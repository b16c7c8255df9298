#pragma once
// ZVZAsyncOperation — an operation whose work finishes after start() returns, without an
// async completion (ZVZRIRAsyncOperation adds one). A subclass's main() must lead to
// markDone() exactly once.
//
// What a caller may rely on: ready → executing (start(), unless cancelled) → finished;
// "isExecuting" and "isFinished" are announced to key-value observers at each step while
// the operation's recursive lock is held. The lock is named when the operation is made:
// "com.zerozidevez.async-operation-lock" here, the class's own name in ZVZRIRAsyncOperation
// and its subclasses. A cancelled operation that is started finishes without running main().

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Operation.h"
#include "platform/foundation/Object.h"

class ZVZAsyncOperation : public dispatch::Operation {
  public:
    static constexpr const char* kLockName = "com.zerozidevez.async-operation-lock";

    ZVZAsyncOperation();
    ~ZVZAsyncOperation() override;

    // The name the operation's lock was given when the operation was made.
    const std::string& lockName() const { return lockName_; }

    bool isConcurrent() const { return true; }
    bool isAsynchronous() const override { return true; }
    bool internalExecuting() const;
    bool internalFinished() const;

    void start() override;
    void main() override {}
    bool checkForCancellation();
    void markStarted();
    void markDone();
    void lock(const std::function<void()>& block);
    void changeValueForKey(const std::string& key, const std::function<void()>& block);
    [[nodiscard]] fnd::ObservationToken observe(const std::string& key, fnd::ObservingOptions options,
                                                fnd::KeyValueCallback callback);

  protected:
    explicit ZVZAsyncOperation(std::string lockName);

  private:
    class Announcer;
    std::shared_ptr<Announcer> announcer_;
    const std::string lockName_;
    mutable std::recursive_mutex lock_;  // named lockName_
    bool internalExecuting_ = false;
    bool internalFinished_ = false;
};
