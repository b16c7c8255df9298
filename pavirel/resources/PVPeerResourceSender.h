#pragma once
// PVPeerResourceSender — sends one resource to one peer as resource segments (type 3) sized
// to the peer's packet size: P - 20 data bytes each, the 8-bit count and index fields 0 from
// 256 segments on. An empty resource sends nothing and completes at once. Segments go out
// at the pace of the peer's answer budget (DBAnswerBudget::pace): a peer outside a
// connection gets a resource of any size, at no more than the budget's byte rate once its
// burst is spent.
//
// A request (type 2) from the same peer for the same resource moves the position to the
// segment asked for; the advance after a send is a compare-and-swap, so a jump that lands
// between building and reporting a segment is never undone. Requests are checked on the
// thread that delivers them and applied on the main queue.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/resources/PVPeerResourceSenderBase.h"

class PVPeerResourceSender : public PVPeerResourceSenderBase, public DBLocalEndpointReceiveDelegate {
  public:
    static std::shared_ptr<PVPeerResourceSender> make(std::shared_ptr<DBPeer> peer, uint32_t resourceID,
                                                      std::shared_ptr<const std::vector<uint8_t>> resource,
                                                      std::shared_ptr<DBLocalEndpoint> endpoint);
    ~PVPeerResourceSender() override;

    uint32_t resourceID() const { return resourceID_; }
    void setNextSegment(int64_t segment) { nextSegment_.store(segment); }
    int64_t nextSegment() const { return nextSegment_.load(); }
    void setLocalEndpoint(std::shared_ptr<DBLocalEndpoint> endpoint);

    void endpoint(DBLocalEndpoint& endpoint, const uint8_t* bytes, uint64_t length,
                  const std::shared_ptr<DBPeer>& peer) override;
    std::string description() const;

    PVPeerResourceSender(std::shared_ptr<DBPeer> peer, uint32_t resourceID,
                         std::shared_ptr<const std::vector<uint8_t>> resource);

  protected:
    std::optional<std::vector<uint8_t>> nextMessage() override;
    void didSendMessage() override;
    double waitBeforeSending(size_t bytes) override;

  private:
    uint32_t resourceID_;
    std::shared_ptr<const std::vector<uint8_t>> resource_;
    std::shared_ptr<DBLocalEndpoint> endpoint_;  // main thread
    std::atomic<int64_t> nextSegment_{0};
    std::atomic<uint32_t> currentSegment_{0};
};

// The segment of a resource for a packet size: nullopt when `index` lies past its end (or
// the packet size leaves no room for data).
std::optional<std::vector<uint8_t>> PVResourceSegmentMessage(uint32_t resourceID,
                                                             const std::vector<uint8_t>& resource,
                                                             int32_t packetSize, uint32_t index);
