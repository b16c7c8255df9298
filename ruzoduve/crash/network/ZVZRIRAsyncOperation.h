#pragma once
// ZVZRIRAsyncOperation — an operation whose work finishes after start() returns. A
// subclass's main() must lead to finishWithError() exactly once.
//
// What a caller may rely on:
// - ready → executing (start(), unless cancelled) → finished (finishWithError(), or at
//   once when start() finds the operation cancelled, without main() and without the
//   completion). It runs on a dispatch::OperationQueue like any asynchronous operation,
//   or by calling start() directly.
// - "isExecuting" and "isFinished" are announced to key-value observers (observe()) at
//   each step, while the operation's recursive lock is held; the flags are read under it.
// - The async completion runs once, with the error given to finishWithError(), on the
//   thread that finishes.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Operation.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

class ZVZRIRAsyncOperation : public dispatch::Operation {
  public:
    using AsyncCompletion = std::function<void(std::optional<fnd::Error> error)>;

    ZVZRIRAsyncOperation();
    ~ZVZRIRAsyncOperation() override;

    bool isConcurrent() const { return true; }
    bool isAsynchronous() const override { return true; }
    bool internalExecuting() const;
    bool internalFinished() const;

    void start() override;
    void main() override {}
    void finishWithError(std::optional<fnd::Error> error);
    bool checkForCancellation();
    void markStarted();
    void markDone();

    void setAsyncCompletion(AsyncCompletion completion);
    // "com.vodade.ruzoduve.zerozidevez.<class name>-lock".
    std::string lockName() const {
        return "com.vodade.ruzoduve.zerozidevez." + operationClassName() + "-lock";
    }
    void lock(const std::function<void()>& block);
    void changeValueForKey(const std::string& key, const std::function<void()>& block);

    // Key-value observing of "isExecuting" and "isFinished".
    [[nodiscard]] fnd::ObservationToken observe(const std::string& key, fnd::ObservingOptions options,
                                                fnd::KeyValueCallback callback);

  protected:
    // The class name the lock is named after; subclasses give theirs.
    virtual std::string operationClassName() const { return "ZVZRIRAsyncOperation"; }

  private:
    class Announcer;
    std::shared_ptr<Announcer> announcer_;
    mutable std::recursive_mutex lock_;
    bool internalExecuting_ = false;
    bool internalFinished_ = false;
    AsyncCompletion asyncCompletion_;
};
