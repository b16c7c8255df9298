#pragma once
// PVAudioSenderPort — the app's audio output port on the bus. It publishes an output unit
// as an inter-app generator or instrument node so the hub (or any inter-app host) can pull
// the app's audio, and follows how it is connected: through the hub's connection graph,
// through inter-app audio, or both. While connected it taps every render cycle of the
// unit to ramp volume, pan and mute, keep peaks for the hub's level meters, and copy the
// audio for a loopback listener and a local monitor (played on a second output unit when
// the hub takes the app's output but nobody downstream plays it).
//
// Two modes: around the app's own output unit (the player's), or on an output unit of
// its own fed through appendAudio().
//
// Threads: everything here runs on the main thread except the render functions below
// (render threads; they only try the port's lock and never allocate, lock or wait), the
// inter-app connection listener (a platform thread; it only forwards) and the metering
// thread. Flags, gains and peaks shared with render threads are atomics.
//
// Make it with create(); the port must live in a shared_ptr (delayed work holds it weakly).

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pavirel/ports/PVPortObservations.h"
#include "pavirel/ports/PVPublishedAudioPort.h"
#include "pavirel/ports/PVSenderPortLevelMeter.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBuffer.h"
#include "pavirel/util/PVFloatConverter.h"
#include "platform/audio/Converter.h"
#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/NotificationCenter.h"

class PVRequestResponseManager;

audio::Status PVAudioSenderPortRenderNotify(void* port, audio::RenderActionFlags* flags,
                                            const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                            audio::BufferList* data);

class PVAudioSenderPort : public PVPublishedAudioPort {
public:
    static constexpr uint32_t kMaxFrames = kPVMaximumFramesPerSlice;
    static constexpr uint32_t kMonitorRingBytes = PVPortMonitor::kRingBytes;
    static constexpr uint32_t kSendRingBytes = 65536;
    static constexpr float kGainOff = 1.0f / 256;
    static constexpr float kGainOn = 255.0f / 256;
    static constexpr uint32_t kFlagCallerHoldsLock = 0x800;
    static constexpr uint32_t kVolumeRampLength = 4096;  // frames from one volume or pan to the next
    static constexpr const char* kConnectionsChangedNotification = "PVAudioSenderPortConnectionsChangedNotification";

    // With `unit` null the port makes an output unit of its own. Programming errors end
    // the process: a unit that is not an output unit, a description whose type is not a
    // remote generator or instrument, a component not declared in the Info.plist's
    // "AudioComponents".
    static std::shared_ptr<PVAudioSenderPort> create(const std::string& name, const std::string& title,
                                                     const audio::ComponentDescription& description,
                                                     std::shared_ptr<audio::OutputUnit> unit = nullptr,
                                                     bool pavirelOnly = false);
    ~PVAudioSenderPort() override;

    // --- Called by the app.
    void setAudioUnit(std::shared_ptr<audio::OutputUnit> unit);
    bool userProvidedAudioUnit() const { return userUnit_ != nullptr; }
    void setClientFormat(const audio::StreamFormat& format);  // own-unit mode only
    audio::StreamFormat clientFormat() const;
    // Own-unit mode: audio in the client format for the own unit to play. NO when the
    // send ring has no room (the audio is dropped).
    bool appendAudio(const audio::BufferList& list, uint32_t frames, const audio::TimeStamp* timeStamp);
    double volume() const { return volume_.load(); }
    void setVolume(double dB) { volume_.store(dB); }
    double pan() const { return pan_.load(); }
    void setPan(double pan) { pan_.store(pan); }
    uint32_t latency() const { return latency_.load(); }
    void setLatency(uint32_t frames);
    bool derivedFromLiveAudioSource() const { return attributes() & 0x2; }
    void setDerivedFromLiveAudioSource(bool v) { setAttributes(v ? attributes() | 0x2 : attributes() & ~0x2); }

    // --- Called by the controller (and see PVPublishedAudioPort).
    void setGraphNode(const std::shared_ptr<fnd::Object>& node) override;
    void setConnectedPortAttributes(uint8_t attributes);
    uint8_t connectedPortAttributes() const { return connectedPortAttributes_; }
    // Level meters for the hub (see PVSenderPortLevelMeter).
    void addLevelMeteringPeer(const std::shared_ptr<PVMeteringPeer>& peer) {
        levelMeter_.addPeer(peer, weakSelf());
    }
    void removeLevelMeteringPeer(const std::shared_ptr<PVMeteringPeer>& peer) {
        levelMeter_.removePeer(peer);
    }
    std::vector<std::shared_ptr<PVMeteringPeer>> levelMeteringPeers() const { return levelMeter_.peers(); }
    PVAudioSenderPortLevelMeteringTransmissionThread* levelMeteringTransmissionThread() const {
        return levelMeter_.thread();
    }
    // 20 x ln(peak) per channel since the last call (negative infinity for silence); resets the peaks.
    void getOutputLevels(double levels[2]) { levelMeter_.takeLevels(levels); }
    // The request "portWillDisconnectIAA" (sub-name: the port's name), as the hub sends it.
    using PVPublishedAudioPort::didReceiveRequest;
    void didReceiveRequest(const std::string& name, const std::string& subName) {
        didReceiveRequest(name, std::optional<std::string>(subName), fnd::Value());
    }
    void IAAConnectionDidChange(bool connected) override;  // logged, then followed

