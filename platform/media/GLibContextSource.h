#pragma once
// media::GLibContextSource — runs a GLib main context inside one of our run loops, so that
// GLib libraries (GDBus) deliver their callbacks on that loop's thread and nowhere else.
//
// What a caller may rely on:
// - Sources attached to the context (GDBus method calls, signals, replies, idles) are
//   dispatched from dispatchPending(), on the thread that runs the loop it was added to.
// - The loop wakes for them: every descriptor the context polls is gathered in one epoll
//   descriptor (fd()), and the context's own timeouts cap the loop's wait (maxWait()).
// - The source holds a reference on the context; remove it from the loop before the last
//   other user lets go of the context.
// - The thread running the loop must be the only one iterating the context: it owns the
//   context (g_main_context_acquire) from the first pass until the source is destroyed,
//   which must happen on that thread.

#include <glib.h>

#include <vector>

#include "platform/dispatch/EventSource.h"

namespace media {

class GLibContextSource : public dispatch::EventSource {
  public:
    explicit GLibContextSource(GMainContext* context);
    ~GLibContextSource() override;
    GLibContextSource(const GLibContextSource&) = delete;
    GLibContextSource& operator=(const GLibContextSource&) = delete;

    bool dispatchPending() override;
    int fd() const override { return epoll_; }
    double maxWait() const override { return maxWait_; }

    GMainContext* context() const { return context_; }

  private:
    // One prepare/query/check/dispatch cycle that never blocks; true when it dispatched.
    bool iterate();
    void watch(const std::vector<GPollFD>& fds);

    GMainContext* context_;
    int epoll_ = -1;
    bool acquired_ = false;
    double maxWait_ = 0;
    std::vector<GPollFD> polled_;  // what the epoll descriptor watches now
    std::vector<GPollFD> scratch_;
};

}  // namespace media
