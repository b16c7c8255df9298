/*
 * Takes each message another peer sends on the bus, reads its type from the third byte and parses
 * it on the receiving thread. It drops malformed messages, and logs some of them to rejections_.
 * Most accepted messages are turned into work that runs on the main queue, and only while the
 * controller still exists. The connection graph, state pull, state push, metering and
 * message-dictionary paths get their own methods, which check signatures, the sender and sequence
 * order before they act. A state push is guarded by lock_, because the receiver slot is set on the
 * bus thread and cleared from the receiver's completion block.
 */
#include "pavirel/controller/PVMessageDispatch.h"

#include <algorithm>

#include "pavirel/controller/PVControllerMIDI.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/midi/PVMIDIEndpointManager.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/ports/PVDBPeerMeteringPeer.h"
#include "pavirel/resources/PVPeerStateReceiver.h"
#include "pavirel/resources/PVPeerStateSender.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/triggers/PVVariableTrigger.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/types/PVSignedMessages.h"
#include "pavirel/util/PVDropExceptions.h"
#include "pavirel/util/PVSignatureValidator.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Application.h"

namespace {

// Gives "(null)" for a missing peer, so the log and refusal texts always have a sender to print.
std::string describe(const std::shared_ptr<PVPeer>& peer) {
    return peer ? peer->description() : "(null)";
}


// Sends the whole message to the peer through its raw pointer; the shared_ptr keeps the peer alive
// for the call.
void sendTo(const std::shared_ptr<PVPeer>& peer, const std::vector<uint8_t>& message) {
    PVPeerSendMessage(peer.get(), message.data(), message.size());
}

}  // namespace

// The raw property list of a public message dictionary, as its notification's object.
class PVMessageDictionaryData : public fnd::Object {
  public:
    // Carries the undecoded property-list bytes of a public message dictionary, so observers of
    // the notification get exactly what was sent.
    explicit PVMessageDictionaryData(fnd::Data d) : data(std::move(d)) {}
    fnd::Data data;
};

// Without a validator it makes a default PVSignatureValidator, so the signature checks below
// always have one.
PVMessageDispatch::PVMessageDispatch(std::weak_ptr<PVPavirelController> controller,
                                     std::shared_ptr<PVSignatureValidator> validator)
    : controller_(std::move(controller)),
      validator_(validator ? std::move(validator) : std::make_shared<PVSignatureValidator>()) {}

// The receiver is taken out under lock_ but cancelled after the lock is released. Its completion
// block also takes lock_, so this avoids running cancel while this thread holds that lock.
PVMessageDispatch::~PVMessageDispatch() {
    std::shared_ptr<PVPeerStateReceiver> receiver;
    {
        std::lock_guard guard(lock_);
        receiver = std::move(stateReceiver_);
    }
    if (receiver) receiver->cancel();
    if (stateSender_) stateSender_->cancel();
}

// True from the moment statePush installs a receiver until the receiver's completion block clears
// it.
bool PVMessageDispatch::stateReceiverRunning() const {
    std::lock_guard guard(lock_);
    return stateReceiver_ != nullptr;
}

// Holds the controller weakly: if it is gone by the time the main queue runs the block, the work
// is skipped. Any exception the work throws is dropped under the label "Bus message".
void PVMessageDispatch::onMain(std::function<void(PVPavirelController&)> work) const {
    std::weak_ptr<PVPavirelController> weak = controller_;
    dispatch::Queue::main().async([weak, work = std::move(work)] {
        if (auto c = weak.lock()) PVRunDroppingExceptions("Bus message", [&] { work(*c); });
    });
}

// Searches the controller's own triggers first and its remote triggers second, and returns the
// first one with the given identifier. Null entries are skipped. It gives nullptr when there is no
// match.
std::shared_ptr<PVTrigger> PVMessageDispatch::triggerMatchingIdentifier(const PVPavirelController& c,
                                                                        uint32_t id) {
    for (const auto* list : {&c.triggers(), &c.remoteTriggers()})
        for (const auto& t : *list)
            if (t && t->numericIdentifier() == id) return t;
    return nullptr;
}

// Truncates only when the text is longer than kMaxText. For example, with a two-byte "é" at
// kMaxText-1 and kMaxText, text[kMaxText] is a continuation byte (10xxxxxx), so n steps back to
// kMaxText-1, which is the lead byte. The substring then ends before the whole character.
std::vector<uint8_t> PVMessageDispatch::statePushResultMessage(const std::string& text) {
    constexpr size_t kMaxText = kSendBufferLength - 7;
    size_t n = std::min(text.size(), kMaxText);
    // Back off over continuation bytes so a character is never split.
    if (n < text.size())
        while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
    return PVWriteStatePushResult(std::string_view(text).substr(0, n));
}

