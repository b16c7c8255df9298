/*
 * Splits what a descriptor delivers into newline-terminated lines on the main run loop and passes
 * each line to the handler. A partial line waits in pending_ until its newline arrives.
 */
#include "tools/CommandReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dispatch/FdSource.h"
#include "platform/dispatch/RunLoop.h"

CommandReader::CommandReader(int fd, LineHandler onLine) : fd_(fd), onLine_(std::move(onLine)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    source_ = dispatch::RunLoop::main().addFd(fd_, [this] { readable(); });
}

CommandReader::~CommandReader() {
    source_->cancel();
}

std::vector<std::unique_ptr<CommandReader>> CommandReader::forStandardInputAndControl(
    const std::string& tool, const std::string& controlPath, const LineHandler& onLine) {
    std::vector<std::unique_ptr<CommandReader>> readers;
    if (!controlPath.empty()) {
        const int fd = ::open(controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot open %s: %s\n", tool.c_str(), controlPath.c_str(), std::strerror(errno));
            return readers;
        }
        // Standard input is read in both branches; a named FIFO adds a second reader with the same
        // handler.
        readers.push_back(std::make_unique<CommandReader>(0, onLine));
        readers.push_back(std::make_unique<CommandReader>(fd, onLine));
    } else {
        readers.push_back(std::make_unique<CommandReader>(0, onLine));
    }
    return readers;
}

void CommandReader::readable() {
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
        // EAGAIN and EINTR simply wait for the next readiness. End of input, or any other error,
        // cancels this reader's source.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) source_->cancel();
        return;
    }
    pending_.append(buf, size_t(n));
    // Every line in one read is delivered in order. Text after the last newline stays for the next
    // read, so a final line without a newline is never passed on.
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        onLine_(line);
    }
}
