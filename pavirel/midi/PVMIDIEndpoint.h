#pragma once
// PVMIDIEndpoint — one MIDI port's place in MIDI between apps: its own private virtual
// destination, on which the port receives, and the opposite destination in another app,
// to which it sends through a note tracker.
//
// What a caller may rely on:
// - The read path runs on the MIDI thread and never blocks: a lone ping is answered to the
//   opposite destination with the ping's timestamp; a lone flush travels on to the
//   opposite destination (held notes released, its tracker reset) and then reaches the
//   port's flush block; any other list goes to the port's receiver block unchanged. When
//   a block is being replaced at that moment the list is dropped (the flush has already
//   gone on).
// - Setting a different opposite destination starts a fresh tracker and posts
//   "PVMIDIEndpointOppositeEndpointRefChangedNotification" (object: the endpoint); the
//   same destination again changes nothing. The old tracker is swapped out atomically and
//   freed only once no send is using it, so the MIDI thread never waits and never sees a
//   freed tracker.
// - Sends to one endpoint come from one thread at a time (the MIDI thread, or the app's
//   own sending thread).
// - The own destination is disposed in the background after the endpoint lets it go; a
//   delivery that is already on its way finds the endpoint gone and does nothing.
// Main thread, except where marked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pavirel/midi/PVMIDITracker.h"
#include "pavirel/ports/PVPort.h"
#include "platform/foundation/KeyValueObservation.h"
#include "platform/midi/Midi.h"

inline constexpr const char* kPVMIDIEndpointOppositeEndpointRefChangedNotification =
    "PVMIDIEndpointOppositeEndpointRefChangedNotification";

class PVMIDIEndpoint : public fnd::Object {
  public:
    static std::shared_ptr<PVMIDIEndpoint> make(const std::shared_ptr<PVPort>& port, midi::ObjectRef client,
                                                midi::ObjectRef outputPort, midi::ObjectRef inputPort);
    ~PVMIDIEndpoint() override;

    const std::shared_ptr<PVPort>& port() const { return port_; }
    void setPort(const std::shared_ptr<PVPort>& port);

    // Any thread.
    midi::ObjectRef oppositeDestinationEndpoint() const { return opposite_.load(); }
    void setOppositeDestinationEndpoint(midi::ObjectRef destination);
    midi::ObjectRef ownDestinationEndpoint() const { return own_.load(); }
    void createOwnDestinationEndpoint();
    void disposeOwnDestinationEndpoint();
    // The 18-byte message that names the own destination to the hub.
    std::vector<uint8_t> createDestinationEndpointMessage() const;

    midi::ObjectRef MIDIClient() const { return client_; }
    midi::ObjectRef outputMIDIPort() const { return outputPort_; }
    midi::ObjectRef inputMIDIPort() const { return inputPort_; }

    // The read path (MIDI thread).
    void read(midi::PacketListRef list);

    // Sends `list` through the tracker to the opposite destination (nothing when there is
    // none, or when the rewrite leaves no packet). Any one sending thread.
    void sendToOpposite(midi::PacketListRef list);
    // Drops what is scheduled for the opposite destination, resets the tracker and sends a
    // flush control packet on.
    void flushToOpposite();

    // For tests: the tracker in use.
    PVMIDITracker* currentTracker() const { return tracker_.load(); }

  private:
    friend struct PVMIDIEndpointTestAccess;
    PVMIDIEndpoint() = default;
    void copyReceiverBlock();
    void copyFlushBlock();
    void replaceTracker();
    // Marks a send in progress; the tracker it loads stays valid until the guard ends.
    struct SendScope {
        explicit SendScope(std::atomic<int>& n) : n_(n) { n_.fetch_add(1); }
        ~SendScope() { n_.fetch_sub(1); }
        std::atomic<int>& n_;
    };

    std::atomic<PVMIDITracker*> tracker_{nullptr};
    std::atomic<int> sendsInProgress_{0};
    std::mutex receiverBlockMutex_;
    std::mutex flushBlockMutex_;
    std::atomic<midi::ObjectRef> own_{0};
    std::atomic<midi::ObjectRef> opposite_{0};
    midi::ObjectRef client_ = 0, outputPort_ = 0, inputPort_ = 0;
    std::shared_ptr<PVPort> port_;
    // Copies for the MIDI thread, each guarded by its mutex together with the port.
    PVMIDIReceiverBlock receiverBlock_;
    PVPort* receiverPort_ = nullptr;
    PVMIDIFlushEventBlock flushBlock_;
    PVPort* flushPort_ = nullptr;
    std::vector<fnd::ObservationToken> portObservations_;
};

// The free-function forms the rest of the SDK uses.
void PVMIDIEndpointSendToOpposite(PVMIDIEndpoint* endpoint, midi::PacketListRef list);
void PVMIDIEndpointFlushToOpposite(PVMIDIEndpoint* endpoint);
