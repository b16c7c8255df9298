#pragma once
// The inside of an OperationQueue, shared with its operations (they tell it when they
// finish) and with the work it has put on dispatch queues.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/dispatch/Operation.h"
#include "platform/dispatch/Queue.h"

namespace dispatch::detail {

class Waiter;

class OperationQueueCore : public std::enable_shared_from_this<OperationQueueCore> {
  public:
    OperationQueueCore(int maxConcurrent, bool suspended, Queue underlying)
        : maxConcurrent_(maxConcurrent), suspended_(suspended), underlying_(std::move(underlying)) {}

    void add(std::shared_ptr<Operation> op);
    void startReady();
    // An operation of this queue was cancelled: it starts at once, whatever the limit.
    void operationCancelled();
    void finished(Operation* op);
    std::vector<std::shared_ptr<Operation>> operations() const;
    size_t count() const;
    void waitUntilEmpty();
    int maxConcurrent() const;
    void setMaxConcurrent(int n);
    bool suspended() const;
    void setSuspended(bool s);
    Queue underlying() const;
    void setUnderlying(Queue q);

  private:
    mutable std::mutex mutex_;
    int maxConcurrent_;
    bool suspended_;
    Queue underlying_;
    std::deque<std::shared_ptr<Operation>> ops_;      // not finished, in the order added
    std::deque<std::shared_ptr<Operation>> waiting_;  // not yet started, in the order added
    std::unordered_set<Operation*> started_;          // handed to the underlying queue
    // A waiting operation may have been cancelled: the next start looks past the limit.
    bool cancelledWaiting_ = false;
    std::vector<Waiter*> waiters_;
};

}  // namespace dispatch::detail
