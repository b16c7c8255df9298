#pragma once
// PVAudioReceiverPort — the app's own audio input on the bus. The hub connects other
// apps' senders and filters, this app's own sender port, or the device input to it; the
// port turns each connected upstream port into a source feeding its mixer, follows the
// graph node the controller hands it, and can play what it receives on a private output
// unit (automatic monitoring).
//
// The client pulls audio on its render thread with PVAudioReceiverPortReceive: the mix of
// every source (receiveMixedAudio, the default), or one source port per call followed by
// PVAudioReceiverPortEndTimeSlice once every source of the slice has been read. What it
// delivers passes through the port's mute (muted at creation: unmute it to hear audio)
// and, while monitoring, is copied into the monitor ring.
//
// Threads: everything on the main thread except the render functions, which only try the
// port's lock and never allocate or wait; the main thread changes formats, the delivery
// mode and monitoring under that lock.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pavirel/ports/PVAudioMute.h"
#include "pavirel/ports/PVAudioSource.h"
#include "pavirel/ports/PVGraphReceiverPort.h"
#include "pavirel/ports/PVHostedAudioUnit.h"
#include "pavirel/ports/PVMixer.h"
#include "pavirel/ports/PVPort.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBuffer.h"
#include "pavirel/util/PVFloatConverter.h"
#include "platform/audio/OutputUnit.h"
#include "platform/foundation/NotificationCenter.h"

class PVConnectionGraphNode;

class PVAudioReceiverPort : public PVPort, public PVAudioUnitSourceOwner, public PVGraphReceiverPort {
  public:
    static constexpr uint32_t kMaxFrames = kPVMaximumFramesPerSlice;
    static constexpr uint32_t kMonitorFrames = 8192;
    static constexpr const char* kConnectionsChangedNotification = "PVAudioReceiverPortConnectionsChangedNotification";
    static constexpr const char* kPortAddedNotification = "PVAudioReceiverPortPortAddedNotification";
    static constexpr const char* kPortRemovedNotification = "PVAudioReceiverPortPortRemovedNotification";
    // The key path through which "connected" follows the mixer's fading sources.
    static constexpr const char* kMixerActiveSourcesKeyPath = "mixer.hasActiveSources";
    // Added and removed: a port joined or left the node's source ports. A hosted unit of one
    // of the port's sources: about to initialise, connected, and disconnected (or its source
    // dropped while the unit was live). User info: the upstream port as the object "port"
    // (fnd::Dictionary::object), so that a removed port can still be told apart.
    static constexpr const char* kPortInterAppAudioUnitWillInitializeNotification =
        "PVAudioReceiverPortPortInterAppAudioUnitWillInitializeNotification";
    static constexpr const char* kPortInterAppAudioUnitConnectedNotification =
        "PVAudioReceiverPortPortInterAppAudioUnitConnectedNotification";
    static constexpr const char* kPortInterAppAudioUnitDisconnectedNotification =
        "PVAudioReceiverPortPortInterAppAudioUnitDisconnectedNotification";

    using Completion = std::function<void(const fnd::Error* error)>;
    // Builds the sources for the node's upstream nodes into the mixer, recording them by
    // port hash; calls its completion once (possibly later, on the main thread).
    using SourceSetup = std::function<void(const std::shared_ptr<PVMixer>& mixer,
                                           const std::shared_ptr<PVConnectionGraphNode>& node,
                                           std::unordered_map<uint64_t, std::shared_ptr<PVAudioSource>>* record,
                                           std::function<void()> completion)>;

    static std::shared_ptr<PVAudioReceiverPort> create(const std::string& name, const std::string& title);
    PVAudioReceiverPort();  // use create()
    // Leaves the graph as setGraphNode(nullptr) does (removal notices for the last ports,
    // named by address only, no sources left), and gives its sources back at once: a hosted
    // unit of another app is torn down by the source manager without waiting for anyone.
    // The client must have stopped pulling the port.
    ~PVAudioReceiverPort() override;

    // --- The controller. Added, the port keeps it (weakly); removed, the port leaves the
    // graph: its node becomes none and its sources go.
    void wasAddedToPavirelController(const std::shared_ptr<fnd::Object>& controller) { controller_ = controller; }
    void wasRemovedFromPavirelController(const std::shared_ptr<fnd::Object>& controller);
    std::shared_ptr<fnd::Object> pavirelController() const { return controller_.lock(); }

