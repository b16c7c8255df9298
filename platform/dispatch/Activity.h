#pragma once
// dispatch::ActivityScope — tells the VirtualClock that this thread is doing work the
// process has to wait for before time may move on. Work on dispatch queues and run loops
// is counted already; hold a scope on a thread of your own while it handles something
// (e.g. a network thread that will post a result), so that advance()/runUntilIdle() wait
// for it instead of moving time past a timeout meanwhile.

namespace dispatch {

class ActivityScope {
public:
    ActivityScope();
    ~ActivityScope();
    ActivityScope(const ActivityScope&) = delete;
    ActivityScope& operator=(const ActivityScope&) = delete;
};

}  // namespace dispatch
