#pragma once
// dispatch::Operation — one unit of work for an OperationQueue. Subclass it and override
// main(); or use BlockOperation for a plain function.
//
// States: waiting -> executing -> finished. The queue calls start(), which for an operation
// that was cancelled before it began finishes at once without calling main(). A synchronous
// operation (the default) is finished when main() returns; an asynchronous one
// (isAsynchronous() true) stays executing after main() returns until it calls finish().
//
// cancel() only sets the flag (main() should look at isCancelled()); subclasses may
// override it to do more, e.g. finish an operation that is not executing.
//
// The completion function runs once, after the operation has finished, on a global queue.
// Dependencies: an operation is ready once every operation it depends on has finished.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dispatch {

namespace detail {
class OperationQueueCore;
}

class Operation : public std::enable_shared_from_this<Operation> {
public:
    Operation();
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // What the queue calls (or call it yourself for an operation on no queue).
    virtual void start();
    // The work.
    virtual void main() {}
    virtual bool isAsynchronous() const { return false; }
    virtual void cancel();

    bool isCancelled() const { return cancelled_.load(); }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }
    bool isReady() const;

    void setCompletion(std::function<void()> completion);
    void setName(std::string name);
    std::string name() const;

    // `other` must finish before this operation starts. Add dependencies before queueing.
    void addDependency(const std::shared_ptr<Operation>& other);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    // Blocks until the operation has finished (see VirtualClock.h about waits).
    void waitUntilFinished();

protected:
    // For asynchronous operations: mark the work as begun / done. finish() is
    // setExecuting(false) + setFinished(true); finishing twice does nothing.
    void setExecuting(bool executing);
    void setFinished(bool finished);
    void finish() {
        setExecuting(false);
        setFinished(true);
    }

private:
    friend class detail::OperationQueueCore;
    void dependencyFinished();

    std::atomic<bool> cancelled_{false}, executing_{false}, finished_{false};
    mutable std::mutex mutex_;
    std::string name_;
    std::function<void()> completion_;
    std::vector<std::shared_ptr<Operation>> dependencies_;
    std::vector<std::weak_ptr<Operation>> dependents_;
    std::weak_ptr<detail::OperationQueueCore> queue_;
    std::shared_ptr<void> finishedSignal_;  // waiters of waitUntilFinished
};

}  // namespace dispatch
