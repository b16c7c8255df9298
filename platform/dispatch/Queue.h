#pragma once
// dispatch::Queue — a queue of work items run on the module's worker threads (or, for
// the main queue, on the main run loop). A Queue is a cheap handle: copies refer to the
// same queue, and the queue lives as long as a handle or pending work refers to it.
//
// Kinds:
//  - main(): serial; its items run on the main run loop (RunLoop::main()), in FIFO order,
//    on the thread that runs or pumps that loop (the main thread in the app; the driving
//    thread under a VirtualClock).
//  - serial(label): one item at a time, in submission order, whoever submitted them.
//  - concurrent(label): items start in submission order and may run at the same time.
//  - global(priority): the four shared concurrent queues; serial and concurrent queues
//    target global(Default) unless given another target.
//
// A serial queue whose target is another serial queue never runs at the same time as that
// queue (or any other queue targeting it). Suspension is counted: suspend() twice needs
// resume() twice; an item already running is not interrupted.
//
// An item that throws ends the process (the terminate handler records it) — except in
// sync(), where the exception is passed back to the caller.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/Cancellable.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Priority.h"

namespace dispatch {

namespace detail {
class QueueImpl;
}

class Queue {
public:
    using Work = std::function<void()>;

    Queue() = default;  // a null handle; using it is a programming error

    static Queue main();
    static Queue global(Priority priority = Priority::Default);
    // `target` defaults to global(Default).
    static Queue serial(std::string label, Queue target = {});
    static Queue concurrent(std::string label, Queue target = {});

    // The queue whose item the calling thread is running (the innermost one when queues
    // nest through targets); on the main thread outside any item, main(). Null on a
    // thread that runs no queue item.
    static Queue current();

    // Whether the calling thread is running an item of this queue, directly or through a
    // queue that targets it. On the main thread main().isCurrent() is always true.
    bool isCurrent() const;

    // Runs `work` later on this queue. Never runs it before returning.
    void async(Work work) const;

    // Runs `work` on this queue and returns when it has finished, passing back its result
    // (or its exception). Calling sync() on a serial queue the calling thread is already
    // running on (directly or through targets) would never return: that is a programming
    // error and aborts (LK_ASSERT). A sync onto a concurrent queue runs on the calling
    // thread.
    template <typename F>
    auto sync(F&& fn) const -> std::decay_t<std::invoke_result_t<F&>> {
        using R = std::decay_t<std::invoke_result_t<F&>>;  // a reference result comes back as a copy
        if constexpr (std::is_void_v<R>) {
            syncWork([&] { fn(); });
        } else {
            std::optional<R> result;
            syncWork([&] { result.emplace(fn()); });
            return std::move(*result);
        }
    }

    // Runs `work` on this queue once `seconds` have passed on the clock. Items set up for
    // the same deadline are submitted in the order after() was called. The handle cancels
    // the item if it has not started yet.
    Cancellable after(double seconds, Work work) const;

    // Counted suspension: while suspended, no new item starts.
    void suspend() const;
    void resume() const;
    bool isSuspended() const;

    // Re-targets a serial or concurrent queue (not main or global). Applies to items that
    // start after the call. Cycles are a programming error.
    void setTarget(const Queue& target) const;
    Queue target() const;

    // Queue-specific values: an opaque pointer per key (not owned). getSpecific() looks at
    // the current queue, then the queues it runs through (its targets), innermost first.
    void setSpecific(const void* key, void* value) const;
    void* specific(const void* key) const;
    static void* getSpecific(const void* key);

    const std::string& label() const;
    bool isSerial() const;
    bool isMain() const;
    explicit operator bool() const { return bool(impl_); }
    bool operator==(const Queue& other) const { return impl_ == other.impl_; }

    explicit Queue(std::shared_ptr<detail::QueueImpl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<detail::QueueImpl>& impl() const { return impl_; }

private:
    void syncWork(const std::function<void()>& work) const;
    std::shared_ptr<detail::QueueImpl> impl_;
};

}  // namespace dispatch
