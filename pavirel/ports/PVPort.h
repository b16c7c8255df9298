#pragma once
// PVPort — the base of every port on the bus: the app's own ports and the port objects
// that describe other apps' ports. A port has an identity (name, title, type, 32-bit
// numeric identifier), the inter-app audio node behind it, presentation data, the
// connection-graph state the controller applies and mixer settings. Each app publishes
// one port record per port (PVPortRecord.h); others rebuild their model from it.
//
// Main thread, except isMutedByPavirel (PVPortIsMutedByPavirel reads it on render
// threads) and numericIdentifier (read by the metering thread once the name is set).
//
// Key-value observing: "name", "title", "attributes", "iconID", "audioComponentDescription"
// and "latencyInNanoseconds" are announced only when the value changes; "peer" on a change
// of object; the other setters always announce.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pavirel/ports/PVPortPeer.h"
#include "pavirel/ports/PVPortRecord.h"
#include "pavirel/ports/PVResourceLoadNotification.h"
#include "platform/foundation/Error.h"
#include "platform/audio/Types.h"
#include "platform/foundation/Object.h"
#include "platform/midi/PacketList.h"

namespace ui {
class Image;
}

class PVConnectionGraphPipeline;
class PVMIDIEndpoint;
class PVPort;
// MIDI delivery of a receiving MIDI port; both run on the MIDI thread.
using PVMIDIReceiverBlock = std::function<void(PVPort* port, midi::PacketListRef list)>;
using PVMIDIFlushEventBlock = std::function<void(PVPort* port)>;
// Where a receiving mixer delivers a port's level meter: the average and peak power (dB) of
// the port's audio in the mix, on the main thread.
using PVLevelMeteringBlock = std::function<void(double average, double peak)>;
using PVPipelineList = std::vector<std::shared_ptr<PVConnectionGraphPipeline>>;

using PVPortType = int32_t;
enum : PVPortType {
    PVPortTypeAudioReceiver = 0,
    PVPortTypeAudioFilter = 1,
    PVPortTypeAudioSender = 2,
    PVPortTypeMIDISender = 3,
    PVPortTypeMIDIFilter = 4,
    PVPortTypeMIDIReceiver = 5,
    PVPortTypeUnknown = 255,
};

class PVPort : public fnd::Object {
public:
    PVPort();
    ~PVPort() override;

    // --- Class operations.
    // stableHash32(name) + type x 2237, modulo 2^32.
    static uint32_t numericIdentifierForName(const std::string& name, PVPortType type);
    // stableHash(name followed directly by peerName) + type x 2237; users keep the low 32 bits.
    static uint64_t numericIdentifierForPortName(const std::string& name, const std::string& peerName,
                                                 PVPortType type);
    // A remote port read from a record, or null (logged) when the record is refused.
    static std::shared_ptr<PVPort> portWithPeer(const std::shared_ptr<PVPortPeer>& peer,
                                                std::span<const uint8_t> record, PVPortType type);
    static std::shared_ptr<PVPort> standinPortWithPeer(const std::shared_ptr<PVPortPeer>& peer, PVPortType type,
                                                       const std::string& name = {});
    // Peeks into a record without building a port.
    static std::optional<std::string> portNameFromDataRepresentation(std::span<const uint8_t> record);
    static audio::ComponentDescription portAudioComponentDescriptionFromDataRepresentation(
        std::span<const uint8_t> record);
    static bool isVirtualPortFromDataRepresentation(std::span<const uint8_t> record);
    // A short label for the hub's displays ("Synth (Main Output 2)" of peer "Synth" gives "Mai 2").
    static std::string simplifiedTitleForPeerName(const std::string& peerName, const std::string& title);

    // --- Record.
    std::vector<uint8_t> dataRepresentationWithResourceHost(PVPortResourceHost* host) const;
    // Clears isStandin whatever the outcome; NO (nothing else changed) for a refused record.
    bool loadFromDataRepresentation(std::span<const uint8_t> record);

