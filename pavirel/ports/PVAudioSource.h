#pragma once
// PVAudioSource — one upstream stream a receiving mixer pulls from: the app's own sender
// port heard back through a loopback ring (PVLoopbackAudioUnitSource), another app's
// hosted unit, or the device's input. The mixer reaches a source on its render thread only
// through the six plain functions of its PVAudioSourceFunctionTable (no object calls),
// and on the main thread through the object: jitter-buffer limits, the port's mixer
// controls (volume, pan, level metering) and the owner.
//
// Audio in and out of the table is the SDK float layout (PVAudioStreamFormatStereoFloat):
// two non-interleaved 32-bit float channels at the source's sample rate.
//
// Threads: object methods on the main thread; table entries on the owner's render thread,
// never locking, allocating or waiting. The render thread identifies the owner by address
// only (PVAudioSourceGetOwner), which the main thread publishes atomically.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pavirel/ports/PVPort.h"
#include "pavirel/util/PVCircularBuffer.h"
#include "platform/audio/Types.h"

class PVAudioSenderPort;
class PVConnectionGraphNode;

struct PVAudioSourceFunctionTable {
    // Fills up to `frames` frames into `list` (null: consume and discard).
    void (*render)(void* source, audio::BufferList* list, uint32_t frames, const audio::TimeStamp* timeStamp) =
        nullptr;
    // Frames the source can deliver now, and the time stamp of the first.
    uint32_t (*peek)(void* source, audio::TimeStamp* timeStamp) = nullptr;
    // The owner holds audio back to build up a reserve while this is set.
    void (*setPriming)(void* source, bool priming) = nullptr;
    bool (*isIdle)(void* source) = nullptr;
    // Pulls newly produced audio into the source's own ring, once per slice.
    void (*receive)(void* source, const audio::TimeStamp* timeStamp, uint32_t frames) = nullptr;
    // Called after every slice when set.
    void (*endOfSlice)(void* source) = nullptr;
};

class PVAudioSource;

// Anything that owns sources (a mixer, a hosted unit's source, a port).
class PVAudioUnitSourceOwner {
public:
    virtual ~PVAudioUnitSourceOwner() = default;
    virtual bool isReadyToRunOwnedSources() const = 0;
};

// An owner that holds a list of sources. answersSources() NO: the element has no list.
class PVAudioElement : public PVAudioUnitSourceOwner {
public:
    virtual bool answersSources() const { return false; }
    virtual std::vector<std::shared_ptr<PVAudioSource>> sources() const { return {}; }
    virtual void setSources(const std::vector<std::shared_ptr<PVAudioSource>>& /*sources*/) {}
    // Sources with the graph nodes they came from (equal counts).
    virtual void setSources(const std::vector<std::shared_ptr<PVAudioSource>>& sources,
                            const std::vector<std::shared_ptr<fnd::Object>>& /*associatedObjects*/) {
        setSources(sources);
    }
    virtual double sourceSampleRate() const { return 0; }
    // Whom the element's hosted sources are asked for and given back in the name of: null
    // for the element itself (a receiver port's mixer answers its port).
    virtual std::shared_ptr<PVAudioUnitSourceOwner> sourceOwner() const { return nullptr; }
};

class PVAudioSource : public fnd::Object, public PVAudioElement {
public:
    static constexpr uint32_t kNoRequirement = 0xFFFFFFFFu;

    PVAudioSource(std::shared_ptr<PVPort> port, double sampleRate);
    ~PVAudioSource() override;

    const std::shared_ptr<PVPort>& port() const { return port_; }
    std::shared_ptr<PVAudioUnitSourceOwner> owner() const { return owner_.lock(); }
    virtual void setOwner(const std::shared_ptr<PVAudioUnitSourceOwner>& owner);
    double sampleRate() const { return sampleRate_; }
    virtual void setSampleRate(double rate) { sampleRate_ = rate; }

    virtual PVAudioSourceFunctionTable functionTable() const = 0;
    // A hosted unit's source fades its unit out and in on request; the others have nothing
    // to fade (the completion gets null once the source has gone silent or come back).
    virtual bool isHostedUnitSource() const { return false; }
    virtual void muteWithCompletion(std::function<void(const fnd::Error*)> completion) {
        if (completion) completion(nullptr);
    }
    virtual void unmuteWithCompletion(std::function<void(const fnd::Error*)> completion) {
        if (completion) completion(nullptr);
    }
    virtual uint32_t minimumJitterBufferLength() const { return kNoRequirement; }
    virtual uint32_t maximumJitterBufferLength() const { return kNoRequirement; }

    // The port's mixer controls: 0 while the port is muted by its mute or solo button.
    double volume() const;
    double pan() const;

    // The port's level-metering block (none without a port): the mixer hands it this
    // source's average and peak power in the mix. Observable as "levelMeteringBlock", which
    // changes with the port's.
    const PVLevelMeteringBlock& levelMeteringBlock() const;

    bool isReadyToRunOwnedSources() const override { return true; }
    std::vector<std::string> keyPathsForValuesAffecting(const std::string& key) const override;
    std::shared_ptr<fnd::Object> objectForKey(const std::string& key) const override;
    fnd::Value valueForKey(const std::string& key) const override;

