/*
 * Gathers bytes from the descriptor and hands each complete line, newline stripped, to the
 * handler; a partial last line waits in pending_ for the next read.
 */
#include "tools/BusHubCommandReader.h"

#include <unistd.h>

#include <cerrno>

#include "platform/dispatch/FdSource.h"
#include "platform/dispatch/RunLoop.h"

BusHubCommandReader::BusHubCommandReader(int fd, LineHandler onLine) : fd_(fd), onLine_(std::move(onLine)) {
    source_ = dispatch::RunLoop::main().addFd(fd_, [this] { readable(); });
}

void BusHubCommandReader::readable() {
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
        // End of input or a hard error cancels the source; EAGAIN and EINTR wait for the next
        // readiness.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) source_->cancel();
        return;
    }
    pending_.append(buf, size_t(n));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        onLine_(line);
    }
}
