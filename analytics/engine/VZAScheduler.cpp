/*
 * Runs caller blocks on one serial worker queue that targets the background-priority global queue,
 * either queued for later or waited for. Anything a block throws becomes a monitor log entry
 * instead of leaving the queue. Both dispatch paths refuse an empty block with a log entry and
 * share the helper that names a caught exception. A static check reports calls made on the main
 * thread.
 */
#include "analytics/engine/VZAScheduler.h"

#include <exception>
#include <memory>

#include "analytics/engine/VZAMonitor.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/Error.h"

namespace {

// The context logged for whatever a worker block threw.
VZALogContext VZASchedulerExceptionContext(std::exception_ptr thrown) {
    // Rethrowing the captured exception lets the catch clauses sort it by type; fnd::Exception is
    // tried first so its own name and reason are logged.
    try {
        std::rethrow_exception(thrown);
    } catch (const fnd::Exception& e) {
        return VZALogException{e.name(), e.reason(), {}};
    } catch (const std::exception& e) {
        return VZALogException{"std::exception", e.what(), {}};
    } catch (...) {
        return VZALogException{"unknown exception", "a value that is no exception was thrown", {}};
    }
}

}  // namespace

VZAScheduler::VZAScheduler(const std::string& workerQueueLabel)
    : workerQueue_(dispatch::Queue::serial(workerQueueLabel,
                                           dispatch::Queue::global(dispatch::Priority::Background))) {}

void VZAScheduler::scheduleOnWorkerQueue(const std::string& blockID, Block block) const {
    if (!block) {
        VZAMonitor::shared()->logWithLevel(
            1, 30005, "Nil block dispatched asynchronously on worker queue. Block ID=" + blockID + ".");
        return;
    }
    // The ID is copied and the block moved into the closure, because the call returns before the
    // block runs and the caller's arguments may be gone by then.
    workerQueue_.async([blockID, block = std::move(block)] {
        std::exception_ptr thrown;
        try {
            block();
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown) {
            VZAMonitor::shared()->logWithLevel(
                1, 30000, "Exception on worker queue. Block ID=" + blockID + ". Exception",
                VZASchedulerExceptionContext(thrown));
        }
    });
}

void VZAScheduler::dispatchSyncOnWorkerQueue(const std::string& blockID, Block block) const {
    if (!block) {
        VZAMonitor::shared()->logWithLevel(
            1, 30002, "Nil block dispatched synchronously on worker queue. Block ID=" + blockID + ".");
        return;
    }
    LK_ASSERT(!workerQueue_.isCurrent(),
              "A synchronous dispatch onto the analytics worker queue was made from that queue itself; it "
              "would wait for itself forever.");
    // Set only after the block returns normally, so a throw leaves it false and a 30004 entry
    // follows the 30003 one.
    bool completed = false;
    // Capturing by reference works here because sync does not return until the closure has run.
    workerQueue_.sync([&] {
        std::exception_ptr thrown;
        try {
            block();
            completed = true;
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown) {
            VZAMonitor::shared()->logWithLevel(
                1, 30003,
                "Exception on worker queue when processing sync block. Block ID=" + blockID + ". Exception",
                VZASchedulerExceptionContext(thrown));
        }
    });
    if (!completed) {
        VZAMonitor::shared()->logWithLevel(4, 30004, "Synchronous task failed. Block ID=" + blockID);
    }
}

bool VZAScheduler::checkOnBackgroundThreadWithMethodName(const std::string& methodName) {
    if (!dispatch::isMainThread()) return true;
    VZAMonitor::shared()->logWithLevel(
        1, 30001,
        "Method " + (methodName.empty() ? std::string("<empty method name>") : methodName) +
            " should execute on background thread");
    return false;
}
