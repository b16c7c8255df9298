#pragma once
// BusHubGraph — the hub's connection graphs: which apps feed the hub, each graph written
// table by table, signed with the hub's key and sent to the apps in it and to those the
// previous graph held; the hub's audio input follows the same graph. A graph that is not
// acknowledged by every app in it within kResendDelay is sent again with a new sequence
// number (an acknowledgement of a superseded graph is reported as stale and never counts).
// Main thread; made with std::make_shared (its resend holds it weakly).

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"

class BusHubApps;
class BusHubInput;
namespace security::testing {
class RsaPrivateKey;
}

class BusHubGraph : public std::enable_shared_from_this<BusHubGraph> {
  public:
    static constexpr double kResendDelay = 1.0;

    // The hub as the graphs name it: its peer and its ports.
    struct Hub {
        std::string name;
        std::string uniqueID;
        uint32_t input = 0;   // audio receiver
        uint32_t midiIn = 0;  // MIDI receiver
        uint32_t midiOut = 0; // MIDI sender
    };
    BusHubGraph(Hub hub, const security::testing::RsaPrivateKey& key, BusHubApps& apps, BusHubInput& input);

    // "connect APP": APP's first audio sender feeds the hub (an app without one: its first
    // MIDI sender feeds the hub's MIDI input and the hub's MIDI output feeds its first MIDI
    // receiver).
    void connect(const std::string& name);
    // "disconnect": a graph without connections to every app in the last one.
    void disconnect();
    // An app's acknowledgement of a graph (`bytes` as hex, for the event).
    void acknowledged(const std::string& peer, uint8_t sequence, uint8_t status, const std::string& bytes);
    // An app that left the bus is no longer waited for.
    void forget(const std::string& peer);
    // The connected apps, or every app on the bus while none is connected.
    std::vector<std::string> targets() const;
    void stop();

  private:
    void send();
    void scheduleResend();
    void resend();

    const Hub hub_;
    const security::testing::RsaPrivateKey& key_;
    BusHubApps& apps_;
    BusHubInput& input_;
    std::set<std::string> connected_;    // apps whose sender feeds the hub
    std::set<std::string> inLastGraph_;  // the connected apps of the graph last sent
    std::set<std::string> lastGraph_;    // every recipient of the graph last sent
    std::set<std::string> pendingAcks_;  // recipients that have not acknowledged it
    uint8_t sequence_ = 0;
    dispatch::Cancellable resend_;
};
