#pragma once
// ZVZRIRAsyncOperation — an operation whose work finishes after start() returns, with an
// async completion. A subclass's main() must lead to finishWithError() exactly once. The
// states, their announcements and the lock are ZVZAsyncOperation's.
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
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "ruzoduve/crash/network/ZVZAsyncOperation.h"

class ZVZRIRAsyncOperation : public ZVZAsyncOperation {
  public:
    using AsyncCompletion = std::function<void(std::optional<fnd::Error> error)>;

    void finishWithError(std::optional<fnd::Error> error);
    void setAsyncCompletion(AsyncCompletion completion);
    // "com.vodade.ruzoduve.zerozidevez.<class name>-lock".
    std::string lockName() const {
        return "com.vodade.ruzoduve.zerozidevez." + operationClassName() + "-lock";
    }

  protected:
    // The class name the lock is named after; subclasses give theirs.
    virtual std::string operationClassName() const { return "ZVZRIRAsyncOperation"; }

  private:
    AsyncCompletion asyncCompletion_;  // under the operation's lock
};
