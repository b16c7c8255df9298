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
#include "pavirel/ports/PVPortObservations.h"
#include "pavirel/ports/PVPublishedAudioPort.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBuffer.h"
#include "pavirel/util/PVFloatConverter.h"
#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Cancellable.h"

class PVRequestResponseManager;

audio::Status PVAudioFilterPortRenderNotify(void* port, audio::RenderActionFlags* flags,
                                            const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                            audio::BufferList* data);

class PVAudioFilterPort : public PVPublishedAudioPort {
  public:
    using ProcessBlock = PVFilterPortBlockProcessor::ProcessBlock;
    static constexpr uint32_t kMaxFrames = kPVMaximumFramesPerSlice;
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
    // audioUnit(): the own unit in process-block mode, else the app's unit.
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

    // --- Called by the controller (and see PVPublishedAudioPort). Added, the port first
    // leaves any graph it was in.
    void wasAddedToPavirelController(const std::shared_ptr<PVSenderPortController>& controller) override;
    void setGraphNode(const std::shared_ptr<fnd::Object>& node) override;
    void setConnectedDownstreamPortAttributes(uint8_t attributes);
    uint8_t connectedDownstreamPortAttributes() const { return downstreamAttributes_; }
    void setConnectedUpstreamPortAttributes(uint8_t attributes) { upstreamAttributes_ = attributes; }
    uint8_t connectedUpstreamPortAttributes() const { return upstreamAttributes_; }

    // --- State (and see PVPublishedAudioPort).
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

  private:
    void setUp(const std::string& name, const std::string& title,
               const audio::ComponentDescription& description, ProcessBlock block, uint32_t blockSize,
               std::shared_ptr<audio::OutputUnit> unit);
    void setUpOwnUnit();
    void updateMuteStatus() override;
    bool muted() const { return muted_.load(); }
    void processGraphNode();
    void portAttributes(uint8_t* upstream, uint8_t* downstream) const;
    void updateUserAudioUnitFormat() override;
    // Besides the shared reasons, a bypass with anything connected needs the tap.
    bool needsRenderNotify() const override;
    void connectivityUpdate(bool priorPavirel, bool priorInterAppAudio) override;
    void observeGraphPorts();
    void stopObservingGraphPorts();
    std::weak_ptr<PVAudioFilterPort> weakSelf() {
        return std::static_pointer_cast<PVAudioFilterPort>(shared_from_this());
    }

    // Render-shared state (beside PVPublishedAudioPort's; lists are under lock_ too).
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

    // Main-thread state (beside PVPublishedAudioPort's).
    uint8_t downstreamAttributes_ = 0;
    uint8_t upstreamAttributes_ = 0;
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
