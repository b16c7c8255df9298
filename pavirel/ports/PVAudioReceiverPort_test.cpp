/*
 * Exercises PVAudioReceiverPort under a manual audio driver and a virtual clock, so render calls
 * are made by hand and queued work runs only when runUntilIdle is called. Each test gets a port
 * from the fixture and feeds it constant-value sources. The tests check mixing, muting, monitoring
 * of the mix through the monitor ring, scratch allocation counts, rendering without allocations,
 * per-source delivery and session interruptions. One helper hands tests the port's lock, so a test
 * can hold it against the render path. The other hands them the monitor ring, so they can fill and
 * drain it directly.
 */
#include "pavirel/ports/PVAudioReceiverPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "pavirel/ports/testing/AllocationGuard.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/OutputDriver.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/VirtualClock.h"

// Hands tests the port's lock and its monitor ring; holding the returned mutex makes the try-lock
// in monitor render fail.
struct PVAudioReceiverPortTestAccess {
    static std::mutex& mutex(PVAudioReceiverPort& p) { return p.mutex_; }
    static PVCircularBuffer* ring(PVAudioReceiverPort& p) { return &p.monitorBuffer_; }
};

namespace {

// A source that produces a constant value in step with its consumer.
class RPConstantSource : public PVAudioSource {
public:
    // The base gets a fresh port of its own and a 44100 Hz rate; per-source delivery later
    // addresses the source through that port.
    explicit RPConstantSource(float v) : PVAudioSource(std::make_shared<PVPort>(), 44100), value(v) {}
    PVAudioSourceFunctionTable functionTable() const override {
        PVAudioSourceFunctionTable t;
        // Writes every requested frame of each buffer: the first min(frames, available) carry
        // value, the rest are zeros, and only those are debited. With 300 available and 512 asked,
        // frames 0 to 299 hold value, 300 to 511 are zero and available drops to 0.
        t.render = [](void* s, audio::BufferList* list, uint32_t frames, const audio::TimeStamp*) {
            auto* c = static_cast<RPConstantSource*>(s);
            const uint32_t got = std::min(frames, c->available);
            c->available -= got;
            if (list)
                for (uint32_t b = 0; b < list->count; ++b)
                    for (uint32_t k = 0; k < frames; ++k)
                        static_cast<float*>(list->buffers[b].data)[k] = k < got ? c->value : 0.0f;
        };
        // Reports frames credited but not yet rendered, with an all-zero timestamp.
        t.peek = [](void* s, audio::TimeStamp* ts) {
            if (ts) *ts = {};
            return static_cast<RPConstantSource*>(s)->available;
        };
        t.setPriming = [](void*, bool) {};
        t.isIdle = [](void*) { return false; };
        // Credits frames that a later render may consume, so the source yields only what its
        // consumer has announced.
        t.receive = [](void* s, const audio::TimeStamp*, uint32_t frames) {
            static_cast<RPConstantSource*>(s)->available += frames;
        };
        return t;
    }
    uint32_t minimumJitterBufferLength() const override { return 0; }
    float value;
    uint32_t available = 0;
};

// Two mono float buffers of 4096 samples each; byteSize is frames × 4 bytes, so frames must stay
// at or below 4096.
struct RPList {
    std::vector<float> l = std::vector<float>(4096), r = std::vector<float>(4096);
    audio::BufferList list{};
    explicit RPList(uint32_t frames) {
        list.count = 2;
        list.buffers[0] = {1, frames * 4, l.data()};
        list.buffers[1] = {1, frames * 4, r.data()};
    }
};

struct ReceiverPortTest : ::testing::Test {
    dispatch::VirtualClock clock;
    std::shared_ptr<PVAudioReceiverPort> port;
    void SetUp() override {
        audio::ManualDriver::install();
        port = PVAudioReceiverPort::create("Audio Input", "Input");
    }
    void TearDown() override {
        // The port is released before the output driver factory is cleared, so its teardown runs
        // while the manual driver is still installed.
        port.reset();
        audio::setOutputDriverFactory({});
    }
    void unmute() {
        port->unmuteWithFadeDuration(0.0, nullptr);
        RPList o(512);
        PVAudioReceiverPortReceive(port.get(), nullptr, &o.list, 512, nullptr);
        clock.runUntilIdle();
    }
    // Fills the monitor ring with `frames` frames counting up from 1.
    void fillMonitor(uint32_t frames) {
        // Values start at 1, so a zero in rendered output can only be inserted silence.
        std::vector<float> l(frames), r(frames);
        for (uint32_t k = 0; k < frames; ++k) l[k] = r[k] = float(k + 1);
        audio::BufferList list{};
        list.count = 2;
        list.buffers[0] = {1, frames * 4, l.data()};
        list.buffers[1] = {1, frames * 4, r.data()};
        // ASSERT_TRUE in a void helper returns only from the helper; the calling test goes on.
        ASSERT_TRUE(PVBCopyBL(PVAudioReceiverPortTestAccess::ring(*port), &list, nullptr, frames, port->monitorFormat()));
    }
};

TEST_F(ReceiverPortTest, DeliversTheMixOnceUnmutedAndMonitorsIt) {
    auto a = std::make_shared<RPConstantSource>(0.25f), b = std::make_shared<RPConstantSource>(0.5f);
    port->mixer()->setSources({a, b});
    EXPECT_TRUE(port->connected());
    RPList o(512);
    // The buffer is reused, so only the last slice is checked; sample 500 stays zero while the
    // port is muted.
    for (int i = 0; i < 10; ++i) PVAudioReceiverPortReceive(port.get(), nullptr, &o.list, 512, nullptr);
    EXPECT_EQ(o.l[500], 0.0f);  // the port starts muted
    // A 0.01 s fade is about 441 frames at 44100 Hz, well under ten 512-frame slices, so sample
    // 500 then carries the full mix 0.25 + 0.5 = 0.75.
    port->unmuteWithFadeDuration(0.01, nullptr);
    port->setAutomaticMonitoring(true);
    for (int i = 0; i < 10; ++i) PVAudioReceiverPortReceive(port.get(), nullptr, &o.list, 512, nullptr);
    EXPECT_NEAR(o.l[500], 0.75f, 1e-5);
    // At least one full slice of the mix must reach the monitor ring once monitoring is on.
    EXPECT_GE(PVBPeekBL(PVAudioReceiverPortTestAccess::ring(*port), nullptr, port->monitorFormat()), 512u);
}

TEST_F(ReceiverPortTest, SameFormatTwiceReallocatesNothing) {
    const int before = port->scratchAllocations();
    port->setClientFormat(PVAudioStreamFormatStereoFloat(48000));
    port->setClientFormat(PVAudioStreamFormatStereoFloat(48000));
    // The first call changes the format and allocates scratch once; the identical second call is
    // skipped, so the count rises by exactly one.
    EXPECT_EQ(port->scratchAllocations(), before + 1);
}

TEST_F(ReceiverPortTest, SeparateDeliveryMonitorsAtTheClientRate) {
    port->setClientFormat(PVAudioStreamFormatStereoFloat(48000));
    port->setReceiveMixedAudio(false);
    port->setAutomaticMonitoring(true);
    // With separate delivery the monitor takes the client format's 48000 Hz stereo layout.
    EXPECT_EQ(port->monitorFormat().sampleRate, 48000.0);
    EXPECT_EQ(port->monitorFormat().channelsPerFrame, 2u);
}

TEST_F(ReceiverPortTest, MonitorRenderCases) {
    auto a = std::make_shared<RPConstantSource>(0.25f);
    port->mixer()->setSources({a});  // live
    port->setAutomaticMonitoring(true);
    // Each case fills the ring with frames numbered 1 to held, renders asked frames, then checks
    // the first left sample, the last right sample and what the ring still holds.
    struct Case {
        const char* name;
        uint32_t held, asked;
        float first, last;    // output frames 0 and asked - 1
        uint32_t remaining;  // frames left in the ring
    } cases[] = {
        {"three more: the 3 oldest dropped", 515, 512, 4, 515, 0},
        {"two more: nothing dropped", 514, 512, 1, 512, 2},
        {"100 fewer: silence first", 412, 512, 0, 412, 0},
    };
    // A surplus above one frame is dropped from the oldest end: 515 held for 512 asked drops
    // frames 1 to 3, so output runs 4 to 515 and the ring empties. With 514 held the surplus of
    // two is kept: output runs 1 to 512 and 2 frames remain. A shortfall is padded at the front:
    // 412 held yields 100 zeros, then 1 to 412.
    for (const auto& c : cases) {
        uint32_t all = 8192;
        // Dequeuing up to 8192 frames with no destination discards whatever earlier cases or live
        // rendering left in the ring.
        PVBDequeueBLFrames(PVAudioReceiverPortTestAccess::ring(*port), &all, nullptr, nullptr, port->monitorFormat());
        fillMonitor(c.held);
        RPList o(c.asked);
        audio::RenderActionFlags flags = 0;
        audio::TimeStamp ts;
        PVAudioReceiverPortMonitorRender(port.get(), &flags, &ts, 0, c.asked, &o.list);
        EXPECT_EQ(o.l[0], c.first) << c.name;
        EXPECT_EQ(o.r[c.asked - 1], c.last) << c.name;
        EXPECT_EQ(PVBPeekBL(PVAudioReceiverPortTestAccess::ring(*port), nullptr, port->monitorFormat()), c.remaining)
            << c.name;
        // Only the shortfall case checks index 99, the last padded frame before sample 1.
        if (std::string(c.name).find("100") != std::string::npos) {
            EXPECT_EQ(o.l[99], 0.0f);
        }
    }
    // With the lock held elsewhere only the silence flag is set.
    RPList o(512);
    // A sentinel that any write by render would overwrite.
    o.l[0] = 7;
    // Holding the port's lock makes monitor render's try-lock fail, so it returns without touching
    // the buffer.
    std::lock_guard guard(PVAudioReceiverPortTestAccess::mutex(*port));
    audio::RenderActionFlags flags = 0;
    audio::TimeStamp ts;
    PVAudioReceiverPortMonitorRender(port.get(), &flags, &ts, 0, 512, &o.list);
    EXPECT_NE(flags & audio::render::outputIsSilence, 0u);
    EXPECT_EQ(o.l[0], 7.0f);
}

TEST_F(ReceiverPortTest, RenderFunctionsDoNotAllocate) {
    auto a = std::make_shared<RPConstantSource>(0.25f), b = std::make_shared<RPConstantSource>(0.5f);
    port->mixer()->setSources({a, b});
    port->unmuteWithFadeDuration(0.01, nullptr);
    port->setAutomaticMonitoring(true);
    RPList o(512), m(512);
    // Setup allocations happen before the guard is armed; only the twenty receive and monitor
    // render cycles are counted.
    allocation_guard::count = 0;
    allocation_guard::active = true;
    for (int i = 0; i < 20; ++i) {
        PVAudioReceiverPortReceive(port.get(), nullptr, &o.list, 512, nullptr);
        audio::RenderActionFlags flags = 0;
        audio::TimeStamp ts;
        PVAudioReceiverPortMonitorRender(port.get(), &flags, &ts, 0, 512, &m.list);
    }
    allocation_guard::active = false;
    EXPECT_EQ(allocation_guard::count, 0);
}

TEST_F(ReceiverPortTest, SeparateDeliveryReadsEachSourcePort) {
    auto a = std::make_shared<RPConstantSource>(0.25f), b = std::make_shared<RPConstantSource>(0.5f);
    port->setReceiveMixedAudio(false);
    port->mixer()->setSources({a, b});
    port->unmuteWithFadeDuration(0.0, nullptr);
    RPList oa(512), ob(512);
    for (int i = 0; i < 10; ++i) {
        // Passing a source's port as the second argument asks for that source's signal alone
        // rather than the mix.
        PVAudioReceiverPortReceive(port.get(), a->port().get(), &oa.list, 512, nullptr);
        PVAudioReceiverPortReceive(port.get(), b->port().get(), &ob.list, 512, nullptr);
        // The time slice is ended only after both sources have been read.
        PVAudioReceiverPortEndTimeSlice(port.get(), nullptr);
    }
    EXPECT_NEAR(oa.l[500], 0.25f, 1e-5);
    EXPECT_NEAR(ob.r[500], 0.5f, 1e-5);
}

TEST_F(ReceiverPortTest, InterruptionsStopAndResumeTheMonitorAndRouteChangesTakeTheSessionsRate) {
    port->mixer()->setSources({std::make_shared<RPConstantSource>(0.25f)});
    port->setAutomaticMonitoring(true);
    ASSERT_NE(port->monitorUnit(), nullptr);
    ASSERT_TRUE(port->monitorUnit()->running());
    auto& session = audio::Session::shared();
    // The start of an interruption stops the monitor unit at once, with no clock run needed.
    session.postInterruption(audio::Session::InterruptionType::Began);
    EXPECT_FALSE(port->monitorUnit()->running());
    session.postInterruption(audio::Session::InterruptionType::Ended);  // without "should resume"
    // An end without the resume option must leave the unit stopped even after queued work runs.
    clock.runUntilIdle();
    EXPECT_FALSE(port->monitorUnit()->running());
    session.postInterruption(audio::Session::InterruptionType::Ended,
                             audio::Session::interruptionOptionShouldResume);
    clock.runUntilIdle();
    EXPECT_TRUE(port->monitorUnit()->running());
    // The session reports a preferred rate change as a route change; once queued work runs, the
    // mixer takes 48000 Hz as its source rate.
    session.setPreferredSampleRate(48000);  // announced as a route change
    clock.runUntilIdle();
    EXPECT_EQ(port->mixer()->sourceSampleRate(), 48000.0);
    // Resets the shared session so later tests start from its default state.
    session.reset();
}

}  // namespace