// Counts the nesting level, starting from the caller's depth. A dictionary holding an array
// holding a number checks the number at depth 2. Scalars fail only when they sit beyond
// kMaxDictionaryDepth, and any containers in between are also checked at each level.
bool PVMessageDispatch::withinDepth(const fnd::Value& value, size_t depth) {
    if (depth > kMaxDictionaryDepth) return false;
    if (value.isArray()) {
        for (const auto& v : value.array())
            if (!withinDepth(v, depth + 1)) return false;
    } else if (value.isDictionary()) {
        for (const auto& [k, v] : value.dictionary())
            if (!withinDepth(v, depth + 1)) return false;
    }
    return true;
}

void PVMessageDispatch::handleMessage(const uint8_t* bytes, uint64_t length,
                                      const std::shared_ptr<PVPeer>& from) {
    // Byte 1 is later used as an offset into the message (see the endpoint-list case), so a value
    // past the length is refused here before any type is read.
    if (!from || !bytes || length < 3 || bytes[1] > length) return;
    const PVBytes message(bytes, size_t(length));
    const uint8_t type = bytes[2];
    switch (type) {
        case PVMessageTypeTriggerPress: {
            // In this case and the ones below, a failed read returns before anything is queued.
            // Only some cases pass the failure to logFailure, and this one drops it silently.
            auto r = PVReadTriggerPress(message);
            if (!r) return;
            const uint32_t id = r->triggerID;
            onMain([id, from](PVPavirelController& c) {
                // The cast filters out triggers that match the identifier but are not buttons; a
                // button without a block is ignored.
                auto button = std::dynamic_pointer_cast<PVButtonTrigger>(triggerMatchingIdentifier(c, id));
                if (button && button->block())
                    button->block()(*button, c.graph().activePortsConnectedToPeer(from));
            });
            return;
        }
        case PVMessageType_TriggerButtonControlEvent: {
            auto r = PVReadTriggerButtonControlEvent(message);
            if (!r) {
                // Only messages read as Invalid are logged; any other read failure is dropped
                // silently.
                if (r.status() == PVReadStatus::Invalid)
                    logRefusal("Invalid trigger activate message from %@", from);
                return;
            }
            const uint32_t id = r->triggerID, events = r->controlEvents;
            onMain([id, events, from](PVPavirelController& c) {
                auto button = std::dynamic_pointer_cast<PVButtonTrigger>(triggerMatchingIdentifier(c, id));
                if (button)
                    button->uiControlEventsReceived(events, c.graph().activePortsConnectedToPeer(from));
            });
            return;
        }
        case PVMessageTypeTriggerValue: {
            auto r = PVReadTriggerValue(message);
            if (!r) return;
            const uint32_t id = r->triggerID;
            const double value = r->value;
            onMain([id, value, from](PVPavirelController& c) {
                auto variable =
                    std::dynamic_pointer_cast<PVVariableTrigger>(triggerMatchingIdentifier(c, id));
                if (!variable) return;
                // The new value is stored before the block runs, so the block sees the value this
                // message carried.
                variable->setValue(value);
                if (variable->block())
                    variable->block()(*variable, c.graph().activePortsConnectedToPeer(from));
            });
            return;
        }
        case PVMessageTypeTriggerUpdate: {
            auto r = PVReadTriggerUpdate(message);
            if (!r) return;
            const uint32_t id = r->triggerID;
            Bytes record(r->record.begin(), r->record.end());
            onMain([id, record = std::move(record), from](PVPavirelController& c) {
                // Searches the sending peer's own triggers, not the controller's. It stops at the
                // first identifier match even when loading its record fails, so a later trigger
                // with the same identifier is never tried.
                for (const auto& t : from->triggers()) {
                    if (!t || t->numericIdentifier() != id) continue;
                    // Image resources are requested and attributes reported only when the record
                    // loaded.
                    if (t->loadFromDataRepresentation(record)) {
                        t->setLastStateUpdate(dispatch::Clock::now());
                        c.resources().requestPeerImageResources(from);
                        c.reportPeerAttributesChanged(from);
                    }
                    return;
                }
            });
            return;
        }
        case PVMessageTypeConnectionGraph: {
            auto r = PVReadConnectionGraph(message);
            if (!r) return r.logFailure(describe(from), &rejections_);
            // The bytes belong to the caller and only last for this call, so the graph is copied
            // before the main queue handles it. Its full signature and sequence checks happen in
            // connectionGraph.
            Bytes copy(bytes, bytes + length);
            std::weak_ptr<PVPavirelController> weak = controller_;
            dispatch::Queue::main().async([this, weak, copy = std::move(copy), from]() mutable {
                if (weak.lock())
                    PVRunDroppingExceptions("Connection graph", [&] { connectionGraph(std::move(copy), from); });
            });
            return;
        }
        case PVMessageTypePing: {
            auto r = PVReadPing(message);
            if (!r) return;
            // Answered within the sender's budget: a ping flood gets a bounded trickle back.
            if (auto bus = from->busPeer(); bus && bus->answerBudget().admit(19))  // the reply's 19 bytes
                PVPeer::sendPingReplyToPeer(*bus, r->hostTime);
            return;
        }
        case PVMessageTypeRemoteActivation: {
            auto r = PVReadRemoteActivation(message);
            if (!r) return r.logFailure(describe(from), &rejections_);
            std::string name(r->name);
            onMain([name = std::move(name)](PVPavirelController& c) {
                // Opens a peer's launch URL only while this application is active. Names that the
                // registry does not know, and peers with no launch URL, are ignored.
                if (ui::Application::shared().state() != ui::Application::State::Active) return;
                auto peer = c.peerRegistry() ? c.peerRegistry()->peerWithName(name, std::nullopt) : nullptr;
                if (!peer) return;
                if (auto url = peer->launchURL()) PVPavirelController::openPeerLaunchURL(*url);
            });
            return;
        }
        case PVMessageTypePortAttributes: {
            auto r = PVReadPortAttributes(message);
            if (!r) return r.logFailure(describe(from), &rejections_);
            const uint32_t id = r->portID;
            const uint8_t attributes = r->attributes;
            onMain([id, attributes, from](PVPavirelController& c) {
                auto port = from->portWithNumericIdentifier(id);
                // Skips the update when the attributes are unchanged, so the timestamp and the
                // report only follow real changes.
                if (!port || port->attributes() == attributes) return;
                port->setAttributes(attributes);
                port->setLastStateUpdate(dispatch::Clock::now());
                PVLog(1, "Did receive port attribute update for port %s", port->description().c_str());
                if (auto owner = std::dynamic_pointer_cast<PVPeer>(port->peer()))
                    c.reportPeerAttributesChanged(owner);
            });
            return;
        }
        case PVMessageTypeStatePull: {
            auto r = PVReadStatePull(message);
            if (!r) return r.logFailure(describe(from), &rejections_);
            auto c = controller();
            if (!c) return;
            // The sender is checked against the controller peer on the receiving thread; statePull
            // then checks the signature on main.
            if (c->controllerPeer() != from) {
                logRefusal("State pull from peer %@ that is not controller", from);
                return;
            }
            Bytes copy(bytes, bytes + length);
            std::weak_ptr<PVPavirelController> weak = controller_;
            dispatch::Queue::main().async([this, weak, copy = std::move(copy), from]() mutable {
                if (weak.lock()) PVRunDroppingExceptions("State pull", [&] { statePull(std::move(copy), from); });
            });
            return;
        }
        case PVMessageTypeStatePush:
            // Runs synchronously, not on main: statePush decides under lock_ whether a receiver is
            // already taking the segments.
            statePush(bytes, length, from);
            return;
        case PVMessageTypeAppState: {
            auto r = PVReadAppState(message);
            if (!r) return r.logFailure(describe(from), &rejections_);
            const bool foreground = r->foreground;
            onMain([foreground, from](PVPavirelController&) {
                // Set only when the state differs, so a repeated foreground message changes
                // nothing.
                if (from->inForeground() != foreground) from->setInForeground(foreground);
            });
            return;
        }
        case PVMessageTypeMeteringSubscription: {
            auto r = PVReadMeteringSubscription(message);
            if (!r) return r.logFailure(describe(from), &rejections_);
            const uint32_t id = r->portID;
            const bool subscribe = r->subscribe;
            std::weak_ptr<PVPavirelController> weak = controller_;
            dispatch::Queue::main().async([this, weak, id, subscribe, from] {
                if (auto c = weak.lock())
                    PVRunDroppingExceptions("Metering subscription",
                                            [&] { meteringSubscription(*c, id, subscribe, from); });
            });
            return;
        }
        case PVMessageTypeMIDIDestinationEndpoint: {
            // Passed on unparsed; without a shared endpoint manager the message is dropped.
            if (auto manager = PVMIDIEndpointManager::sharedManager()) {
                const Bytes copy(bytes, bytes + length);
                manager->parseAndEvaluateEndpointMessage(copy, from);
            }
            return;
        }
        case PVMessageTypeMIDIEndpointList: {
            // The byte at offset bytes[1] must be the destination-endpoint type, and the length
            // must reach that offset, before the list is passed on.
            if (length < size_t(bytes[1]) + 1 || bytes[bytes[1]] != PVMessageTypeMIDIDestinationEndpoint)
                return;
            if (auto manager = PVMIDIEndpointManager::sharedManager()) {
                const Bytes copy(bytes, bytes + length);
                manager->didReceiveDestinationEndpoints(copy, from);
            }
            return;
        }
        case PVMessageTypeSenderPortMutedByHost: {
            auto r = PVReadSenderPortMutedByHost(message);
            if (!r) return;
            const uint32_t id = r->portID;
            const bool muted = r->muted;
            onMain([id, muted](PVPavirelController& c) {
                // Every sender port with the identifier gets the muted flag, not just the first
                // one.
                for (const auto& p : c.audioSenderPorts())
                    if (p->numericIdentifier() == id) p->setIsMutedByPavirel(muted);
            });
            return;
        }
        case PVMessageTypeMIDISenderLocalOn: {
            auto r = PVReadMIDISenderLocalOn(message);
            if (!r) return;
            const uint32_t id = r->portID;
            const bool on = r->localOn;
            onMain([id, on](PVPavirelController& c) {
                // Ignored when the controller reports isPavirel().
                if (!c.isPavirel()) c.MIDI().setLocalOn(id, on);
            });
            return;
        }
        case PVMessageTypeMessageDictionary:
            messageDictionary(bytes, length, from);
            return;
        default:
            return;  // other receive delegates of the endpoint may handle it
    }
}