    // --- Building an element's sources from the connection graph (main thread).
    using NodePtr = std::shared_ptr<PVConnectionGraphNode>;
    using SourceRecord = std::unordered_map<uint64_t, std::shared_ptr<PVAudioSource>>;
    static constexpr double kHostedRequestWatchdog = 10.0;
    // Key of a port in source records.
    static uint64_t portKey(const PVPort* port) { return uint64_t(reinterpret_cast<uintptr_t>(port)); }
    // Makes or reuses one source per upstream node (the app's own sender port: a loopback
    // source; another app's unit on this device: a hosted source from the provider),
    // hands them to the element in graph order with their nodes, records each under its
    // port's key, and calls `completion` exactly once: when every node has been dealt
    // with, or — for a hosted request that never answers — at the watchdog, with the
    // sources found (a late answer then goes back to the provider).
    static void setupElement(const std::shared_ptr<PVAudioElement>& element, const std::vector<NodePtr>& nodes,
                             SourceRecord* record, std::function<void()> completion);
    static void removeUnusedSourcesFromElement(PVAudioElement& element, const std::vector<NodePtr>& nodes);
    static void gatherCurrentSources(const PVAudioElement& element, SourceRecord* into);
    // Nanoseconds: the largest port latency plus what lies upstream of it over inter-app
    // audio on this device.
    static uint64_t calculateUpstreamLatencyForNodes(const std::vector<NodePtr>& nodes);
    static bool allNodesAreIAA(const std::vector<NodePtr>& nodes);

    friend PVPort* PVAudioSourceGetPort(const PVAudioSource* source);
    friend const void* PVAudioSourceGetOwner(const PVAudioSource* source);

private:
    std::shared_ptr<PVPort> port_;
    std::weak_ptr<PVAudioUnitSourceOwner> owner_;
    std::atomic<const void*> ownerAddress_{nullptr};
    double sampleRate_;
};

// Makes hosted-unit sources for ports of other apps (the process's source manager).
class PVAudioUnitSourceProvider {
public:
    virtual ~PVAudioUnitSourceProvider() = default;
    // Answers later on the main thread with the source, or null; may never answer.
    virtual void audioUnitSourceForPort(const std::shared_ptr<PVPort>& port, double sampleRate,
                                        const std::shared_ptr<PVAudioUnitSourceOwner>& owner,
                                        std::function<void(std::shared_ptr<PVAudioSource>)> completion) = 0;
    // A source whose request was given up before it arrived.
    virtual void giveBackSource(const std::shared_ptr<PVAudioSource>& source) = 0;
};
void PVAudioSourceSetProvider(std::shared_ptr<PVAudioUnitSourceProvider> provider);

// Render thread: the source's port (set at creation, never changed).
PVPort* PVAudioSourceGetPort(const PVAudioSource* source);
// Render thread: the owner's address for identity checks (null once cleared); never
// dereference it.
const void* PVAudioSourceGetOwner(const PVAudioSource* source);

// The app's own sender port heard back: every slice the receive entry reads the port's
// loopback into a ring of timestamped float lists, and the render entry plays from the
// ring with a fade in and out whenever it starts or stops having audio.
class PVLoopbackAudioUnitSource : public PVAudioSource {
public:
    static constexpr uint32_t kRingBytes = 87968;

    // The port must be the app's own sender port (fatal otherwise). Switches the port's
    // loopback on; destruction switches it off.
    static std::shared_ptr<PVLoopbackAudioUnitSource> create(const std::shared_ptr<PVPort>& port, double sampleRate);
    PVLoopbackAudioUnitSource(std::shared_ptr<PVAudioSenderPort> port, double sampleRate);
    ~PVLoopbackAudioUnitSource() override;

    void setSampleRate(double rate) override;
    uint32_t minimumJitterBufferLength() const override { return 0; }
    PVAudioSourceFunctionTable functionTable() const override;

    friend void PVLoopbackSourceRender(void*, audio::BufferList*, uint32_t, const audio::TimeStamp*);
    friend uint32_t PVLoopbackSourcePeek(void*, audio::TimeStamp*);
    friend void PVLoopbackSourceSetPriming(void*, bool);
    friend bool PVLoopbackSourceIsIdle(void*);
    friend void PVLoopbackSourceReceive(void*, const audio::TimeStamp*, uint32_t);
    friend struct PVLoopbackAudioUnitSourceTestAccess;

private:
    std::shared_ptr<PVAudioSenderPort> sender_;
    audio::StreamFormat format_;  // the SDK float layout at the source rate (render thread reads)
    PVCircularBuffer ring_{};
    // Render thread only.
    bool priming_ = false;
    bool silent_ = true;
};

void PVLoopbackSourceRender(void* source, audio::BufferList* list, uint32_t frames, const audio::TimeStamp* ts);
uint32_t PVLoopbackSourcePeek(void* source, audio::TimeStamp* ts);
void PVLoopbackSourceSetPriming(void* source, bool priming);
bool PVLoopbackSourceIsIdle(void* source);
void PVLoopbackSourceReceive(void* source, const audio::TimeStamp* ts, uint32_t frames);

// Multiplies frames [0, frames) of every float buffer of `list` by start + k x step.
void PVAudioSourceRamp(audio::BufferList* list, uint32_t frames, float start, float step);
