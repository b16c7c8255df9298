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

    // The lock is named "com.vodade.ruzoduve.zerozidevez.ZVZRIRAsyncOperation-lock".
    ZVZRIRAsyncOperation();

    void finishWithError(std::optional<fnd::Error> error);
    void setAsyncCompletion(AsyncCompletion completion);

  protected:
    // A subclass gives its class name: its lock is "com.vodade.ruzoduve.zerozidevez.<name>-lock".
    explicit ZVZRIRAsyncOperation(const std::string& className);

  private:
    AsyncCompletion asyncCompletion_;  // under the operation's lock
};
