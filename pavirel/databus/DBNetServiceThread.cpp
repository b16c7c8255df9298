#include "pavirel/databus/DBNetServiceThread.h"

#include <future>
#include <memory>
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
    // The loop is handed over from inside run(): from then on a virtual clock counts the
    // thread as busy until it waits, so work posted right after construction is waited
    // for before test time moves on. The promise's state outlives this frame.
    auto ready = std::make_shared<std::promise<dispatch::RunLoop*>>();
    auto loop = ready->get_future();
    std::thread([ready] {
        dispatch::setCurrentThreadName("es.pavir.netservice");
        tOnNetServiceThread = true;
        auto& loop = dispatch::RunLoop::current();
        loop.post([ready, &loop] { ready->set_value(&loop); });
        loop.run();
    }).detach();
    loop_ = loop.get();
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
