/*
 * Tests that ThreadCapture stops every other thread, records each one's name, register context and
 * queue label, refuses a second capture while one is held, and lets the threads run again after
 * resumeOthers(). Each worker spins on its own counter, so a counter that stands still shows the
 * thread is held, and one that moves again shows it was resumed. The second test blocks the
 * capture signal in one thread and checks that this thread is listed as not captured, with a zero
 * PC, and keeps running. installHandler() is called before any suspendOthers().
 */
#include "platform/crash/ThreadCapture.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The label reader returns this per-thread value, and the test expects each captured thread's
// queueLabel to match what that thread stored here.
thread_local const char* tThreadCaptureTestLabel = nullptr;
const char* ThreadCaptureTestLabel() {
    return tThreadCaptureTestLabel;
}

TEST(ThreadCaptureTest, StopsReadsAndResumesEveryOtherThread) {
    ASSERT_TRUE(crashrt::ThreadCapture::installHandler());
    crashrt::ThreadCapture::setQueueLabelReader(ThreadCaptureTestLabel);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<uint64_t> progress[3] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // Everything is captured by reference except i, which is copied so each worker keeps its
        // own index.
        threads.emplace_back([&, i] {
            std::string name = "capture-" + std::to_string(i);
            pthread_setname_np(pthread_self(), name.c_str());
            // Only capture-1 sets a label, so the loop below checks both a set label and a null
            // one.
            tThreadCaptureTestLabel = i == 1 ? "queue.one" : nullptr;
            // Incremented after the name and label are set; the main thread waits for all 3 so
            // that both are in place before the capture.
            started.fetch_add(1);
            while (!stop.load()) progress[i].fetch_add(1, std::memory_order_relaxed);
        });
    }
    while (started.load() < 3) std::this_thread::yield();

    // The count includes the calling thread and any other threads in the process, which is why the
    // test checks for at least 4 rather than exactly 4.
    size_t count = crashrt::ThreadCapture::suspendOthers();
    ASSERT_GE(count, 4u);
    // Held still: no worker moves while the dump reads them.
    uint64_t before[3];
    for (int i = 0; i < 3; ++i) before[i] = progress[i].load();
    // During the 20 ms of real sleep, any worker still running would have moved its counter.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(progress[i].load(), before[i]);
    int current = 0, named = 0;
    for (size_t i = 0; i < count; ++i) {
        const crashrt::CapturedThread& thread = crashrt::ThreadCapture::thread(i);
        if (thread.isCurrent) {
            ++current;
            continue;
        }
        // Skips threads this test did not start; 8 is the length of "capture-".
        if (std::strncmp(thread.name, "capture-", 8) != 0) continue;
        ++named;
        EXPECT_TRUE(thread.captured);
        // A nonzero PC shows the register context was filled in, unlike the zeroed context of a
        // thread that never answered.
        EXPECT_NE(thread.context.registers[crashrt::kMachineRegisterPC], 0u);
        if (std::strcmp(thread.name, "capture-1") == 0)
            EXPECT_STREQ(thread.queueLabel, "queue.one");
        else
            EXPECT_EQ(thread.queueLabel, nullptr);
    }
    // Exactly one entry is the thread that asked for the capture.
    EXPECT_EQ(current, 1);
    EXPECT_EQ(named, 3);
    // A second dump while one is running is refused.
    EXPECT_EQ(crashrt::ThreadCapture::suspendOthers(), 0u);
    EXPECT_TRUE(crashrt::ThreadCapture::resumeOthers());
    // Waits until each counter moves again, which proves every worker was resumed; this would hang
    // if one stayed stopped.
    for (int i = 0; i < 3; ++i) {
        uint64_t resumedFrom = progress[i].load();
        while (progress[i].load() == resumedFrom) std::this_thread::yield();
    }
    // Set only after the resume, because a stopped worker could not see the flag.
    stop.store(true);
    for (auto& thread : threads) thread.join();
}

TEST(ThreadCaptureTest, AThreadThatCannotAnswerIsLeftRunningWithAZeroContext) {
    ASSERT_TRUE(crashrt::ThreadCapture::installHandler());
    std::atomic<bool> stop{false}, blocked{false};
    std::atomic<uint64_t> progress{0};
    // The capture signal is blocked in this thread, so it cannot answer a capture request.
    std::thread deaf([&] {
        sigset_t capture;
        sigemptyset(&capture);
        sigaddset(&capture, crashrt::ThreadCapture::captureSignal());
        pthread_sigmask(SIG_BLOCK, &capture, nullptr);
        pthread_setname_np(pthread_self(), "capture-deaf");
        blocked.store(true);
        while (!stop.load()) progress.fetch_add(1, std::memory_order_relaxed);
    });
    while (!blocked.load()) std::this_thread::yield();
    size_t count = crashrt::ThreadCapture::suspendOthers();
    bool found = false;
    for (size_t i = 0; i < count; ++i) {
        const crashrt::CapturedThread& thread = crashrt::ThreadCapture::thread(i);
        // Every entry that is neither the caller nor captured must have a zero PC, and at least
        // one such entry (the deaf thread) must exist.
        if (thread.isCurrent || thread.captured) continue;
        found = true;
        EXPECT_EQ(thread.context.registers[crashrt::kMachineRegisterPC], 0u);
    }
    EXPECT_TRUE(found);
    // The counter keeps moving while the others are held, which shows this thread was never
    // stopped.
    uint64_t during = progress.load();
    while (progress.load() == during) std::this_thread::yield();  // still running
    // Resuming still succeeds even though one thread was never stopped.
    EXPECT_TRUE(crashrt::ThreadCapture::resumeOthers());
    stop.store(true);
    deaf.join();
    // The signal stays pending on the finished thread; nothing else is affected.
}

}  // namespace
