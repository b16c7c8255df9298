/*
 * Tests GLibContextSource added to the main run loop. GLib idles attached to its context run on
 * the main thread, once each. An idle attached from another thread wakes a loop already waiting on
 * fd(). A pending timeout caps maxWait(), and once it is destroyed the cap rises to infinity. A
 * pipe polled by two sources still makes fd() readable.
 */
#include "platform/media/GLibContextSource.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace media {
namespace {

// Atomic because a callback could run on any thread; onMainThread starts true and can only turn
// false.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> onMainThread{true};
};

gboolean recordCall(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    ++seen->calls;
    if (!dispatch::isMainThread()) seen->onMainThread = false;
    // Removing the source after its first run is why a second pump still counts 2.
    return G_SOURCE_REMOVE;
}

void attachIdle(GMainContext* context, Seen* seen) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, recordCall, seen, nullptr);
    g_source_attach(idle, context);
    // Once attached, the context holds its own reference, so the local one can go.
    g_source_unref(idle);
}

class GLibLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        context = g_main_context_new();
        source = std::make_shared<GLibContextSource>(context);
        dispatch::RunLoop::main().addEventSource(source);
    }
    // The source leaves the loop before the context is unreffed, since it holds its own reference
    // and must be destroyed on the loop's thread.
    void TearDown() override {
        dispatch::RunLoop::main().removeEventSource(source);
        source.reset();
        g_main_context_unref(context);
    }
    GMainContext* context = nullptr;
    std::shared_ptr<GLibContextSource> source;
};

TEST_F(GLibLoop, SourcesRunOnTheLoopThread) {
    Seen seen;
    attachIdle(context, &seen);
    attachIdle(context, &seen);
    dispatch::RunLoop::main().pump();
    EXPECT_EQ(seen.calls, 2);
    EXPECT_TRUE(seen.onMainThread);
    dispatch::RunLoop::main().pump();
    EXPECT_EQ(seen.calls, 2) << "each ran once";
}

TEST_F(GLibLoop, WorkAttachedFromAnotherThreadWakesAWaitingLoop) {
    // The first pump acquires the context and fills the epoll set, so the loop knows the context's
    // wake-up descriptor.
    dispatch::RunLoop::main().pump();  // the source now tells the loop what to wait for
    Seen seen;
    std::thread other([&] { attachIdle(context, &seen); });
    // The loop sleeps in poll() until the context's wake-up reaches its descriptor; the
    // bound is for a broken wake-up only.
    auto deadline = std::chrono::steady_clock::now() + lktest::allowingForLoad(20);
    while (seen.calls == 0 && std::chrono::steady_clock::now() < deadline)
        dispatch::RunLoop::main().runOnce(10);
    other.join();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.onMainThread);
}

TEST_F(GLibLoop, ContextTimeoutsCapTheWait) {
    GSource* timeout = g_timeout_source_new(250);
    Seen seen;
    g_source_set_callback(timeout, recordCall, &seen, nullptr);
    g_source_attach(timeout, context);
    g_source_unref(timeout);
    dispatch::RunLoop::main().pump();
    // A 250 ms timeout still pending gives a wait above 0 and at most 0.25 s.
    EXPECT_GT(source->maxWait(), 0.0);
    EXPECT_LE(source->maxWait(), 0.25);
    GSource* gone = g_main_context_find_source_by_user_data(context, &seen);
    if (gone) g_source_destroy(gone);
    dispatch::RunLoop::main().pump();
    EXPECT_EQ(source->maxWait(), std::numeric_limits<double>::infinity()) << "nothing timed left to wait for";
}

TEST_F(GLibLoop, ADescriptorPolledByTwoSourcesIsWatchedOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Two GPollFDs for one read end; the source must merge them into a single epoll entry.
    GPollFD a{fds[0], G_IO_IN, 0}, b{fds[0], G_IO_IN, 0};
    g_main_context_add_poll(context, &a, G_PRIORITY_DEFAULT);
    g_main_context_add_poll(context, &b, G_PRIORITY_DEFAULT);
    dispatch::RunLoop::main().pump();
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    pollfd p{source->fd(), POLLIN, 0};
    // Bounded at 5 s so a missing wake-up fails instead of hanging.
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the loop's descriptor becomes readable";
    g_main_context_remove_poll(context, &a);
    g_main_context_remove_poll(context, &b);
    dispatch::RunLoop::main().pump();
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace media
