#pragma once
// PVMixer — turns the audio of a changing set of sources into what one consumer pulls on
// its render thread: one mix of all sources, or one source at a time. Each receiver port
// owns one; so does every hosted unit's source (its upstream mixer).
//
// Per slice: the consumer calls PVMixerRender; every source pulls new frames from its
// producer (receive); the jitter buffer asks the mixer buffer what all sources can supply
// and has it align and mix them (each source read through the mixer's per-source
// callbacks, which apply its fade gain); the result, non-interleaved stereo float at the
// source rate, is converted to the client format when they differ.
//
// Sources are added and removed on the main thread without blocking the render thread:
// the table of entries is rebuilt and published with one atomic pointer swap; new sources
// fade in over 2,205 frames and removed ones fade out, then are cleared by the main thread
// within 0.15 s (a cleanup timer). A retired table, and entries dropped with it, are freed
// only once the render thread has provably left them (its render epoch moved on past the
// swap, or it was not rendering) — never on a timer alone. Fields both threads change
// (gains, removal time, idle, dead) are atomics.
//
// Make it with create(): delayed work holds it weakly.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pavirel/ports/PVAudioSource.h"
#include "pavirel/ports/PVJitterBuffer.h"
#include "pavirel/ports/PVMixerBuffer.h"
#include "pavirel/ports/PVMixerLevelMeter.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "platform/audio/Converter.h"
#include "platform/dispatch/Cancellable.h"

struct PVMixerSourceEntry {
    std::shared_ptr<PVAudioSource> source;  // keeps the source alive while the entry exists
    PVPort* port = nullptr;
    std::atomic<const void*> associatedObject{nullptr};
    std::weak_ptr<fnd::Object> associated;
    PVAudioSourceFunctionTable functions;
    std::atomic<bool> idle{false};
    std::atomic<float> currentGain{0.0f};
    std::atomic<float> targetGain{1.0f};
    std::unique_ptr<audio::Converter> converter;  // internal -> client for this source alone
    audio::BufferList* converterBuffer = nullptr;
    std::atomic<uint64_t> removalTime{0};
    std::atomic<bool> dead{false};
    std::vector<fnd::ObservationToken> observations;  // the source's volume and pan (main thread)
    ~PVMixerSourceEntry();
};

class PVMixer : public fnd::Object, public PVAudioElement {
public:
    static constexpr float kFadeStep = 1.0f / 2205;
    static constexpr double kRemovalTimeout = 0.15;
    static constexpr double kCleanupInterval = 0.15;
    static constexpr double kRenderStale = 0.1;
    static constexpr uint32_t kConverterFrames = kPVMaximumFramesPerSlice;
    static constexpr uint32_t kMaximumJitter = 8820;

    static std::shared_ptr<PVMixer> create(const audio::StreamFormat& clientFormat, double sourceSampleRate);
    PVMixer(const audio::StreamFormat& clientFormat, double sourceSampleRate);  // use create()
    ~PVMixer() override;

    // --- Sources (main thread).
    bool answersSources() const override { return true; }
    std::vector<std::shared_ptr<PVAudioSource>> sources() const override;
    void setSources(const std::vector<std::shared_ptr<PVAudioSource>>& sources) override;
    void setSources(const std::vector<std::shared_ptr<PVAudioSource>>& sources,
                    const std::vector<std::shared_ptr<fnd::Object>>& associatedObjects) override;
    void addSource(const std::shared_ptr<PVAudioSource>& source);
    void associateObject(const std::shared_ptr<fnd::Object>& object, const PVAudioSource* source);
    bool hasActiveSources() const;
    fnd::Value valueForKey(const std::string& key) const override;
    double sourceSampleRate() const override { return sourceSampleRate_; }
    bool isReadyToRunOwnedSources() const override { return true; }
    // Runs every 0.15 s while removed sources fade out; clears the finished ones.
    void cleanup();

    // The key is a source, its port or its associated object.
    void setVolume(float volume, const void* key);
    float volumeForSource(const void* key) const;
    void setPan(float pan, const void* key);
    float panForSource(const void* key) const;

    // --- Formats.
    const audio::StreamFormat& clientFormat() const { return clientFormat_; }
    double sampleRate() const { return clientFormat_.sampleRate; }
    void setClientFormat(const audio::StreamFormat& format);
    void setSourceSampleRate(double rate);
    void setSampleRate(double rate);
    void setClientFormat(const audio::StreamFormat& format, double sourceSampleRate);
    bool receiveMixedAudio() const { return receiveMixedAudio_.load(); }
    void setReceiveMixedAudio(bool mixed);
    void updateJitterBufferSettings();
    // How old the audio the last render delivered was when the consumer took it, in
    // seconds (0 when either time was unknown).
    double latency() const { return latency_.load(); }

