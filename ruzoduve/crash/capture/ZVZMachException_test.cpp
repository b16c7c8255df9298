/*
 * Tests the Mach exception server against ZVZMachExceptionFake, a backend that queues requests and
 * keeps every reply and every exception-port change. The fake is driven through the real
 * registration, server thread and record writing. Each test points the context's path at a scratch
 * directory and the context's backend at the fake. serve() registers, starts the server on a fresh
 * static stack and posts one request. It then closes the fake and waits for the server's exit log
 * line before the checks read the fake's vectors. Other tests call registration, thread start or
 * recording directly without a server, or use the system backend or one that refuses every step.
 */
#include "ruzoduve/crash/capture/ZVZMachException.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/crash/SignalTable.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace {

// A kernel stand-in: hands the server queued requests, keeps its replies and every
// exception-port change.
class ZVZMachExceptionFake final : public crashrt::MachExceptionBackend {
  public:
    // Equal to taskSelf, so requests built with kTask pass the dispatcher's task check; any other
    // value counts as another task.
    static constexpr uint32_t kTask = 0x103;
    static constexpr uint32_t kEarlierPort = 0x777;

    struct PortChange {
        uint32_t mask, port;
    };

    uint32_t taskSelf() override { return kTask; }
    // Always succeeds with port 0x500, which the fake's other calls ignore.
    int allocateReceivePort(uint32_t* port) override {
        *port = 0x500;
        return crashrt::kMachKernSuccess;
    }
    int insertSendRight(uint32_t) override { return crashrt::kMachKernSuccess; }
    void deallocatePort(uint32_t) override {}
    // Records the claimed mask and reports a single earlier owner, of 0x2 only. Unregister
    // therefore makes one restore and one reset of the remaining bits.
    int swapExceptionPorts(uint32_t mask, uint32_t, int32_t, int32_t,
                           crashrt::MachPreviousPorts* previous) override {
        swappedMask = mask;
        // An earlier owner of bad accesses only.
        previous->count = 1;
        previous->masks[0] = 0x2;
        previous->ports[0] = kEarlierPort;
        previous->behaviors[0] = 1;
        previous->flavors[0] = 13;
        return crashrt::kMachKernSuccess;
    }
    // Locked because the server thread calls this; the test reads changes only after the server
    // has ended.
    int setExceptionPorts(uint32_t mask, uint32_t port, int32_t, int32_t) override {
        std::lock_guard lock(mutex_);
        changes.push_back({mask, port});
        return crashrt::kMachKernSuccess;
    }
    // Blocks until a request is queued or the fake is closed. The queue is checked first, so a
    // request posted just before closing is still served. Once the fake is closed and the queue is
    // empty, it sets serverDone_ and returns a non-success code, which ends the server loop.
    int receive(uint32_t, crashrt::MachExceptionRequest* request) override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !inbox_.empty() || closed_; });
        if (inbox_.empty()) {
            serverDone_ = true;
            cv_.notify_all();
            return 0x10004003;  // receive interrupted
        }
        *request = inbox_.front();
        inbox_.pop_front();
        return crashrt::kMachKernSuccess;
    }
    int send(const crashrt::MachExceptionReply& reply) override {
        std::lock_guard lock(mutex_);
        replies.push_back(reply);
        return crashrt::kMachKernSuccess;
    }

    void post(const crashrt::MachExceptionRequest& request) {
        std::lock_guard lock(mutex_);
        inbox_.push_back(request);
        cv_.notify_all();
    }
    // Lets the server's next receive fail (it ends) and waits for it.
    void closeAndWait() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        cv_.notify_all();
        // serverDone_ is set by the failing receive, not by the thread's return, so the server may
        // still be logging and exiting when this returns.
        cv_.wait(lock, [&] { return serverDone_; });
    }

    uint32_t swappedMask = 0;
    std::vector<PortChange> changes;
    std::vector<crashrt::MachExceptionReply> replies;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<crashrt::MachExceptionRequest> inbox_;
    bool closed_ = false, serverDone_ = false;
};

