/*
 * Gives each thread its RunLoop and hands every call to a shared detail::LoopCore, which runs the
 * passes, waits and keeps the timers, performs and sources. The main thread's loop is created once
 * and never freed; any other thread gets a thread_local loop the first time it calls current().
 * The wrappers check their arguments and turn relative timeouts into absolute clock deadlines
 * before passing them to the core.
 */
#include "platform/dispatch/RunLoop.h"

#include <cmath>

#include "platform/dispatch/Thread.h"
#include "platform/dispatch/detail/LoopCore.h"
#include "platform/foundation/Assert.h"

namespace dispatch {

RunLoop::RunLoop(bool isMain) : core_(std::make_shared<detail::LoopCore>(isMain)) {}
RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
    static RunLoop* loop = new RunLoop(true);  // never destroyed: queues post to it until exit
    return *loop;
}

RunLoop& RunLoop::current() {
    // The main thread never gets a thread_local loop of its own, so current() and main() return
    // the same object there.
    if (isMainThread()) return main();
    // Destroyed when the thread exits; the LoopCore lives on while any call still holds a copy of
    // its shared_ptr.
    thread_local std::unique_ptr<RunLoop> loop;
    if (!loop) loop = std::make_unique<RunLoop>(false);
    return *loop;
}

void RunLoop::run() {
    core_->runUntil(nullptr, kForever);
}

bool RunLoop::runUntil(double deadline) {
    core_->runUntil(nullptr, deadline);
    // True only when the clock reached the deadline, so a run ended early by stop() returns false:
    // deadline 5.0 left at 4.2 gives false.
    return Clock::now() >= deadline;
}

bool RunLoop::runUntil(const std::function<bool()>& done, double timeout) {
    // Turns the relative timeout into an absolute deadline: at clock 10.0 a timeout of 2.5 gives
    // 12.5; an infinite or NaN timeout means no deadline.
    double deadline = std::isfinite(timeout) ? Clock::now() + timeout : kForever;
    return core_->runUntil(
        done ? done : [] { return false; }, deadline);
}

bool RunLoop::runOnce(double maxWait) {
    return core_->runOnce(maxWait);
}
size_t RunLoop::pump() {
    return core_->pump();
}
// Calls that can let the loop's thread leave its loop (and end, destroying the loop) hold
// the core until they return.
void RunLoop::stop() {
    auto core = core_;
    core->stop();
}

void RunLoop::wakeUp() {
    auto core = core_;
    core->wakeUp();
}
bool RunLoop::isRunning() const {
    return core_->isRunning();
}
bool RunLoop::isWaiting() const {
    return core_->isWaiting();
}

void RunLoop::post(std::function<void()> work) {
    LK_ASSERT(bool(work), "Posting an empty function to a run loop.");
    // Holds the core while posting, for the same reason as stop() and wakeUp(): the post can wake
    // the loop's thread.
    auto core = core_;
    core->postWork(std::move(work));
}

void RunLoop::performAfter(const void* target, std::string action, fnd::Value argument, double delay,
                           std::function<void()> fn) {
    LK_ASSERT(bool(fn), "A delayed perform needs something to perform.");
    core_->addPerform(target, std::move(action), std::move(argument), delay, std::move(fn));
}

size_t RunLoop::cancelPrevious(const void* target) {
    // Null action and argument match every perform of the target.
    return core_->cancelPerforms(target, nullptr, nullptr);
}

size_t RunLoop::cancelPrevious(const void* target, std::string_view action, const fnd::Value& argument) {
    return core_->cancelPerforms(target, &action, &argument);
}

size_t RunLoop::pendingPerforms(const void* target, std::string_view action) const {
    return core_->countPerforms(target, action);
}

void RunLoop::add(const std::shared_ptr<Timer>& timer) {
    LK_ASSERT(timer && timer->isValid(), "Only a valid timer can be added to a run loop.");
    // A nonzero record_ means the timer is already registered with a loop.
    LK_ASSERT(timer->record_ == 0, "A timer can be on one run loop only.");
    core_->addTimer(timer);
}

std::shared_ptr<FdSource> RunLoop::addFd(int fd, FdSource::Handler onReadable, FdSource::Handler onWritable) {
    LK_ASSERT(fd >= 0, "Watching an invalid file descriptor.");
    return core_->addFd(fd, std::move(onReadable), std::move(onWritable));
}

void RunLoop::addEventSource(std::shared_ptr<EventSource> source) {
    LK_ASSERT(source != nullptr, "Adding a null event source.");
    core_->addEventSource(std::move(source));
}

void RunLoop::removeEventSource(const std::shared_ptr<EventSource>& source) {
    core_->removeEventSource(source);
}

RunLoop::ObserverId RunLoop::addObserver(unsigned activities, std::function<void(Activity)> callback) {
    return core_->addObserver(activities, std::move(callback));
}

void RunLoop::removeObserver(ObserverId id) {
    core_->removeObserver(id);
}

double RunLoop::nextDeadline() const {
    return core_->nextDeadline();
}

}  // namespace dispatch