// Reports under the format string together with the text formatted with the sender's description.
void PVMessageDispatch::logRefusal(const char* format, const std::shared_ptr<PVPeer>& peer) {
    const std::string sender = describe(peer);
    rejections_.report(sender, format, PVTextWithObject(format, sender));
}

// Uses 8-bit wraparound: behind is how far sequence trails lastApplied modulo 256. For example,
// lastApplied 5 and sequence 3 give behind 2, which is stale. lastApplied 2 and sequence 250 give
// uint8(2-250)=8, which is also stale. Sequence 10 after 5 gives 251, which is not stale. An equal
// sequence gives 0, which is not stale either.
bool PVMessageDispatch::isStaleGraphSequence(uint8_t sequence, uint8_t lastApplied) {
    const uint8_t behind = uint8_t(lastApplied - sequence);
    return behind != 0 && behind < 128;
}

void PVMessageDispatch::connectionGraph(Bytes message, std::shared_ptr<PVPeer> from) {
    auto c = controller();
    if (!c) return;
    // With no controller peer left, the replay history is cleared, so the next hub's first graph
    // is judged afresh.
    if (!c->controllerPeer()) replayGuard_.reset();  // the controller left
    auto r = PVReadConnectionGraph(message);
    if (!r) return;
    const uint8_t sequence = r->sequence;
    const Bytes content = r->signedContent.bytes();
    // The signature covers only the signed content. The sender and sequence checks below add what
    // it cannot prove.
    if (!validator_->validateSignature(r->signature, content)) {
        logRefusal("Invalid message from peer %@", from);
        return;
    }
    auto controllerPeer = c->controllerPeer();
    if (controllerPeer && controllerPeer != from) {
        // A graph from anyone but the current controller is refused with an ack that carries its
        // sequence.
        sendTo(from, PVWriteConnectionStateAck(sequence, PVConnectionStateRefusedNotController));
        return;
    }
    // The signature proves that the hub wrote the graph, not who sends it: a graph is obeyed
    // only from the peer that it names (the hub names itself), so a graph captured on the
    // network makes nobody else controller.
    if (!PVConnectionGraph::namesPeer(message, from->name(), from->uniqueID())) {
        logRefusal("Connection graph from %@ does not name its sender", from);
        return;
    }
    // Nor does a signature expire: while the same controller stays in the same bus session,
    // an old graph is not applied again (the same graph is acknowledged again). A hub that
    // quit and came back is a new session, obeyed at its first graph.
    auto bus = from->busPeer();
    // Session 0 stands for a sender without a bus peer; the replay guard keys its history by
    // sender, session and sequence.
    const uint64_t session = bus ? bus->session() : 0;
    const auto verdict = replayGuard_.check(from.get(), session, sequence, message);
    if (verdict == PVGraphReplayGuard::Verdict::Stale) {
        logRefusal("Stale connection graph from %@: its sequence lies behind the last one applied", from);
        return;
    }
    if (verdict == PVGraphReplayGuard::Verdict::Replayed) {
        logRefusal("Stale connection graph from %@: it was applied before", from);
        return;
    }
    PVLog(1, "Connection graph update from %s.", describe(from).c_str());
    if (!c->peerRegistry()) return;
    auto graph = PVConnectionGraph::dataRepresentation(message, *c->peerRegistry());
    if (!graph) return;
    // Recorded as applied only after the graph was built from the registry, so a graph that failed
    // to build is not counted as applied.
    replayGuard_.applied(from.get(), session, sequence, message);
    // The sender becomes controller (if it was not already) before the graph is applied; the flags
    // are only written when they change.
    if (controllerPeer != from) c->setControllerPeer(from);
    if (!c->pavirelAppRunning()) c->setPavirelAppRunning(true);
    if (!c->memberOfActivePavirelSession()) c->setMemberOfActivePavirelSession(true);
    // The Applied ack is sent from the graph's completion, so it follows the change rather than
    // the receipt.
    c->graph().applyConnectionGraph(graph, [from, sequence] {
        sendTo(from, PVWriteConnectionStateAck(sequence, PVConnectionStateApplied));
    });
}

