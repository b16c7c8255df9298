#pragma once
// PVMixerBuffer — mixes up to 30 sources that run on their own clocks into one stream in
// the client format, aligned by host time. Each source stamps its audio with the host time
// of its first frame; per render slice the mixer buffer works out the stretch of time all
// sources cover, discards audio wholly before it, drops the lead of a source that runs
// behind with a short cross-fade (at most 512 frames), and mixes through a multichannel
// mixer unit, or hands a single source at unity gain and centre pan straight through.
//
// Sources are callback sources: a peek (frames available, first time stamp; 0xFFFFFFFE =
// leave me out of this slice) and a render (null list: consume and discard). A source first
// named through setVolume() or setPan() is a ring source instead: its slot gets a ring of
// 8,192 frames of the client format, from which its timestamped audio is read, and
// appendToRingSource() is its producer side, callable from any one thread at a time. The
// producer never waits: it only try-locks its slot's producer lock, which the main thread
// holds while it frees, resizes or remaps the ring, so an append either lands in a live ring
// or is refused (NO) — never written into memory being let go. Registering callbacks for a
// ring source makes it a callback source: appends are refused from then on, and the ring's
// memory goes with the slot.
//
// Threads: registration, gains, metering, format changes and unregistering on the main
// thread; the PVMixerBuffer* functions on one render thread, which never allocates, waits
// or locks except by try-lock. A slot is handed to the render thread by publishing its
// source last; it is taken back through an unregistering mark, from which on the render
// thread leaves it alone. Only the main thread writes a slot: the render thread never
// clears one, so a slot given back and taken again by a new source (the same one, even)
// is never undone by a render slice that saw the old mark. The slot's memory is freed only
// once the render thread is provably out of it (the render epoch moved on, or nothing
// renders) — never after a fixed wait.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pavirel/util/PVCircularBuffer.h"
#include "pavirel/util/PVFloatConverter.h"
#include "platform/audio/MixerUnit.h"
#include "platform/audio/Types.h"
#include "platform/dispatch/Cancellable.h"

using PVMixerBufferPeekCallback = uint32_t (*)(void* source, audio::TimeStamp* timeStamp, void* userInfo);
using PVMixerBufferRenderCallback = void (*)(void* source, uint32_t frames, audio::BufferList* list,
                                             const audio::TimeStamp* timeStamp, void* userInfo);

class PVMixerBuffer {
public:
    static constexpr uint32_t kMaxSources = 30;
    static constexpr uint32_t kNotReady = 0xFFFFFFFEu;
    static constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
    static constexpr uint32_t kMaxFade = 512;
    static constexpr uint32_t kChunk = 512;
    static constexpr uint32_t kScratchBytes = 16384;
    static constexpr uint32_t kMinimumSlice = 64;
    static constexpr uint32_t kRingSourceFrames = 8192;

    explicit PVMixerBuffer(const audio::StreamFormat& clientFormat);
    ~PVMixerBuffer();
    PVMixerBuffer(const PVMixerBuffer&) = delete;
    PVMixerBuffer& operator=(const PVMixerBuffer&) = delete;

    const audio::StreamFormat& clientFormat() const { return clientFormat_; }
    // A byte-identical format changes nothing; otherwise rebuilds work buffers and graph.
    void setClientFormat(const audio::StreamFormat& format);
    double sourceIdleThreshold() const { return idleThreshold_.load(); }
    void setSourceIdleThreshold(double seconds) { idleThreshold_.store(seconds); }
    bool assumeInfiniteSources() const { return assumeInfinite_.load(); }
    void setAssumeInfiniteSources(bool v) { assumeInfinite_.store(v); }
    bool levelMonitoringRequired() const { return levelMonitoring_.load(); }
    void setLevelMonitoringRequired(bool v);

    // A known source: new callbacks. A new one takes the first free slot (nothing when all
    // 30 are taken).
    void setRenderCallback(PVMixerBufferRenderCallback render, PVMixerBufferPeekCallback peek, void* userInfo,
                           void* source);
    // An unknown source becomes a ring source in the first free slot (nothing when all 30
    // are taken).
    void setVolume(float volume, void* source);
    void setPan(float pan, void* source);
    // Appends `frames` frames of `list` (client format) stamped with the host time of their
    // first frame to a ring source. NO for a source without a ring or when the ring is full.
    bool appendToRingSource(void* source, const audio::BufferList* list, uint32_t frames,
                            const audio::TimeStamp* timeStamp);
    float volumeForSource(void* source) const;
    float panForSource(void* source) const;
    // Turns level monitoring on; minus infinity for an unknown source.
    void getPowerLevel(void* source, float* average, float* peak);
    // The slot stops taking part at once; its memory is freed once the render thread has
    // let go of it (at once when nothing renders, else at the next poll).
    void unregisterSource(void* source);
    // Frees slots whose release waits for the render thread; also run every 0.2 s.
    void pollActionBuffer();

    bool isRegistered(void* source) const;
    // Slots given back but not yet freed because the render thread may still be in them.
    uint32_t pendingFreeCount() const;
    uint32_t registeredCount() const;
    // Input buses of the mixer unit (tests): one more than the highest used slot.
    uint32_t mixerBusCount() const { return busCount_.load(); }
    bool usesConverter() const { return floatPath_; }
    uint64_t sampleTime() const { return sampleTime_; }
    // Mixer renders of the last mixed dequeue, and their largest size (tests).
    uint32_t lastChunkCount() const { return lastChunks_.load(); }
    uint32_t lastChunkSize() const { return lastChunkSize_.load(); }
    int graphBuildCount() const { return graphBuilds_; }