    // --- Graph.
    void setGraphNode(const std::shared_ptr<fnd::Object>& node) override;
    void setGraphNode(const std::shared_ptr<fnd::Object>& node, Completion completion);
    // The ports of the node's source nodes.
    std::vector<std::shared_ptr<PVPort>> sources() const;
    // Connected while the port has a graph node, or while its mixer still has an active
    // source (one fading out after the hub disconnected). Observers of "connected" hear
    // the mixer's "hasActiveSources" changes.
    bool connected() const override;
    bool pavirelConnected() const { return connected(); }
    // Connected, and some source feeding the mixer, at any depth, hosts another app's unit.
    bool interAppAudioConnected() const;
    // The hosted unit of the source recorded for `sourcePort` (empty for any other source).
    PVHostedAudioUnit audioUnitForSourcePort(const PVPort* sourcePort) const;
    // Leaves `source` without upstream sources.
    void cleanupSource(const std::shared_ptr<PVAudioSource>& source);
    uint8_t connectedPortAttributes() const { return connectedPortAttributes_; }
    void setConnectedPortAttributes(uint8_t v) { setAlways("connectedPortAttributes", connectedPortAttributes_, v); }
    bool connectedToSelf() const { return connectedToSelf_; }
    const std::unordered_map<uint64_t, std::shared_ptr<PVAudioSource>>& audioSources() const { return audioSources_; }
    // How sources are made (the default builds them from the graph; tests replace it).
    void setSourceSetup(SourceSetup setup) { sourceSetup_ = std::move(setup); }

    // --- Audio.
    const audio::StreamFormat& clientFormat() const { return clientFormat_; }
    void setClientFormat(const audio::StreamFormat& format);
    bool receiveMixedAudio() const { return receiveMixedAudio_.load(); }
    void setReceiveMixedAudio(bool mixed);
    bool automaticMonitoring() const { return automaticMonitoring_.load(); }
    void setAutomaticMonitoring(bool on);
    const audio::StreamFormat& monitorFormat() const { return monitorFormat_; }
    std::shared_ptr<audio::OutputUnit> monitorUnit() const { return monitorUnit_; }
    void setVolume(float volume, const PVPort* sourcePort) { mixer_->setVolume(volume, sourcePort); }
    float volumeForSourcePort(const PVPort* sourcePort) const { return mixer_->volumeForSource(sourcePort); }
    void setPan(float pan, const PVPort* sourcePort) { mixer_->setPan(pan, sourcePort); }
    float panForSourcePort(const PVPort* sourcePort) const { return mixer_->panForSource(sourcePort); }
    double latency() const { return mixer_->latency(); }
    void muteWithFadeDuration(double seconds, PVAudioMute::Completion completion);
    void unmuteWithFadeDuration(double seconds, PVAudioMute::Completion completion);
    void updateSampleRate();
    // Fades out every hosted source whose port is not a source of `node` (all of them for
    // null). The completion runs once: when all confirmed, or after 0.5 s with the error
    // "Timed out" (NSOSStatusErrorDomain, -50).
    void muteSourcesNotInGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node, Completion completion);
    void unmuteSourcesWithCompletion(Completion completion);
    const std::shared_ptr<PVMixer>& mixer() const { return mixer_; }
    const std::shared_ptr<PVAudioMute>& audioMute() const { return audioMute_; }
    // Work-buffer allocations so far (a format set twice allocates once).
    int scratchAllocations() const { return scratchAllocations_; }

    bool isReadyToRunOwnedSources() const override { return true; }
    std::vector<std::string> keyPathsForValuesAffecting(const std::string& key) const override;
    fnd::Value valueForKey(const std::string& key) const override;
    std::shared_ptr<fnd::Object> objectForKey(const std::string& key) const override;

    friend void PVAudioReceiverPortReceive(PVAudioReceiverPort*, const PVPort*, audio::BufferList*, uint32_t,
                                           const audio::TimeStamp*);
    friend void PVAudioReceiverPortEndTimeSlice(PVAudioReceiverPort*, const audio::TimeStamp*);
    friend audio::Status PVAudioReceiverPortMonitorRender(void*, audio::RenderActionFlags*, const audio::TimeStamp*,
                                                          uint32_t, uint32_t, audio::BufferList*);
    friend bool PVAudioReceiverPortIsLive(const PVAudioReceiverPort*);
    friend struct PVAudioReceiverPortTestAccess;

    // --- The controller's steps while it puts a graph in force (PVGraphReceiverPort): each
    // runs the operation above and reports its end without the error it may carry (a step
    // that timed out has still ended).
    void muteSourcesNotInGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node, Done done) override;
    void muteWithFadeDuration(double seconds, Done done) override;
    void setGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node, Done done) override;
    void unmuteWithFadeDuration(double seconds, Done done) override;
    void unmuteSources(Done done) override;
    // A fade nobody waits for.
    void muteWithFadeDuration(double seconds, std::nullptr_t) {
        muteWithFadeDuration(seconds, PVAudioMute::Completion());
    }
    void unmuteWithFadeDuration(double seconds, std::nullptr_t) {
        unmuteWithFadeDuration(seconds, PVAudioMute::Completion());
    }