void PVMessageDispatch::statePull(Bytes message, std::shared_ptr<PVPeer> from) {
    auto c = controller();
    // While a sender from an earlier pull is still running, a new pull is ignored.
    if (!c || stateSender_) return;
    auto r = PVReadStatePull(message);
    if (!r) return;
    if (!validator_->validateSignature(r->signature, r->signedContent.bytes())) {
        logRefusal("Invalid state pull from %@", from);
        return;
    }
    // The watch reads the flag on a utility thread after the main thread set it.
    auto produced = std::make_shared<std::atomic<bool>>(false);
    // If producing the state takes longer than kStateWaitDelay, the sender is told to wait. A
    // state that is ready in time sets produced first, so no wait message goes out.
    dispatch::Queue::global(dispatch::Priority::Low).after(kStateWaitDelay, [produced, from] {
        if (!produced->load()) sendTo(from, PVWriteStateWait());
    });
    auto delegate = stateIODelegate();
    auto state = delegate ? delegate->pavirelStateDictionaryForCurrentState() : std::nullopt;
    auto bus = from->busPeer();
    if (state && bus) {
        // The flag is set once the delegate has answered, whether or not a sender can be made.
        auto sender = PVPeerStateSender::make(bus, *state, c->localEndpoint());
        produced->store(true);
        if (sender) {
            stateSender_ = sender;
            std::weak_ptr<PVPavirelController> weak = controller_;
            // Clears the running sender only while the controller exists, which allows the next
            // pull.
            sender->setCompletionBlock([this, weak](const std::optional<fnd::Error>&) {
                if (weak.lock()) stateSender_.reset();
            });
            sender->start();
            return;
        }
    }
    produced->store(true);
    // Reached when there is no delegate, no state, no bus peer or no sender; the puller then gets
    // one empty segment instead of silence.
    sendTo(from, PVWriteEmptyStateSegment());
}

