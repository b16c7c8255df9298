/*
 * Tests the byte ring and the buffer-list layer with GoogleTest. The Ring helper sets a record up
 * and releases it when the test ends. The failure test uses the platform hooks failNextMirrorMaps
 * and liveMirroredMappings to force mapping steps to fail and to check that no mapping is left
 * behind. Buffer-list tests use a mono, non-interleaved float format at 48 kHz, where one frame is
 * 4 bytes, and stamps whose host time is 1000 times the sample time. The last test runs one
 * producer thread and one consumer thread against the same ring and checks both the samples and
 * the stamps.
 */
#include "pavirel/util/PVCircularBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "platform/foundation/MirroredMapping.h"

namespace {

struct Ring {
    PVCircularBuffer r{};
    // EXPECT is used instead of ASSERT because a constructor cannot return early on failure. The
    // destructor still releases the ring whatever a test does.
    explicit Ring(uint32_t len) { EXPECT_TRUE(PVBInit(&r, len)); }
    ~Ring() { PVBCleanup(&r); }
};

TEST(PVCircularBuffer, LengthIsWholePages) {
    const uint32_t page = uint32_t(fnd::pageSize());
    // One byte, exactly one page, and one byte more than a page must give one, one and two pages.
    for (auto [asked, pages] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {page, 1}, {page + 1, 2}}) {
        Ring ring(asked);
        EXPECT_EQ(ring.r.length, pages * page) << asked;
        EXPECT_TRUE(ring.r.atomic);
    }
}

TEST(PVCircularBuffer, AWriteOverTheEndLandsAtTheStart) {
    Ring ring(1);
    auto* base = static_cast<uint8_t*>(ring.r.buffer);
    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = uint8_t(i + 1);
    // The copy runs 10 bytes past the end of the first mapping. Those bytes must show up at offset
    // 0 — this is the property that keeps every block contiguous.
    std::memcpy(base + ring.r.length - 10, bytes, 20);
    EXPECT_EQ(0, std::memcmp(base, bytes + 10, 10));
}

TEST(PVCircularBuffer, ExactFitFillsAndEmptyingEmpties) {
    Ring ring(1);
    uint32_t free = 0, held = 0;
    ASSERT_NE(PVBHead(&ring.r, &free), nullptr);
    // Producing and consuming 100 bytes without writing only moves the counters, leaving head and
    // tail at 100.
    PVBProduce(&ring.r, 100);
    PVBConsume(&ring.r, 100);  // tail moves off 0, so the full content wraps
    void* head = PVBHead(&ring.r, &free);
    ASSERT_EQ(free, ring.r.length);
    // A full-length write starting at offset 100 crosses the end of the ring and depends on the
    // mirror.
    std::memset(head, 0xAB, free);
    PVBProduce(&ring.r, free);
    EXPECT_EQ(PVBHead(&ring.r, &free), nullptr);
    EXPECT_EQ(free, 0u);
    auto* tail = static_cast<uint8_t*>(PVBTail(&ring.r, &held));
    ASSERT_EQ(held, ring.r.length);
    // After the wrap the head has also come back to 100, so a full ring has head equal to tail.
    EXPECT_EQ(tail, static_cast<uint8_t*>(ring.r.buffer) + 100);
    EXPECT_EQ(tail[held - 1], 0xAB);  // one block, read across the wrap
    PVBConsume(&ring.r, held);
    EXPECT_EQ(PVBTail(&ring.r, &held), nullptr);
    EXPECT_EQ(held, 0u);
    // An empty ring also has head equal to tail; only fillCount tells full and empty apart.
    EXPECT_EQ(ring.r.head, ring.r.tail);
}

