#pragma once
// PVPeerStateReceiver — receives a state the hub pushes (type 17): checks the hub's
// signature on every segment, takes the parts strictly in order (one re-request per gap,
// one after each 0.2 s silence, three in all; a StateWait from the hub makes the next
// silence 10 s), writes large parts to "state-XXXXXXX" files in the temporary directory
// and hands back the reassembled dictionary.
//
// What a caller may rely on:
// - Segments are checked (lengths, signature) on the thread that delivers them; every
//   other step, the timers and the completion run on the main queue, in arrival order.
// - The completion runs once: (dictionary, none), (none, none) for the empty state, or
//   (none, error) of "PVPeerStateReceiverErrorDomain": 0 "Timed out", 1 "Invalid response
//   from peer", 2 "IO Error". Never after cancel().
// - A push is bounded: at most kMaxParts parts, kMaxSegments segments per part,
//   kMaxTotalBytes in all, and never more than the free space of the temporary directory
//   less kFreeSpaceReserve. Beyond that, or for a repeated resource name, the load aborts
//   with code 1 and the cancel request goes to the hub.
// - No temporary file survives any ending (success, abort, time-out, cancel, destruction).
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/util/PVSignatureValidator.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kPVPeerStateReceiverErrorDomain = "PVPeerStateReceiverErrorDomain";

class PVPeerStateReceiver : public fnd::Object, public DBLocalEndpointReceiveDelegate {
  public:
    using Completion = std::function<void(std::optional<fnd::Dictionary>, std::optional<fnd::Error>)>;
    static constexpr double kTimeout = 0.2;
    static constexpr double kWaitTimeout = 10.0;
    static constexpr int32_t kRetries = 3;
    static constexpr uint32_t kMaxParts = 4096;
    static constexpr uint32_t kMaxSegments = 1u << 20;
    static constexpr uint64_t kMaxTotalBytes = 256ull << 20;
    static constexpr uint64_t kFreeSpaceReserve = 64ull << 20;

    // Without an endpoint the receiver hears only what its owner hands to endpoint().
    static std::shared_ptr<PVPeerStateReceiver> make(
        std::shared_ptr<DBPeer> peer, std::shared_ptr<DBLocalEndpoint> endpoint,
        std::shared_ptr<PVSignatureValidator> validator = nullptr);
    PVPeerStateReceiver(std::shared_ptr<DBPeer> peer, std::shared_ptr<DBLocalEndpoint> endpoint,
                        std::shared_ptr<PVSignatureValidator> validator);
    ~PVPeerStateReceiver() override;

    void setCompletionBlock(Completion c) { completion_ = std::move(c); }
    // Main queue.
    void startLoadWithFirstPacket(const uint8_t* bytes, size_t length);
    void cancel();
    bool isRunning() const { return running_.load(); }

    void endpoint(DBLocalEndpoint& endpoint, const uint8_t* bytes, uint64_t length,
                  const std::shared_ptr<DBPeer>& peer) override;

    // Test hook: the free space the bound checks see (default: the file system's).
    static void setFreeSpaceOverride(std::optional<uint64_t> bytes);

  private:
    struct Segment {
        uint16_t parts = 0, part = 0;
        uint32_t count = 0, index = 0;
        std::vector<uint8_t> data;
    };
    void receive(const uint8_t* bytes, uint64_t length, const std::shared_ptr<DBPeer>& from);
    void setup();
    void handle(Segment s);
    void handleWait();
    bool takeResourceData(const Segment& s);
    void restartTimer(double seconds);
    void timeoutFired();
    void sendRerequest(uint16_t part, uint32_t segment);
    void abortWithError(int64_t code);
    void processAndFinish();
    void cleanup();
    void complete(std::optional<fnd::Dictionary> d, std::optional<fnd::Error> e);
    std::weak_ptr<PVPeerStateReceiver> weakSelf();

    std::shared_ptr<DBPeer> peer_;
    std::shared_ptr<DBLocalEndpoint> endpoint_;
    std::shared_ptr<PVSignatureValidator> validator_;
    Completion completion_;
    std::atomic<bool> running_{false};
    // Main queue from here on.
    uint16_t resource_ = 0;
    uint32_t nextSegment_ = 0;
    bool awaitingRetry_ = false;
    int32_t retryCount_ = 0;
    dispatch::Cancellable timer_;
    std::vector<uint8_t> dictionaryData_;
    std::vector<std::pair<std::string, std::string>> resourceFiles_;  // name, path, in part order
    std::set<std::string> names_;
    std::string currentName_;
    std::unique_ptr<std::ofstream> stream_;
    uint64_t totalBytes_ = 0;
};
