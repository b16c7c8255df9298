#pragma once
// dispatch::OperationQueue — runs Operations on dispatch queues, at most
// maxConcurrentOperationCount at a time, starting ready operations in the order they were
// added. A suspended queue starts nothing new (operations already executing go on).
// Finished operations leave the queue. Destroying the queue does not cancel operations
// already added: they still run.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Operation.h"
#include "platform/dispatch/Priority.h"
#include "platform/dispatch/Queue.h"

namespace dispatch {

class OperationQueue {
public:
    static constexpr int kDefaultMaxConcurrent = -1;  // no limit of its own

    explicit OperationQueue(std::string name = {}, int maxConcurrent = kDefaultMaxConcurrent,
                            bool suspended = false);
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // A queue whose operations run on the main queue, one at a time.
    static OperationQueue& main();

    void addOperation(std::shared_ptr<Operation> op);
    std::shared_ptr<Operation> addOperation(std::function<void()> work);

    // Operations not yet finished (waiting or executing), in the order added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    size_t operationCount() const;

    void cancelAllOperations();
    // Blocks until every operation added so far (and any added meanwhile) has finished.
    void waitUntilAllOperationsAreFinished();

    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);
    bool isSuspended() const;
    void setSuspended(bool suspended);

    const std::string& name() const { return name_; }
    // Where operations run: global(Default) unless set (a serial queue makes them run one
    // at a time whatever the limit).
    Queue underlyingQueue() const;
    void setUnderlyingQueue(Queue queue);

private:
    std::string name_;
    std::shared_ptr<detail::OperationQueueCore> core_;
};

}  // namespace dispatch
