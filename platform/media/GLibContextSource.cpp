#include "platform/media/GLibContextSource.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace media {

namespace {

uint32_t epollEvents(gushort glibEvents) {
    uint32_t e = 0;
    if (glibEvents & G_IO_IN) e |= EPOLLIN;
    if (glibEvents & G_IO_PRI) e |= EPOLLPRI;
    if (glibEvents & G_IO_OUT) e |= EPOLLOUT;
    return e;
}

}  // namespace

GLibContextSource::GLibContextSource(GMainContext* context)
    : context_(g_main_context_ref(context)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Until the first pass has asked the context what it waits for, let the loop come back
    // soon rather than sleep through work attached before it was added.
    maxWait_ = 0;
}

GLibContextSource::~GLibContextSource() {
    if (acquired_) g_main_context_release(context_);
    if (epoll_ >= 0) ::close(epoll_);
    g_main_context_unref(context_);
}

bool GLibContextSource::dispatchPending() {
    // The loop's thread holds the context from its first pass on: GLib wakes a context
    // for work attached from other threads only while some thread owns it.
    if (!acquired_) {
        if (!g_main_context_acquire(context_)) return false;  // another thread iterates it
        acquired_ = true;
    }
    bool any = false;
    // A dispatch may make more sources ready at once (a reply that queues an idle); a few
    // rounds take those too without letting one source starve the rest of the loop.
    for (int round = 0; round < 8; ++round) {
        if (!iterate()) break;
        any = true;
    }
    return any;
}

bool GLibContextSource::iterate() {
    gint priority = 0;
    g_main_context_prepare(context_, &priority);
    gint timeoutMs = -1;
    if (scratch_.size() < 4) scratch_.resize(4);
    gint n;
    for (;;) {
        n = g_main_context_query(context_, priority, &timeoutMs, scratch_.data(), gint(scratch_.size()));
        if (n <= gint(scratch_.size())) break;
        scratch_.resize(size_t(n));
    }
    // Ask the descriptors without waiting: the run loop did the waiting on fd().
    std::vector<pollfd> pfds(static_cast<size_t>(n));
    for (gint i = 0; i < n; ++i)
        pfds[size_t(i)] = {scratch_[size_t(i)].fd, short(scratch_[size_t(i)].events), 0};
    if (n > 0) ::poll(pfds.data(), nfds_t(n), 0);
    for (gint i = 0; i < n; ++i) scratch_[size_t(i)].revents = gushort(pfds[size_t(i)].revents);
    const bool ready = g_main_context_check(context_, priority, scratch_.data(), n);
    if (ready) g_main_context_dispatch(context_);

    std::vector<GPollFD> now(scratch_.begin(), scratch_.begin() + n);
    watch(now);
    maxWait_ = timeoutMs < 0 ? std::numeric_limits<double>::infinity() : double(timeoutMs) / 1000.0;
    return ready;
}

void GLibContextSource::watch(const std::vector<GPollFD>& fds) {
    if (epoll_ < 0) return;
    // Two sources may poll one descriptor; epoll holds it once, for both sets of events.
    std::vector<GPollFD> merged;
    for (const GPollFD& f : fds) {
        if (f.fd < 0) continue;
        auto it = std::find_if(merged.begin(), merged.end(), [&](const GPollFD& m) { return m.fd == f.fd; });
        if (it != merged.end())
            it->events = gushort(it->events | f.events);
        else
            merged.push_back({f.fd, f.events, 0});
    }
    for (const GPollFD& old : polled_) {
        bool kept =
            std::any_of(merged.begin(), merged.end(), [&](const GPollFD& f) { return f.fd == old.fd; });
        if (!kept) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, old.fd, nullptr);
    }
    // Modify first, add when epoll does not know the descriptor: a descriptor closed and
    // opened again under the same number has left the epoll set without a word.
    for (const GPollFD& f : merged) {
        epoll_event ev{};
        ev.events = epollEvents(f.events);
        ev.data.fd = f.fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, f.fd, &ev) != 0 && errno == ENOENT)
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, f.fd, &ev);
    }
    polled_ = std::move(merged);
}

}  // namespace media
