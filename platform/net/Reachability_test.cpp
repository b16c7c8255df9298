/*
 * Tests Reachability: loopback targets without any network, the first report on the main run loop
 * under a virtual clock, and the queue mode with what its stop guarantees. When a network
 * namespace can be made, it also checks that adding and removing a route there changes the
 * reported flags, first on the main loop and then on a queue. A namespace belongs to the thread
 * that enters it, so one helper thread stays inside, creates the watcher and makes every route
 * change. The test thread sends it commands through a vector guarded by a mutex and condition
 * variable, and waits for each result.
 */
#include "platform/net/Reachability.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <future>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

// What flags() returns for any loopback target, without looking at routes.
constexpr uint32_t kLoopbackFlags =
    net::ReachabilityReachable | net::ReachabilityIsLocalAddress | net::ReachabilityIsDirect;

TEST(Reachability, LoopbackIsAlwaysReachableAndEmptyHostsAreRefused) {
    EXPECT_EQ(net::Reachability::createWithName(""), nullptr);
    for (const char* host : {"localhost", "127.0.0.1", "127.8.9.1", "::1", "[::1]",
                             "http://127.0.0.1:8080/path", "https://localhost/"}) {
        auto r = net::Reachability::createWithName(host);
        ASSERT_NE(r, nullptr) << host;
        EXPECT_EQ(r->flags(), kLoopbackFlags) << host;
    }
}

TEST(Reachability, TheFirstReportFollowsScheduling) {
    dispatch::VirtualClock clock;
    auto r = net::Reachability::createWithName("localhost");
    std::vector<uint32_t> reports;
    r->setCallback([&](uint32_t f) { reports.push_back(f); });
    EXPECT_TRUE(r->scheduleWithMainRunLoop());
    EXPECT_TRUE(reports.empty()) << "never inside the scheduling call";
    // Runs the post that scheduleWithMainRunLoop queued, which delivers the single first report.
    clock.runUntilIdle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], kLoopbackFlags);
    EXPECT_TRUE(r->unscheduleFromMainRunLoop());
    // Nothing is scheduled any more, so a second unschedule reports false.
    EXPECT_FALSE(r->unscheduleFromMainRunLoop());
}

// Reports a watcher delivers on a queue, waited for with a generous bound (they come from a
// thread of the watcher's own, in real time).
class ReachabilityQueueReports {
  public:
    // One report made off the queue turns allOnTheQueue false for good.
    void add(uint32_t flags, bool onTheQueue) {
        std::lock_guard lock(mutex_);
        reports_.push_back(flags);
        allOnTheQueue_ = allOnTheQueue_ && onTheQueue;
        changed_.notify_all();
    }
    // Waits until the latest report equals flags, not for any report, since the same flags may
    // come more than once; the bound is scaled by allowingForLoad.
    bool waitFor(uint32_t flags) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, lktest::allowingForLoad(60),
                                 [&] { return !reports_.empty() && reports_.back() == flags; });
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }
    bool allOnTheQueue() {
        std::lock_guard lock(mutex_);
        return allOnTheQueue_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> reports_;
    bool allOnTheQueue_ = true;
};

TEST(Reachability, OnAQueueTheFirstReportComesWithoutTheMainLoop) {
    auto r = net::Reachability::createWithName("localhost");
    ASSERT_NE(r, nullptr);
    auto queue = dispatch::Queue::serial("reachability.test");
    ReachabilityQueueReports reports;
    r->setCallback([&](uint32_t f) { reports.add(f, queue.isCurrent()); });
    EXPECT_FALSE(r->setDispatchQueue(std::nullopt)) << "nothing to stop yet";
    ASSERT_TRUE(r->setDispatchQueue(queue));
    EXPECT_TRUE(r->isScheduled());
    EXPECT_FALSE(r->setDispatchQueue(queue)) << "already scheduled";
    EXPECT_FALSE(r->scheduleWithMainRunLoop()) << "already scheduled on a queue";
    // Nobody runs the main loop here.
    EXPECT_TRUE(reports.waitFor(kLoopbackFlags));
    EXPECT_TRUE(r->setDispatchQueue(std::nullopt));
    EXPECT_FALSE(r->isScheduled());
    // Counted after the stop; the sync below flushes anything still queued, which must return
    // without calling back.
    const size_t delivered = reports.count();
    queue.sync([] {});
    EXPECT_EQ(reports.count(), delivered) << "nothing is delivered once stopped";
    EXPECT_TRUE(reports.allOnTheQueue());
    // A watcher destroyed while scheduled ends its thread.
    ASSERT_TRUE(r->setDispatchQueue(queue));
    // Destruction while scheduled joins the watch thread; the sync then runs any report left on
    // the queue, which holds no pointer to the destroyed object.
    r.reset();
    queue.sync([] {});
}

