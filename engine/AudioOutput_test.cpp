#include "engine/AudioOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/audio/ManualDriver.h"
#include "platform/audio/OutputDriver.h"
#include "platform/audio/OutputUnit.h"
#include "platform/foundation/LaunchTrace.h"

namespace {

// Produces a running frame counter on both channels: left = n, right = -n.
struct CountingProducer {
    std::atomic<int> calls{0};
    float next = 0;
    std::thread::id lastThread;
    std::atomic<bool> holdInWorker{false};  // when set, waits while on a non-test thread
    std::atomic<bool> inside{false};
    std::thread::id testThread = std::this_thread::get_id();

    static void produce(void* user, float* out) {
        auto* self = static_cast<CountingProducer*>(user);
        self->inside.store(true);
        while (self->holdInWorker.load() && std::this_thread::get_id() != self->testThread)
            std::this_thread::yield();
        for (int i = 0; i < 1024; ++i) {
            out[2 * i] = self->next;
            out[2 * i + 1] = -self->next;
            self->next += 1;
        }
        self->lastThread = std::this_thread::get_id();
        self->calls.fetch_add(1);
        self->inside.store(false);
    }
};

class AudioOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        audio::ManualDriver::install();
        output.setup(44100, 2, 1024, &CountingProducer::produce, &producer);
    }
    void TearDown() override {
        output.stop();
        audio::setOutputDriverFactory({});
    }
    audio::ManualDriver& driver() { return *audio::ManualDriver::of(*output.unit()); }
    void waitForRefill() {
        while (output.pendingBlock() >= 0) std::this_thread::yield();
        output.exclusive([] {});  // and the worker has let go of the lock
    }

    CountingProducer producer;
    AudioOutput output;
};

TEST_F(AudioOutputTest, StartPlaysPrefilledBlockOneAndMarksBlockZero) {
    output.start();
    EXPECT_TRUE(output.isRunning());
    EXPECT_EQ(producer.calls.load(), 1);
    EXPECT_EQ(output.framesLeft(), 0);
    auto out = driver().pull(1024);  // exactly one block: refilled at the next switch
    EXPECT_EQ(output.currentBlock(), 1);
    EXPECT_EQ(output.pendingBlock(), 0);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2 * 1023], 1023.0f);
    EXPECT_EQ(producer.calls.load(), 1);
}

// Device requests of every size are served from the blocks in order, across switches.
TEST_F(AudioOutputTest, PullsOfAnySizeServeTheBlocksInOrder) {
    for (uint32_t n : {256u, 512u, 1024u, 1500u}) {
        SCOPED_TRACE(n);
        output.stop();
        producer.next = 0;
        output.start();
        float expected = 0;
        for (int cycle = 0; cycle < 12; ++cycle) {
            auto out = driver().pull(n);
            if (n < 1024) waitForRefill();  // larger requests leave the refill for the next switch
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(out[2 * i], expected) << "cycle " << cycle << " frame " << i;
                ASSERT_EQ(out[2 * i + 1], -expected);
                expected += 1;
            }
            // What is left of the block being played: the screen's position leans on it.
            const uint32_t played = (uint32_t(cycle) + 1) * n;
            EXPECT_EQ(output.framesLeft(), int32_t((1024 - played % 1024) % 1024)) << "cycle " << cycle;
            if (n >= 1024) EXPECT_EQ(producer.lastThread, std::this_thread::get_id()) << "refill at the switch";
        }
        EXPECT_EQ(output.underruns(), 0u);
    }
}

TEST_F(AudioOutputTest, SmallRequestsRefillOnTheWorkerThread) {
    output.start();
    producer.lastThread = {};
    driver().pull(256);
    waitForRefill();
    EXPECT_EQ(producer.calls.load(), 2);
    EXPECT_NE(producer.lastThread, std::this_thread::get_id());
    EXPECT_NE(producer.lastThread, std::thread::id{});
}

// The device thread never waits for a refill that is still producing: that cycle
// is silent and the next one, once the block is ready, goes on in order.
TEST_F(AudioOutputTest, LateRefillGivesSilenceNotAWait) {
    output.start();
    producer.holdInWorker.store(true);
    driver().pull(256);  // switch: block 0 goes to the worker, which is held
    while (!producer.inside.load()) std::this_thread::yield();
    driver().pull(768);  // rest of block 1
    auto late = driver().pull(256);
    for (float v : late) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(output.underruns(), 1u);
    producer.holdInWorker.store(false);
    waitForRefill();
    auto next = driver().pull(256);
    EXPECT_EQ(next[0], 1024.0f);
}

TEST_F(AudioOutputTest, StopWaitsForRefillInFlightAndClears) {
    output.start();
    producer.holdInWorker.store(true);
    driver().pull(256);
    while (!producer.inside.load()) std::this_thread::yield();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        output.stop();
        stopped.store(true);
    });
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(stopped.load()) << "stop returned while the producer was still writing";
    producer.holdInWorker.store(false);
    stopper.join();
    EXPECT_FALSE(output.isRunning());
    EXPECT_EQ(output.pendingBlock(), -1);
    EXPECT_EQ(audio::ManualDriver::of(*output.unit()), nullptr);
}