    // --- Ownership.
    // The receiver port that owns the mixer (sources default to it as their owner).
    std::shared_ptr<PVAudioUnitSourceOwner> port() const { return port_.lock(); }
    void setPort(const std::shared_ptr<PVAudioUnitSourceOwner>& port);
    // The port when there is one: hosted sources are asked for and given back in its name.
    std::shared_ptr<PVAudioUnitSourceOwner> sourceOwner() const override { return port(); }
    // Removed sources go back to whoever made them; by default their owner is cleared.
    std::function<void(const std::shared_ptr<PVAudioSource>&)> uninitSourceHandler;
    void uninitSource(const std::shared_ptr<PVAudioSource>& source);
    // Gives every source back at once, without fading out: for a consumer that has stopped
    // pulling for good (a receiver port going away). Destroying the mixer does the same and
    // tells the source manager that its owner (the port, else the mixer) is gone.
    void releaseAllSources();

    // Level metering (PVMixerLevelMeter): runs while a source has a level-metering block.
    void enableLevelMetering() { levelMeter_.enable(); }
    void disableLevelMetering() { levelMeter_.disable(); }
    void performLevelMetering();
    bool levelMeteringRunning() const { return levelMeter_.running(); }
    bool wasRenderingLevelsWhenEnteringBackground() const {
        return levelMeter_.wasRunningWhenEnteringBackground();
    }

    PVMixerBuffer* mixerBuffer() { return mixerBuffer_.get(); }
    PVJitterBuffer* jitterBuffer() { return jitterBuffer_.get(); }
    bool cleanupScheduled() const { return bool(cleanupTimer_) && !cleanupTimer_.isCancelled(); }
    // Tables not yet freed because the render thread may still read them (tests).
    size_t retiredTableCount() const;
    // "<PVMixer 0x… for <owner>>": the description of its owner (the receiver port, or the
    // hosted source whose upstream mixer it is), or "(null)".
    std::string description() const;

    friend void PVMixerRender(PVMixer*, const void*, audio::BufferList*, uint32_t, audio::TimeStamp*);
    friend void PVMixerEndTimeSlice(PVMixer*);
    friend bool PVMixerHasActiveSources(const PVMixer*);
    friend struct PVMixerRenderAccess;

private:
    struct Table {
        std::vector<std::shared_ptr<PVMixerSourceEntry>> owned;
        std::vector<PVMixerSourceEntry*> entries;  // what the render thread walks
    };
    struct Retired {
        Table* table;
        uint64_t epoch;
    };

    Table* current() const { return table_.load(std::memory_order_acquire); }
    void publish(Table* next);
    void freeRetired();
    void scheduleCleanup();
    void makeEntryConverter(PVMixerSourceEntry& e);
    void rebuildConverters();
    void updateLevelMetering();
    void observeSource(PVMixerSourceEntry& e, const std::shared_ptr<PVAudioSource>& s);
    PVMixerSourceEntry* entryForSource(const void* source) const;

    audio::StreamFormat clientFormat_;
    audio::StreamFormat internalFormat_;
    double sourceSampleRate_;
    std::atomic<Table*> table_{nullptr};
    std::vector<Retired> retired_;  // main thread
    std::atomic<bool> receiveMixedAudio_{true};
    std::atomic<double> latency_{0};
    std::weak_ptr<PVAudioUnitSourceOwner> port_;
    std::atomic<const void*> portAddress_{nullptr};
    std::unique_ptr<PVMixerBuffer> mixerBuffer_;
    std::unique_ptr<PVJitterBuffer> jitterBuffer_;
    dispatch::Cancellable cleanupTimer_;
    dispatch::Cancellable retiredTimer_;
    PVMixerLevelMeter levelMeter_{[this] { performLevelMetering(); }};

    // Render-shared state.
    std::mutex mutex_;  // render thread: try-lock only
    std::unique_ptr<audio::Converter> audioConverter_;
    audio::BufferList* audioConverterBuffer_ = nullptr;
    std::atomic<uint64_t> lastRenderTime_{0};
    std::atomic<uint64_t> epoch_{0};  // odd while PVMixerRender runs
    // Render thread only.
    bool configured_ = false;
    bool midTimeInterval_ = false;
    bool priming_ = false;
    bool nextPrimingState_ = false;
    bool jitterSilent_ = true;
};

// The consumer's entry: `key` null for the mix, else one source (or its port or
// associated object). Zero-fills when nothing can be delivered. `timeStamp` (may be null)
// is the consumer's time on entry; once a slice was delivered it holds the time of the
// audio delivered (what a host aligning by host time needs).
void PVMixerRender(PVMixer* mixer, const void* key, audio::BufferList* list, uint32_t frames,
                   audio::TimeStamp* timeStamp);
// Ends a slice of separate delivery (after every source was rendered once).
void PVMixerEndTimeSlice(PVMixer* mixer);
bool PVMixerHasActiveSources(const PVMixer* mixer);
