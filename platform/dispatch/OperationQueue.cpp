/*
 * A thin front for OperationQueueCore: each call forwards to the shared core, which schedules
 * operations and runs them on the underlying queue, global(Default) unless set. Plain functions
 * are wrapped in a BlockOperation, and the wrapper is returned so a caller can wait on it or
 * cancel it.
 */
#include "platform/dispatch/OperationQueue.h"

#include "platform/dispatch/BlockOperation.h"
#include "platform/dispatch/detail/OperationQueueCore.h"

namespace dispatch {

OperationQueue::OperationQueue(std::string name, int maxConcurrent, bool suspended)
    : name_(std::move(name)),
      core_(std::make_shared<detail::OperationQueueCore>(maxConcurrent, suspended, Queue::global())) {}

OperationQueue::~OperationQueue() = default;

OperationQueue& OperationQueue::main() {
    // Built once and never deleted, so the object stays valid through static destruction. With a
    // limit of 1 and the main queue underneath, its operations run one at a time on the main
    // queue.
    static OperationQueue* q = [] {
        auto* q = new OperationQueue("main", 1);
        q->setUnderlyingQueue(Queue::main());
        return q;
    }();
    return *q;
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op) {
    core_->add(std::move(op));
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> work) {
    auto op = BlockOperation::make(std::move(work));
    core_->add(op);
    return op;
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    return core_->operations();
}
size_t OperationQueue::operationCount() const {
    return core_->count();
}

void OperationQueue::cancelAllOperations() {
    for (auto& op : core_->operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    core_->waitUntilEmpty();
}

int OperationQueue::maxConcurrentOperationCount() const {
    return core_->maxConcurrent();
}
void OperationQueue::setMaxConcurrentOperationCount(int count) {
    core_->setMaxConcurrent(count);
}
bool OperationQueue::isSuspended() const {
    return core_->suspended();
}
void OperationQueue::setSuspended(bool suspended) {
    core_->setSuspended(suspended);
}
Queue OperationQueue::underlyingQueue() const {
    return core_->underlying();
}
void OperationQueue::setUnderlyingQueue(Queue queue) {
    // A null queue falls back to global(Default), so the core never holds a null underlying queue.
    core_->setUnderlying(queue ? std::move(queue) : Queue::global());
}

}  // namespace dispatch
