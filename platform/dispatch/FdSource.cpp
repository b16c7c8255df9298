/*
 * Guards one descriptor's read and write handlers with a mutex, waking the owning loop when they
 * change and removing the descriptor from it on cancel. Replaced handlers are moved into locals,
 * so they are destroyed after the lock is released. Once the source is cancelled, the setters do
 * nothing.
 */
#include "platform/dispatch/FdSource.h"

#include "platform/dispatch/detail/LoopCore.h"

namespace dispatch {

void FdSource::setReadHandler(Handler h) {
    std::shared_ptr<Handler> old;
    {
        std::lock_guard lk(mutex_);
        if (cancelled_) return;
        old = std::move(read_);
        // A null handler leaves the slot empty after the old one is moved out, which stops
        // watching that direction.
        if (h) read_ = std::make_shared<Handler>(std::move(h));
    }
    // loop_ is weak; if the loop is gone there is nothing to wake.
    if (auto loop = loop_.lock()) loop->wakeUp();  // the loop re-reads what to wait for
}

void FdSource::setWriteHandler(Handler h) {
    std::shared_ptr<Handler> old;
    {
        std::lock_guard lk(mutex_);
        if (cancelled_) return;
        old = std::move(write_);
        if (h) write_ = std::make_shared<Handler>(std::move(h));
    }
    if (auto loop = loop_.lock()) loop->wakeUp();
}

void FdSource::cancel() {
    std::shared_ptr<Handler> r, w;
    {
        std::lock_guard lk(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        r = std::move(read_);
        w = std::move(write_);
    }
    // Removal happens after the lock is released.
    if (auto loop = loop_.lock()) loop->removeFd(this);
}

bool FdSource::isCancelled() const {
    std::lock_guard lk(mutex_);
    return cancelled_;
}

}  // namespace dispatch