    // --- Identity.
    std::shared_ptr<PVPortPeer> peer() const { return peer_.lock(); }
    virtual void setPeer(const std::shared_ptr<PVPortPeer>& peer);
    std::string name() const;  // "Stand-in port" for an unnamed stand-in
    void setName(const std::string& name);
    bool isNamed() const { return name_.has_value(); }
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    PVPortType type() const { return type_; }
    void setType(PVPortType type) { setAlways("type", type_, type); }
    uint32_t numericIdentifier() const;
    void setNumericIdentifier(uint32_t id) { setAlways("numericIdentifier", numericIdentifier_, id); }
    uint32_t uniqueIdentifier() const;
    bool isStandin() const { return isStandin_; }
    void setIsStandin(bool v) { setAlways("isStandin", isStandin_, v); }
    uint8_t attributes() const { return attributes_; }
    void setAttributes(uint8_t a) { setObservable("attributes", attributes_, a); }
    double lastStateUpdate() const { return lastStateUpdate_; }
    void setLastStateUpdate(double t) { setAlways("lastStateUpdate", lastStateUpdate_, t); }

    // --- Node and presentation.
    virtual audio::ComponentDescription audioComponentDescription() const { return description_; }
    void setAudioComponentDescription(const audio::ComponentDescription& d);
    virtual uint64_t latencyInNanoseconds() const { return latency_; }
    void setLatencyInNanoseconds(uint64_t ns) { setObservable("latencyInNanoseconds", latency_, ns); }
    uint32_t iconID() const { return iconID_; }
    void setIconID(uint32_t id) { setObservable("iconID", iconID_, id); }
    // The peer's image for iconID, else the locally stored one.
    virtual PVPortImage icon() const;
    void setIcon(PVPortImage image);
    uint32_t pipelineIconID() const { return pipelineIconID_; }
    void setPipelineIconID(uint32_t id) { setAlways("pipelineIconID", pipelineIconID_, id); }
    // NO for the MIDI types whatever was stored.
    virtual bool isHidden() const;
    void setIsHidden(bool v) { setAlways("isHidden", hidden_, v); }
    bool isIntermediatePort() const { return isIntermediate_; }
    void setIsIntermediatePort(bool v) { setAlways("isIntermediatePort", isIntermediate_, v); }
    uint8_t intermediatePortIndex() const { return intermediateIndex_; }
    void setIntermediatePortIndex(uint8_t v) { setAlways("intermediatePortIndex", intermediateIndex_, v); }
    bool isVirtualPort() const { return isVirtual_; }
    void setIsVirtualPort(bool v) { setAlways("isVirtualPort", isVirtual_, v); }
    bool isMultiInstanceCopy() const { return isCopy_; }
    void setIsMultiInstanceCopy(bool v) { setAlways("isMultiInstanceCopy", isCopy_, v); }
    bool isMultiInstancePrototype() const { return isPrototype_; }
    void setIsMultiInstancePrototype(bool v) { setAlways("isMultiInstancePrototype", isPrototype_, v); }
    const std::string& prototypePortName() const { return prototypeName_; }
    void setPrototypePortName(const std::string& n) { setAlways("prototypePortName", prototypeName_, n); }
    const std::string& sourcesTitle() const { return sourcesTitle_; }
    void setSourcesTitle(const std::string& t) { setAlways("sourcesTitle", sourcesTitle_, t); }
    const std::string& destinationsTitle() const { return destinationsTitle_; }
    void setDestinationsTitle(const std::string& t) { setAlways("destinationsTitle", destinationsTitle_, t); }
    // Every port upstream and downstream of this one in the graph in force, as the
    // controller sets them. Held weakly (ports of the apps in a graph point at each other):
    // the getters answer the ports that still exist. Announced only when the list changes.
    std::vector<std::shared_ptr<PVPort>> sourcesRecursive() const { return lock(sourcesRecursive_); }
    void setSourcesRecursive(const std::vector<std::shared_ptr<PVPort>>& ports);
    std::vector<std::shared_ptr<PVPort>> destinationsRecursive() const { return lock(destinationsRecursive_); }
    void setDestinationsRecursive(const std::vector<std::shared_ptr<PVPort>>& ports);
    // The compound icons of the apps upstream and downstream (none at first).
    const std::shared_ptr<const ui::Image>& sourcesIcon() const { return sourcesIcon_; }
    void setSourcesIcon(std::shared_ptr<const ui::Image> icon) { setAlways("sourcesIcon", sourcesIcon_, std::move(icon)); }
    const std::shared_ptr<const ui::Image>& destinationsIcon() const { return destinationsIcon_; }
    void setDestinationsIcon(std::shared_ptr<const ui::Image> icon) {
        setAlways("destinationsIcon", destinationsIcon_, std::move(icon));
    }
    virtual int32_t launchState() const { return launchState_; }
    void setLaunchState(int32_t s) { setAlways("launchState", launchState_, s); }
    bool requiresForegroundLaunch() const { return requiresForegroundLaunch_; }
    void setRequiresForegroundLaunch(bool v) { setAlways("requiresForegroundLaunch", requiresForegroundLaunch_, v); }

