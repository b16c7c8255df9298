/*
 * PVMIDIEndpoint links a PVPort to MIDI through a private destination of its own, whose callback
 * passes every incoming list to read. read answers ping packets, forwards and applies flush
 * packets, and hands all other lists to the port's receiver block. Outgoing lists go to the
 * opposite destination through a tracker. A count of sends in progress lets replaceTracker free
 * the old tracker only once no send can still be using it. Observations on the port copy its
 * blocks under mutexes and clear the opposite destination whenever launchState is not 1.
 */
#include "pavirel/midi/PVMIDIEndpoint.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "pavirel/midi/PVMIDIControlMessage.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// "%s:%d: %s result %d %08X %4.4s": the status's four bytes, most significant first.
void logMIDIFailure(const char* file, int line, const char* call, midi::Status status) {
    const uint32_t u = uint32_t(status);
    // For example, a status whose bytes are 'a','b','c','d' from most significant down prints as
    // "abcd".
    const char code[5] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u), 0};
    fnd::logf(fnd::LogLevel::Error, "%s:%d: %s result %d %08X %4.4s\n", file, line, call, int(status), u,
              code);
}

}  // namespace

std::shared_ptr<PVMIDIEndpoint> PVMIDIEndpoint::make(const std::shared_ptr<PVPort>& port,
                                                     midi::ObjectRef client, midi::ObjectRef outputPort,
                                                     midi::ObjectRef inputPort) {
    // The endpoint is owned by a shared_ptr before createOwnDestinationEndpoint, which calls
    // shared_from_this.
    std::shared_ptr<PVMIDIEndpoint> e(new PVMIDIEndpoint);
    e->outputPort_ = outputPort;
    e->inputPort_ = inputPort;
    e->client_ = client;
    e->setPort(port);
    // Only ports that are not CoreMIDI ports get a destination of their own.
    if (port && !port->isCoreMIDIPort()) e->createOwnDestinationEndpoint();
    e->tracker_.store(PVMIDITrackerNew());
    return e;
}

PVMIDIEndpoint::~PVMIDIEndpoint() {
    // Exchanging to null first makes any later send find no tracker and return.
    PVMIDITrackerFree(tracker_.exchange(nullptr));
    disposeOwnDestinationEndpoint();
    portObservations_.clear();
}

void PVMIDIEndpoint::setPort(const std::shared_ptr<PVPort>& port) {
    // The old port's observations are dropped before port_ changes, so its callbacks no longer
    // fire on this endpoint.
    portObservations_.clear();
    port_ = port;
    if (port_) {
        // The observations end with the endpoint (the tokens are its own), so `this` is safe.
        auto clearUnlessLaunched = [this](const fnd::KeyValueChange&) {
            // A change in connection or launch state clears the opposite destination unless the
            // port reports launch state 1.
            if (port_ && port_->launchState() != 1) setOppositeDestinationEndpoint(0);
        };
        portObservations_.push_back(
            port_->observe("connected", fnd::ObservingOptions::None, clearUnlessLaunched));
        portObservations_.push_back(
            port_->observe("launchState", fnd::ObservingOptions::None, clearUnlessLaunched));
        portObservations_.push_back(
            port_->observe("MIDIReceiverBlock", fnd::ObservingOptions::None,
                           [this](const fnd::KeyValueChange&) { copyReceiverBlock(); }));
        portObservations_.push_back(port_->observe("MIDIFlushEventBlock", fnd::ObservingOptions::None,
                                                   [this](const fnd::KeyValueChange&) { copyFlushBlock(); }));
    }
    // Called even when port_ is null, so clearing the port also clears both blocks.
    copyReceiverBlock();
    copyFlushBlock();
}

void PVMIDIEndpoint::copyReceiverBlock() {
    PVMIDIReceiverBlock block = port_ ? port_->MIDIReceiverBlock() : nullptr;
    std::lock_guard lock(receiverBlockMutex_);
    receiverBlock_.swap(block);
    // The raw port pointer is changed under the same lock as the block, so read always sees a
    // matching pair.
    receiverPort_ = port_.get();
    // The old block is destroyed after the unlock (it goes out of scope below).
}

void PVMIDIEndpoint::copyFlushBlock() {
    PVMIDIFlushEventBlock block = port_ ? port_->MIDIFlushEventBlock() : nullptr;
    std::lock_guard lock(flushBlockMutex_);
    flushBlock_.swap(block);
    flushPort_ = port_.get();
}

void PVMIDIEndpoint::setOppositeDestinationEndpoint(midi::ObjectRef destination) {
    const midi::ObjectRef current = opposite_.load();
    // Setting the same destination again neither replaces the tracker nor posts a notification.
    if (destination == current) return;
    // The tracker is replaced only when leaving a nonzero destination.
    if (current != 0) replaceTracker();
    opposite_.store(destination);
    fnd::NotificationCenter::defaultCenter().post(kPVMIDIEndpointOppositeEndpointRefChangedNotification,
                                                  shared_from_this());
}

void PVMIDIEndpoint::replaceTracker() {
    // The new tracker is in place before the wait, so any send that starts later loads it.
    PVMIDITracker* old = tracker_.exchange(PVMIDITrackerNew());
    // A send that loaded the old tracker announced itself before loading it; once none is
    // in progress, every later send loads the new one.
    while (sendsInProgress_.load() != 0) std::this_thread::yield();
    PVMIDITrackerFree(old);
}

