/*
 * Keeps the async completion under the operation's lock. finishWithError copies it out under the
 * lock, calls it outside the lock, and only then marks the operation done.
 */
#include "ruzoduve/crash/network/ZVZRIRAsyncOperation.h"

ZVZRIRAsyncOperation::ZVZRIRAsyncOperation() : ZVZRIRAsyncOperation("ZVZRIRAsyncOperation") {}

ZVZRIRAsyncOperation::ZVZRIRAsyncOperation(const std::string& className)
    : ZVZAsyncOperation("com.vodade.ruzoduve.zerozidevez." + className + "-lock") {}

void ZVZRIRAsyncOperation::finishWithError(std::optional<fnd::Error> error) {
    AsyncCompletion completion;
    lock([&] { completion = asyncCompletion_; });
    if (completion) completion(std::move(error));
    markDone();
}

void ZVZRIRAsyncOperation::setAsyncCompletion(AsyncCompletion completion) {
    lock([&] { asyncCompletion_ = std::move(completion); });
}