    // --- Connections and mixing.
    virtual bool connected() const { return connected_; }
    virtual void setConnected(bool v) { setAlways("connected", connected_, v); }
    bool wasConnectedViaPavirel3AndHigher() const { return viaPavirel3_; }
    void setWasConnectedViaPavirel3AndHigher(bool v) { setAlways("wasConnectedViaPavirel3AndHigher", viaPavirel3_, v); }
    // The port's node in the connection graph, as the graph hands it out (weak).
    std::shared_ptr<fnd::Object> graphNode() const { return graphNode_.lock(); }
    virtual void setGraphNode(const std::shared_ptr<fnd::Object>& node);
    // A second node bound to the port while a graph is in force (weak).
    std::shared_ptr<fnd::Object> associatedGraphNode() const { return associatedGraphNode_.lock(); }
    void setAssociatedGraphNode(const std::shared_ptr<fnd::Object>& node);
    bool isSystemInputPort() const { return systemInput_; }
    void setIsSystemInputPort(bool v) { setAlways("isSystemInputPort", systemInput_, v); }
    bool isSystemOutputPort() const { return systemOutput_; }
    void setIsSystemOutputPort(bool v) { setAlways("isSystemOutputPort", systemOutput_, v); }
    bool canReceiveMIDI() const;
    void setCanReceiveMIDI(bool v) { setAlways("canReceiveMIDI", canReceiveMIDI_, v); }
    double mixerVolume() const { return mixerVolume_; }
    void setMixerVolume(double v) { setAlways("mixerVolume", mixerVolume_, v); }
    double mixerPan() const { return mixerPan_; }
    void setMixerPan(double v) { setAlways("mixerPan", mixerPan_, v); }
    double mixerSolo() const { return mixerSolo_; }
    void setMixerSolo(double v) { setAlways("mixerSolo", mixerSolo_, v); }
    double dryWet() const { return dryWet_; }
    void setDryWet(double v) { setAlways("dryWet", dryWet_, v); }
    bool isBypassed() const { return bypassed_; }
    virtual void setIsBypassed(bool v) { setAlways("isBypassed", bypassed_, v); }
    bool mixerMutedByMuteButton() const { return mutedByMute_; }
    void setMixerMutedByMuteButton(bool v);
    bool mixerMutedBySoloButton() const { return mutedBySolo_; }
    void setMixerMutedBySoloButton(bool v);
    bool mixerMuted() const { return (mixerSolo_ == 0.0 && mutedByMute_) || mutedBySolo_; }
    bool isMutedByPavirel() const { return mutedByPavirel_.load(std::memory_order_relaxed); }
    virtual void setIsMutedByPavirel(bool v);
    // While set, every receiving mixer that plays this port's audio calls it 60 times a
    // second (the mixer's sources follow it under "levelMeteringBlock"; so does the port).
    const PVLevelMeteringBlock& levelMeteringBlock() const { return levelMeteringBlock_; }
    void setLevelMeteringBlock(PVLevelMeteringBlock b) {
        setAlways("levelMeteringBlock", levelMeteringBlock_, std::move(b));
    }
    const std::vector<int32_t>& errors() const { return errors_; }