// Builds a request with fixed header bits 0x80001112, reply port 0x907 and id 2405, so the reply
// can be checked field by field. The thread name is the calling test thread's kernel id, so the
// dump marks a real thread as crashed. codeCount is the full size of codes, but at most two values
// are copied.
crashrt::MachExceptionRequest ZVZMachExceptionTestRequest(uint32_t task, int32_t exception,
                                                          std::vector<int64_t> codes) {
    crashrt::MachExceptionRequest request{};
    request.header.bits = 0x80001112;
    request.header.size = sizeof(request);
    request.header.remotePort = 0x907;
    request.header.id = 2405;
    request.thread.name = uint32_t(gettid());
    request.task.name = task;
    request.exception = exception;
    request.codeCount = uint32_t(codes.size());
    for (size_t i = 0; i < codes.size() && i < 2; ++i) request.codes[i] = codes[i];
    return request;
}

// One stack per server thread: a detached server still finishing its exit on a stack
// must not share it with the next test's server (a loaded machine delays that exit).
alignas(16) char gZVZMachExceptionTestStacks[16][kZVZStackSize];
// Index of the next unused stack; serve() asserts that it stays below 16, so the suite can start
// at most 16 servers.
size_t gZVZMachExceptionTestStacksUsed = 0;

class ZVZMachExceptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // EXPECT_EXIT below runs its statement in a child process. The threadsafe style re-runs
        // the test binary for it instead of forking a process that may hold other threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dir_ = zvz_test::makeScratchDirectory("mach");
        log_ = std::make_unique<zvz_test::ScopedLogContext>(dir_);
        path_ = (dir_ / kZVZMachExceptionFile).string();
        // path_ is a member so that the pointer stored in the context stays valid for the whole
        // test.
        context().path = path_.c_str();
        context().backend = &fake_;
        // Handing the signals back resets all seven; this process keeps its own.
        for (size_t i = 0; i < crashrt::kFatalSignalCount; ++i)
            sigaction(crashrt::kFatalSignals[i], nullptr, &saved_[i]);
    }
    void TearDown() override {
        for (size_t i = 0; i < crashrt::kFatalSignalCount; ++i)
            sigaction(crashrt::kFatalSignals[i], &saved_[i], nullptr);
        log_.reset();
    }
    // The contexts belong to the ScopedLogContext, which TearDown releases only after the signal
    // handlers are restored.
    ZVZMachReadOnlyContext& context() { return log_->readOnly().machException; }
    // The server thread runs on the 256 KiB stack the crash context sets aside for it, less
    // than ThreadSanitizer's own per-thread state needs: such tests skip under it.
    static bool serverThreadsCannotStart() {
#if defined(__SANITIZE_THREAD__)
        return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
        return true;
#else
        return false;
#endif
#else
        return false;
#endif
    }
    // A failing ASSERT here returns only from serve; the calling test still runs its own checks
    // against whatever the fake holds.
    void serve(const crashrt::MachExceptionRequest& request) {
        ASSERT_TRUE(ZVZMachExceptionRegister(&context(), 0));
        ASSERT_LT(gZVZMachExceptionTestStacksUsed, std::size(gZVZMachExceptionTestStacks));
        ASSERT_TRUE(ZVZMachExceptionThreadStart(
            &context(), gZVZMachExceptionTestStacks[gZVZMachExceptionTestStacksUsed++]));
        fake_.post(request);
        fake_.closeAndWait();
        // The server's last act is its exit line; after it nothing touches the contexts.
        // Bounded in real time, not in turns: a loaded machine may not run it for a while.
        const auto end = std::chrono::steady_clock::now() + lktest::allowingForLoad(20);
        // Polls the shared log every millisecond until the exit line appears or the allowance from
        // allowingForLoad(20) runs out, then requires the line.
        while (log_->log().find("Mach exception server thread exiting") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(log_->log().find("Mach exception server thread exiting"), std::string::npos);
    }

    ZVZMachExceptionFake fake_;
    std::filesystem::path dir_;
    std::unique_ptr<zvz_test::ScopedLogContext> log_;
    std::string path_;
    struct sigaction saved_[crashrt::kFatalSignalCount];
};

