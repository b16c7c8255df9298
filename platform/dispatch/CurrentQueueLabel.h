#pragma once
// The label of the queue whose work the calling thread is running (the innermost one when
// work of one queue runs another's synchronously), for crash reports.
//
// What a caller may rely on:
// - currentQueueLabel() is async-signal-safe: one read of an initial-exec thread-local
//   pointer, so a crash handler may call it on any thread. nullptr outside queue work.
// - The text stays valid while the work runs (its queue is alive); a crash handler that
//   reads it from another thread reads it through a validated copy.
// - Another thread may read a thread's label through its slot (currentQueueLabelSlot())
//   while it holds a LabelLock: no queue is destroyed meanwhile, so a label read then
//   stays readable until the lock is let go.

#include <mutex>

namespace dispatch {

const char* currentQueueLabel() noexcept;

namespace detail {
// The calling thread's label as other threads see it, valid for the life of the thread.
const char* const* currentQueueLabelSlot() noexcept;

// Held by a reader of other threads' labels, and by a queue's destructor: a label read
// through a slot under it is copied before its queue can go.
class LabelLock {
  public:
    LabelLock();
    ~LabelLock();
    LabelLock(const LabelLock&) = delete;
    LabelLock& operator=(const LabelLock&) = delete;
    // The label in `slot` (nullptr: that thread runs no queue's work).
    const char* read(const char* const* slot) const noexcept;

  private:
    std::unique_lock<std::mutex> lock_;
};

// Sets the calling thread's label for the life of the object and restores the outer one.
class CurrentQueueLabelScope {
  public:
    explicit CurrentQueueLabelScope(const char* label) noexcept;
    ~CurrentQueueLabelScope();
    CurrentQueueLabelScope(const CurrentQueueLabelScope&) = delete;
    CurrentQueueLabelScope& operator=(const CurrentQueueLabelScope&) = delete;

  private:
    const char* outer_;
};
}  // namespace detail

}  // namespace dispatch