    // --- Pipelines: the chains of ports the hub treats as a unit.
    // The pipelines of the port's graph node (none without a node), each once. Observers of
    // "pipelines" hear changes of the node and of the two associated sets.
    PVPipelineList pipelines() const;
    // The identifiers of those pipelines that carry audio (type 0), respectively MIDI (1).
    std::vector<uint32_t> audioPipelineIDs() const;
    std::vector<uint32_t> MIDIPipelineIDs() const;
    // Pipelines that run through the port, as whoever tracks them sets them: ordered sets
    // (equal pipelines once, by type and identifier). Adding a pipeline already held and
    // removing one not held change nothing; the others are announced as an insertion or a
    // removal at the pipeline's index under the set's name.
    const PVPipelineList& associatedAudioConnectionPipelines() const { return audioPipelines_; }
    const PVPipelineList& associatedMIDIConnectionPipelines() const { return MIDIPipelines_; }
    void addAssociatedAudioConnectionPipeline(const std::shared_ptr<PVConnectionGraphPipeline>& pipeline);
    void removeAssociatedAudioConnectionPipeline(const std::shared_ptr<PVConnectionGraphPipeline>& pipeline);
    void addAssociatedMIDIConnectionPipeline(const std::shared_ptr<PVConnectionGraphPipeline>& pipeline);
    void removeAssociatedMIDIConnectionPipeline(const std::shared_ptr<PVConnectionGraphPipeline>& pipeline);

    // The port this one was derived from, held strongly (observable as "ancestorPort"; key
    // paths go through it). A port that would become its own ancestor, directly or further
    // up, is refused (false, nothing changes): such a ring would never be freed.
    const std::shared_ptr<PVPort>& ancestorPort() const { return ancestorPort_; }
    bool setAncestorPort(std::shared_ptr<PVPort> ancestor);

    // --- MIDI. The blocks and the endpoint are set on the main thread; the endpoint keeps
    // its own copies of the blocks for the MIDI thread.
    bool isCoreMIDIPort() const { return isCoreMIDIPort_; }
    virtual void setIsCoreMIDIPort(bool v) { setAlways("isCoreMIDIPort", isCoreMIDIPort_, v); }
    const PVMIDIReceiverBlock& MIDIReceiverBlock() const { return MIDIReceiverBlock_; }
    void setMIDIReceiverBlock(PVMIDIReceiverBlock b) { setAlways("MIDIReceiverBlock", MIDIReceiverBlock_, std::move(b)); }
    const PVMIDIFlushEventBlock& MIDIFlushEventBlock() const { return MIDIFlushEventBlock_; }
    void setMIDIFlushEventBlock(PVMIDIFlushEventBlock b) {
        setAlways("MIDIFlushEventBlock", MIDIFlushEventBlock_, std::move(b));
    }
    const std::shared_ptr<PVMIDIEndpoint>& MIDIEndpoint() const { return MIDIEndpoint_; }
    virtual void setMIDIEndpoint(std::shared_ptr<PVMIDIEndpoint> e) { setAlways("MIDIEndpoint", MIDIEndpoint_, std::move(e)); }
    bool localMIDINeedsToBeON() const { return localMIDINeedsToBeON_; }
    void setLocalMIDINeedsToBeON(bool v) { setAlways("localMIDINeedsToBeON", localMIDINeedsToBeON_, v); }
    // An object the user interface attaches to the port (weak).
    std::shared_ptr<fnd::Object> context() const { return context_.lock(); }
    void setContext(const std::shared_ptr<fnd::Object>& c) { setAlways("context", context_, c); }

    // Multi-instance relations, through the peer's port lists.
    virtual std::vector<std::shared_ptr<PVPort>> multiInstanceSiblings() const;
    std::shared_ptr<PVPort> prototypePort();

    // The resource manager loaded a resource of this port's peer: announces "icon" or
    // "pipelineIcon" when it is one of the port's.
    void didLoadResource(const PVPortPeer* peer, uint32_t resourceID);

    // Asks the port's app, by the request "portWillDisconnectIAA" (sub-name: the port's
    // name) through the default request/response manager, to let go of the port over
    // inter-app audio. `completion` runs on the main queue: no error when the app
    // answered, the manager's time-out error after 0.5 s otherwise. A port without a peer
    // (or a process without a request manager) sends nothing and never calls it.
    void sendIAAWillDisconnectRequest(std::function<void(const std::optional<fnd::Error>& error)> completion);

    bool isEqual(const PVPort& other) const;
    std::string description() const;
    std::string simplifiedTitle() const;

    fnd::Value valueForKey(const std::string& key) const override;
    std::shared_ptr<fnd::Object> objectForKey(const std::string& key) const override;
    std::vector<std::string> keyPathsForValuesAffecting(const std::string& key) const override;

