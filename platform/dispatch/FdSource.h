#pragma once
// dispatch::FdSource — watches a file descriptor on a run loop (RunLoop::addFd) and calls
// its handlers there while the descriptor is readable or writable (level-triggered: a read
// handler that does not drain the descriptor is called again on the next pass). Hang-up
// and error conditions call the read handler, which sees them as a 0 or -1 read.
//
// Handlers may be changed or removed from any thread; a null handler stops watching that
// direction. cancel() stops watching for good and drops the handlers (from any thread; a
// handler running on the loop finishes). The source never closes the descriptor.

#include <functional>
#include <memory>
#include <mutex>

namespace dispatch {

namespace detail {
class LoopCore;
}

class FdSource {
public:
    using Handler = std::function<void()>;

    int fd() const { return fd_; }
    void setReadHandler(Handler h);
    void setWriteHandler(Handler h);
    void cancel();
    bool isCancelled() const;

    FdSource(int fd, std::weak_ptr<detail::LoopCore> loop) : fd_(fd), loop_(std::move(loop)) {}

private:
    friend class detail::LoopCore;
    const int fd_;
    std::weak_ptr<detail::LoopCore> loop_;
    mutable std::mutex mutex_;
    std::shared_ptr<Handler> read_, write_;
    bool cancelled_ = false;
};

}  // namespace dispatch
