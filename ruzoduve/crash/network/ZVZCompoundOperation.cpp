/*
 * Runs a list of asynchronous operations on a private operation queue and finishes once every one
 * of them has reported. main() replaces each operation's async completion with a callback that
 * counts completions and collects errors on a serial counting queue. When the count reaches the
 * list's size, it finishes with no error or with a -3 error wrapping the failures. cancel()
 * cancels the queued operations and, if the compound is running, finishes it with -2. Every finish
 * goes through finishOnce() on the counting queue, whose done_ flag makes later reports and any
 * second finish do nothing.
 */
#include "ruzoduve/crash/network/ZVZCompoundOperation.h"

ZVZCompoundOperation::ZVZCompoundOperation()
    : ZVZRIRAsyncOperation("ZVZCompoundOperation"),
      compoundQueue_(std::make_unique<dispatch::OperationQueue>()),
      countingQueue_(dispatch::Queue::serial(
          "com.vodade.ruzoduve.zerozidevez.ZVZCompoundOperation.dispatch-queue.counting-queue")) {}

ZVZCompoundOperation::~ZVZCompoundOperation() = default;

void ZVZCompoundOperation::setOperations(std::vector<std::shared_ptr<ZVZRIRAsyncOperation>> operations) {
    operations_ = std::move(operations);
}

std::vector<fnd::Error> ZVZCompoundOperation::underlyingErrors() const {
    return countingQueue_.sync([&] { return errors_; });
}

void ZVZCompoundOperation::main() {
    // An empty list finishes at once, inside start(), with no error. The sync call keeps
    // finishOnce() on the counting queue.
    if (operations_.empty()) {
        countingQueue_.sync([&] { finishOnce(std::nullopt); });
        return;
    }
    // A weak pointer avoids a cycle, since operations_ owns the operations and each operation owns
    // its completion. shared_from_this() needs the compound to be owned by a shared_ptr by the
    // time main() runs.
    std::weak_ptr<ZVZCompoundOperation> weak =
        std::static_pointer_cast<ZVZCompoundOperation>(shared_from_this());
    // The total is captured when main() runs, so calling setOperations() afterwards does not
    // change the target count.
    size_t total = operations_.size();
    for (const auto& operation : operations_) {
        operation->setAsyncCompletion([weak, total](std::optional<fnd::Error> error) {
            auto self = weak.lock();
            if (!self) return;
            // Completions may arrive on any thread; moving the work to the serial queue orders
            // every access to completed_, errors_ and done_.
            self->countingQueue_.async([self, error, total] {
                if (self->done_) return;
                ++self->completed_;
                if (error) self->errors_.push_back(*error);
                // Example: with three operations and one failure, the counts 1 and 2 return here,
                // and at count 3 errors_ holds one error, so the compound finishes with -3.
                if (self->completed_ < total) return;
                if (self->errors_.empty()) {
                    self->finishOnce(std::nullopt);
                    return;
                }
                // Each error is stored in userInfo as a dictionary of domain, code and
                // description; the test reads the code 5 back from it.
                fnd::Array described;
                for (const auto& e : self->errors_)
                    described.push_back(
                        fnd::Value(fnd::Dictionary{{"domain", fnd::Value(e.domain())},
                                                   {"code", fnd::Value(e.code())},
                                                   {"description", fnd::Value(e.description())}}));
                self->finishOnce(fnd::Error(kZVZCompoundOperationErrorDomain,
                                            ZVZCompoundOperationErrorSuboperationFailed,
                                            fnd::Dictionary{{kZVZCompoundOperationUnderlyingErrorsKey,
                                                             fnd::Value(std::move(described))}}));
            });
        });
        // Queued only after its completion is replaced, so the operation cannot report through its
        // old completion.
        compoundQueue_->addOperation(operation);
    }
}

void ZVZCompoundOperation::cancel() {
    compoundQueue_->cancelAllOperations();
    ZVZRIRAsyncOperation::cancel();
    // Operations cancelled before they started never report: finish now rather than wait
    // for them. (Not yet started: start() finds the cancellation and finishes.)
    if (!isExecuting()) return;
    // This is null when the compound is not owned by a shared_ptr or is being destroyed; in that
    // case no -2 finish is queued.
    auto self = std::static_pointer_cast<ZVZCompoundOperation>(weak_from_this().lock());
    if (!self) return;
    // Queued rather than called directly so that it runs on the counting queue. If a finish has
    // already happened, done_ makes this one do nothing.
    countingQueue_.async([self] {
        self->finishOnce(fnd::Error(kZVZCompoundOperationErrorDomain, ZVZCompoundOperationErrorCancelled));
    });
}

void ZVZCompoundOperation::finishOnce(std::optional<fnd::Error> error) {
    if (done_) return;
    done_ = true;
    finishWithError(std::move(error));
}
