#pragma once
// PVMessageDispatch — reads every datagram another app sends to this one and acts on the
// messages addressed to the app as a whole: trigger presses, values, control events and
// updates, the hub's signed connection graph, state pulls and pushes, port attributes and
// mutes, metering subscriptions, activation requests, foreground state, pings, MIDI
// endpoint references and message dictionaries.
//
// What a caller may rely on:
// - handleMessage() runs on the thread that delivers the datagram and never reads the
//   bytes after it returns: pings (9), MIDI endpoint messages (32, 36), the first segment
//   of a state push (17) and the decoding of a message dictionary (37) happen there; every
//   other handler runs later on the main queue with copies.
// - A datagram shorter than 3 bytes, with its payload offset past its end, of a type not
//   handled here or too short for its type is dropped (logged for the types that log).
// - Graphs (7) and state pulls (16) are acted on only with a valid hub signature; a valid
//   graph from a peer other than the controller peer is answered with status 3; a graph
//   whose peer table does not name its sender, and an old graph of the controller's
//   current bus session (PVGraphReplayGuard), are refused without an answer.
// - A state-push result text is cut at a UTF-8 boundary so the reply fits one message.
// - Unsigned input is bounded: an activation opens only ".pavirel" URLs and only while
//   the app is active; message dictionaries nest at most kMaxDictionaryDepth deep.
// The state shared with the listener and utility threads (the running receiver, the
// produced flag of a pull) is behind atomics or the dispatcher's lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/controller/PVGraphReplayGuard.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/util/PVRejectionLog.h"
#include "platform/foundation/Value.h"

class DBPeer;
class PVDBPeerMeteringPeer;
class PVPeerStateReceiver;
class PVPeerStateSender;
class PVSignatureValidator;
class PVTrigger;

// The app's state for the hub's state transfers. Main thread.
class PVPavirelControllerStateIODelegate {
  public:
    virtual ~PVPavirelControllerStateIODelegate() = default;
    virtual std::optional<fnd::Dictionary> pavirelStateDictionaryForCurrentState() { return std::nullopt; }
    // May set `responseMessage` to a text for the hub.
    virtual void loadStateFromPavirelStateDictionary(const fnd::Dictionary& /*state*/,
                                                     std::optional<std::string>* /*responseMessage*/) {}
};

class PVMessageDispatch : public PVControllerDispatch {
  public:
    static constexpr double kStateWaitDelay = 0.3;
    static constexpr size_t kMaxDictionaryDepth = 32;
    static constexpr const char* kMessageDictionaryNotification =
        "PVPavirelControllerDidReceiveMessageDictionaryNotification";

    // `validator` defaults to the compiled-in hub key.
    explicit PVMessageDispatch(std::weak_ptr<PVPavirelController> controller,
                               std::shared_ptr<PVSignatureValidator> validator = nullptr);
    ~PVMessageDispatch() override;

    void handleMessage(const uint8_t* bytes, uint64_t length, const std::shared_ptr<PVPeer>& peer) override;

    std::shared_ptr<PVPavirelControllerStateIODelegate> stateIODelegate() const { return stateIO_.lock(); }
    void setStateIODelegate(const std::shared_ptr<PVPavirelControllerStateIODelegate>& d) { stateIO_ = d; }
    const std::shared_ptr<PVSignatureValidator>& validator() const { return validator_; }

    // Trigger lookup for the trigger messages: the first of the app's triggers, then of its
    // remote triggers, with the identifier.
    static std::shared_ptr<PVTrigger> triggerMatchingIdentifier(const PVPavirelController& c, uint32_t id);
    // The 7 + m bytes of the push result, the text cut at a UTF-8 boundary to fit one message.
    static std::vector<uint8_t> statePushResultMessage(const std::string& text);
    // Whether a graph's sequence lies behind the last one applied (8-bit serial arithmetic:
    // up to 127 behind; equal is not behind).
    static bool isStaleGraphSequence(uint8_t sequence, uint8_t lastApplied);
    // Whether a decoded message dictionary nests no deeper than kMaxDictionaryDepth.
    static bool withinDepth(const fnd::Value& value, size_t depth = 0);

    bool stateReceiverRunning() const;
    bool stateSenderRunning() const { return stateSender_ != nullptr; }

  private:
    using Bytes = std::vector<uint8_t>;
    std::shared_ptr<PVPavirelController> controller() const { return controller_.lock(); }
    // Runs `work` on the main queue while the controller lives.
    void onMain(std::function<void(PVPavirelController&)> work) const;

    // A refused message's line ("%@" the sender), through rejections_.
    void logRefusal(const char* format, const std::shared_ptr<PVPeer>& peer);
    void connectionGraph(Bytes message, std::shared_ptr<PVPeer> from);
    void statePull(Bytes message, std::shared_ptr<PVPeer> from);
    void statePush(const uint8_t* bytes, uint64_t length, const std::shared_ptr<PVPeer>& from);
    void meteringSubscription(PVPavirelController& c, uint32_t portID, bool subscribe,
                              const std::shared_ptr<PVPeer>& from);
    void messageDictionary(const uint8_t* bytes, uint64_t length, const std::shared_ptr<PVPeer>& from);

    std::weak_ptr<PVPavirelController> controller_;
    std::shared_ptr<PVSignatureValidator> validator_;
    std::weak_ptr<PVPavirelControllerStateIODelegate> stateIO_;
    // Refused messages are logged at most once per sender and reason per interval.
    PVRejectionLog rejections_;

    mutable std::mutex lock_;  // stateReceiver_
    std::shared_ptr<PVPeerStateReceiver> stateReceiver_;
    // Main thread.
    std::shared_ptr<PVPeerStateSender> stateSender_;
    // The graphs applied from the current controller peer in its current bus session.
    PVGraphReplayGuard replayGuard_;
    std::map<const DBPeer*, std::shared_ptr<PVDBPeerMeteringPeer>> meteringPeers_;
};
