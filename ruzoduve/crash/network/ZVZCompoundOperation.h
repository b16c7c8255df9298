#pragma once
// ZVZCompoundOperation — an asynchronous operation that runs a list of asynchronous
// operations on an operation queue of its own and finishes when all of them have.
//
// What a caller may rely on:
// - Completions and errors of the operations are counted on the serial queue
//   "com.vodade.ruzoduve.zerozidevez.ZVZCompoundOperation.dispatch-queue.counting-queue".
// - It finishes once: with no error when every operation finished without one; with
//   code -3 of the domain "com.vodade.ruzoduve.zerozidevez.ZVZCompoundOperation.error"
//   when some failed (their errors in underlyingErrors(), and described under
//   "com.vodade.ruzoduve.zerozidevez.ZVZCompoundOperation.error.user-info-key.underlying-errors");
//   with code -2 when it is cancelled while running (the operations are cancelled too,
//   and it does not wait for operations that will now never start).
// - The operations' own async completions are replaced by the counting.

#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "ruzoduve/crash/network/ZVZRIRAsyncOperation.h"

inline constexpr const char* kZVZCompoundOperationErrorDomain =
    "com.vodade.ruzoduve.zerozidevez.ZVZCompoundOperation.error";
inline constexpr const char* kZVZCompoundOperationUnderlyingErrorsKey =
    "com.vodade.ruzoduve.zerozidevez.ZVZCompoundOperation.error.user-info-key.underlying-errors";

enum ZVZCompoundOperationErrorCode : int64_t {
    ZVZCompoundOperationErrorCancelled = -2,
    ZVZCompoundOperationErrorSuboperationFailed = -3,
};

class ZVZCompoundOperation : public ZVZRIRAsyncOperation {
  public:
    ZVZCompoundOperation();
    ~ZVZCompoundOperation() override;

    void setOperations(std::vector<std::shared_ptr<ZVZRIRAsyncOperation>> operations);
    const std::vector<std::shared_ptr<ZVZRIRAsyncOperation>>& operations() const { return operations_; }
    dispatch::OperationQueue& compoundQueue() { return *compoundQueue_; }
    std::vector<fnd::Error> underlyingErrors() const;

    void main() override;
    void cancel() override;

  private:
    void finishOnce(std::optional<fnd::Error> error);  // on the counting queue

    std::vector<std::shared_ptr<ZVZRIRAsyncOperation>> operations_;
    std::unique_ptr<dispatch::OperationQueue> compoundQueue_;
    dispatch::Queue countingQueue_;
    // On the counting queue.
    size_t completed_ = 0;
    bool done_ = false;
    std::vector<fnd::Error> errors_;
};
