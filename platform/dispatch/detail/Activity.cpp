#include "platform/dispatch/detail/Activity.h"

#include <new>

#include "platform/dispatch/Activity.h"
#include "platform/foundation/Assert.h"

namespace dispatch::detail {

Activity& Activity::get() {
    static Activity* a = new Activity;  // outlives every thread that may still use it
    return *a;
}

void Activity::dec(long n) {
    long left = busy_.fetch_sub(n, std::memory_order_acq_rel) - n;
    LK_ASSERT(left >= 0, "Activity count went below zero.");
    if (left == 0) notify();
}

void Activity::notify() {
    std::lock_guard lk(mutex_);
    ++generation_;
    cv_.notify_all();
}

void Activity::resetAfterFork(long queued) {
    busy_.store(queued + contribution());
    // Only the forking thread exists in the child: a lock or a waiter of another thread
    // would be there for ever.
    new (&mutex_) std::mutex();
    new (&cv_) std::condition_variable();
}

long& Activity::contribution() {
    thread_local long c = 0;
    return c;
}

bool& Activity::inPoolItem() {
    thread_local bool b = false;
    return b;
}

}  // namespace dispatch::detail

namespace dispatch {

ActivityScope::ActivityScope() {
    detail::Activity::get().inc();
    ++detail::Activity::contribution();
}

ActivityScope::~ActivityScope() {
    --detail::Activity::contribution();
    detail::Activity::get().dec();
}

}  // namespace dispatch