TEST(PVCircularBuffer, ClearConsumesWhatIsHeld) {
    Ring ring(1);
    // On an empty ring, clearing returns before PVBConsume, so the tail stays at 0.
    PVBClear(&ring.r);
    EXPECT_EQ(ring.r.tail, 0u);
    // 300 bytes are committed without writing, just to give clearing something to consume.
    PVBProduce(&ring.r, 300);
    PVBClear(&ring.r);
    EXPECT_EQ(ring.r.tail, 300u);
    EXPECT_EQ(ring.r.fillCount.load(), 0);
}

TEST(PVCircularBuffer, CleanupZeroesTheRecord) {
    PVCircularBuffer r{};
    ASSERT_TRUE(PVBInit(&r, 4096));
    PVBCleanup(&r);
    EXPECT_EQ(r.buffer, nullptr);
    EXPECT_EQ(r.length, 0u);
    EXPECT_FALSE(r.atomic);
    PVBCleanup(&r);  // released twice: harmless
}

TEST(PVCircularBuffer, FailedLastAttemptReportsAndHoldsNothing) {
    const int live = fnd::liveMirroredMappings();
    // MapUpper fails on all four attempts, so the single report uses the label for every step
    // other than the named ones.
    fnd::failNextMirrorMaps(fnd::MirrorStep::MapUpper, 4);
    PVCircularBuffer r{};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(PVBInit(&r, 1));
    const std::string out = testing::internal::GetCapturedStdout();
    // The hook is reset so later tests get normal mappings.
    fnd::failNextMirrorMaps(fnd::MirrorStep::None, 0);
    EXPECT_NE(out.find("Remap buffer memory"), std::string::npos) << out;
    EXPECT_EQ(r.buffer, nullptr);
    // An unchanged live-mapping count shows that the failed attempts kept nothing mapped.
    EXPECT_EQ(fnd::liveMirroredMappings(), live);

    fnd::failNextMirrorMaps(fnd::MirrorStep::Reserve, 3);  // three failures, the fourth attempt works
    testing::internal::CaptureStdout();
    EXPECT_TRUE(PVBInit(&r, 1));
    // Empty output confirms that earlier failed attempts print nothing; only a failed last attempt
    // reports.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    fnd::failNextMirrorMaps(fnd::MirrorStep::None, 0);
    PVBCleanup(&r);
}

TEST(PVCircularBufferDeathTest, ProgrammingErrorsAbort) {
    PVCircularBuffer r{};
    EXPECT_DEATH(PVBInit(&r, 0), "length > 0");
    // An 8-byte difference in record size stands in for a caller built against another layout of
    // the record.
    EXPECT_DEATH(_PVBInit(&r, 16, sizeof(PVCircularBuffer) + 8), "Header version mismatch");
    EXPECT_DEATH(
        {
            PVCircularBuffer q{};
            PVBInit(&q, 1);
            PVBConsume(&q, 1);
        },
        "buffer->fillCount >= 0");
}

// --- buffer lists in the ring ---

audio::StreamFormat monoFloat() {
    auto f = audio::StreamFormat::floatNonInterleaved(48000, 1);
    return f;
}

audio::TimeStamp stamp(double sample, uint64_t host) {
    audio::TimeStamp t;
    t.sampleTime = sample;
    t.hostTime = host;
    // Both valid flags are set, so a partial consume moves the sample time and the host time.
    t.flags = audio::TimeStamp::sampleTimeValid | audio::TimeStamp::hostTimeValid;
    return t;
}

bool copyFrames(PVCircularBuffer* r, std::vector<float>& samples, double sampleTime) {
    audio::BufferList list;
    list.count = 1;
    list.buffers[0] = {1, uint32_t(samples.size() * 4), samples.data()};
    // Host time is 1000 times the sample time. 0xFFFFFFFF copies the whole vector.
    const auto ts = stamp(sampleTime, uint64_t(sampleTime) * 1000);
    return PVBCopyBL(r, &list, &ts, 0xFFFFFFFFu, monoFloat());
}

