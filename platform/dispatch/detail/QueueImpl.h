#pragma once
// The inside of a Queue. Work flows down the target chain to a root: a serial queue hands
// its target one "drain" item at a time, which runs the serial queue's own items in order;
// a concurrent queue hands each item to its target; a global queue hands items to the
// worker pool; the main queue's drain runs on the main run loop.
//
// Every thread keeps the stack of queues whose items it is running (outermost first), so
// Queue::current(), isCurrent(), getSpecific() and the sync dead-lock check can look.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Priority.h"

namespace dispatch::detail {

class QueueImpl : public std::enable_shared_from_this<QueueImpl> {
public:
    enum class Kind { Main, Root, Serial, Concurrent };
    using Work = std::function<void()>;

    QueueImpl(Kind kind, std::string label, Priority priority, std::shared_ptr<QueueImpl> target);
    // Waits for a reader of other threads' labels (see LabelLock) before the label goes.
    ~QueueImpl();

    const Kind kind;
    const std::string label;
    const Priority priority;  // roots only

    void enqueue(Work work);
    void suspend();
    void resume();
    bool isSuspended() const;
    void setTarget(std::shared_ptr<QueueImpl> target);
    std::shared_ptr<QueueImpl> target() const;
    void setSpecific(const void* key, void* value);
    void* specific(const void* key, bool* found = nullptr) const;

    bool serialLike() const { return kind == Kind::Main || kind == Kind::Serial; }

    // Runs `work` on this queue and returns after it ran (exceptions come back).
    void sync(const Work& work);

    // The calling thread's stack of running queues.
    static std::vector<QueueImpl*>& stack();
    // Whether running `work` synchronously on this queue from here could never finish.
    bool wouldDeadlock() const;

private:
    void scheduleDrain();
    void drain();
    void runOn(const Work& work);  // pushes this queue on the stack around work

    mutable std::mutex mutex_;
    std::deque<Work> items_;
    int suspended_ = 0;
    bool scheduled_ = false;  // serial: a drain is queued or running (or an inline sync runs)
    std::shared_ptr<QueueImpl> target_;
    std::unordered_map<const void*, void*> specifics_;
};

}  // namespace dispatch::detail
