#pragma once
// VZAScheduler — the analytics worker queue and the only way work is put on it.
//
// What a caller may rely on:
// - The worker queue is serial and targets the background-priority global queue; blocks
//   run one at a time in submission order, whichever thread submitted them.
// - A block that throws (fnd::Exception, std::exception or anything else) is caught and
//   logged (30000 asynchronous; 30003 then 30004 synchronous); the next block still runs.
// - dispatchSyncOnWorkerQueue from the worker queue itself is a programming error: it
//   aborts with a clear sentence instead of waiting forever.
// - checkOnBackgroundThreadWithMethodName only reports (30001) a call on the main thread.

#include <functional>
#include <string>

#include "platform/dispatch/Queue.h"

// The label of the measurement controller's worker queue.
inline constexpr const char* kVZAMeasurementWorkerQueueLabel = "com.vodade.ruro.worker";

class VZAScheduler {
  public:
    using Block = std::function<void()>;

    explicit VZAScheduler(const std::string& workerQueueLabel);

    const dispatch::Queue& workerQueue() const { return workerQueue_; }

    // Returns at once; an empty block is logged (30005) and nothing is queued.
    void scheduleOnWorkerQueue(const std::string& blockID, Block block) const;
    // Returns when the block has run on the worker queue. Never call it from there.
    void dispatchSyncOnWorkerQueue(const std::string& blockID, Block block) const;

    // True off the main thread; on it, logs 30001 with the method's name and returns false.
    static bool checkOnBackgroundThreadWithMethodName(const std::string& methodName);

  private:
    dispatch::Queue workerQueue_;
};