// Sends one route request (add or delete 10.9.9.0/24 on the loopback link) in the calling
// thread's namespace; true when the kernel accepted it.
bool changeRoute(bool add) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct {
        nlmsghdr h;
        rtmsg r;
        char attributes[64];
    } m{};
    m.h.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
    // NLM_F_ACK makes the kernel answer with an NLMSG_ERROR message whose error is 0 on success;
    // CREATE with EXCL makes adding a route that already exists fail.
    m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    m.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    m.r.rtm_family = AF_INET;
    m.r.rtm_dst_len = 24;
    m.r.rtm_table = RT_TABLE_MAIN;
    m.r.rtm_protocol = RTPROT_STATIC;
    // Link scope with no gateway attribute, so the watcher's dump sees no gateway and reports the
    // route as direct.
    m.r.rtm_scope = RT_SCOPE_LINK;
    m.r.rtm_type = RTN_UNICAST;
    auto addAttribute = [&](unsigned short type, const void* data, size_t size) {
        // Appends an attribute at the aligned end of the message and grows nlmsg_len to cover it;
        // all attributes must fit the 64-byte array.
        auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&m) + NLMSG_ALIGN(m.h.nlmsg_len));
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(a), data, size);
        m.h.nlmsg_len = NLMSG_ALIGN(m.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
    };
    const unsigned char dst[4] = {10, 9, 9, 0};
    addAttribute(RTA_DST, dst, 4);
    // RTA_OIF takes the interface index, here the namespace's loopback link.
    const int index = int(if_nametoindex("lo"));
    addAttribute(RTA_OIF, &index, sizeof index);
    bool ok = send(fd, &m, m.h.nlmsg_len, 0) > 0;
    char reply[512];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(reply);
    ok = ok && n > 0 && h->nlmsg_type == NLMSG_ERROR && static_cast<nlmsgerr*>(NLMSG_DATA(h))->error == 0;
    close(fd);
    return ok;
}

bool bringLoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    // Reads the current flags first so that only IFF_UP is added and the others are kept.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

// A network namespace of its own, held by a helper thread that makes route changes in it;
// the watcher is made on that thread, so it watches that namespace.
TEST(Reachability, FollowsARouteInANetworkNamespace) {
    std::promise<std::string> ready;
    std::promise<void> finished;
    std::shared_ptr<net::Reachability> watcher;
    std::mutex commandsLock;
    std::condition_variable commandsChanged;
    std::vector<int> commands;  // 1 add, 0 delete, -1 end
    std::vector<bool> results;
    std::thread helper([&] {
        // Moves only this helper thread into a new namespace; this needs privilege, and a failure
        // makes the test skip instead of fail.
        if (unshare(CLONE_NEWNET) != 0) {
            ready.set_value(std::string("cannot make a network namespace (needs root): ") + strerror(errno));
            return;
        }
        if (!bringLoopbackUp()) {
            ready.set_value("cannot bring the namespace's loopback up");
            return;
        }
        // Made after unshare, on this thread, so both of its netlink sockets belong to the new
        // namespace.
        watcher = net::Reachability::createWithName("10.9.9.9");
        // An empty reason tells the test thread the namespace is ready.
        ready.set_value("");
        for (;;) {
            std::unique_lock lock(commandsLock);
            // Commands are served in the order sent; -1 ends the helper without a result.
            commandsChanged.wait(lock, [&] { return !commands.empty(); });
            int c = commands.front();
            commands.erase(commands.begin());
            if (c < 0) return;
            results.push_back(changeRoute(c == 1));
            commandsChanged.notify_all();
        }
    });
    const std::string why = ready.get_future().get();
    // Queues a command and, except for -1, waits under the helper's lock for its result; returns
    // whether the kernel accepted the change.
    auto send = [&](int c) {
        std::unique_lock lock(commandsLock);
        const size_t before = results.size();
        commands.push_back(c);
        commandsChanged.notify_all();
        if (c >= 0) commandsChanged.wait(lock, [&] { return results.size() > before; });
        return c < 0 || results.back();
    };
    // The helper has already returned on failure, so it is joined before skipping.
    if (!why.empty()) {
        helper.join();
        GTEST_SKIP() << why;
    }
    {
        dispatch::VirtualClock clock;
        std::vector<uint32_t> reports;
        watcher->setCallback([&](uint32_t f) { reports.push_back(f); });
        ASSERT_TRUE(watcher->scheduleWithMainRunLoop());
        // The kernel's news arrives on the socket in real time; the clock's default bound only
        // ends a failing run (a busy sanitizer build can take seconds for it).
        auto waitFor = [&](uint32_t flags) {
            return clock.runUntil([&] { return !reports.empty() && reports.back() == flags; });
        };
        EXPECT_TRUE(waitFor(0)) << "no route yet: not reachable";
        ASSERT_TRUE(send(1));
        EXPECT_TRUE(waitFor(net::ReachabilityReachable | net::ReachabilityIsDirect));
        ASSERT_TRUE(send(0));
        EXPECT_TRUE(waitFor(0));
        watcher->unscheduleFromMainRunLoop();
    }
    {
        // The same changes reach a queue while the main loop does not run.
        auto queue = dispatch::Queue::serial("reachability.namespace");
        ReachabilityQueueReports reports;
        watcher->setCallback([&](uint32_t f) { reports.add(f, queue.isCurrent()); });
        ASSERT_TRUE(watcher->setDispatchQueue(queue));
        EXPECT_TRUE(reports.waitFor(0));
        ASSERT_TRUE(send(1));
        EXPECT_TRUE(reports.waitFor(net::ReachabilityReachable | net::ReachabilityIsDirect));
        ASSERT_TRUE(send(0));
        EXPECT_TRUE(reports.waitFor(0));
        EXPECT_TRUE(watcher->setDispatchQueue(std::nullopt));
        queue.sync([] {});
        EXPECT_TRUE(reports.allOnTheQueue());
    }
    // The watcher is dropped before -1 ends the helper, which is then joined.
    watcher.reset();
    send(-1);
    helper.join();
}

}  // namespace
