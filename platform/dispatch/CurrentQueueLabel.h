#pragma once
// The label of the queue whose work the calling thread is running (the innermost one when
// work of one queue runs another's synchronously), for crash reports.
//
// What a caller may rely on:
// - currentQueueLabel() is async-signal-safe: one read of an initial-exec thread-local
//   pointer, so a crash handler may call it on any thread. nullptr outside queue work.
// - The text stays valid while the work runs (its queue is alive); a crash handler that
//   reads it from another thread reads it through a validated copy.

namespace dispatch {

const char* currentQueueLabel() noexcept;

namespace detail {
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
