#pragma once
// Counts the work the process is doing, so that a virtual clock can tell when everything
// has settled. `busy` is the number of queued or running worker items plus the threads
// that are running a run loop or hold an ActivityScope; a thread blocked in one of the
// module's waits has taken its share out until it is woken (the waker puts it back, so the
// count never touches zero while work is being handed over).
//
// Each thread's share is `contribution()`: 1 per pool item it is running, per run loop it
// is running (not on the driving thread) and per ActivityScope it holds.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace dispatch::detail {

class Activity {
public:
    static Activity& get();

    void inc(long n = 1) { busy_.fetch_add(n, std::memory_order_acq_rel); }
    void dec(long n = 1);
    long busy() const { return busy_.load(std::memory_order_acquire); }
    // Wakes whoever waits for a change (the driving thread). Never call it with a
    // run-loop, queue or waiter lock held.
    void notify();

    std::mutex& mutex() { return mutex_; }
    std::condition_variable& cv() { return cv_; }
    uint64_t generation() const { return generation_; }  // under mutex()

    // In a forked child: only the parent's queued items (`queued`) and this thread's own
    // share are still work.
    void resetAfterFork(long queued);

    // The calling thread's share of `busy`.
    static long& contribution();
    // True while the calling thread runs an item of the worker pool.
    static bool& inPoolItem();

private:
    std::atomic<long> busy_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t generation_ = 0;
};

}  // namespace dispatch::detail
