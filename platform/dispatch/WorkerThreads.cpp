/*
 * Forwards each static WorkerThreads call to the one process-wide detail::WorkerPool, so holding,
 * releasing and inspecting the workers all act on the same shared pool and its state.
 */
#include "platform/dispatch/WorkerThreads.h"

#include "platform/dispatch/detail/WorkerPool.h"

namespace dispatch {

bool WorkerThreads::finishForExit(double seconds) {
    return detail::WorkerPool::shared().finishAndHold(seconds);
}

void WorkerThreads::resume() {
    detail::WorkerPool::shared().release();
}

bool WorkerThreads::isHolding() {
    return detail::WorkerPool::shared().isHolding();
}

std::vector<std::string> WorkerThreads::runningWork() {
    return detail::WorkerPool::shared().runningLabels();
}

int WorkerThreads::count() {
    return detail::WorkerPool::shared().threadCount();
}

}  // namespace dispatch
