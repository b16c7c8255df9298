#pragma once
// PVAudioUnitSource — another app's audio unit (an inter-app node or an extension) hosted
// as a source of a consuming mixer. Every slice the receive entry renders the unit on the
// consumer's render thread into a ring of timestamped buffer lists; the render entry
// hands the ring's audio to the mixer. For a peer's filter port the source also owns the
// upstream mixer of the sources in front of the effect and gives the effect that mix
// when it pulls its input.
//
// The source manager (PVAudioUnitSourceManager) makes sources, attaches the loader's
// units (setAudioUnit), hands sources between owners and tears them down.
//
// A caller may rely on:
// - the render-thread entries never allocate, wait or log: the receive entry only
//   try-locks (a busy lock skips the slice), a slice never renders more than 4096
//   frames, and a failure reaches the main thread through one preallocated post, once
//   per failure (the rendering error stops further renders until a new unit comes);
// - the sample count is 64 bits: time stamps keep counting for as long as the source
//   lives;
// - a unit is never disposed while the render thread can reach it: it is detached under
//   the render lock and disposed afterwards on a background queue;
// - "isReady" is key-value observable; the notifications below are posted on the main
//   thread with the source as object.
//
// Everything but the function-table entries and the input block runs on the main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/ports/PVAudioMute.h"
#include "pavirel/ports/PVAudioSource.h"
#include "pavirel/ports/PVHostedAudioUnit.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBuffer.h"
#include "platform/audio/MainQueuePost.h"

class PVMixer;
class PVPeer;
class DBLocalEndpoint;

class PVAudioUnitSource : public PVAudioSource {
  public:
    static constexpr uint32_t kRingBytes = 87968;
    static constexpr uint32_t kMaximumFrames = kPVMaximumFramesPerSlice;
    static constexpr double kPublicFadeDuration = 0.05;
    static constexpr double kPrivateFadeDuration = 0.002;
    static constexpr int32_t kTimeoutsBeforeWorkaround = 26;
    static constexpr const char* kReinitializeSDKVersion = "3.0.6";
    static constexpr const char* kWillInitializeNotification =
        "PVAudioUnitSourceAudioUnitWillInitializeNotification";
    static constexpr const char* kConnectedNotification = "PVAudioUnitSourceAudioUnitConnectedNotification";
    static constexpr const char* kDisconnectedNotification =
        "PVAudioUnitSourceAudioUnitDisconnectedNotification";
    static constexpr const char* kWillDisposeNotification =
        "PVAudioUnitSourceAudioUnitWillDisposeNotification";

    using Status = audio::Status;
    using Completion = std::function<void(const fnd::Error* error)>;
    using PullInputBlock = audio::AudioUnitV3::PullInputBlock;

    static std::shared_ptr<PVAudioUnitSource> create(const std::shared_ptr<PVPort>& port, double sampleRate,
                                                     const std::shared_ptr<DBLocalEndpoint>& endpoint);
    PVAudioUnitSource(const std::shared_ptr<PVPort>& port, double sampleRate,
                      std::shared_ptr<DBLocalEndpoint> endpoint);  // use create()
    ~PVAudioUnitSource() override;

    // --- The unit.
    // Attaches, configures and initialises a freshly instantiated unit. NO with an error
    // when it cannot be set up; the caller then disposes of it.
    bool setAudioUnit(PVHostedAudioUnit unit, std::optional<fnd::Error>* error);
    const PVHostedAudioUnit& audioUnit() const { return audioUnit_; }
    // Marks the source torn down for good, disposes of the unit, then calls the completion.
    void tearDown(Completion completion);
    void cleanupAudioUnit();
    void respondToAudioUnitDisconnect();
    void v3AudioUnitInvalidated();
    void audioSessionInterruption(const fnd::Dictionary& userInfo);

    // --- Rates and upstream sources.
    void setSampleRate(double rate) override;
    double sourceSampleRate() const override { return sampleRate_.load(); }
    bool answersSources() const override { return true; }
    std::vector<std::shared_ptr<PVAudioSource>> sources() const override { return sources_; }
    void setSources(const std::vector<std::shared_ptr<PVAudioSource>>& sources) override;
    void addUpstreamSource(const std::shared_ptr<PVAudioSource>& source);
    void setOwner(const std::shared_ptr<PVAudioUnitSourceOwner>& owner) override;

    // --- Fades, for owners.
    bool isHostedUnitSource() const override { return true; }
    void muteWithCompletion(Completion completion) override;
    void unmuteWithCompletion(Completion completion) override;

    PVAudioSourceFunctionTable functionTable() const override;
    uint32_t minimumJitterBufferLength() const override { return 0; }
    // A new input-pull block bound to this source (not owning it).
    PullInputBlock upstreamRenderBlock();