void PVMessageDispatch::statePush(const uint8_t* bytes, uint64_t length,
                                  const std::shared_ptr<PVPeer>& from) {
    PVLog(1, "PVPavirelController: Did receive state push message");
    std::unique_lock guard(lock_);
    // Returns early: segments that arrive while a receiver runs are its to consume, and a new push
    // needs the slot to be empty.
    if (stateReceiver_) return;  // the running receiver takes the following segments
    auto r = PVReadStatePush(PVBytes(bytes, size_t(length)));
    if (!r) {
        // The lock is dropped before logging, as on the refusal path below; the early returns
        // after it release it when guard goes out of scope.
        guard.unlock();
        return r.logFailure(describe(from), &rejections_);
    }
    auto c = controller();
    if (!c) return;
    if (c->controllerPeer() != from) {
        guard.unlock();
        logRefusal("State push from peer %@ that is not controller", from);
        return;
    }
    auto bus = from->busPeer();
    if (!bus) return;
    auto receiver = PVPeerStateReceiver::make(bus, c->localEndpoint(), validator_);
    if (!receiver) return;
    // Installed under lock_ before the first packet is queued, so segments arriving in the
    // meantime are left to this receiver.
    stateReceiver_ = receiver;
    std::weak_ptr<PVPavirelController> weak = controller_;
    receiver->setCompletionBlock(
        [this, weak, from](std::optional<fnd::Dictionary> state, std::optional<fnd::Error> error) {
            if (!weak.lock()) return;
            {
                std::lock_guard g(lock_);
                // The slot is freed before the state is loaded, so a push that arrives during
                // loading can start a new receiver.
                stateReceiver_.reset();
            }
            auto delegate = stateIODelegate();
            if (error || !state || !delegate) return;
            PVLog(1, "PVPavirelController: About to call loadStateFromPavirelStateDictionary");
            std::optional<std::string> response;
            delegate->loadStateFromPavirelStateDictionary(*state, &response);
            // Replies with the delegate's response text, or an empty one if it gave none, cut to
            // fit by statePushResultMessage.
            sendTo(from, statePushResultMessage(response.value_or("")));
        });
    guard.unlock();
    Bytes first(bytes, bytes + length);
    dispatch::Queue::main().async([receiver, first = std::move(first)] {
        PVRunDroppingExceptions("State push",
                                [&] { receiver->startLoadWithFirstPacket(first.data(), first.size()); });
    });
}

