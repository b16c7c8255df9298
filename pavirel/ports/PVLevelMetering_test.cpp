// The sender port's metering thread sends level messages to a peer over loopback
// endpoints, about 20 a second, until the last subscriber goes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/testing/LoopbackPair.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/ports/PVDBPeerMeteringPeer.h"
#include "pavirel/types/PVMessageBytes.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/net/SocketAddress.h"

namespace {

// Collects level messages from the loopback endpoint. It keeps only 24-byte messages carrying the
// tested value at offset 2, copying them under the mutex because the endpoint's thread delivers
// them while the test thread counts them.
struct LevelReceiver : DBLocalEndpointReceiveDelegate {
    std::mutex m;
    std::vector<std::vector<uint8_t>> levels;
    void endpoint(DBLocalEndpoint&, const uint8_t* b, uint64_t n, const std::shared_ptr<DBPeer>&) override {
        if (n == 24 && b[2] == 25) {
            std::lock_guard g(m);
            levels.emplace_back(b, b + n);
        }
    }
    size_t count() {
        std::lock_guard g(m);
        return levels.size();
    }
};

// Subscribing a metering peer starts the port's messages. The test pumps the main run loop until
// six messages arrive or ten seconds pass, then checks their pace and the first message's content.
TEST(PVLevelMetering, TwentyHertzToAPeerOverLoopbackEndpoints) {
    auto pair = pvtest::LoopbackPair::make("Hub", "App", "metering-test");
    auto receiver = std::make_shared<LevelReceiver>();
    pair.receiver->addReceiveDelegate(receiver);
    auto& hubPeer = pair.peer;

    auto port = PVAudioSenderPort::create("Audio Output", "Output",
                                          {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")},
                                          nullptr, /*pavirelOnly*/ true);
    auto subscriber = std::make_shared<PVDBPeerMeteringPeer>(hubPeer);
    const double start = dispatch::Clock::now();
    port->addLevelMeteringPeer(subscriber);
    // Real time here: the endpoints' threads run on the real clock. Bounded wait.
    while (receiver->count() < 6 && dispatch::Clock::now() < start + 10.0) dispatch::RunLoop::main().runOnce(0.005);
    const double elapsed = dispatch::Clock::now() - start;
    port->removeLevelMeteringPeer(subscriber);
    ASSERT_GE(receiver->count(), 6u);
    // At 20 messages a second, five 50 ms gaps minus 10 ms of slack come to 0.24 s.
    EXPECT_GE(elapsed, 5 * 0.05 - 0.01);  // six messages take five periods
    std::vector<uint8_t> first;
    {
        std::lock_guard g(receiver->m);
        first = receiver->levels[0];
    }
    // Bytes 4..7 carry the port's numeric identifier and bytes 8..15 a big-endian double level.
    EXPECT_EQ(PVRead32(first, 4), port->numericIdentifier());
    const double left = PVReadBigEndianDouble(first, 8);
    EXPECT_TRUE(std::isinf(left) && left < 0);  // nothing rendered: silence
    // These are the two leading bytes of a big-endian negative infinity.
    EXPECT_EQ(first[8], 0xFF);
    EXPECT_EQ(first[9], 0xF0);
}

}  // namespace