    friend bool PVPortIsMutedByPavirel(const PVPort* port);

protected:
    template <typename T, typename U>
    void setAlways(const std::string& key, T& field, U&& value) {
        willChange(key);
        field = std::forward<U>(value);
        didChange(key);
    }

private:
    static std::vector<std::shared_ptr<PVPort>> lock(const std::vector<std::weak_ptr<PVPort>>& ports) {
        std::vector<std::shared_ptr<PVPort>> out;
        for (const auto& w : ports)
            if (auto p = w.lock()) out.push_back(std::move(p));
        return out;
    }
    void setMixerMuteFlag(const char* key, bool& flag, bool other, bool v);
    void addPipeline(const char* key, PVPipelineList& set, const std::shared_ptr<PVConnectionGraphPipeline>& p);
    void removePipeline(const char* key, PVPipelineList& set, const std::shared_ptr<PVConnectionGraphPipeline>& p);
    // The record's fields after the attributes, as this port holds them.
    PVPortRecord laterFields() const;

    std::weak_ptr<PVPortPeer> peer_;
    std::optional<std::string> name_;
    std::string title_;
    PVPortType type_ = 0;
    uint32_t numericIdentifier_ = 0;
    bool isStandin_ = false;
    uint8_t attributes_ = 0;
    double lastStateUpdate_ = 0;
    audio::ComponentDescription description_;
    uint64_t latency_ = 0;
    uint32_t iconID_ = 0;
    PVPortImage icon_;
    uint32_t pipelineIconID_ = 0;
    bool hidden_ = false;
    bool isIntermediate_ = false;
    uint8_t intermediateIndex_ = 0;
    bool isVirtual_ = false;
    bool isCopy_ = false;
    bool isPrototype_ = false;
    std::string prototypeName_;
    std::string sourcesTitle_;
    std::string destinationsTitle_;
    std::vector<std::weak_ptr<PVPort>> sourcesRecursive_, destinationsRecursive_;
    std::shared_ptr<const ui::Image> sourcesIcon_, destinationsIcon_;
    std::weak_ptr<fnd::Object> associatedGraphNode_;
    int32_t launchState_ = 0;
    bool requiresForegroundLaunch_ = false;
    bool connected_ = false;
    bool viaPavirel3_ = false;
    std::weak_ptr<fnd::Object> graphNode_;
    bool systemInput_ = false;
    bool systemOutput_ = false;
    bool canReceiveMIDI_ = false;
    double mixerVolume_ = 1.0;
    double mixerPan_ = 0.0;
    double mixerSolo_ = 0.0;
    double dryWet_ = 1.0;
    bool bypassed_ = false;
    bool mutedByMute_ = false;
    bool mutedBySolo_ = false;
    std::atomic<bool> mutedByPavirel_{false};  // read by render threads
    PVLevelMeteringBlock levelMeteringBlock_;
    std::vector<int32_t> errors_;
    PVPipelineList audioPipelines_, MIDIPipelines_;
    std::shared_ptr<PVPort> ancestorPort_;
    bool isCoreMIDIPort_ = false;
    PVMIDIReceiverBlock MIDIReceiverBlock_;
    PVMIDIFlushEventBlock MIDIFlushEventBlock_;
    std::shared_ptr<PVMIDIEndpoint> MIDIEndpoint_;
    bool localMIDINeedsToBeON_ = false;
    std::weak_ptr<fnd::Object> context_;
    // Last member: observes from the end of construction to the start of destruction.
    PVResourceLoadObserver resourceLoadObserver_{
        [this](const PVPortPeer* peer, uint32_t resourceID) { didLoadResource(peer, resourceID); }};
};

// --- Plain functions.
bool PVPortTypeIsMIDI(PVPortType type);
int32_t PVPortTypeSortOrder(PVPortType type);
bool PVPortIsMutedByPavirel(const PVPort* port);
std::string PVStringFromOSType(uint32_t code);
std::string PVStringFromAudioComponentDescription(const audio::ComponentDescription& d);
bool PVIsLocalAudioUnitType(uint32_t componentType);
bool PVIsRemoteAudioUnitType(uint32_t componentType);
bool PVIsMIDICapableAudioUnitType(uint32_t componentType);