TEST(PVCircularBufferAudioBufferList, PrepareNeedsExactlyTheBytes) {
    Ring ring(1);
    // The header rounded up to 16 plus this data fills the ring exactly, so one more byte must
    // fail.
    const uint32_t header = (PVBBlockHeaderSize(1) + 15) & ~15u;
    const uint32_t bytes = ring.r.length - header;
    EXPECT_NE(PVBPrepareEmptyBL(&ring.r, 1, bytes, nullptr), nullptr);
    EXPECT_EQ(PVBPrepareEmptyBL(&ring.r, 1, bytes + 1, nullptr), nullptr);
    // Prepare never commits, so even a successful prepare leaves the ring empty.
    EXPECT_EQ(ring.r.fillCount.load(), 0);
}

TEST(PVCircularBufferAudioBufferList, ProduceCommitsWhatWasWritten) {
    Ring ring(1);
    audio::BufferList* list = PVBPrepareEmptyBL(&ring.r, 1, 512, nullptr);
    ASSERT_NE(list, nullptr);
    // Shrinking buffer 0 before the commit makes PVBProduceBL publish the aligned header plus 256
    // bytes instead of 512.
    list->buffers[0].byteSize = 256;
    PVBProduceBL(&ring.r, nullptr);
    EXPECT_EQ(uint32_t(ring.r.fillCount.load()), (PVBBlockHeaderSize(1) + 15) / 16 * 16 + 256);
}

