#pragma once
// PVAudioFilterPort — the app's audio effect port on the bus. It publishes an output unit
// as an inter-app effect node ('aurx' or 'aurm') so the hub (or any inter-app host) can
// send audio through the app and take the processed audio back. Two modes, fixed at
// creation:
// - process-block mode: the port makes an output unit of its own, pulls the host's input
//   from its element 1, runs the app's process block on it in blocks of a fixed size
//   (PVFilterPortBlockProcessor) and plays the result;
// - audio-unit mode: the app's own output unit does the processing; the port taps its
//   render cycles for bypass (PVFilterPortBypass), the monitor copy and the mute ramp.
// Like the sender port it follows its graph node and its inter-app connection, mutes
// itself when nobody downstream takes its audio, plays a monitor unit while the hub takes
// its output and nobody downstream plays it, identifies the hub as inter-app host, and
// answers "portWillDisconnectIAA".
//
// Threads: everything here runs on the main thread except the render functions below
// (render threads: they only try the port's lock, never allocate, lock or wait, and
// output silence or leave the audio untouched when the lock is busy) and the inter-app
// connection listener (a platform thread; it only forwards). Flags and gains shared with
// render threads are atomics; formats, converters, lists and rings change only under the
// lock held exclusively. The destructor takes that lock, so no render function is inside
// the port once it goes.
//
// Make it with create(); the port must live in a shared_ptr (delayed work holds it weakly).

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pavirel/ports/PVFilterPortBlockProcessor.h"
#include "pavirel/ports/PVFilterPortBypass.h"
#include "pavirel/ports/PVInterAppConnection.h"
#include "pavirel/ports/PVPort.h"
#include "pavirel/ports/PVPortAppActivity.h"
#include "pavirel/ports/PVPortAppLife.h"
#include "pavirel/ports/PVPortMonitor.h"
#include "pavirel/ports/PVPortObservations.h"
#include "pavirel/ports/PVPortRenderNotify.h"
#include "pavirel/ports/PVSenderPortServices.h"
#include "pavirel/util/PVCircularBuffer.h"
#include "pavirel/util/PVFloatConverter.h"
#include "pavirel/util/PVRequestListener.h"
#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Cancellable.h"

class PVRequestResponseManager;

audio::Status PVAudioFilterPortRenderNotify(void* port, audio::RenderActionFlags* flags,
                                            const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                            audio::BufferList* data);

