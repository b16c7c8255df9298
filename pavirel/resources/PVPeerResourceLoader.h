#pragma once
// PVPeerResourceLoader — fetches one resource from one peer: sends a resource request
// (type 2), accepts the segments (type 3) strictly in order, and re-requests from the first
// missing segment after a gap (once per gap) or after 0.5 s of silence (10 times per load).
// A copy shipped in the bundle ("ResourceCache/<peer>.<id>.png") is used instead of a
// download.
//
// What a caller may rely on:
// - Segments are checked on the thread that delivers them (main or listener) and every
//   effect — data block, timers, completion — happens on the main queue in arrival order:
//   a segment's data reaches the data block before the completion its last segment causes.
// - The completion runs once: no error; "PVPeerResourceLoaderErrorDomain" 0 "Timed out";
//   1 "Resource not found" (the peer answered with a count of 0); 2 "Resource too large"
//   (more than kMaxResourceBytes announced or sent). Never after cancel().
// - A load's failure lines (time-out, not found, too large, a segment that does not parse)
//   go through the endpoint's limiter of refused input (DBLocalEndpoint.h): per peer and
//   reason at most one line per interval, whatever the number of loads.
// - progress() glides from 0 to 1 over the predicted remaining time; it never divides by a
//   zero elapsed time or a zero rate.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBPeer.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

inline constexpr const char* kPVPeerResourceLoaderErrorDomain = "PVPeerResourceLoaderErrorDomain";

class PVPeerResourceLoader : public fnd::Object, public DBLocalEndpointReceiveDelegate {
  public:
    using DataBlock = std::function<void(const std::vector<uint8_t>&)>;
    using Completion = std::function<void(const std::optional<fnd::Error>&)>;
    static constexpr double kTimeout = 0.5;
    static constexpr int64_t kRetries = 10;
    static constexpr uint64_t kMaxResourceBytes = 16u << 20;

    static std::shared_ptr<PVPeerResourceLoader> make(std::shared_ptr<DBPeer> peer, uint32_t resourceID,
                                                      std::shared_ptr<DBLocalEndpoint> endpoint);
    PVPeerResourceLoader(std::shared_ptr<DBPeer> peer, uint32_t resourceID,
                         std::shared_ptr<DBLocalEndpoint> endpoint);
    ~PVPeerResourceLoader() override;

    void setDataBlock(DataBlock b) { dataBlock_ = std::move(b); }
    void setCompletionBlock(Completion c) { completion_ = std::move(c); }
    // Main queue.
    void start();
    void cancel();
    float progress() const;
    bool isRunning() const { return running_.load(); }

    uint32_t resourceID() const { return resourceID_; }
    const std::shared_ptr<DBPeer>& peer() const { return peer_; }

    // "<bundle>/ResourceCache/<peer name>.<id>.png", the name made safe for one file name.
    static std::string mainBundleImageFilePath(const DBPeer& peer, uint32_t resourceID);
    bool couldLoadResourceFromMainBundle();

    void endpoint(DBLocalEndpoint& endpoint, const uint8_t* bytes, uint64_t length,
                  const std::shared_ptr<DBPeer>& peer) override;

    // The process-wide last measured rate in bytes per second (500 before any segment).
    static uint64_t sharedRate();
    static void setSharedRate(uint64_t rate);

  private:
    void segmentArrived(uint32_t id, uint32_t count, uint32_t index, std::vector<uint8_t> data);
    void sendRequestStartingWithSegment(uint32_t segment);
    void scheduleTimeout();
    void timeoutFired();
    void resetProgress();
    void updateProgress();
    void scheduleProgressTick();
    void end(std::optional<fnd::Error> error);
    // A failed load's log line, through the endpoint's limiter of refused input.
    void report(const char* reason, const std::string& line) const;
    void unregister();
    std::weak_ptr<PVPeerResourceLoader> weakSelf();

    std::shared_ptr<DBPeer> peer_;
    uint32_t resourceID_;
    std::shared_ptr<DBLocalEndpoint> endpoint_;
    DataBlock dataBlock_;
    Completion completion_;
    std::atomic<bool> running_{false};  // read by the delivering thread
    // Main queue from here on.
    int64_t retryCount_ = 0;
    bool awaitingRetry_ = false;
    uint32_t expectedSegment_ = 0;
    dispatch::Cancellable timeout_;
    dispatch::Cancellable progressTimer_;
    float progress_ = 0;
    uint64_t expectedBytes_ = 0, bytesReceived_ = 0;
    double restDuration_ = 0;
    double lastUpdate_ = 0, lastByte_ = 0;
};
