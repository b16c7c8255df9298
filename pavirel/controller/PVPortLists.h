#pragma once
// PVPortLists — the app's own ports in six lists by kind, its virtual ports, and its
// triggers in two lists (shown by the hub; shown only by remote controllers).
//
// What a caller may rely on:
// - Adding checks, in order, each a fatal assertion with its sentence: an audio port added
//   once only; the port's type is the list's kind; its name is unique among the app's ports;
//   it is of the list's class. Then the port gets the endpoint (audio) and the self peer, is
//   appended, told it was added, observed, the metadata is republished, and a graph in force
//   lets it take the place of its placeholder.
// - Every change of a list is announced under its key on the controller and on the self
//   peer, and republishes the metadata. Removing or sorting works the same way; removing a
//   port the list does not hold changes nothing.
// - The public audio lists leave out intermediate ports; every other operation counts them.
// - Trigger lists are ordered rewind, skip, play/pause, record, none, then any unknown
//   system type; equal ranks keep the order they were added in.
// - Several MIDI port additions in a row run one MIDI check, 0.1 s after the last one.
// Main thread.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/ports/PVPort.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/KeyValueObservation.h"

class PVPavirelController;
class PVPeer;
class PVPeerTrigger;
class PVTrigger;

// Silences the connection-to-self warning of the first sender port (process-wide).
extern bool PVAudioSenderPortSuppressConnectionToSelfWarning;

class PVPortLists {
  public:
    using PortList = std::vector<std::shared_ptr<PVPort>>;
    using TriggerList = std::vector<std::shared_ptr<PVTrigger>>;
    static constexpr double kMIDICheckDelay = 0.1;
    static const char* listKey(PVPortType type);

    explicit PVPortLists(PVPavirelController& controller) : c_(controller) {}
    ~PVPortLists();

    void addPort(const std::shared_ptr<PVPort>& port, PVPortType list);
    void removePort(const std::shared_ptr<PVPort>& port, PVPortType list);
    void sortPorts(
        PVPortType list,
        const std::function<bool(const std::shared_ptr<PVPort>&, const std::shared_ptr<PVPort>&)>& less);
    std::shared_ptr<PVPort> portNamed(PVPortType list, const std::string& name) const;
    const PortList& list(PVPortType type) const { return lists_[type]; }
    PortList publicList(PVPortType type) const;
    PortList allPorts() const;
    PortList MIDIPorts() const;
    std::shared_ptr<PVPort> portWithName(const std::string& name) const;
    std::shared_ptr<PVPort> portWithUniqueID(uint32_t id) const;
    bool portNameIsUnique(const std::string& name) const { return !portWithName(name); }
    // Stops every port observation (teardown).
    void stopObservingPorts();

    void addVirtualPort(const std::shared_ptr<PVPort>& port);
    void removeVirtualPort(const std::shared_ptr<PVPort>& port);
    const PortList& virtualPorts() const { return virtual_; }

    void addTrigger(const std::shared_ptr<PVTrigger>& trigger, bool isRemote);
    void removeTrigger(const std::shared_ptr<PVTrigger>& trigger);
    void addRemoteTriggerMatrix(const TriggerList& triggers, unsigned rows, unsigned cols, bool transposable);
    // The triggers other apps offer to be shown on `peer`, each once.
    std::vector<std::shared_ptr<PVPeerTrigger>> pavirelTriggersForPeer(
        const std::shared_ptr<PVPeer>& peer) const;
    const TriggerList& triggers() const { return triggers_; }
    const TriggerList& remoteTriggers() const { return remoteTriggers_; }
    bool holdsTrigger(const PVTrigger* trigger) const;
    std::shared_ptr<PVTrigger> playPauseTrigger() const { return playPause_; }
    std::shared_ptr<PVTrigger> filterBypassTrigger() const { return bypass_; }
    void setFilterBypassTrigger(const std::shared_ptr<PVTrigger>& t) { bypass_ = t; }
    // Stable: equal ranks keep their order; unknown system types rank last.
    static void sortTriggers(TriggerList& triggers);

    // MIDI support.
    void checkMIDIPorts();
    void executeCheckMIDIPorts();
    std::function<void(bool)> enableReceivingCoreMIDIBlock;
    std::function<void(bool)> enableSendingCoreMIDIBlock;

  private:
    void observePort(const std::shared_ptr<PVPort>& port, PVPortType list);
    void announce(PVPortType list, bool did);

    PVPavirelController& c_;
    std::array<PortList, 6> lists_;
    PortList virtual_;
    TriggerList triggers_, remoteTriggers_;
    std::shared_ptr<PVTrigger> playPause_, bypass_;
    std::map<const PVPort*, std::vector<fnd::ObservationToken>> observations_;
    dispatch::Cancellable midiCheck_;
};
