// A microphone simulated block by block on a scripted clock: the device captures from a known
// moment and hands its sound over in periods; the reader starts on time or late, is delayed
// by the scheduler, or cannot keep up. Whatever the reader goes through, a settled estimate
// must be the true start of the capture, and an estimate that is not true must not settle.

#include "platform/media/CaptureSoundClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>

namespace media {
namespace {

constexpr int kRate = 44100;
constexpr int64_t kBlock = 1024;  // samples a read gives
constexpr double kBlockSeconds = double(kBlock) / kRate;
constexpr double kCaptureStart = 1000.0;  // the device's first sample, on the steady clock

struct ReaderCase {
    const char* name;
    double startsLate;    // seconds after the capture began that the reader's first read is
    int blocksPerPeriod;  // the device hands over this many blocks at once
    double jitter;        // most scheduling delay between a block being there and its arrival
    double costPerBlock;  // the reader's work on a block before its next read
    int hiccupAt;         // a read (index) delayed by `hiccup` seconds, -1: none
    double hiccup;
    bool settles;  // the reader catches up, so the estimate must settle
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class CaptureSoundClockReaders : public testing::TestWithParam<ReaderCase> {};

TEST_P(CaptureSoundClockReaders, ASettledEstimateIsTheTrueStartOfTheCapture) {
    const ReaderCase& c = GetParam();
    std::mt19937 random(7);
    std::uniform_real_distribution<double> delay(0, c.jitter);
    CaptureSoundClock clock(kRate);
    double readerTime = kCaptureStart + c.startsLate;
    // How many of the blocks the burst of a late start holds (the device kept them).
    const int kept = int(c.startsLate / kBlockSeconds);
    int settledAt = -1;
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        const int period = i / c.blocksPerPeriod;
        const double there = kCaptureStart + double((period + 1) * c.blocksPerPeriod) * kBlockSeconds;
        const double asked = readerTime;
        double arrival = std::max(asked, there) + delay(random);
        if (i == c.hiccupAt) arrival += c.hiccup;
        clock.take(kBlock, arrival, CaptureSoundClock::readWaited(asked, arrival, kBlock, kRate));
        readerTime = arrival + c.costPerBlock;

        EXPECT_EQ(clock.received(), int64_t(i + 1) * kBlock);
        // No block arrives before it was captured.
        EXPECT_GE(clock.streamStart(), kCaptureStart - 1e-9);
        if (clock.settled()) {
            if (settledAt < 0) settledAt = i;
            // Late by no more than the reader took over the blocks of one period, each
            // with its scheduling delay.
            EXPECT_LE(clock.streamStart(),
                      kCaptureStart + c.blocksPerPeriod * (c.jitter + c.costPerBlock) + 1e-9);
        }
    }
    if (c.settles) {
        // Once the reader has caught up with the device (the kept blocks, and what came
        // while it read them), two periods at most.
        EXPECT_GE(settledAt, 0);
        EXPECT_LE(settledAt, int(kept * 1.1) + 2 * c.blocksPerPeriod + 2);
    } else {
        EXPECT_EQ(settledAt, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, CaptureSoundClockReaders,
    testing::Values(
        // Reading from the first block, each read waiting for the device.
        ReaderCase{"OnTime", 0.0, 1, 0.002, 0.0002, -1, 0, true},
        // A sound thread started a second and a half late: everything kept comes at once.
        ReaderCase{"LateByASecondAndAHalf", 1.5, 1, 0.002, 0.0002, -1, 0, true},
        ReaderCase{"LateByFiveSeconds", 5.0, 1, 0.002, 0.0002, -1, 0, true},
        // A device that hands over four blocks at a time: the first of each waits and comes
        // with three more, which were captured a little before it.
        ReaderCase{"InPeriodsOfFourBlocks", 0.0, 4, 0.002, 0.0002, -1, 0, true},
        ReaderCase{"LateInPeriodsOfFourBlocks", 1.5, 4, 0.002, 0.0002, -1, 0, true},
        // A read held up in the middle of the burst, by more than a quarter of a block but
        // less than half: it looks waited for, and still must not settle the estimate.
        ReaderCase{"HeldUpInTheBurst", 1.5, 1, 0.002, 0.0002, 20, 0.35 * kBlockSeconds, true},
        // A reader slower than the device never catches up, so never settles.
        ReaderCase{"NeverCatchesUp", 1.0, 1, 0.002, 1.2 * kBlockSeconds, -1, 0, false}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

TEST(CaptureSoundClock, AReadWaitedWhenItTookAQuarterOfItsBlock) {
    // 1024 samples at 44.1 kHz: 23.2 ms, a quarter 5.8 ms.
    EXPECT_FALSE(CaptureSoundClock::readWaited(10.0, 10.0, kBlock, kRate));
    EXPECT_FALSE(CaptureSoundClock::readWaited(10.0, 10.005, kBlock, kRate));
    EXPECT_TRUE(CaptureSoundClock::readWaited(10.0, 10.006, kBlock, kRate));
    EXPECT_TRUE(CaptureSoundClock::readWaited(10.0, 12.0, kBlock, kRate));
    EXPECT_FALSE(CaptureSoundClock::readWaited(10.0, 12.0, kBlock, 0));  // a device without a rate
}

}  // namespace
}  // namespace media
