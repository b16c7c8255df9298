#pragma once
// PVPeerStateSender — sends this app's state to the hub after a state pull, as state
// segments (type 19) of P - 19 bytes: part 0 is the state dictionary as a binary property
// list; each data value longer than 2048 bytes travels as a part of its own (name block,
// then the bytes).
//
// What a caller may rely on:
// - make() answers null when the rest of the dictionary cannot be serialised (logged).
// - A value stays in the dictionary when its key's name block would not fit one segment,
//   and from the 65,535th large value on (the part number is 16 bits).
// - A re-request (type 18) moves the position to the part and segment asked for; the
//   advance after a send only happens when no re-request moved the position meanwhile.
//   Part 65,535 (the cancel request) ends the transfer. An acknowledgement (type 26) ends
//   the 0.5 s wait after the last segment early; so does a re-request, which is then
//   answered at once.
// Positions are guarded by the sender's own lock; messages arrive on the main or listener
// thread, the loop runs on its own thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/resources/PVPeerResourceSenderBase.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Value.h"

class PVPeerStateSender : public PVPeerResourceSenderBase, public DBLocalEndpointReceiveDelegate {
  public:
    static constexpr size_t kLargeValue = 2048;
    static constexpr double kEndWait = 0.5;

    static std::shared_ptr<PVPeerStateSender> make(std::shared_ptr<DBPeer> peer, const fnd::Dictionary& state,
                                                   std::shared_ptr<DBLocalEndpoint> endpoint);
    ~PVPeerStateSender() override;

    const fnd::Dictionary& stateDictionary() const { return dictionary_; }
    const std::vector<std::string>& resourceIdentifiers() const { return names_; }
    int32_t packetSize() const { return peer()->maxPacketSize(); }

    // The transmission loop's two steps (public for tests that drive them by hand).
    std::optional<std::vector<uint8_t>> nextMessage() override;
    void didSendMessage() override;

    void endpoint(DBLocalEndpoint& endpoint, const uint8_t* bytes, uint64_t length,
                  const std::shared_ptr<DBPeer>& peer) override;

    explicit PVPeerStateSender(std::shared_ptr<DBPeer> peer);

  private:
    // The bytes of part a, or null past the last part.
    const std::vector<uint8_t>* part(uint32_t a) const;
    void setLocalEndpoint(std::shared_ptr<DBLocalEndpoint> endpoint);

    fnd::Dictionary dictionary_;
    std::vector<uint8_t> dictionaryData_;
    std::map<std::string, std::vector<uint8_t>> resources_;
    std::vector<std::string> names_;
    std::shared_ptr<DBLocalEndpoint> endpoint_;
    dispatch::Semaphore wait_{0};
    std::mutex lock_;  // the four positions and the segment count
    uint32_t nextResource_ = 0, nextSegment_ = 0, currentResource_ = 0, currentSegment_ = 0;
    uint32_t currentSegmentCount_ = 0;
    bool inEndWait_ = false;
};
