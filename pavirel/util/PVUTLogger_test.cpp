/*
 * Tests the logger's level gate, dating, cross-thread delivery, cap and shared debug level. Tests
 * that go through PVLog use the shared instance and compare entry counts against a value read
 * beforehand, since other tests leave entries there. Tests of the cap build their own logger and
 * call append directly. A DebugLevel object sets the process-wide level for a scope and restores
 * it, so one test's level does not leak into the next.
 */
#include "pavirel/util/PVUTLogger.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/TimeZone.h"

namespace {

size_t lineCount(const std::string& text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Nested objects restore in reverse order, each one to the level it saw at construction.
class DebugLevel {
  public:
    explicit DebugLevel(int level) : saved_(PVUTLogger::debugLevel()) { PVUTLogger::setDebugLevel(level); }
    ~DebugLevel() { PVUTLogger::setDebugLevel(saved_); }

  private:
    int saved_;
};

TEST(PVUTLogger, GateFollowsTheDebugLevel) {
    dispatch::VirtualClock clock;
    struct Case {
        int debugLevel;
        bool logged;
    };
    // PVLog at level 1 passes only when the debug level exceeds 1, so 0 and 1 block it while 2 and
    // 10 let it through.
    for (Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{10, true}}) {
        DebugLevel level(c.debugLevel);
        fnd::LogCapture capture;
        int64_t before = PVUTLogger::sharedInstance().entryCount();
        PVLog(1, "Peer %s appeared", "Player");
        // Runs pending work, so that a delivery posted to the main queue is counted too.
        clock.runUntilIdle();
        EXPECT_EQ(capture.count("Peer Player appeared"), c.logged ? 1u : 0u) << c.debugLevel;
        EXPECT_EQ(PVUTLogger::sharedInstance().entryCount() - before, c.logged ? 1 : 0) << c.debugLevel;
    }
}

TEST(PVUTLogger, DebugLevelIsAtMostIsTheComplementOfTheGate) {
    struct Case {
        int debugLevel;
        bool atMostOne;
    };
    for (Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{10, false}}) {
        DebugLevel level(c.debugLevel);
        EXPECT_EQ(PVDebugLevelIsAtMost(1), c.atMostOne) << c.debugLevel;
        // exactly one of "logs at level 1" and "at most 1"
        EXPECT_NE(1 < PVUTLogger::debugLevel(), PVDebugLevelIsAtMost(1));
    }
}