// Two 256-frame blocks start at sample 0 and sample 256. Taking 300 frames empties the first block
// and 44 frames of the second, so the second block's stamp moves to 300 and 212 frames remain.
TEST(PVCircularBufferAudioBufferList, DequeueAcrossBlocksMovesTheTimeStamp) {
    Ring ring(16384);
    std::vector<float> a(256), b(256);
    for (int i = 0; i < 256; ++i) a[i] = float(i), b[i] = float(256 + i);
    ASSERT_TRUE(copyFrames(&ring.r, a, 0));
    ASSERT_TRUE(copyFrames(&ring.r, b, 256));
    std::vector<float> out(300, -1);
    audio::BufferList list;
    list.count = 1;
    list.buffers[0] = {1, 300 * 4, out.data()};
    uint32_t frames = 300;
    audio::TimeStamp ts;
    PVBDequeueBLFrames(&ring.r, &frames, &list, &ts, monoFloat());
    EXPECT_EQ(frames, 300u);
    EXPECT_EQ(ts.sampleTime, 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(out[i], float(i));
    audio::TimeStamp next;
    EXPECT_EQ(PVBPeekBL(&ring.r, &next, monoFloat()), 212u);
    EXPECT_EQ(next.sampleTime, 300);
    EXPECT_EQ(next.hostTime, 256000u + 916667u);  // 44 frames at 48 kHz, in nanoseconds
    EXPECT_EQ(out.size(), 300u);
    // Asking for more than is stored gives what there is and leaves the rest alone.
    std::vector<float> more(400, -1);
    list.buffers[0] = {1, 400 * 4, more.data()};
    frames = 400;
    // Asking for 400 frames returns the 212 that are left, the last one holding 511. Output past
    // those is not written.
    PVBDequeueBLFrames(&ring.r, &frames, &list, nullptr, monoFloat());
    EXPECT_EQ(frames, 212u);
    EXPECT_EQ(more[211], 511.0f);
    EXPECT_EQ(more[212], -1.0f);
}

TEST(PVCircularBufferAudioBufferList, ContiguousPeekFollowsSampleTimes) {
    Ring ring(16384);
    std::vector<float> a(256);
    ASSERT_TRUE(copyFrames(&ring.r, a, 0));
    // The second block starts at 300, but the first ends at 256. The gap of 44 exceeds a tolerance
    // of 1, so only the first block counts, while the no-tolerance call counts both.
    ASSERT_TRUE(copyFrames(&ring.r, a, 300));
    EXPECT_EQ(PVBPeekBLContiguous(&ring.r, nullptr, monoFloat(), 1, 0), 256u);
    EXPECT_EQ(PVBPeekBLContiguous(&ring.r, nullptr, monoFloat(), 0xFFFFFFFFu, 0), 512u);

    Ring wrap(16384);
    // The first block ends at 1024, which is the wrap point. The next block at 0 is off by exactly
    // the wrap point, so it counts as contiguous.
    ASSERT_TRUE(copyFrames(&wrap.r, a, 768));
    ASSERT_TRUE(copyFrames(&wrap.r, a, 0));
    EXPECT_EQ(PVBPeekBLContiguous(&wrap.r, nullptr, monoFloat(), 1, 1024), 512u);
}

TEST(PVCircularBufferAudioBufferList, CopyingNothingStoresNothing) {
    Ring ring(1);
    audio::BufferList list;
    list.count = 1;
    list.buffers[0] = {1, 0, nullptr};
    // A frame count of 0 returns at the first check. 0xFFFFFFFF with a zero byte size returns once
    // bytes is 0. Neither call stores a block.
    EXPECT_TRUE(PVBCopyBL(&ring.r, &list, nullptr, 0, monoFloat()));
    EXPECT_TRUE(PVBCopyBL(&ring.r, &list, nullptr, 0xFFFFFFFFu, monoFloat()));
    EXPECT_EQ(ring.r.fillCount.load(), 0);
}

// Two threads: a producer writes blocks of random sizes with running sample values and
// contiguous time stamps; a consumer dequeues random sizes and checks both.
TEST(PVCircularBufferAudioBufferList, TwoThreadStress) {
    Ring ring(32768);
    const auto fmt = audio::StreamFormat::floatNonInterleaved(48000, 2);
    constexpr uint64_t kTotal = 400'000;
    std::atomic<bool> failed{false};
    std::thread producer([&] {
        std::mt19937 rng(1);
        std::vector<float> l(1024), r(1024);
        uint64_t next = 0;
        while (next < kTotal && !failed) {
            // Each block holds between 1 and 1024 frames, capped at what is left of the total.
            const uint32_t n = uint32_t(std::min<uint64_t>(1 + rng() % 1024, kTotal - next));
            for (uint32_t i = 0; i < n; ++i) l[i] = float((next + i) % 1000003), r[i] = -l[i];
            audio::BufferList list;
            list.count = 2;
            list.buffers[0] = {1, n * 4, l.data()};
            list.buffers[1] = {1, n * 4, r.data()};
            const auto ts = stamp(double(next), next);
            while (!PVBCopyBL(&ring.r, &list, &ts, n, fmt)) std::this_thread::yield();
            next += n;
        }
    });
    std::mt19937 rng(2);
    std::vector<float> l(1024), r(1024);
    uint64_t got = 0;
    double checksum = 0;
    while (got < kTotal && !failed) {
        uint32_t n = 1 + rng() % 1024;
        audio::BufferList list;
        list.count = 2;
        list.buffers[0] = {1, 1024 * 4, l.data()};
        list.buffers[1] = {1, 1024 * 4, r.data()};
        audio::TimeStamp ts;
        // n comes back as the frames found. Zero means the ring was empty at the time.
        PVBDequeueBLFrames(&ring.r, &n, &list, &ts, fmt);
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        // The stamp of the first dequeued frame must equal the running frame count. This checks
        // the stamp shifting done by partial consumes.
        if (ts.sampleTime != double(got)) failed = true;
        for (uint32_t i = 0; i < n; ++i) {
            if (l[i] != float((got + i) % 1000003) || r[i] != -l[i]) failed = true;
            checksum += l[i];
        }
        got += n;
    }
    producer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(got, kTotal);
    double expected = 0;
    for (uint64_t i = 0; i < kTotal; ++i) expected += float(i % 1000003);
    // Exact equality holds because both sums add the same float values in the same order in
    // double.
    EXPECT_EQ(checksum, expected);
}

}  // namespace
