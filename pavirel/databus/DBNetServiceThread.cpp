#include "pavirel/databus/DBNetServiceThread.h"

#include <atomic>
#include <thread>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Thread.h"

namespace {
thread_local bool tOnNetServiceThread = false;
}

DBNetServiceThread& DBNetServiceThread::sharedThread() {
    static DBNetServiceThread* shared = new DBNetServiceThread;  // lives as long as the process
    return *shared;
}

DBNetServiceThread::DBNetServiceThread() {
    std::atomic<dispatch::RunLoop*> ready{nullptr};
    std::thread([&ready] {
        dispatch::setCurrentThreadName("es.pavir.netservice");
        tOnNetServiceThread = true;
        auto& loop = dispatch::RunLoop::current();
        ready.store(&loop);
        ready.notify_all();
        loop.run();
    }).detach();
    ready.wait(nullptr);
    loop_ = ready.load();
}

bool DBNetServiceThread::isCurrent() const {
    return tOnNetServiceThread;
}

void DBNetServiceThread::performBlock(std::function<void()> block) {
    if (isCurrent()) {
        block();
        return;
    }
    loop_->post(std::move(block));
}