class PVAudioFilterPort : public PVPort,
                          public PVRequestListenerDelegate,
                          public PVInterAppConnectionDelegate {
  public:
    using ProcessBlock = PVFilterPortBlockProcessor::ProcessBlock;
    static constexpr uint32_t kMaxFrames = 4096;
    static constexpr uint32_t kMonitorRingBytes = PVPortMonitor::kRingBytes;
    static constexpr float kGainOff = 1.0f / 256;
    static constexpr float kGainOn = 255.0f / 256;
    static constexpr uint32_t kRampLength = 256;
    static constexpr const char* kConnectionsChangedNotification =
        "PVAudioFilterPortConnectionsChangedNotification";

    // Process-block mode: `block` processes the host's audio in the client format, in
    // blocks of `blockSize` frames (0: whatever is there). A missing block ends the process.
    static std::shared_ptr<PVAudioFilterPort> create(const std::string& name, const std::string& title,
                                                     const audio::ComponentDescription& description,
                                                     ProcessBlock block, uint32_t blockSize);
    // Audio-unit mode around the app's output unit. A missing unit ends the process.
    static std::shared_ptr<PVAudioFilterPort> create(const std::string& name, const std::string& title,
                                                     const audio::ComponentDescription& description,
                                                     std::shared_ptr<audio::OutputUnit> unit);
    // Either or both. Programming errors end the process: neither given, a unit that is not
    // an output unit, a type other than remote effect or remote music effect, a component
    // not declared in the Info.plist's "AudioComponents".
    static std::shared_ptr<PVAudioFilterPort> create(const std::string& name, const std::string& title,
                                                     const audio::ComponentDescription& description,
                                                     ProcessBlock block, uint32_t blockSize,
                                                     std::shared_ptr<audio::OutputUnit> unit);
    ~PVAudioFilterPort() override;

    // --- Called by the app.
    // The own unit in process-block mode, else the app's unit.
    std::shared_ptr<audio::OutputUnit> audioUnit() const { return ownUnit_ ? ownUnit_ : userUnit_; }
    void setAudioUnit(std::shared_ptr<audio::OutputUnit> unit);  // audio-unit mode only
    audio::StreamFormat clientFormat() const;
    void setClientFormat(const audio::StreamFormat& format);  // process-block mode only
    const ProcessBlock& processBlock() const;
    uint32_t processBlockSize() const { return processor_ ? processor_->blockSize() : 0; }
    bool bypassed() const { return bypassed_.load(); }
    void setBypassed(bool bypassed);
    void setIsBypassed(bool v) override { setBypassed(v); }
    uint32_t latency() const { return latency_.load(); }
    void setLatency(uint32_t frames);
    void registerAdditionalAudioComponentDescription(const audio::ComponentDescription& d);
    const std::string& audioComponentName() const { return interAppConnection_.componentName(); }
    uint32_t audioComponentVersion() const { return interAppConnection_.componentVersion(); }

    // --- Called by the controller.
    void wasAddedToPavirelController(const std::shared_ptr<PVSenderPortController>& controller);
    void wasRemovedFromPavirelController(const std::shared_ptr<PVSenderPortController>& controller);
    std::shared_ptr<PVSenderPortController> pavirelController() const { return controller_.lock(); }
    void setGraphNode(const std::shared_ptr<fnd::Object>& node) override;
    void setIsMutedByPavirel(bool v) override;
    void setSharingAudioUnitWithConnectedPort(bool v);
    bool sharingAudioUnitWithConnectedPort() const { return sharingUnit_; }
    void setConnectedDownstreamPortAttributes(uint8_t attributes);
    uint8_t connectedDownstreamPortAttributes() const { return downstreamAttributes_; }
    void setConnectedUpstreamPortAttributes(uint8_t attributes) { upstreamAttributes_ = attributes; }
    uint8_t connectedUpstreamPortAttributes() const { return upstreamAttributes_; }
    void setAppHasActiveReceiverPort(bool v);
    bool appHasActiveReceiverPort() const { return appActivity_.hasActiveReceiverPort(); }
    void setAppHasActiveSenderOrFilterPort(bool v);
    bool appHasActiveSenderOrFilterPort() const { return appActivity_.hasActiveSenderOrFilterPort(); }
    void setApplicationInBackground(bool v) { appActivity_.setInBackground(v); }
    // "portWillDisconnectIAA": the hub is about to let go of the port over inter-app audio
    // (listened for while added to a controller that is not the hub's own).
    std::optional<fnd::Value> didReceiveRequest(const std::string& name,
                                                const std::optional<std::string>& subName,
                                                const fnd::Value& data) override;
    void IAAConnectionDidChange(bool connected) override;
    void hostCheckDidFinish() override { removeRenderNotify(); }

    // --- Notifications the app delivers.
    void applicationWillEnterForeground();
    // type 1 began, 0 ended; options bit 0x1 should resume.
    void audioSessionInterruption(int type, unsigned options);

    // --- State.
    bool connected() const override;
    bool pavirelConnected() const { return pavirelConnected_.load(); }
    bool interAppAudioConnected() const { return iaaConnected_.load(); }
    bool monitoring() const { return monitor_.monitoring(); }
    bool recentlyDisconnectedFromPavirel() const { return appActivity_.recentlyDisconnected(); }
    bool interAppAudioHostIsPavirel() const { return interAppConnection_.hostIsPavirel(); }
    const std::optional<std::string>& interAppAudioHostURL() const { return interAppConnection_.hostURL(); }
    bool renderNotifySet() const { return renderNotify_.isSet(); }
    bool pendingPavirelHostCheck() const { return interAppConnection_.pendingHostCheck.load(); }
    std::shared_ptr<audio::OutputUnit> monitorAudioUnit() const { return monitor_.unit(); }
    // The ports of the node's source and destination nodes.
    std::vector<std::shared_ptr<PVPort>> sources() const;
    std::vector<std::shared_ptr<PVPort>> destinations() const;
    fnd::Value valueForKey(const std::string& key) const override;

    // --- Render functions (render threads).
    friend audio::Status PVAudioFilterPortUnitRenderCallback(void*, audio::RenderActionFlags*,
                                                             const audio::TimeStamp*, uint32_t, uint32_t,
                                                             audio::BufferList*);
    friend audio::Status PVAudioFilterPortRenderNotify(void*, audio::RenderActionFlags*,
                                                       const audio::TimeStamp*, uint32_t, uint32_t,
                                                       audio::BufferList*);
    friend audio::Status PVAudioFilterPortMonitorRenderCallback(void*, audio::RenderActionFlags*,
                                                                const audio::TimeStamp*, uint32_t, uint32_t,
                                                                audio::BufferList*);
    friend audio::Status PVAudioFilterPortCheckPavirelHost(PVAudioFilterPort*);

    PVAudioFilterPort();  // use create()
    friend struct PVAudioFilterPortTestAccess;
    friend struct PVPortUserUnit;

  private:
    void setUp(const std::string& name, const std::string& title,
               const audio::ComponentDescription& description, ProcessBlock block, uint32_t blockSize,
               std::shared_ptr<audio::OutputUnit> unit);
    void setUpOwnUnit();
    void updateMuteStatus();
    bool muted() const { return muted_.load(); }
    void processGraphNode();
    void portAttributes(uint8_t* upstream, uint8_t* downstream) const;
    void updateUserAudioUnitFormat();
    void updateInterAppAudioHostDetails();
    void setMonitoring(bool on);
    void removeRenderNotify();
    void installRenderNotify();
    void scheduleRemoveRenderNotify();
    bool needsRenderNotify() const;
    void respondToConnectivityChange(bool priorPavirel, bool priorInterAppAudio);
    void connectivityUpdate(bool priorPavirel, bool priorInterAppAudio);
    void observeGraphPorts();
    void stopObservingGraphPorts();
    std::weak_ptr<PVAudioFilterPort> weakSelf() {
        return std::static_pointer_cast<PVAudioFilterPort>(shared_from_this());
    }

    // Render-shared state.
    mutable std::shared_mutex lock_;  // formats, converters, lists, rings, host callbacks, teardown
    std::atomic<bool> isInvalid_{false};
    std::atomic<bool> iaaConnected_{false};
    std::atomic<bool> pavirelConnected_{false};
    std::atomic<bool> muted_{false};
    std::atomic<bool> bypassed_{false};
    std::atomic<float> audioUnitGain_{1.0f};
    std::atomic<uint32_t> latency_{0};
    audio::StreamFormat clientFormat_;                  // process-block mode, under lock_
    audio::StreamFormat inBusFormat_;                   // audio-unit mode: the app unit's input side
    audio::StreamFormat outBusFormat_;                  // audio-unit mode: the app unit's output
    std::unique_ptr<PVFloatConverter> floatConverter_;  // own unit's thread: the mute ramp
    audio::BufferList* floatBufferList_ = nullptr;
    std::unique_ptr<PVFloatConverter> renderNotifyFloatConverter_;  // the app unit's thread
    audio::BufferList* renderNotifyFloatBufferList_ = nullptr;
    std::unique_ptr<PVFilterPortBlockProcessor> processor_;
    PVFilterPortBypass bypass_;
    PVPortMonitor monitor_{"PVAudioFilterPort"};  // its ring and fade are render-shared

    // Main-thread state.
    // The published component, its connection listener, the hub's request and the hub
    // check (host callbacks under lock_).
    PVInterAppConnection interAppConnection_{"PVAudioFilterPort"};
    std::shared_ptr<audio::OutputUnit> userUnit_;
    std::shared_ptr<audio::OutputUnit> ownUnit_;
    PVPortRenderNotify renderNotify_{PVAudioFilterPortRenderNotify, this, "PVAudioFilterPort"};
    PVPortAppActivity appActivity_;
    PVPortAppLife appLife_;  // delivers the app's background, foreground and interruptions
    bool sharingUnit_ = false;
    uint8_t downstreamAttributes_ = 0;
    uint8_t upstreamAttributes_ = 0;
    std::weak_ptr<PVSenderPortController> controller_;
    PVPortObservations observed_;  // the upstream and downstream ports
};

// The short name apps also use for it.
using PVFilterPort = PVAudioFilterPort;

// Process-block mode: the own unit's render callback (element 0).
audio::Status PVAudioFilterPortUnitRenderCallback(void* port, audio::RenderActionFlags* flags,
                                                  const audio::TimeStamp* timeStamp, uint32_t bus,
                                                  uint32_t frames, audio::BufferList* data);
// Audio-unit mode: the tap on the app's unit (post-render only; bus 1 and bus 0).
audio::Status PVAudioFilterPortRenderNotify(void* port, audio::RenderActionFlags* flags,
                                            const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                            audio::BufferList* data);
audio::Status PVAudioFilterPortMonitorRenderCallback(void* port, audio::RenderActionFlags* flags,
                                                     const audio::TimeStamp* timeStamp, uint32_t bus,
                                                     uint32_t frames, audio::BufferList* data);
// One attempt of the hub check; returns the host callback's status.
audio::Status PVAudioFilterPortCheckPavirelHost(PVAudioFilterPort* port);
