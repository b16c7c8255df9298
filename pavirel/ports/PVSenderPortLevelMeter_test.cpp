// The sender port's level meter on its own: peaks, subscribers, and a thread that may
// outlive the port it meters.
#include "pavirel/ports/PVSenderPortLevelMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVAudioUtilities.h"

namespace {

class CountingPeer : public PVMeteringPeer {
  public:
    int32_t sendMessage(const uint8_t*, size_t) override {
        sent.fetch_add(1);
        return 0;
    }
    std::atomic<int> sent{0};
};

TEST(PVSenderPortLevelMeter, KeepsTheLargestMagnitudePerChannelUntilRead) {
    PVSenderPortLevelMeter meter;
    audio::BufferList* list = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 64);
    auto* left = static_cast<float*>(list->buffers[0].data);
    auto* right = static_cast<float*>(list->buffers[1].data);
    left[10] = -0.75f;
    right[3] = 0.25f;
    meter.notePeaks(*list, 64);
    left[10] = 0.5f;  // smaller: the kept peak stays
    right[3] = 1.0f;
    meter.notePeaks(*list, 64);
    double levels[2];
    meter.takeLevels(levels);
    EXPECT_DOUBLE_EQ(levels[0], 20 * std::log(0.75));
    EXPECT_DOUBLE_EQ(levels[1], 0.0);
    meter.takeLevels(levels);  // reset by the read
    EXPECT_TRUE(std::isinf(levels[0]) && levels[0] < 0);
    EXPECT_TRUE(std::isinf(levels[1]) && levels[1] < 0);
    PVAudioBufferListRelease(list);
}

TEST(PVSenderPortLevelMeter, ActiveExactlyWhileSubscribed) {
    PVSenderPortLevelMeter meter;
    auto a = std::make_shared<CountingPeer>();
    auto b = std::make_shared<CountingPeer>();
    EXPECT_FALSE(meter.active());
    meter.addPeer(a, {});  // no port: the thread ends at once, the subscription stays
    meter.addPeer(b, {});
    meter.addPeer(a, {});
    EXPECT_TRUE(meter.active());
    EXPECT_NE(meter.thread(), nullptr);
    EXPECT_EQ(meter.peers().size(), 3u);
    meter.removePeer(a);  // every occurrence
    EXPECT_EQ(meter.peers().size(), 1u);
    EXPECT_TRUE(meter.active());
    meter.removePeer(b);
    EXPECT_FALSE(meter.active());
    EXPECT_EQ(meter.thread(), nullptr);
}

// The thread takes a strong reference to the port for each pass; when the app drops its
// own meanwhile, the port (and its meter and thread object) go on the metering thread.
// Nothing of them may be touched afterwards (the sanitizer builds check it).
TEST(PVSenderPortLevelMeter, PortReleasedWhileItsThreadRunsIsSafe) {
    for (int i = 0; i < 200; ++i) {
        auto port = PVAudioSenderPort::create(
            "Audio Output", "Output", {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")},
            nullptr, /*pavirelOnly*/ true);
        auto peer = std::make_shared<CountingPeer>();
        port->addLevelMeteringPeer(peer);
        port.reset();  // races the thread's first pass
    }
    SUCCEED();
}

}  // namespace
