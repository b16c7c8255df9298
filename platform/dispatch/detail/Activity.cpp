#include "platform/dispatch/detail/Activity.h"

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
