#pragma once
// The deadlines of one clock. Every timer, delayed perform, after() and timed wait of the
// module puts an entry here; the entry's function runs when the deadline is reached and
// only hands work on (posts to a queue, marks a run-loop timer due, wakes a waiter).
//
// The real clock's schedule fires entries on its own thread. A virtual clock's schedule
// has no thread: VirtualClock (or a waiting driving thread) calls fireDue() after moving
// time. Entries with equal deadlines fire in the order they were added.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace dispatch::detail {

class Schedule {
public:
    explicit Schedule(bool isVirtual);
    ~Schedule();

    // The schedule of the clock installed now.
    static std::shared_ptr<Schedule> current();
    static void setVirtual(std::shared_ptr<Schedule> s);  // null: back to the real one
    static std::shared_ptr<Schedule> real();

    uint64_t add(double deadline, std::function<void()> fire);
    // False when the entry has already fired (or never existed). Never waits for a
    // firing entry to finish.
    bool cancel(uint64_t id);

    double nextDeadline() const;
    bool hasDue(double now) const;
    // Fires, one by one in order, every entry due at `now` (including ones added meanwhile).
    size_t fireDue(double now);

    // Drops every entry without firing it (a virtual clock that goes away).
    void clear();

    bool isVirtual() const { return virtual_; }
    size_t size() const;

private:
    void threadMain();
    void startThread();
    using Key = std::pair<double, uint64_t>;
    const bool virtual_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<Key, std::function<void()>> entries_;
    std::unordered_map<uint64_t, Key> byId_;
    uint64_t nextId_ = 1;
    std::thread thread_;
    int pid_ = 0;  // process the thread runs in
    // In a forked child until its first deadline: the thread to start then.
    bool threadWanted_ = false;
};

}  // namespace dispatch::detail
