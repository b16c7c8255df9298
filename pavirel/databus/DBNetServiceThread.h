#pragma once
// DBNetServiceThread — the one thread on which every discovery object of the bus lives
// (services, browsers, resolutions, TXT monitoring and the browse guard). It is named
// "es.pavir.netservice" and runs its run loop for the life of the process.
//
// performBlock() runs the block at once when called on that thread, else queues it there
// without waiting.
#include <functional>
#include <memory>

namespace dispatch {
class RunLoop;
}

class DBNetServiceThread {
  public:
    static DBNetServiceThread& sharedThread();
    void performBlock(std::function<void()> block);
    bool isCurrent() const;
    dispatch::RunLoop& runLoop() const { return *loop_; }

  private:
    DBNetServiceThread();
    dispatch::RunLoop* loop_ = nullptr;
};
