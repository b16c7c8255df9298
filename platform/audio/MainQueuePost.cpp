#include "platform/audio/MainQueuePost.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/dispatch/RunLoop.h"

namespace audio {

struct MainQueuePost::State {
    int fd = -1;
    std::atomic<bool> posted{false};
    std::function<void()> work;
    std::shared_ptr<dispatch::FdSource> source;
};

MainQueuePost::MainQueuePost(std::function<void()> work) : state_(std::make_shared<State>()) {
    state_->work = std::move(work);
    state_->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->fd < 0) return;
    std::weak_ptr<State> weak = state_;
    state_->source = dispatch::RunLoop::main().addFd(state_->fd, [weak] {
        auto s = weak.lock();
        if (!s) return;
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = read(s->fd, &count, sizeof count);  // drains the counter
        // The flag is cleared before the work runs, so a post made during it runs it again.
        // A copy: the work may destroy the post that owns it.
        if (s->posted.exchange(false) && s->work) {
            auto work = s->work;
            work();
        }
    });
}

MainQueuePost::~MainQueuePost() {
    if (state_->source) state_->source->cancel();
    state_->work = nullptr;
    if (state_->fd >= 0) close(state_->fd);
}

void MainQueuePost::post() {
    if (state_->posted.exchange(true)) return;  // already on its way
    const uint64_t one = 1;
    if (state_->fd < 0) return;
    [[maybe_unused]] ssize_t n = write(state_->fd, &one, sizeof one);
}

bool MainQueuePost::pending() const {
    return state_->posted.load();
}

}  // namespace audio