    friend void PVMixerBufferDequeue(PVMixerBuffer*, audio::BufferList*, uint32_t*, audio::TimeStamp*);
    friend void PVMixerBufferDequeueSingleSource(PVMixerBuffer*, void*, audio::BufferList*, uint32_t*,
                                                 audio::TimeStamp*);
    friend uint32_t PVMixerBufferPeek(PVMixerBuffer*, audio::TimeStamp*);

private:
    struct Slot {
        std::atomic<void*> source{nullptr};
        std::atomic<bool> unregistering{false};
        std::atomic<float> volume{1.0f};
        std::atomic<float> pan{0.0f};
        // Set on the main thread before the source is published.
        std::atomic<PVMixerBufferPeekCallback> peek{nullptr};
        std::atomic<PVMixerBufferRenderCallback> render{nullptr};
        std::atomic<void*> userInfo{nullptr};
        // A ring source's audio (allocated on the main thread before the source is published).
        // The producer holds `producer` (try-lock) while it appends; the main thread holds it
        // (blocking) while it changes the ring or the slot's source.
        std::mutex producer;
        PVCircularBuffer ring{};
        audio::StreamFormat ringFormat{};  // what the ring holds (under `producer`)
        uint32_t ringBytes = 0;
        std::atomic<bool> ringReady{false};
        audio::BufferList skipFade{};     // 512 frames of the client format
        std::vector<uint8_t> skipFadeMemory;
        // Render thread only.
        uint32_t skipFadeFrames = 0;
        uint64_t lastAudioTime = 0;
        bool synced = false;
        uint32_t consumed = 0;
        audio::TimeStamp sourceTime{};  // the source's first frame, as last asked
        uint64_t end = 0;               // measurement: end of its audio (ticks)
        uint32_t held = 0;
        // Main thread: waiting for the render thread to let go.
        bool pendingFree = false;
        uint64_t pendingEpoch = 0;
    };
    struct RenderScope;

    int findSlot(void* source) const;
    // The first slot neither holding a source nor waiting to be freed; -1 when none.
    int freeSlot() const;
    // A claimed slot's mixing state as a new source starts it: unity gain, centred, unsynced,
    // fading in.
    void resetSlot(Slot& s);
    int addRingSource(void* source);
    uint32_t ringSourceBytes() const;
    // Under the slot's producer lock.
    void resizeRing(Slot& s);
    bool used(const Slot& s) const {
        // The mark first: a slot being given back clears its source before its mark.
        return !s.unregistering.load(std::memory_order_seq_cst) && s.source.load(std::memory_order_seq_cst);
    }
    void releaseSlot(Slot& s);
    void makeSkipFade(Slot& s);
    void buildWorkBuffers();
    void createMixingGraph();
    void refreshMixingGraph();
    uint32_t measure(bool forDequeue, audio::TimeStamp* out);
    uint32_t ask(Slot& s, audio::TimeStamp* ts, bool forDequeue);
    void take(Slot& s, uint32_t frames, audio::BufferList* list);
    void endSlice();
    bool singleSource(Slot& s, audio::BufferList* list, uint32_t* ioFrames, audio::TimeStamp* out);
    void pointAtScratch(audio::BufferList* list, uint32_t* frames);
    static audio::Status mixerInput(void* refCon, audio::RenderActionFlags* flags, const audio::TimeStamp* ts,
                                    uint32_t bus, uint32_t frames, audio::BufferList* data);

    audio::StreamFormat clientFormat_;
    std::array<Slot, kMaxSources> table_;
    std::atomic<double> idleThreshold_{1.0};
    std::atomic<bool> assumeInfinite_{false};
    std::atomic<bool> levelMonitoring_{false};

    std::mutex graphMutex_;  // render thread: try-lock only
    std::shared_ptr<audio::MixerUnit> mixer_;
    std::atomic<bool> graphReady_{false};
    std::atomic<uint32_t> busCount_{0};
    int graphBuilds_ = 0;
    bool floatPath_ = false;  // the mixer unit refused the client format: mix in float, convert
    std::unique_ptr<PVFloatConverter> floatConverter_;

    // Work memory, sized on the main thread for the channel count.
    std::vector<uint8_t> scratch_;
    std::vector<float> microfade_;  // 2 x channels x 512
    std::vector<float> mixFloat_;   // float path: channels x 512 mixed, then channels x 4096 per bus
    std::vector<float> busFloat_;
    uint32_t configuredChannels_ = 0;

    // Render-thread slice state.
    audio::TimeStamp sliceTime_{};
    uint64_t sampleTime_ = 0;
    uint32_t sliceFrames_ = 0;
    bool automaticSingleSource_ = false;
    std::atomic<uint32_t> lastChunks_{0};
    std::atomic<uint32_t> lastChunkSize_{0};

    // Render epoch: odd while the render thread is inside a render function.
    std::atomic<uint64_t> epoch_{0};
    std::atomic<int> depth_{0};
    dispatch::Cancellable pollTimer_;
};

void PVMixerBufferDequeue(PVMixerBuffer* mb, audio::BufferList* list, uint32_t* ioFrames, audio::TimeStamp* out);
void PVMixerBufferDequeueSingleSource(PVMixerBuffer* mb, void* source, audio::BufferList* list, uint32_t* ioFrames,
                                      audio::TimeStamp* out);
uint32_t PVMixerBufferPeek(PVMixerBuffer* mb, audio::TimeStamp* out);