TEST_F(AudioOutputTest, StartAndStopAreIdempotentAndRestartFromAFreshBlock) {
    output.stop();  // not running: nothing
    output.start();
    output.start();
    EXPECT_EQ(producer.calls.load(), 1);
    driver().pull(1024);
    driver().pull(1024);
    output.stop();
    output.stop();
    int before = producer.calls.load();
    output.start();
    EXPECT_EQ(producer.calls.load(), before + 1);
    auto out = driver().pull(4);
    EXPECT_EQ(out[0], float(before * 1024));  // the fresh block, not a leftover
}

// While exclusive() runs, a device switch cannot produce: those cycles are silent and
// counted, nothing is lost, and once it returns the blocks play on in order.
TEST_F(AudioOutputTest, ExclusiveKeepsTheProducerOut) {
    output.start();
    output.exclusive([&] {
        auto first = driver().pull(1024);
        auto second = driver().pull(16);
        for (float v : first) ASSERT_EQ(v, 0.0f);
        for (float v : second) ASSERT_EQ(v, 0.0f);
    });
    EXPECT_EQ(producer.calls.load(), 1) << "only start() produced";
    EXPECT_EQ(output.underruns(), 2u);
    auto out = driver().pull(1024);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(out[size_t(2 * i)], float(i)) << "block 1, from its first frame";
    driver().pull(1024);
    EXPECT_EQ(producer.calls.load(), 2) << "and block 0 is produced at the next switch";
}

// A device that refuses to start leaves the output stopped (isRunning() says so, the
// screen's next play tries again) and produces nothing more; the next start that the
// device accepts plays a fresh block.
TEST(AudioOutputStart, ADeviceThatRefusesLeavesTheOutputStoppedUntilAStartSucceeds) {
    struct RefusingDriver : audio::OutputDriver {
        audio::Status open(audio::OutputUnit&, double, uint32_t, uint32_t) override { return -1; }
        void close() override {}
        const char* name() const override { return "refusing"; }
    };
    audio::setOutputDriverFactory([] { return std::make_unique<RefusingDriver>(); });
    CountingProducer producer;
    AudioOutput output;
    output.setup(44100, 2, 1024, &CountingProducer::produce, &producer);
    ASSERT_NE(output.unit(), nullptr);
    output.start();
    EXPECT_FALSE(output.isRunning());
    EXPECT_FALSE(output.unit()->running());
    EXPECT_EQ(producer.calls.load(), 1);

    audio::ManualDriver::install();
    output.start();
    EXPECT_TRUE(output.isRunning());
    auto* manual = audio::ManualDriver::of(*output.unit());
    ASSERT_NE(manual, nullptr);
    auto out = manual->pull(4);
    EXPECT_EQ(out[0], 1024.0f) << "the block the successful start produced";
    output.stop();
    audio::setOutputDriverFactory({});
}

// A second setup keeps the one output unit (the bus port that taps it stays attached) but
// takes the new producer and block size, and stops a running output first.
TEST_F(AudioOutputTest, ASecondSetupKeepsTheUnitAndTakesTheNewProducer) {
    output.start();
    const auto unit = output.unit();
    CountingProducer other;
    other.next = 5000;
    output.setup(44100, 2, 1024, &CountingProducer::produce, &other);
    EXPECT_FALSE(output.isRunning());
    EXPECT_EQ(output.unit(), unit);
    output.start();
    auto out = audio::ManualDriver::of(*output.unit())->pull(2);
    waitForRefill();  // the switch handed block 0 to the worker
    EXPECT_EQ(out[0], 5000.0f);
    EXPECT_EQ(other.calls.load(), 2) << "the block start() made and the refill after the first switch";
    EXPECT_EQ(producer.calls.load(), 1) << "the first producer is not called again";
}

}  // namespace

// The first sound is noted at the cycle that hands the device a non-silent frame, not at
// the refill that produced it, and only while armed.
TEST_F(AudioOutputTest, FirstSoundIsNotedWhenTheDeviceGetsTheFirstNonSilentFrame) {
    output.start();
    driver().pull(4);
    EXPECT_EQ(output.firstSoundAt(), 0.0) << "not armed";

    output.stop();
    producer.next = 0;
    output.start();
    output.watchForFirstSound();
    auto silent = driver().pull(1);  // frame 0 is silent on both channels
    ASSERT_EQ(silent[0], 0.0f);
    EXPECT_EQ(output.firstSoundAt(), 0.0);
    const double before = fnd::LaunchTrace::now();
    driver().pull(1);  // frame 1 is not
    const double after = fnd::LaunchTrace::now();
    EXPECT_GE(output.firstSoundAt(), before);
    EXPECT_LE(output.firstSoundAt(), after);

    const double first = output.firstSoundAt();
    driver().pull(8);
    EXPECT_EQ(output.firstSoundAt(), first) << "noted once";
    output.watchForFirstSound();
    EXPECT_EQ(output.firstSoundAt(), 0.0) << "arming again forgets the earlier note";
}