TEST(PVUTLogger, EntryIsDatedAndFormatted) {
    dispatch::VirtualClock clock(1000.0, fnd::Date::fromUnix(1'700'000'000.25));
    DebugLevel level(10);
    auto& logger = PVUTLogger::sharedInstance();
    auto saved = logger.formatter();
    logger.setFormatter(
        std::make_shared<fnd::DateFormatter>("yyyy-MM-dd HH:mm:ss.SSS", fnd::TimeZone::utc()));
    // log() is read with no clock step, so this relies on the call being delivered within PVLog on
    // the test's main thread.
    PVLog(1, "Publishing service %s", "Player (Studio iPad)");
    std::string text = logger.log();
    logger.setFormatter(saved);
    ASSERT_GE(text.size(), 1u);
    // Searches backward from just before the trailing line break, so last holds the final entry
    // together with its own break.
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(last, "2023-11-14 22:13:20.250: Publishing service Player (Studio iPad)\n");
}

TEST(PVUTLogger, BackgroundCallReachesTheTextOnTheMainQueueWithTheTimeOfTheCall) {
    dispatch::VirtualClock clock(1000.0, fnd::Date::fromUnix(1'700'000'000.0));
    DebugLevel level(10);
    auto& logger = PVUTLogger::sharedInstance();
    auto saved = logger.formatter();
    logger.setFormatter(std::make_shared<fnd::DateFormatter>("HH:mm:ss.SSS", fnd::TimeZone::utc()));
    fnd::LogCapture capture;
    int64_t before = logger.entryCount();
    // A thread that is not the main thread only posts the delivery, so after the join the text is
    // still untouched.
    std::thread([] { PVLog(1, "from the listener"); }).join();
    EXPECT_EQ(logger.entryCount(), before);  // not yet: waits for the main queue
    EXPECT_FALSE(capture.contains("from the listener"));
    clock.advance(2.0);  // the main queue runs during the first settle, before time moves
    EXPECT_EQ(logger.entryCount(), before + 1);
    EXPECT_TRUE(capture.contains("from the listener"));
    // The formatter has no date part, and the time shown is the one read inside PVLog on the
    // background thread.
    EXPECT_NE(logger.log().find("22:13:20.000: from the listener\n"), std::string::npos);
    logger.setFormatter(saved);
}

TEST(PVUTLogger, ManyThreadsLogWhileTheLevelChanges) {
    dispatch::VirtualClock clock;
    DebugLevel level(10);
    auto& logger = PVUTLogger::sharedInstance();
    int64_t before = logger.entryCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Four threads times 100 calls each give the 400 entries expected below.
            for (int i = 0; i < 100; ++i) PVLog(1, "thread %d line %d", t, i);
        });
    }
    // Readers of the level on other threads (render threads ask it) meet a writer here.
    threads.emplace_back([] {
        // The level alternates between 10 and 11, both above 1, so every call passes the gate in
        // whatever order the threads run.
        for (int i = 0; i < 100; ++i) PVUTLogger::setDebugLevel(10 + i % 2);
    });
    for (auto& t : threads) t.join();
    clock.runUntilIdle();
    EXPECT_EQ(logger.entryCount() - before, 400);
}

TEST(PVUTLogger, CapDropsTheOldestLine) {
    struct Case {
        int debugLevel;
        size_t cap;
    };
    for (Case c : {Case{0, 1000}, Case{10, 8000}}) {
        DebugLevel level(c.debugLevel);
        PVUTLogger logger;
        // These are entries 0 to cap-1, and previous stays below cap, so nothing is dropped yet.
        for (size_t i = 0; i < c.cap; ++i) logger.append("entry " + std::to_string(i));
        EXPECT_EQ(lineCount(logger.log()), c.cap);
        EXPECT_EQ(firstLine(logger.log()), "entry 0");
        // Here previous equals cap, so the oldest line goes and the line count stays at cap.
        logger.append("entry " + std::to_string(c.cap));
        EXPECT_EQ(lineCount(logger.log()), c.cap) << c.debugLevel;
        EXPECT_EQ(firstLine(logger.log()), "entry 1");
        // entryCount keeps counting the dropped entries.
        EXPECT_EQ(logger.entryCount(), int64_t(c.cap + 1));
    }
}

TEST(PVUTLogger, CapIsReadAtEveryAppend) {
    PVUTLogger logger;
    {
        DebugLevel level(10);
        // Under cap 8000 all 1500 entries stay.
        for (int i = 0; i < 1500; ++i) logger.append("e" + std::to_string(i));
        EXPECT_EQ(lineCount(logger.log()), 1500u);
    }
    DebugLevel level(0);
    logger.append("next");  // over the cap of 1000: one line goes per append, not all at once
    EXPECT_EQ(lineCount(logger.log()), 1500u);
    EXPECT_EQ(firstLine(logger.log()), "e1");
}

TEST(PVUTLogger, MultiLineMessageLosesOneLinePerLaterAppend) {
    DebugLevel level(0);
    PVUTLogger logger;
    logger.append("a\nb\nc");
    // With the first message this makes 1000 entries, and no drop happens until the next append.
    for (int i = 0; i < 999; ++i) logger.append("x");
    EXPECT_EQ(firstLine(logger.log()), "a");
    // Each later append removes text only up to the first line break, which is one line of the
    // three-line message.
    logger.append("y");
    EXPECT_EQ(firstLine(logger.log()), "b");
    logger.append("z");
    EXPECT_EQ(firstLine(logger.log()), "c");
}

TEST(PVUTLogger, EmptyEntryAddsNoLineBreakToAnEmptyText) {
    PVUTLogger logger;
    // The text stays empty, yet the count still moves.
    logger.append("");
    EXPECT_EQ(logger.log(), "");
    EXPECT_EQ(logger.entryCount(), 1);
    logger.append("x");
    logger.append("");
    // The text is "x" and its break, then the empty entry and its break, since the text was no
    // longer empty.
    EXPECT_EQ(logger.log(), "x\n\n");
}

TEST(PVUTLogger, DebugLevelIsSharedByEveryLogger) {
    DebugLevel level(3);
    PVUTLogger a, b;
    // debugLevel is static, so calling it through an object reads the same process-wide atomic.
    EXPECT_EQ(a.debugLevel(), 3);
    b.setDebugLevel(7);
    EXPECT_EQ(a.debugLevel(), 7);
    EXPECT_EQ(PVUTLogger::sharedInstance().debugLevel(), 7);
}

}  // namespace