private:
    void setUp(const std::string& name, const std::string& title);
    // OR of the upstream ports' attributes, and whether one of them is this app's own.
    void upstreamAttributes(const std::shared_ptr<PVConnectionGraphNode>& node, uint8_t* attributes,
                            bool* toSelf) const;
    void observeUpstreamPorts(const std::shared_ptr<PVConnectionGraphNode>& node);
    // The node's ports that came and went, and a connections-changed notice.
    void postSourcePortChanges(const std::vector<std::shared_ptr<PVPort>>& previousPorts,
                               const std::unordered_map<uint64_t, std::shared_ptr<PVAudioSource>>& previousSources,
                               const std::vector<std::shared_ptr<PVPort>>& nowPorts);
    // The ports of the node the port follows, or of its recorded sources once that node died.
    std::vector<std::shared_ptr<PVPort>> previousSourcePorts() const;
    // What destruction does in place of setGraphNode(nullptr) (no key-value announcements).
    void leaveGraph();
    void stopObservingUpstreamPorts();
    void rebuildSources();
    void changeHostedSources(const std::shared_ptr<PVConnectionGraphNode>& node, bool mute, const char* function,
                             Completion completion);
    void prepareMonitorFormat();
    void releaseMonitorBuffers();
    void startOrStopMonitor();
    // Interruptions stop and resume the monitor; route changes take the session's rate.
    void observeSession();
    // The sources' hosted-unit notifications, passed on as the port's own.
    void observeHostedUnits();
    std::shared_ptr<PVAudioReceiverPort> self() {
        return std::static_pointer_cast<PVAudioReceiverPort>(shared_from_this());
    }

    std::shared_ptr<PVMixer> mixer_;
    std::shared_ptr<PVAudioMute> audioMute_;
    std::vector<fnd::ObservationToken> mixerObservations_;
    std::unordered_map<uint64_t, std::shared_ptr<PVAudioSource>> audioSources_;
    std::weak_ptr<fnd::Object> graphNode_;
    uint8_t connectedPortAttributes_ = 0;
    bool connectedToSelf_ = false;
    SourceSetup sourceSetup_;
    std::vector<std::pair<std::shared_ptr<PVPort>, std::vector<fnd::ObservationToken>>> observedPorts_;
    int scratchAllocations_ = 0;
    std::vector<uint64_t> sessionTokens_;
    std::vector<fnd::NotificationCenter::Token> hostedUnitTokens_;
    std::weak_ptr<fnd::Object> controller_;

    // Shared with render threads: under mutex_ (render threads try-lock only).
    mutable std::mutex mutex_;
    audio::StreamFormat clientFormat_;
    audio::StreamFormat monitorFormat_;
    audio::BufferList* scratchBuffer_ = nullptr;
    audio::BufferList* monitorMixBuffer_ = nullptr;
    audio::BufferList* monitorScratchBuffer_ = nullptr;
    std::unique_ptr<PVFloatConverter> monitorFloatConverter_;
    PVCircularBuffer monitorBuffer_{};
    std::shared_ptr<audio::OutputUnit> monitorUnit_;
    std::atomic<bool> receiveMixedAudio_{true};
    std::atomic<bool> automaticMonitoring_{false};
    std::atomic<bool> hasGraphNode_{false};
    // Render thread only: per-source delivery's monitor mix of this slice.
    bool monitorSliceStarted_ = false;
    audio::TimeStamp monitorSliceTime_{};
    uint32_t monitorSliceFrames_ = 0;
};

// The client's pull: `sourcePort` null for the mix (receiveMixedAudio), else the source
// port to read. Zero-fills what cannot be delivered.
void PVAudioReceiverPortReceive(PVAudioReceiverPort* port, const PVPort* sourcePort, audio::BufferList* list,
                                uint32_t frames, const audio::TimeStamp* timeStamp);
// Separate delivery: ends the slice once every source was read.
void PVAudioReceiverPortEndTimeSlice(PVAudioReceiverPort* port, const audio::TimeStamp* timeStamp);
audio::Status PVAudioReceiverPortMonitorRender(void* port, audio::RenderActionFlags* flags,
                                               const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                               audio::BufferList* data);
bool PVAudioReceiverPortIsLive(const PVAudioReceiverPort* port);