TEST_F(ZVZMachExceptionTest, ABadAccessAtZeroIsRecordedThePortsGivenBackAndTheKernelAnswered) {
    if (serverThreadsCannotStart())
        GTEST_SKIP() << "the server thread's stack is too small for ThreadSanitizer";
    // Exception 1 with first code 1 is a bad access that ZVZMachExceptionCodeName names
    // KERN_INVALID_ADDRESS.
    auto request = ZVZMachExceptionTestRequest(ZVZMachExceptionFake::kTask, 1, {1, 0});
    serve(request);
    EXPECT_EQ(fake_.swappedMask, 0x104Eu);
    // The earlier owner gets bad accesses back; the other kinds go to no port.
    ASSERT_EQ(fake_.changes.size(), 2u);
    EXPECT_EQ(fake_.changes[0].mask, 0x2u);
    EXPECT_EQ(fake_.changes[0].port, ZVZMachExceptionFake::kEarlierPort);
    EXPECT_EQ(fake_.changes[1].mask, 0x104Eu & ~0x2u);
    EXPECT_EQ(fake_.changes[1].port, crashrt::kMachPortNull);

    ASSERT_EQ(fake_.replies.size(), 1u);
    const auto& reply = fake_.replies[0];
    // 0x80001112 & 0x1F gives 0x12 and 2405 + 100 gives 2505. 36 is the reply's size, and
    // localPort 0 is the null port the reply sets.
    EXPECT_EQ(reply.header.bits, 0x12u);
    EXPECT_EQ(reply.header.size, 36u);
    EXPECT_EQ(reply.header.remotePort, 0x907u);
    EXPECT_EQ(reply.header.localPort, 0u);
    EXPECT_EQ(reply.header.id, 2505);
    EXPECT_EQ(std::memcmp(&reply.ndr, &crashrt::kMachNDR, sizeof(reply.ndr)), 0);
    EXPECT_EQ(reply.returnCode, crashrt::kMachKernSuccess);

    // The first section read is mach_exception; ZVZHandler's sections follow it, so "threads" is
    // looked for in any line.
    auto lines = ZVZFileReadSections(path_.c_str(), false);
    ASSERT_TRUE(lines && !lines->empty());
    const fnd::Value& mach = (*lines)[0]["mach_exception"];
    EXPECT_EQ(mach["exception"].integerValue(), 1);
    ASSERT_EQ(mach["codes"].count(), 2u);
    EXPECT_EQ(mach["codes"][0].integerValue(), 1);
    EXPECT_EQ(mach["codes"][1].integerValue(), 0);
    EXPECT_EQ(mach["name"].string(), "EXC_BAD_ACCESS");
    EXPECT_EQ(mach["code_name"].string(), "KERN_INVALID_ADDRESS");
    EXPECT_EQ(mach["original_ports"].integerValue(), 1);
    bool threads = false;
    for (const auto& line : *lines) threads |= line.dictionary().contains("threads");
    EXPECT_TRUE(threads);
}

TEST_F(ZVZMachExceptionTest, ARequestFromAnotherTaskFailsWithoutRecordingOrUnregistering) {
    if (serverThreadsCannotStart())
        GTEST_SKIP() << "the server thread's stack is too small for ThreadSanitizer";
    // Task 0x999 is not kTask, so the reply carries failure, the ports stay untouched, no file
    // appears and the crash flag stays clear.
    serve(ZVZMachExceptionTestRequest(0x999, 1, {2, 8}));
    EXPECT_TRUE(fake_.changes.empty());
    ASSERT_EQ(fake_.replies.size(), 1u);
    EXPECT_EQ(fake_.replies[0].returnCode, crashrt::kMachKernFailure);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(log_->writable().crashOccurred.load());
}

TEST_F(ZVZMachExceptionTest, AServerThreadThatCannotStartPutsTheEarlierPortsBack) {
    // Excluding 0x1000 claims 0x4E. The null stack makes the thread start fail with EINVAL, and
    // the undo restores 0x2 to the earlier owner, then resets 0x4E & ~0x2 = 0x4C. No server thread
    // starts, so this test also runs under ThreadSanitizer.
    ASSERT_TRUE(ZVZMachExceptionRegister(&context(), 0x1000));
    EXPECT_EQ(fake_.swappedMask, 0x4Eu);
    EXPECT_FALSE(ZVZMachExceptionThreadStart(&context(), nullptr));
    ASSERT_EQ(fake_.changes.size(), 2u);
    EXPECT_EQ(fake_.changes[0].port, ZVZMachExceptionFake::kEarlierPort);
    EXPECT_EQ(fake_.changes[1].mask, 0x4Cu);
    EXPECT_NE(log_->log().find("Unable to start thread"), std::string::npos);
}