    // --- Called by the loopback source.
    void setLoopbackConnected(bool connected);
    void setLoopbackSampleRate(double rate);
    bool loopbackConnected() const { return loopbackConnected_.load(); }
    double loopbackSampleRate() const { return loopbackSampleRate_; }

    // --- State (and see PVPublishedAudioPort).
    bool muted() const { return muted_.load(); }
    bool connectedToSelf() const { return connectedToSelf_; }
    std::vector<std::shared_ptr<PVPort>> destinations() const;
    fnd::Value valueForKey(const std::string& key) const override;

    // --- Render functions (render threads).
    friend audio::Status PVAudioSenderPortRenderNotify(void*, audio::RenderActionFlags*, const audio::TimeStamp*,
                                                       uint32_t, uint32_t, audio::BufferList*);
    friend audio::Status PVAudioSenderPortUnitRenderCallback(void*, audio::RenderActionFlags*,
                                                             const audio::TimeStamp*, uint32_t, uint32_t,
                                                             audio::BufferList*);
    friend audio::Status PVAudioSenderPortMonitorRenderCallback(void*, audio::RenderActionFlags*,
                                                                const audio::TimeStamp*, uint32_t, uint32_t,
                                                                audio::BufferList*);
    friend void PVAudioSenderPortReadLoopback(PVAudioSenderPort*, audio::BufferList*, uint32_t, audio::TimeStamp*);
    friend void PVAudioSenderPortVolumePanGains(const PVAudioSenderPort*, float*, float*);
    friend audio::Status PVAudioSenderPortLoopbackInputProc(audio::Converter*, uint32_t*, audio::BufferList*, void*);
    friend audio::Status PVAudioSenderPortCheckPavirelHost(PVAudioSenderPort*);

    PVAudioSenderPort();  // use create()
    friend struct PVAudioSenderPortTestAccess;

private:
    void setUp(const std::string& name, const std::string& title, const audio::ComponentDescription& description,
               std::shared_ptr<audio::OutputUnit> unit, bool pavirelOnly);
    void updateMuteStatus() override;
    void processGraphNode();
    void updateUserAudioUnitFormat() override;
    void connectivityUpdate(bool priorPavirel, bool priorInterAppAudio) override;
    void rebuildLoopbackLocked();
    void observeDownstreamPorts();
    void stopObservingDownstreamPorts();
    std::weak_ptr<PVAudioSenderPort> weakSelf() {
        return std::static_pointer_cast<PVAudioSenderPort>(shared_from_this());
    }
    void updateConnectedPortAttributes();

    // Render-shared state (beside PVPublishedAudioPort's).
    std::atomic<bool> loopbackConnected_{false};
    std::atomic<float> audioUnitGain_{0.0f};
    float userGain_[2] = {1.0f, 1.0f};  // the app unit's render thread only
    std::atomic<double> volume_{0.0};
    std::atomic<double> pan_{0.0};
    std::atomic<uint32_t> latency_{0};
    audio::StreamFormat clientFormat_;       // under lock_
    std::unique_ptr<PVFloatConverter> floatConverter_;
    audio::BufferList* floatBufferList_ = nullptr;
    PVCircularBuffer sendBuffer_{};
    std::unique_ptr<audio::Converter> loopbackConverter_;
    audio::BufferList* loopbackScratch_ = nullptr;
    double loopbackSampleRate_ = 0;
    double loopbackRequestRate_ = 0;  // read under lock_ by the loopback read

    // Main-thread state (beside PVPublishedAudioPort's).
    bool pavirelOnly_ = false;
    bool connectedToSelf_ = false;
    uint8_t connectedPortAttributes_ = 0;
    PVPortObservations observed_;  // the downstream ports
    PVSenderPortLevelMeter levelMeter_;
};

audio::Status PVAudioSenderPortRenderNotify(void* port, audio::RenderActionFlags* flags,
                                            const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                            audio::BufferList* data);
audio::Status PVAudioSenderPortUnitRenderCallback(void* port, audio::RenderActionFlags* flags,
                                                  const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                                  audio::BufferList* data);
audio::Status PVAudioSenderPortMonitorRenderCallback(void* port, audio::RenderActionFlags* flags,
                                                     const audio::TimeStamp* timeStamp, uint32_t bus,
                                                     uint32_t frames, audio::BufferList* data);
// Fills `list` (the SDK float layout at the loopback rate) with `frames` frames of the
// port's audio; the first ring time stamp goes to `timeStamp` (scaled to the loopback rate).
void PVAudioSenderPortReadLoopback(PVAudioSenderPort* port, audio::BufferList* list, uint32_t frames,
                                   audio::TimeStamp* timeStamp);
void PVAudioSenderPortVolumePanGains(const PVAudioSenderPort* port, float* left, float* right);
audio::Status PVAudioSenderPortLoopbackInputProc(audio::Converter* converter, uint32_t* ioPackets,
                                                 audio::BufferList* ioData, void* port);
// One attempt of the hub check; returns the host callback's status.
audio::Status PVAudioSenderPortCheckPavirelHost(PVAudioSenderPort* port);
