#pragma once
// Builds connection-graph messages (type 7) the way the hub writes them: peer, edge and
// pipeline tables record by record, signed with the fixture key. For tests and the test
// hub under tools/.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/types/PVSignedMessages.h"
#include "platform/audio/Types.h"
#include "platform/foundation/StableHash.h"

namespace pvtest {

class GraphMessageBuilder {
  public:
    // Returns the peer's number in the table.
    uint8_t peer(const std::string& name, const std::string& uniqueID = {}) {
        peers_.push_back(3);
        peers_.push_back(uint8_t(uniqueID.size()));
        peers_.push_back(uint8_t(name.size()));
        peers_.insert(peers_.end(), uniqueID.begin(), uniqueID.end());
        peers_.insert(peers_.end(), name.begin(), name.end());
        return uint8_t(peerCount_++);
    }
    GraphMessageBuilder& edge(uint8_t sourcePeer, uint32_t sourcePort, uint8_t destinationPeer,
                              uint32_t destinationPort,
                              std::optional<audio::ComponentDescription> description = std::nullopt) {
        edges_.push_back(description ? 23 : 11);
        edges_.push_back(sourcePeer);
        put32(edges_, sourcePort);
        edges_.push_back(destinationPeer);
        put32(edges_, destinationPort);
        if (description) {
            put32(edges_, description->manufacturer);
            put32(edges_, description->type);
            put32(edges_, description->subtype);
        }
        return *this;
    }
    // A port alone: destination end (0, 0).
    GraphMessageBuilder& lonePort(uint8_t peer, uint32_t port) { return edge(peer, port, 0, 0); }
    // portNumericID 0 writes the short 17-byte record (match by unique identifier).
    GraphMessageBuilder& pipeline(uint32_t identifier, uint8_t kind, uint32_t peerNumericUniqueID,
                                  uint32_t portUniqueIdentifier, uint32_t portNumericID = 0) {
        const bool longForm = portNumericID != 0;
        pipes_.push_back(longForm ? 24 : 17);
        pipes_.insert(pipes_.end(), {0, 0, 0});
        put32(pipes_, identifier);
        put32(pipes_, portUniqueIdentifier);
        put32(pipes_, peerNumericUniqueID);
        pipes_.push_back(kind);
        if (longForm) {
            pipes_.insert(pipes_.end(), {0, 0, 0});
            put32(pipes_, portNumericID);
        }
        return *this;
    }
    std::vector<uint8_t>& peerTable() { return peers_; }
    std::vector<uint8_t>& edgeTable() { return edges_; }
    std::vector<uint8_t>& pipelineTable() { return pipes_; }

    std::vector<uint8_t> message(const PVMessageSigner& sign, size_t signatureLength,
                                 uint8_t sequence = 1) const {
        PVConnectionGraphFields f;
        f.sequence = sequence;
        f.peerTable = peers_;
        f.edgeTable = edges_;
        f.pipelineTable = pipes_;
        return PVWriteConnectionGraph(f, signatureLength, sign);
    }
    // Unsigned stand-in signature of 4 bytes (for parsing tests, which never check it).
    std::vector<uint8_t> message(uint8_t sequence = 1) const {
        return message([](PVBytes) { return std::vector<uint8_t>{0xA5, 0xA5, 0xA5, 0xA5}; }, 4, sequence);
    }

    static uint32_t peerID(const std::string& name) { return fnd::stableHash32(name); }

  private:
    static void put32(std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
    }
    std::vector<uint8_t> peers_, edges_, pipes_;
    size_t peerCount_ = 0;
};

}  // namespace pvtest