TEST_F(ZVZMachExceptionTest, AnExceptionAfterARecordedCrashEndsTheProcessWithStatusOne) {
    auto request = ZVZMachExceptionTestRequest(ZVZMachExceptionFake::kTask, 1, {1, 0});
    // The first call marks a crash, so Record's own check finds one already and calls _exit(1) in
    // the child before opening any file.
    EXPECT_EXIT(
        {
            ZVZContextMarkAndCheckIfCrashed();
            ZVZMachExceptionRecord(&context(), request);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(ZVZMachExceptionTest, NamesAndCodeNamesFollowTheExceptionTable) {
    int64_t codes[2] = {2, 0};
    // Code 2 on exception 1 gives the protection failure name. A count of 0 gives nullptr even
    // though the array holds codes, exception 3 has no code names, and 4 is not in the name table.
    EXPECT_STREQ(ZVZMachExceptionCodeName(1, 2, codes), "KERN_PROTECTION_FAILURE");
    EXPECT_EQ(ZVZMachExceptionCodeName(1, 0, codes), nullptr);
    EXPECT_EQ(ZVZMachExceptionCodeName(3, 2, codes), nullptr);
    EXPECT_STREQ(ZVZMachExceptionName(12), "EXC_GUARD");
    EXPECT_EQ(ZVZMachExceptionName(4), nullptr);
}

// This kernel has no Mach exceptions: nothing is registered, no thread starts, and every
// report's log is spared the lines of a failure that is no failure here.
TEST_F(ZVZMachExceptionTest, ThisSystemHasNoMachExceptionsSoNothingIsRegisteredOrLogged) {
    // The system backend here reports no Mach exceptions, so Init must return before registering:
    // the thread stays 0 and no log line mentions "mach".
    EXPECT_FALSE(crashrt::systemMachExceptionBackend()->isAvailable());
    ZVZMachExceptionInit(&context(), 0, crashrt::systemMachExceptionBackend());
    EXPECT_EQ(context().thread, 0u);
    EXPECT_EQ(log_->log().find("mach"), std::string::npos) << log_->log();
}

// A kernel that has them but refuses a step: the step and the failure are logged.
TEST_F(ZVZMachExceptionTest, ARefusedRegistrationIsLogged) {
    // Every step refuses. Init stops at the first, the port allocation, so the logged number is
    // the backend's failure code and no thread starts.
    class Refusing final : public crashrt::MachExceptionBackend {
      public:
        uint32_t taskSelf() override { return 1; }
        int allocateReceivePort(uint32_t* port) override {
            *port = crashrt::kMachPortNull;
            return crashrt::kMachKernFailure;
        }
        int insertSendRight(uint32_t) override { return crashrt::kMachKernFailure; }
        void deallocatePort(uint32_t) override {}
        int swapExceptionPorts(uint32_t, uint32_t, int32_t, int32_t, crashrt::MachPreviousPorts*) override {
            return crashrt::kMachKernFailure;
        }
        int setExceptionPorts(uint32_t, uint32_t, int32_t, int32_t) override {
            return crashrt::kMachKernFailure;
        }
        int receive(uint32_t, crashrt::MachExceptionRequest*) override { return crashrt::kMachKernFailure; }
        int send(const crashrt::MachExceptionReply&) override { return crashrt::kMachKernFailure; }
    } refusing;
    ZVZMachExceptionInit(&context(), 0, &refusing);
    EXPECT_EQ(context().thread, 0u);
    EXPECT_NE(log_->log().find("Error: mach_port_allocate failed 5"), std::string::npos) << log_->log();
    EXPECT_NE(log_->log().find("Unable to register mach exception handler"), std::string::npos);
}

}  // namespace