void PVMessageDispatch::meteringSubscription(PVPavirelController& c, uint32_t portID, bool subscribe,
                                             const std::shared_ptr<PVPeer>& from) {
    auto bus = from->busPeer();
    if (bus) {
        // One metering peer per bus peer, made on first use and kept in meteringPeers_ under the
        // bus peer's address.
        auto& metering = meteringPeers_[bus.get()];
        if (!metering) metering = std::make_shared<PVDBPeerMeteringPeer>(bus);
        for (const auto& p : c.audioSenderPorts()) {
            auto sender = std::dynamic_pointer_cast<PVAudioSenderPort>(p);
            if (!sender || sender->numericIdentifier() != portID) continue;
            const auto peers = sender->levelMeteringPeers();
            // Checking the list first keeps repeated subscribe or unsubscribe messages from adding
            // the peer twice or removing it from a port that lacks it.
            const bool listed = std::find(peers.begin(), peers.end(), metering) != peers.end();
            if (subscribe && !listed) sender->addLevelMeteringPeer(metering);
            if (!subscribe && listed) sender->removeLevelMeteringPeer(metering);
        }
    }
    // The ack is sent even when there is no bus peer or no port matches.
    sendTo(from, PVWriteMeteringSubscriptionAck());
}

void PVMessageDispatch::messageDictionary(const uint8_t* bytes, uint64_t length,
                                          const std::shared_ptr<PVPeer>& from) {
    const PVBytes message(bytes, size_t(length));
    auto payload = PVMessagePayload(message, PVMessageTypeMessageDictionary);
    // A payload under 13 bytes is dropped before the full read.
    if (!payload || payload->size() < 13) return;
    auto r = PVReadMessageDictionary(message);
    if (!r) return r.logFailure(describe(from), &rejections_);
    fnd::Data raw(r->propertyList.begin(), r->propertyList.end());
    auto decoded = fnd::plist::parse(raw);
    std::optional<fnd::Value> value;
    // Decoding and the depth check run on the receiving thread; a list that is too deep or
    // unreadable leaves value empty, and the main-queue block then does nothing.
    if (decoded && withinDepth(*decoded)) value = std::move(*decoded);
    const uint32_t senderID = r->senderID;
    const bool isPublic = r->isPublic;
    onMain([senderID, isPublic, value = std::move(value),
            raw = std::move(raw)](PVPavirelController& c) mutable {
        if (!value) return;
        auto peer = c.peerRegistry() ? c.peerRegistry()->peerWithUniqueNumericID(senderID) : nullptr;
        // A sender ID not in the registry that equals this app's own ID is dropped. Any other
        // unknown sender is still delivered, with a null peer.
        if (!peer && c.selfPeer() && c.selfPeer()->numericUniqueID() == senderID) return;
        c.messageDictionaries().didReceiveMessageDictionary(*value, peer);
        // Only public dictionaries are posted, with the raw bytes as the notification's object.
        if (isPublic)
            fnd::NotificationCenter::defaultCenter().post(
                kMessageDictionaryNotification, std::make_shared<PVMessageDictionaryData>(std::move(raw)));
    });
}
