#pragma once
// dispatch::WorkerThreads — the threads behind every queue but the main one, as a whole.
//
// For the end of the process: finishForExit() gives the work in flight a bounded time to
// end and then holds the worker threads, so that no item starts while exit handlers run
// (an item still running then — one blocked on a slow peer, say — keeps running: what it
// reaches must not be destroyed by exit handlers). Items queued or submitted from then on
// wait unrun; resume() runs them (tests use it to put the process back as it was).

#include <string>
#include <vector>

namespace dispatch {

class WorkerThreads {
public:
    // Waits until no worker item is queued or running, at most `seconds` on the clock, then
    // holds. True when the workers had finished. Call it from the main thread, never from a
    // worker item.
    static bool finishForExit(double seconds);
    // Ends the hold: the items held since finishForExit() run.
    static void resume();
    static bool isHolding();
    // The labels of the queues whose work is running on the worker threads now (the
    // innermost queue of each thread), to name what held up a finishForExit().
    static std::vector<std::string> runningWork();
    // Worker threads started so far (they stay for the life of the process).
    static int count();
};

}  // namespace dispatch