void PVMIDIEndpoint::createOwnDestinationEndpoint() {
    const std::string name = port_ && port_->peer() ? port_->peer()->name() : std::string();
    // A weak reference, so the MIDI callback does not keep the endpoint alive by itself.
    std::weak_ptr<PVMIDIEndpoint> weak = std::static_pointer_cast<PVMIDIEndpoint>(shared_from_this());
    midi::ObjectRef ref = 0;
    const midi::Status status = midi::destinationCreate(
        client_, name,
        [weak](midi::PacketListRef list) {
            std::shared_ptr<PVMIDIEndpoint> self = weak.lock();
            // If the endpoint is already gone, the incoming list is dropped.
            if (!self) return;
            self->read(list);
            // The endpoint is let go on the main thread, where its observations live.
            if (self.use_count() == 1) dispatch::Queue::main().async([doomed = std::move(self)] {});
        },
        &ref);
    // On failure own_ stays 0, and the destination-endpoint message reports endpoint 0.
    if (status != midi::kNoError) {
        logMIDIFailure("PVMIDIEndpoint.mm", 140, "MIDIDestinationCreate", status);
        return;
    }
    midi::setIntegerProperty(ref, midi::kPropertyPrivate, 1);
    midi::setIntegerProperty(ref, midi::kPropertyAdvanceScheduleTimeMuSec, 1);
    own_.store(ref);
}

void PVMIDIEndpoint::disposeOwnDestinationEndpoint() {
    // Exchanging with 0 lets only one caller dispose the destination.
    const midi::ObjectRef ref = own_.exchange(0);
    if (ref == 0) return;
    dispatch::Queue::global(dispatch::Priority::Background).async([ref] { midi::dispose(ref); });
}

std::vector<uint8_t> PVMIDIEndpoint::createDestinationEndpointMessage() const {
    PVMIDIDestinationEndpoint m;
    m.endpoint = own_.load();
    if (port_) {
        // The peer ID is filled in only when the port's peer is a PVPeer; otherwise it keeps its
        // default.
        if (auto peer = std::dynamic_pointer_cast<PVPeer>(port_->peer())) m.peerID = peer->numericUniqueID();
        m.portID = port_->numericIdentifier();
    }
    return PVWriteMIDIDestinationEndpoint(m);
}

void PVMIDIEndpoint::read(midi::PacketListRef list) {
    // Only single-packet lists are checked for control packets; longer lists go straight to the
    // receiver block.
    if (list.declaredCount() == 1) {
        midi::PacketWalker walker(list);
        midi::Packet p;
        if (walker.next(p)) {
            if (PVMIDIControlMessageTest(PVMIDIControlPing, p.data.data(), p.data.size())) {
                uint8_t reply[kPVMIDIControlMessageLength];
                PVMIDIControlMessageMake(reply, PVMIDIControlPingReply);
                midi::OnePacketList<kPVMIDIControlMessageLength> l;
                // The ping reply keeps the ping's timestamp and goes to the opposite destination.
                sendToOpposite(l.make(p.timeStamp, reply));
                return;
            }
            if (PVMIDIControlMessageTest(PVMIDIControlFlush, p.data.data(), p.data.size())) {
                // The flush is passed on to the opposite side first; the local flush block is
                // skipped if its lock is held.
                flushToOpposite();
                std::unique_lock lock(flushBlockMutex_, std::try_to_lock);
                if (!lock.owns_lock()) return;
                if (flushPort_ && flushBlock_) flushBlock_(flushPort_);
                return;
            }
        }
    }
    std::unique_lock lock(receiverBlockMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the block is being replaced: this list is dropped
    if (receiverPort_ && receiverBlock_) receiverBlock_(receiverPort_, list);
}

void PVMIDIEndpoint::sendToOpposite(midi::PacketListRef list) {
    const midi::ObjectRef destination = opposite_.load();
    // With no opposite destination set, the list is dropped.
    if (destination == 0) return;
    // The count goes up before the tracker is loaded, which replaceTracker relies on.
    SendScope scope(sendsInProgress_);
    PVMIDITracker* tracker = tracker_.load();
    if (!tracker) return;
    const midi::PacketListRef out = PVMIDITrackerTrackPacketList(tracker, list);
    // Only lists that still hold packets after tracking are sent.
    if (out.declaredCount() > 0) midi::send(outputPort_, destination, out);
}

void PVMIDIEndpoint::flushToOpposite() {
    const midi::ObjectRef destination = opposite_.load();
    if (destination == 0) return;
    {
        SendScope scope(sendsInProgress_);
        // The count is raised so the tracker cannot be freed while the flush still uses it.
        PVMIDIFlushOutputAndResetTracker(outputPort_, destination, tracker_.load());
    }
    uint8_t flush[kPVMIDIControlMessageLength];
    PVMIDIControlMessageMake(flush, PVMIDIControlFlush);
    midi::OnePacketList<kPVMIDIControlMessageLength> l;
    // A flush control packet stamped with the current host time follows, so the far endpoint
    // flushes as well.
    sendToOpposite(l.make(dispatch::Clock::hostTime(), flush));
}

// C-callable entry point; a null endpoint is ignored.
void PVMIDIEndpointSendToOpposite(PVMIDIEndpoint* endpoint, midi::PacketListRef list) {
    if (endpoint) endpoint->sendToOpposite(list);
}

void PVMIDIEndpointFlushToOpposite(PVMIDIEndpoint* endpoint) {
    if (endpoint) endpoint->flushToOpposite();
}