    // --- State.
    bool isReady() const { return isReady_.load(); }
    void setIsReady(bool ready);
    bool isTornDown() const { return isTornDown_; }
    bool willBeTornDown() const { return willBeTornDown_; }
    void setWillBeTornDown(bool v) { willBeTornDown_ = v; }
    const std::shared_ptr<PVPeer>& peer() const { return peer_; }
    const std::shared_ptr<DBLocalEndpoint>& endpoint() const { return endpoint_; }
    const std::shared_ptr<PVMixer>& upstreamMixer() const { return upstreamMixer_; }
    const std::shared_ptr<PVAudioMute>& publicAudioMute() const { return publicAudioMute_; }
    const std::shared_ptr<PVAudioMute>& privateAudioMute() const { return privateAudioMute_; }
    uint64_t totalUpstreamLatency() const { return totalUpstreamLatency_.load(); }
    void setTotalUpstreamLatency(uint64_t ns) { totalUpstreamLatency_.store(ns); }
    uint64_t sampleCount() const { return sampleCount_.load(); }
    bool hasRenderingError() const { return hasRenderingError_.load(); }
    bool timestampWorkaroundEnabled() const { return auxTimestampWorkaround_.load(); }
    uint64_t portLatencyTicks() const { return portLatency_.load(); }
    // The render lock, for tests that hold it as the main thread does.
    std::mutex* renderLock() { return &renderLock_; }

    fnd::Value valueForKey(const std::string& key) const override;
    std::string description() const;

    friend void PVAudioUnitSourceRender(void*, audio::BufferList*, uint32_t, const audio::TimeStamp*);
    friend uint32_t PVAudioUnitSourcePeek(void*, audio::TimeStamp*);
    friend void PVAudioUnitSourceSetPriming(void*, bool);
    friend bool PVAudioUnitSourceIsIdle(void*);
    friend void PVAudioUnitSourceReceive(void*, const audio::TimeStamp*, uint32_t);
    friend struct PVAudioUnitSourceTestAccess;

  private:
    std::shared_ptr<PVAudioUnitSource> self() {
        return std::static_pointer_cast<PVAudioUnitSource>(shared_from_this());
    }
    bool configureAndInitializeAudioUnit(const PVHostedAudioUnit& unit, std::optional<fnd::Error>* error);
    bool configureFormatsForAudioUnit(const PVHostedAudioUnit& unit, int32_t* outputs, int32_t* inputs);
    void performAdditionalConfigurationForAudioUnit(const PVHostedAudioUnit&) {}
    void performPostInitializationTasksForAudioUnit(const PVHostedAudioUnit&) {}
    void updateIAALaunchURLForAudioUnit(audio::Unit& unit);
    void deliverRenderReports();
    Status renderUnit(audio::RenderActionFlags* flags, const audio::TimeStamp& ts, uint32_t frames,
                      audio::BufferList* list);
    Status pullInput(audio::RenderActionFlags* flags, uint32_t frames, int64_t bus, audio::BufferList* list);
    std::string peerName() const;

    // Render-thread reports, delivered by reportPost_ on the main thread.
    static constexpr uint32_t kReportDisconnect = 0x1;
    static constexpr uint32_t kReportWorkaround = 0x2;
    static constexpr uint32_t kReportStatus = 0x4;

    std::atomic<uint64_t> sampleCount_{0};
    std::atomic<bool> priming_{false};
    std::atomic<bool> hasRenderingError_{false};
    PVCircularBuffer buffer_{};
    int32_t contiguousRenderTimeoutCount_ = 0;  // render thread
    std::atomic<bool> auxTimestampWorkaround_{false};
    audio::TimeStamp currentRenderTimestamp_{};  // under the render lock
    audio::TimeStamp currentOutputTimestamp_{};  // under the render lock
    std::atomic<double> sampleRate_;
    std::mutex renderLock_;
    std::atomic<uint64_t> portLatency_{0};
    std::atomic<bool> isReady_{false};
    bool isTornDown_ = false;
    bool willBeTornDown_ = false;
    std::vector<std::shared_ptr<PVAudioSource>> sources_;
    std::atomic<uint64_t> totalUpstreamLatency_{0};
    std::shared_ptr<PVMixer> upstreamMixer_;
    std::shared_ptr<PVPeer> peer_;
    std::shared_ptr<PVAudioMute> publicAudioMute_;
    std::shared_ptr<PVAudioMute> privateAudioMute_;
    audio::AudioUnitV3::RenderBlock renderBlock_;  // under the render lock
    PullInputBlock inputBlock_;
    std::shared_ptr<DBLocalEndpoint> endpoint_;
    PVHostedAudioUnit audioUnit_;  // changed on the main thread under the render lock
    audio::StreamFormat ringFormat_;
    uint64_t invalidationToken_ = 0;
    fnd::ObservationToken latencyObservation_;
    uint64_t interruptionToken_ = 0;
    std::unique_ptr<audio::MainQueuePost> reportPost_;
    std::atomic<uint32_t> pendingReports_{0};
    std::atomic<Status> disconnectStatus_{0};
    std::atomic<Status> loggedStatus_{0};
};

void PVAudioUnitSourceRender(void* source, audio::BufferList* list, uint32_t frames,
                             const audio::TimeStamp* ts);
uint32_t PVAudioUnitSourcePeek(void* source, audio::TimeStamp* ts);
void PVAudioUnitSourceSetPriming(void* source, bool priming);
bool PVAudioUnitSourceIsIdle(void* source);
void PVAudioUnitSourceReceive(void* source, const audio::TimeStamp* ts, uint32_t frames);
