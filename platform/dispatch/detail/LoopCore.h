#pragma once
// The inside of a RunLoop (see RunLoop.h for what a pass does). Shared so that timers,
// descriptor sources and schedule entries can refer to a loop weakly: a thread's loop
// goes away with its thread.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/EventSource.h"
#include "platform/dispatch/FdSource.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Value.h"

namespace dispatch::detail {

class Schedule;

class LoopCore : public std::enable_shared_from_this<LoopCore> {
public:
    explicit LoopCore(bool isMain);
    ~LoopCore();
    LoopCore(const LoopCore&) = delete;
    LoopCore& operator=(const LoopCore&) = delete;

    const bool isMain;

    // Work and wake-ups.
    void postWork(std::function<void()> work);
    void wakeUp();
    void stop();
    bool consumeStop();

    // Timers and performs.
    void addTimer(const std::shared_ptr<Timer>& timer);
    void removeRecord(uint64_t id);
    double recordDeadline(uint64_t id) const;
    void rescheduleRecord(uint64_t id, double when);
    void addPerform(const void* target, std::string action, fnd::Value argument, double delay,
                    std::function<void()> fn);
    size_t cancelPerforms(const void* target, const std::string_view* action, const fnd::Value* argument);
    size_t countPerforms(const void* target, std::string_view action) const;
    double nextDeadline() const;

    // Descriptors, event sources, observers.
    std::shared_ptr<FdSource> addFd(int fd, FdSource::Handler onReadable, FdSource::Handler onWritable);
    void removeFd(const FdSource* source);
    void addEventSource(std::shared_ptr<EventSource> source);
    void removeEventSource(const std::shared_ptr<EventSource>& source);
    RunLoop::ObserverId addObserver(unsigned mask, std::function<void(RunLoop::Activity)> callback);
    void removeObserver(RunLoop::ObserverId id);

    // Running.
    // One pass; returns the callbacks run (of which `fdCalls` were descriptor handlers).
    size_t pass(size_t* fdCalls = nullptr);
    void notifyObservers(RunLoop::Activity activity);
    bool hasReadyWork() const { return ready_.load() > 0; }
    // Blocks in poll() until woken, a descriptor is ready, `realTimeout` real seconds pass
    // (capped by the event sources), or — on a virtual clock — clock time `virtualDeadline`.
    void waitForWork(double realTimeout, double virtualDeadline);
    size_t pump();
    bool runOnce(double maxWait);
    bool runUntil(const std::function<bool()>& done, double deadline);

    bool isRunning() const { return runDepth_.load() > 0; }
    bool isWaiting() const;

private:
    struct Record {
        bool isTimer = false;
        std::shared_ptr<Timer> timer;
        const void* target = nullptr;
        std::string action;
        fnd::Value argument;
        std::function<void()> fn;
        double base = 0;
        double interval = 0;
        uint64_t ticks = 0;
        bool repeats = false;
        double deadline = 0;
        uint64_t seq = 0;
        uint64_t entry = 0;
        std::shared_ptr<Schedule> schedule;
        bool due = false;
        double dueAt = 0;
    };
    struct Observer {
        RunLoop::ObserverId id;
        unsigned mask;
        std::shared_ptr<std::function<void(RunLoop::Activity)>> callback;
    };

    void armLocked(uint64_t id, Record& r);
    void disarmLocked(Record& r);
    void onDeadline(uint64_t id);
    void wakeLocked();
    void updateReadyLocked();
    size_t runDue();
    size_t runPosts();
    size_t runEventSources();
    size_t runFds(int timeoutMs);
    bool waitDriving(double deadline);
    // Adds this thread's run of the loop to the activity count (not on the driving thread).
    struct RunScope;

    mutable std::mutex mutex_;
    std::recursive_mutex passMutex_;
    int efd_ = -1;
    std::deque<std::function<void()>> posts_;
    std::map<uint64_t, Record> records_;
    uint64_t nextRecord_ = 1;
    uint64_t nextSeq_ = 1;
    size_t dueCount_ = 0;
    std::atomic<size_t> ready_{0};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> wakeups_{0};
    std::atomic<int> runDepth_{0};
    bool waiting_ = false;
    long removed_ = 0;
    std::vector<std::shared_ptr<FdSource>> fds_;
    std::vector<std::shared_ptr<EventSource>> sources_;
    std::vector<Observer> observers_;
    RunLoop::ObserverId nextObserver_ = 1;
};

}  // namespace dispatch::detail
