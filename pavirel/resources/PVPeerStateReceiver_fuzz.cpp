// libFuzzer target: a state push as the hub might send it, through the receiver. The input
// is a list of records [u8 kind][u16 length][bytes]: kind 0 — a segment whose header
// fields and data come from the bytes ([u8 resource flag][u16 parts][u16 part][u32 count]
// [u32 index][data]), signed with the hub's fixture key so the receiver's later steps are
// reached; kind 1 — the bytes as a raw datagram (unsigned, malformed, any type); kind 2 —
// time passes (bytes[0] x 0.05 s). No input may crash, leave a temporary file or hang.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "pavirel/resources/PVPeerStateReceiver.h"
#include "pavirel/resources/testing/TestBytes.h"
#include "pavirel/resources/testing/WiredEndpoints.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVSignedMessages.h"
#include "pavirel/util/testing/HubSigner.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        fnd::setStderrLevel(fnd::LogLevel::Fault);
        const auto root =
            std::filesystem::temp_directory_path() / ("pv-state-fuzz-" + std::to_string(getpid()));
        fnd::FileManager::setSandboxRoot(root.string());
        PVPeerStateReceiver::setFreeSpaceOverride(uint64_t(1) << 30);
        return true;
    }();
    (void)once;
    static auto validator = std::make_shared<PVSignatureValidator>(pvtest::hubPublicKeyDer());
    dispatch::VirtualClock clock;
    auto wire = pvtest::WiredPair::make(8192, "App", "Pavirel");
    auto receiver = PVPeerStateReceiver::make(wire.aOnB, wire.b, validator);
    receiver->setCompletionBlock([](std::optional<fnd::Dictionary>, std::optional<fnd::Error>) {});
    bool started = false;
    pvtest::forEachFuzzRecord(data, size, [&](uint8_t kind, const uint8_t* raw, size_t n) {
        std::vector<uint8_t> bytes(raw, raw + n);
        std::vector<uint8_t> message;
        if (kind % 3 == 0) {
            if (bytes.size() < 13) return;
            PVBytes b(bytes);
            const auto d = b.subspan(13, std::min<size_t>(b.size() - 13, 8000));
            message = PVWriteStatePush(b[0] & 1, PVRead16(b, 1), PVRead16(b, 3), PVRead32(b, 5),
                                       PVRead32(b, 9), d, [](PVBytes c) { return pvtest::hubSign(c); });
        } else if (kind % 3 == 1) {
            message = bytes;
        } else {
            clock.advance(0.05 * (bytes.empty() ? 1 : bytes[0]));
            return;
        }
        if (message.size() > kSendBufferLength) return;
        if (!started) {
            started = true;
            receiver->startLoadWithFirstPacket(message.data(), message.size());
        } else {
            receiver->endpoint(*wire.b, message.data(), message.size(), wire.aOnB);
        }
        clock.runUntilIdle();
    });
    clock.advance(12);
    receiver->cancel();
    return 0;
}
