/*
 * Mixes audio from up to kMaxSources registered sources into one stream in the client format.
 * Sources either push audio into a per-slot ring (appendToRingSource) or supply peek and render
 * callbacks; main-thread methods register, configure and release slots while the render thread
 * calls PVMixerBufferPeek and PVMixerBufferDequeue. A dequeue first measures how many frames every
 * active source can supply over a shared host-time stretch. It then copies a lone unity-gain
 * source directly, or renders the mixer unit in chunks; the unit's input callback pulls each bus
 * through the single-source path, which drops late audio behind a short crossfade. Slot release is
 * coordinated through an epoch that is odd while a render runs, and slots freed mid-render are
 * released later by a main-queue poll once the epoch moves on.
 */
#include "pavirel/ports/PVMixerBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/dispatch/Queue.h"

namespace {

// File tag passed to each PVLogOSStatus call below.
constexpr const char* kMixerBufferFile = "LTMixerBuffer";

// Used as the byte stride of one frame when cutting windows out of skip-fade and output lists.
uint32_t mixerBufferFrameBytes(const audio::StreamFormat& f) {
    // Bytes of one frame of one buffer.
    return f.bytesPerFrame;
}

// Advances a time stamp by `frames` at `rate`.
void mixerBufferAdvance(audio::TimeStamp* ts, uint32_t frames, double rate) {
    // Sample time always moves; host time moves only when it is valid and the rate is positive.
    // Example: 480 frames at 48000 Hz adds 0.01 s worth of host ticks.
    ts->sampleTime += frames;
    if ((ts->flags & audio::TimeStamp::hostTimeValid) && rate > 0)
        ts->hostTime += PVHostTicksFromSeconds(double(frames) / rate);
}

// A header copy of `list` trimmed to `frames` frames starting `offset` frames in.
audio::BufferList mixerBufferWindow(const audio::BufferList& list, uint32_t offset, uint32_t frames, uint32_t bpf) {
    // Only the header is copied, so writes through the window land in the memory of `list`.
    // Example: offset 10, frames 64, bpf 4 moves each data pointer 40 bytes in and sets byteSize
    // to 256; null data pointers stay null.
    audio::BufferList w = list;
    for (uint32_t b = 0; b < w.count; ++b) {
        if (w.buffers[b].data) w.buffers[b].data = static_cast<uint8_t*>(w.buffers[b].data) + size_t(offset) * bpf;
        w.buffers[b].byteSize = frames * bpf;
    }
    return w;
}

}  // namespace

// Counts the render thread in and out of the outermost render function (the mixer unit
// calls back into this object from inside a mixed dequeue).
struct PVMixerBuffer::RenderScope {
    // Object whose depth and epoch counters this scope moves.
    PVMixerBuffer* mb;
    // True only for the scope that raised depth from zero; nested scopes leave the epoch alone.
    bool outer;
    // The mixer's input callback enters a second scope inside a dequeue, so only the outermost
    // entry may flip the epoch parity.
    explicit RenderScope(PVMixerBuffer* m) : mb(m), outer(m->depth_.fetch_add(1, std::memory_order_relaxed) == 0) {
        // unregisterSource reads this parity to decide whether a slot can be freed at once or must
        // wait.
        if (outer) mb->epoch_.fetch_add(1, std::memory_order_seq_cst);  // now odd
    }
    ~RenderScope() {
        if (outer) mb->epoch_.fetch_add(1, std::memory_order_seq_cst);  // even again
        // Depth drops after the epoch is even again, so a new outermost scope cannot start while
        // the epoch is still odd.
        mb->depth_.fetch_sub(1, std::memory_order_relaxed);
    }
};

// No mixer exists yet; the graph is built lazily when the first source is registered.
PVMixerBuffer::PVMixerBuffer(const audio::StreamFormat& clientFormat) : clientFormat_(clientFormat) {
    floatConverter_ = std::make_unique<PVFloatConverter>(clientFormat_);
    buildWorkBuffers();
}

// Holding the graph mutex keeps a dequeue, which only try-locks it, away from the mixer while it
// is dropped.
PVMixerBuffer::~PVMixerBuffer() {
    pollTimer_.cancel();
    std::lock_guard guard(graphMutex_);
    graphReady_.store(false);
    mixer_.reset();
    for (auto& s : table_) {
        // Each ring is freed under its producer lock so an append in progress finishes first.
        std::lock_guard producer(s.producer);
        if (s.ring.buffer) PVBCleanup(&s.ring);
    }
}

// Bytes for kRingSourceFrames frames of every buffer, counting at least one buffer. Example: 4
// bytes per frame and 2 buffers gives 8 × kRingSourceFrames bytes.
uint32_t PVMixerBuffer::ringSourceBytes() const {
    return clientFormat_.bytesPerFrame * std::max<uint32_t>(1, clientFormat_.bufferCount()) * kRingSourceFrames;
}

// Callers hold the slot's producer lock. A ring of the right size is only emptied; otherwise it is
// freed and allocated anew.
void PVMixerBuffer::resizeRing(Slot& s) {
    s.ringFormat = clientFormat_;
    const uint32_t bytes = ringSourceBytes();
    if (s.ring.buffer && s.ringBytes == bytes) return PVBClear(&s.ring);
    if (s.ring.buffer) PVBCleanup(&s.ring);
    s.ringBytes = bytes;
    if (bytes) PVBInit(&s.ring, bytes);  // on failure the ring stays unset and the source is refused
}

// Returns the slot index or -1. Pending slots are reclaimed first so freeSlot can hand them out
// again.
int PVMixerBuffer::addRingSource(void* source) {
    pollActionBuffer();
    if (!source) return -1;
    const int i = freeSlot();
    if (i < 0) return -1;  // all 30 slots are taken
    Slot& s = table_[i];
    std::lock_guard producer(s.producer);
    resizeRing(s);
    // A failed ring allocation leaves the slot free, since its source was never stored.
    if (!s.ring.buffer) return -1;
    resetSlot(s);
    s.render = nullptr;
    s.peek = nullptr;
    s.userInfo = nullptr;
    // Callbacks are cleared and ringReady set before the source is published, so the render thread
    // never sees a registered slot still holding stale callbacks.
    s.ringReady.store(true);
    s.source.store(source, std::memory_order_seq_cst);  // published last
    // Builds the mixer on first use and updates the bus count to cover this slot.
    refreshMixingGraph();
    return i;
}

// A slot waiting for a render to finish still counts as taken, because that render may still read
// it.
int PVMixerBuffer::freeSlot() const {
    for (uint32_t i = 0; i < kMaxSources; ++i)
        if (!table_[i].source.load() && !table_[i].pendingFree) return int(i);
    return -1;
}

// lastAudioTime starts now, so the idle timeout in measure counts from registration.
void PVMixerBuffer::resetSlot(Slot& s) {
    s.unregistering.store(false);
    s.volume.store(1.0f);
    s.pan.store(0.0f);
    s.lastAudioTime = PVCurrentTimeInHostTicks();
    s.synced = false;
    s.consumed = 0;
    makeSkipFade(s);
}

// Producer side: it may run off the main thread and never blocks; false means the slice was not
// stored.
bool PVMixerBuffer::appendToRingSource(void* source, const audio::BufferList* list, uint32_t frames,
                                       const audio::TimeStamp* timeStamp) {
    const int i = findSlot(source);
    if (i < 0 || !list) return false;
    Slot& s = table_[i];
    std::unique_lock producer(s.producer, std::try_to_lock);
    if (!producer) return false;  // the main thread is changing the ring: this slice is dropped
    // Checked again under the lock: the slot may have been given back, or taken by another
    // source, since it was found.
    if (s.unregistering.load() || s.source.load() != source || !s.ringReady.load()) return false;
    // The ring copy's own result is returned.
    return PVBCopyBL(&s.ring, list, timeStamp, frames, s.ringFormat);
}

// Slots marked unregistering are skipped, so a source stops being found as soon as
// unregisterSource marks it, before its slot is released.
int PVMixerBuffer::findSlot(void* source) const {
    if (!source) return -1;
    for (uint32_t i = 0; i < kMaxSources; ++i)
        if (!table_[i].unregistering.load() && table_[i].source.load() == source) return int(i);
    return -1;
}

bool PVMixerBuffer::isRegistered(void* source) const { return findSlot(source) >= 0; }

uint32_t PVMixerBuffer::pendingFreeCount() const {
    uint32_t n = 0;
    for (auto& s : table_) n += s.pendingFree ? 1 : 0;
    return n;
}

uint32_t PVMixerBuffer::registeredCount() const {
    uint32_t n = 0;
    for (auto& s : table_) n += used(s) ? 1 : 0;
    return n;
}

// Holds up to kMaxFade frames per buffer in client format. This is the outgoing half of a skip
// crossfade, filled when stale or late audio is discarded.
void PVMixerBuffer::makeSkipFade(Slot& s) {
    const uint32_t buffers = clientFormat_.bufferCount();
    const uint32_t bytes = clientFormat_.bytesPerFrame * kMaxFade;
    s.skipFadeMemory.assign(size_t(buffers) * bytes, 0);
    s.skipFade.count = buffers;
    for (uint32_t b = 0; b < buffers; ++b)
        s.skipFade.buffers[b] = {clientFormat_.channelsPerBuffer(), bytes, s.skipFadeMemory.data() + size_t(b) * bytes};
    // No frames are held yet.
    s.skipFadeFrames = 0;
}

// Keyed on channel count: setClientFormat zeroes configuredChannels_ to force a rebuild.
// microfade_ holds kMaxFade floats per channel for outgoing audio, followed by as many for
// incoming audio.
void PVMixerBuffer::buildWorkBuffers() {
    const uint32_t channels = std::max<uint32_t>(1, clientFormat_.channelsPerFrame);
    if (channels == configuredChannels_ && !scratch_.empty()) return;
    scratch_.assign(size_t(channels) * kScratchBytes, 0);
    microfade_.assign(size_t(2) * channels * kMaxFade, 0.0f);
    mixFloat_.assign(size_t(channels) * kChunk, 0.0f);
    busFloat_.assign(size_t(channels) * kPVMaximumFramesPerSlice, 0.0f);
    configuredChannels_ = channels;
}

// Re-registering a known source swaps its callbacks in place; an unknown source takes a free slot
// with no ring.
void PVMixerBuffer::setRenderCallback(PVMixerBufferRenderCallback render, PVMixerBufferPeekCallback peek,
                                      void* userInfo, void* source) {
    pollActionBuffer();
    if (!source) return;
    if (int i = findSlot(source); i >= 0) {
        Slot& s = table_[i];
        s.render = render;
        s.peek = peek;
        s.userInfo = userInfo;
        // A ring source becomes a callback source: its producer is refused from now on.
        std::lock_guard producer(s.producer);
        // Set under the producer lock, so any append already inside the lock completes and later
        // ones are refused; the ring memory stays allocated until release.
        s.ringReady.store(false);
        return;
    }
    const int i = freeSlot();
    if (i < 0) return;  // all 30 slots are taken: the source is not mixed
    Slot& s = table_[i];
    resetSlot(s);
    s.render = render;
    s.peek = peek;
    s.userInfo = userInfo;
    // Published after the callbacks so a render that finds the slot also finds them.
    s.source.store(source, std::memory_order_seq_cst);  // published last
    refreshMixingGraph();
}

// An unknown source is registered as a ring source first. Without a mixer, the stored value is
// applied when the graph is built or refreshed.
void PVMixerBuffer::setVolume(float volume, void* source) {
    int i = findSlot(source);
    if (i < 0) i = addRingSource(source);
    if (i < 0) return;
    table_[i].volume.store(volume);
    if (mixer_) mixer_->setInputVolume(uint32_t(i), volume);
}

void PVMixerBuffer::setPan(float pan, void* source) {
    int i = findSlot(source);
    if (i < 0) i = addRingSource(source);
    if (i < 0) return;
    table_[i].pan.store(pan);
    if (mixer_) mixer_->setInputPan(uint32_t(i), pan);
}

// Unknown sources report 0, not the default 1.
float PVMixerBuffer::volumeForSource(void* source) const {
    const int i = findSlot(source);
    return i < 0 ? 0.0f : table_[i].volume.load();
}

float PVMixerBuffer::panForSource(void* source) const {
    const int i = findSlot(source);
    return i < 0 ? 0.0f : table_[i].pan.load();
}

// exchange returns the old value, so a repeated setting does not touch the unit. Monitoring also
// disables the direct single-source copy in dequeue.
void PVMixerBuffer::setLevelMonitoringRequired(bool v) {
    if (levelMonitoring_.exchange(v) == v) return;
    if (mixer_) mixer_->setMeteringMode(v);
}

// Turns metering on as a side effect. Both outputs start at minus infinity and stay there for an
// unknown source, a missing mixer or a failed read; bus index equals slot index.
void PVMixerBuffer::getPowerLevel(void* source, float* average, float* peak) {
    setLevelMonitoringRequired(true);
    *average = *peak = -std::numeric_limits<float>::infinity();
    const int i = findSlot(source);
    if (i < 0 || !mixer_) return;
    if (audio::Status st = mixer_->postAveragePower(uint32_t(i), average); st != audio::status::ok) {
        *average = -std::numeric_limits<float>::infinity();
        PVLogOSStatus(st, "AudioUnitGetParameter(kMultiChannelMixerParam_PostAveragePower)", kMixerBufferFile, __LINE__);
    }
    if (audio::Status st = mixer_->postPeakHold(uint32_t(i), peak); st != audio::status::ok) {
        *peak = -std::numeric_limits<float>::infinity();
        PVLogOSStatus(st, "AudioUnitGetParameter(kMultiChannelMixerParam_PostPeakHoldLevel)", kMixerBufferFile, __LINE__);
    }
}

// Source and ring are cleared under the producer lock, so appendToRingSource's recheck after
// locking refuses the slot. pendingFree and unregistering are cleared last, after which freeSlot
// may hand the slot out again.
void PVMixerBuffer::releaseSlot(Slot& s) {
    {
        std::lock_guard producer(s.producer);
        s.source.store(nullptr);
        s.ringReady.store(false);
        if (s.ring.buffer) PVBCleanup(&s.ring);
        s.ringBytes = 0;
    }
    s.skipFadeFrames = 0;
    s.skipFade = {};
    // Swapping with an empty vector releases the memory instead of only resizing.
    std::vector<uint8_t>().swap(s.skipFadeMemory);
    s.render.store(nullptr);
    s.peek.store(nullptr);
    s.userInfo.store(nullptr);
    s.pendingFree = false;
    s.unregistering.store(false);
}

// The slot is hidden from findSlot and silenced on its bus first. It is freed now or once the
// render running at this moment has left.
void PVMixerBuffer::unregisterSource(void* source) {
    const int i = findSlot(source);
    if (i < 0) return;
    Slot& s = table_[i];
    s.unregistering.store(true, std::memory_order_seq_cst);
    if (mixer_) mixer_->setInputVolume(uint32_t(i), 0.0f);
    // Recomputed as one past the highest used slot, counting up through the table.
    busCount_.store(0);
    for (uint32_t k = 0; k < kMaxSources; ++k)
        if (used(table_[k])) busCount_.store(k + 1);
    // Odd epoch means a render is inside its outermost scope and may still be reading this slot.
    const uint64_t e = epoch_.load(std::memory_order_seq_cst);
    if ((e & 1) == 0) {
        // Nothing renders now, and the next render sees the mark before it reads the slot.
        releaseSlot(s);
        return;
    }
    // The slot stays taken until the epoch differs from the recorded value.
    s.pendingFree = true;
    s.pendingEpoch = e;
    // A new 0.2 s poll is armed only if none exists or the current one has already fired.
    if (!pollTimer_ || pollTimer_.hasStarted()) pollTimer_ = dispatch::Queue::main().after(0.2, [this] { pollActionBuffer(); });
}

// Any epoch change since a slot was marked means the render running at that time has left its
// scope, because the scope's exit adds one. Slots still at their recorded epoch keep waiting and
// the poll is re-armed.
void PVMixerBuffer::pollActionBuffer() {
    const uint64_t e = epoch_.load(std::memory_order_seq_cst);
    bool waiting = false;
    for (auto& s : table_) {
        if (!s.pendingFree) continue;
        if (e != s.pendingEpoch)
            releaseSlot(s);
        else
            waiting = true;
    }
    if (waiting && (!pollTimer_ || pollTimer_.hasStarted()))
        pollTimer_ = dispatch::Queue::main().after(0.2, [this] { pollActionBuffer(); });
}

// Builds a unit with kMaxSources input buses and tries the client format as its output. On
// formatNotSupported it mixes 2-channel float at the client rate, and mixerInput and dequeue
// convert to and from the client format.
void PVMixerBuffer::createMixingGraph() {
    audio::MixerUnit::registerComponent();
    auto mixer = std::make_shared<audio::MixerUnit>(
        audio::ComponentDescription{audio::component::typeMixer, audio::fourCC("mcmx"), audio::component::manufacturerSystem});
    mixer->setMaximumFramesPerSlice(kPVMaximumFramesPerSlice);
    mixer->setElementCount(kMaxSources);
    floatPath_ = false;
    audio::Status st = mixer->setOutputFormat(clientFormat_);
    if (st == audio::status::formatNotSupported) {
        // Mix in float at the client rate and convert the mix (and each bus's input).
        floatPath_ = true;
        st = mixer->setOutputFormat(audio::StreamFormat::floatNonInterleaved(clientFormat_.sampleRate, 2));
        if (st != audio::status::ok)
            PVLogOSStatus(st, "AudioUnitSetProperty(kAudioUnitProperty_StreamFormat", kMixerBufferFile, __LINE__);
    } else if (st != audio::status::ok) {
        PVLogOSStatus(st, "AudioUnitSetProperty(kAudioUnitProperty_StreamFormat)", kMixerBufferFile, __LINE__);
    }
    // Buses take float input of 1 or 2 channels: a 6-channel client gives 2, mono gives 1.
    const uint32_t busChannels = std::clamp<uint32_t>(clientFormat_.channelsPerFrame, 1, 2);
    for (uint32_t i = 0; i < kMaxSources; ++i) {
        mixer->setInputFormat(i, audio::StreamFormat::floatNonInterleaved(mixer->outputFormat().sampleRate, busChannels));
        // Each bus calls mixerInput with this object, and the bus number is used as the slot
        // index.
        mixer->setInputCallback(i, {mixerInput, this});
        // Volume and pan come from slot state, so values set before the graph existed take effect.
        mixer->setInputVolume(i, table_[i].volume.load());
        mixer->setInputPan(i, table_[i].pan.load());
    }
    mixer->setMeteringMode(levelMonitoring_.load());
    // A failed initialise is logged and the unit is still installed.
    if (audio::Status s2 = mixer->initialize(); s2 != audio::status::ok)
        PVLogOSStatus(s2, "AUGraphInitialize", kMixerBufferFile, __LINE__);
    mixer_ = std::move(mixer);
    ++graphBuilds_;
}

// Example: with slots 0 and 4 used, busCount_ becomes 5.
void PVMixerBuffer::refreshMixingGraph() {
    if (!mixer_) createMixingGraph();
    uint32_t count = 0;
    for (uint32_t k = 0; k < kMaxSources; ++k) {
        if (!used(table_[k])) continue;
        count = k + 1;
        mixer_->setInputVolume(k, table_[k].volume.load());
        mixer_->setInputPan(k, table_[k].pan.load());
    }
    busCount_.store(count);
    if (audio::Status st = mixer_->setOutputVolume(1.0f); st != audio::status::ok)
        PVLogOSStatus(st, "AudioUnitSetParameter(kMultiChannelMixerParam_Volume)", kMixerBufferFile, __LINE__);
    // Release-stored last, so a dequeue that acquires true also sees the mixer and bus settings.
    graphReady_.store(true, std::memory_order_release);
}

// Any byte difference in the format struct rebuilds the work memory, converter, skip-fade memory,
// rings and graph.
void PVMixerBuffer::setClientFormat(const audio::StreamFormat& format) {
    if (std::memcmp(&format, &clientFormat_, sizeof format) == 0) return;
    {
        // The render thread only try-locks: holding the mutex keeps it out while the work
        // memory and the graph change.
        std::lock_guard guard(graphMutex_);
        graphReady_.store(false);
        clientFormat_ = format;
        // Forces buildWorkBuffers to reallocate even if the channel count is unchanged.
        configuredChannels_ = 0;
        buildWorkBuffers();
        floatConverter_ = std::make_unique<PVFloatConverter>(clientFormat_);
        for (auto& s : table_) {
            if (!s.source.load()) continue;
            makeSkipFade(s);
            // A ring holds audio of the old format: emptied, or made anew for a new size.
            std::lock_guard producer(s.producer);
            // Only rings still accepting producer audio are rebuilt; callback sources keep theirs
            // untouched.
            if (s.ringReady.load()) resizeRing(s);
        }
        // The unit takes formats only while uninitialised: a new graph replaces the old one.
        mixer_.reset();
    }
    // The graph is rebuilt outside the mutex. With no sources, mixer and graphReady_ stay unset,
    // so a dequeue returns zero frames.
    bool any = false;
    for (auto& s : table_) any |= used(s);
    if (any) refreshMixingGraph();
}

// ------------------------------------------------------------------ render thread

uint32_t PVMixerBuffer::ask(Slot& s, audio::TimeStamp* ts, bool forDequeue) {
    *ts = {};
    // Callback sources answer through peek; ring sources peek their ring; a slot with neither
    // reports 0.
    auto peek = s.peek.load(std::memory_order_relaxed);
    if (!peek) return s.ringReady.load(std::memory_order_acquire) ? PVBPeekBL(&s.ring, ts, clientFormat_) : 0;
    uint32_t frames = peek(s.source.load(std::memory_order_relaxed), ts, s.userInfo.load(std::memory_order_relaxed));
    // In dequeue mode with assumeInfinite_, a ready callback source reports kUnlimited so it never
    // shortens the slice.
    if (frames != kNotReady && forDequeue && assumeInfinite_.load(std::memory_order_relaxed)) frames = kUnlimited;
    return frames;
}

// A null list discards frames. sourceTime advances by the full request even when a ring held
// fewer, so the next request continues where this one should have ended.
void PVMixerBuffer::take(Slot& s, uint32_t frames, audio::BufferList* list) {
    auto render = s.render.load(std::memory_order_relaxed);
    // Zero frames leave the source time untouched.
    if (frames == 0) return;
    if (!render) {
        if (!s.ringReady.load(std::memory_order_acquire)) return;
        uint32_t found = frames;
        PVBDequeueBLFrames(&s.ring, &found, list, nullptr, clientFormat_);
        // Ring shortfall is padded with silence after the frames found.
        if (list && found < frames) PVAudioBufferListSilenceWithFormat(list, clientFormat_, found, frames - found);
        mixerBufferAdvance(&s.sourceTime, frames, clientFormat_.sampleRate);
        return;
    }
    render(s.source.load(std::memory_order_relaxed), frames, list, &s.sourceTime, s.userInfo.load(std::memory_order_relaxed));
    mixerBufferAdvance(&s.sourceTime, frames, clientFormat_.sampleRate);
}

// Clears the shared slice and every used source's consumed count, so the next reader measures
// afresh.
void PVMixerBuffer::endSlice() {
    sliceFrames_ = 0;
    sliceTime_ = {};
    // Free slots belong to the main thread: only used ones are touched here.
    for (auto& s : table_)
        if (used(s)) s.consumed = 0;
}

// Returns how many frames all active sources can supply together and the host time they start at.
// It also discards audio that ends before the latest source starts.
uint32_t PVMixerBuffer::measure(bool forDequeue, audio::TimeStamp* out) {
    endSlice();
    const double rate = clientFormat_.sampleRate;
    const uint64_t now = PVCurrentTimeInHostTicks();
    const uint64_t idle = PVHostTicksFromSeconds(std::max(0.0, idleThreshold_.load(std::memory_order_relaxed)));
    uint32_t minimum = kUnlimited;
    bool took = false, anyUsed = false;
    audio::TimeStamp latest{};
    uint64_t earliestEnd = std::numeric_limits<uint64_t>::max();
    bool bounded = false;
    bool noted[kMaxSources] = {};
    for (uint32_t i = 0; i < kMaxSources; ++i) {
        Slot& s = table_[i];
        if (!used(s)) continue;
        anyUsed = true;
        audio::TimeStamp ts;
        const uint32_t frames = ask(s, &ts, forDequeue);
        if (frames == kNotReady) continue;
        // An empty source stops holding the mix only after idleThreshold_ without audio; until
        // then its zero makes the whole answer zero.
        if (frames == 0 && now - s.lastAudioTime > idle) continue;
        s.lastAudioTime = now;
        minimum = std::min(minimum, frames);
        took = true;
        if (ts.flags & audio::TimeStamp::hostTimeValid) {
            noted[i] = true;
            s.held = frames;
            s.sourceTime = ts;
            // End time = start + frames / rate. Example: 960 frames at 48 kHz from 1.000 s ends at
            // 1.020 s.
            s.end = frames == kUnlimited ? std::numeric_limits<uint64_t>::max()
                                         : ts.hostTime + PVHostTicksFromSeconds(double(frames) / rate);
            if (!(latest.flags & audio::TimeStamp::hostTimeValid) || ts.hostTime > latest.hostTime) latest = ts;
            if (s.end < earliestEnd) earliestEnd = s.end;
            if (frames != kUnlimited) bounded = true;
        }
    }
    // Zero when nothing is registered, nothing answered, or a recently active source is empty.
    if (!anyUsed || minimum == 0 || !took) {
        if (out) *out = {};
        return 0;
    }
    uint32_t answer = minimum;
    if (bounded) {
        const auto frames = [rate](uint64_t ticks) { return int64_t(std::llround(PVSecondsFromHostTicks(ticks) * rate)); };
        const int64_t start = frames(latest.hostTime);
        const int64_t end = frames(earliestEnd);
        // The latest start is at or after the earliest end, so no stretch is common to all timed
        // sources.
        if (start >= end) {
            // No common stretch: audio wholly before the latest start is stale. Keep its
            // first frames for a fade-in, discard the rest.
            for (uint32_t i = 0; i < kMaxSources; ++i) {
                Slot& s = table_[i];
                // Only sources ending by the latest start are stale; the others keep their audio
                // for the next measure.
                if (!noted[i] || s.end > latest.hostTime) continue;
                uint32_t rest = s.held;
                // The first up to kMaxFade stale frames are kept in skipFade as the outgoing side
                // of the next crossfade; earlier held frames are not overwritten.
                if (s.skipFadeFrames == 0 && rest > 0) {
                    const uint32_t keep = std::min(rest, kMaxFade);
                    audio::BufferList w = mixerBufferWindow(s.skipFade, 0, keep, mixerBufferFrameBytes(clientFormat_));
                    take(s, keep, &w);
                    s.skipFadeFrames = keep;
                    rest -= keep;
                }
                take(s, rest, nullptr);
            }
            // Zero makes the caller measure again once the stale audio is gone.
            if (out) *out = {};
            return 0;
        }
        const uint64_t overlap = uint64_t(end - start);
        // 2 ms in frames: 96 at 48 kHz.
        const uint32_t tolerance = uint32_t(0.002 * rate);
        const uint32_t m = minimum < tolerance ? minimum : minimum - tolerance;
        // Example: A from 1.000 s with 960 frames, B from 1.010 s with 2400 frames gives overlap
        // 480; minimum 960 less tolerance 864 is not below 480, so the answer is 480. With an
        // overlap of 2000 the answer would be 960.
        answer = uint64_t(m) < overlap ? minimum : uint32_t(std::min<uint64_t>(overlap, kUnlimited));
    }
    // Slices shorter than kMinimumSlice are not rendered.
    if (answer < kMinimumSlice) answer = 0;
    // Host time comes from the latest source; sample time is this object's running output counter.
    latest.sampleTime = double(sampleTime_);
    latest.flags |= audio::TimeStamp::sampleTimeValid;
    if (out) *out = latest;
    return answer;
}

// Frames are capped so one channel fits kScratchBytes. Example: 16-bit samples allow at most
// kScratchBytes / 2 frames. Each buffer gets kScratchBytes per channel.
void PVMixerBuffer::pointAtScratch(audio::BufferList* list, uint32_t* frames) {
    const uint32_t bytesPerSample = std::max<uint32_t>(1, clientFormat_.bitsPerChannel / 8);
    *frames = std::min(*frames, kScratchBytes / bytesPerSample);
    uint8_t* p = scratch_.data();
    for (uint32_t b = 0; b < list->count; ++b) {
        const uint32_t size = kScratchBytes * std::max<uint32_t>(1, list->buffers[b].channels);
        list->buffers[b].data = p;
        list->buffers[b].byteSize = size;
        p += size;
        if (p > scratch_.data() + scratch_.size()) p = scratch_.data();
    }
}

// Delivers one source's share of the current slice into `list`, measuring the slice first if none
// is open. Returns false only when a float conversion fails.
bool PVMixerBuffer::singleSource(Slot& s, audio::BufferList* list, uint32_t* ioFrames, audio::TimeStamp* out) {
    const double rate = clientFormat_.sampleRate;
    const uint32_t bpf = clientFormat_.bytesPerFrame;
    if (sliceFrames_ == 0 || sliceTime_.flags == 0) sliceFrames_ = measure(true, &sliceTime_);
    audio::TimeStamp at = sliceTime_;
    // consumed counts frames this source already gave in the slice, so the stamp points at where
    // it resumes.
    mixerBufferAdvance(&at, s.consumed, rate);
    if (out) *out = at;
    // Example: a slice of 512 with 200 consumed allows at most 312 frames.
    uint32_t count = std::min(*ioFrames, sliceFrames_ > s.consumed ? sliceFrames_ - s.consumed : 0u);
    if (list) {
        if (list->count && !list->buffers[0].data) pointAtScratch(list, &count);
        // Output is zeroed first, so anything the source does not supply stays silent.
        for (uint32_t b = 0; b < list->count; ++b) std::memset(list->buffers[b].data, 0, list->buffers[b].byteSize);
    }
    *ioFrames = count;
    if (count == 0) return true;
    audio::TimeStamp srcTime;
    const uint32_t available = ask(s, &srcTime, false);
    if (available == kNotReady || available == 0) return true;
    s.sourceTime = srcTime;
    uint32_t drop = 0, behind = 0;
    const bool times = (srcTime.flags & audio::TimeStamp::hostTimeValid) && (at.flags & audio::TimeStamp::hostTimeValid);
    // Hysteresis: a synced source may lag 2 ms before being corrected, an unsynced one only 1 ms.
    const uint64_t tolerance = PVHostTicksFromSeconds(s.synced ? 0.002 : 0.001);
    if (times && srcTime.hostTime + tolerance < at.hostTime) {
        // Example at 48 kHz: 5 ms behind gives behind = 240; with 1000 available and count 512,
        // spare is 488, so drop = 240.
        behind = uint32_t(std::llround(PVSecondsFromHostTicks(at.hostTime - srcTime.hostTime) * rate));
        const uint32_t spare = available > count ? available - count : 0;
        drop = std::min(behind, spare);
        if (drop > 0) s.synced = false;
    } else {
        s.synced = true;
    }
    // Frames are dropped, or held frames from measure are pending: the old audio is crossfaded
    // into the new.
    if (drop > 0 || s.skipFadeFrames > 0) {
        const uint32_t channels = configuredChannels_;
        uint32_t fade;
        if (s.skipFadeFrames > 0) {
            fade = std::min(count, s.skipFadeFrames);
        } else {
            // Without held frames, the first frames of the dropped stretch become the outgoing
            // audio and are no longer counted as dropped.
            fade = std::min({drop, count, kMaxFade});
            audio::BufferList w = mixerBufferWindow(s.skipFade, 0, fade, bpf);
            take(s, fade, &w);
            s.skipFadeFrames = fade;
            drop -= fade;
        }
        float* outgoing[audio::BufferList::maxBuffers];
        float* incoming[audio::BufferList::maxBuffers];
        for (uint32_t c = 0; c < channels && c < audio::BufferList::maxBuffers; ++c) {
            outgoing[c] = microfade_.data() + size_t(c) * kMaxFade;
            incoming[c] = microfade_.data() + size_t(channels + c) * kMaxFade;
        }
        audio::BufferList held = mixerBufferWindow(s.skipFade, 0, fade, bpf);
        if (!PVFloatConverterToFloat(floatConverter_.get(), &held, outgoing, fade)) return false;
        const uint32_t dropped = drop;
        take(s, drop, nullptr);
        // Held frames are used once.
        s.skipFadeFrames = 0;
        take(s, count, list);
        if (list) {
            audio::BufferList head = mixerBufferWindow(*list, 0, fade, bpf);
            if (!PVFloatConverterToFloat(floatConverter_.get(), &head, incoming, fade)) return false;
            for (uint32_t c = 0; c < channels; ++c)
                for (uint32_t k = 0; k < fade; ++k) {
                    // Linear ramp: with fade 4 the incoming weights are 0, 0.25, 0.5 and 0.75.
                    const float up = float(k) / float(fade);
                    incoming[c][k] = incoming[c][k] * up + outgoing[c][k] * (1.0f - up);
                }
            if (!PVFloatConverterFromFloat(floatConverter_.get(), incoming, &head, fade)) return false;
        }
        // Synced again once dropped plus faded frames cover the whole lag.
        if (behind > 0 && dropped + fade >= behind) s.synced = true;
    } else {
        take(s, count, list);
    }
    return true;
}

// Entry point for the render side, also used by the mixer's bus callback. An unknown source yields
// zero frames, silencing the caller's memory if it gave any.
void PVMixerBufferDequeueSingleSource(PVMixerBuffer* mb, void* source, audio::BufferList* list, uint32_t* ioFrames,
                                      audio::TimeStamp* out) {
    PVMixerBuffer::RenderScope scope(mb);
    const int i = mb->findSlot(source);
    if (i < 0) {
        if (list && list->count && list->buffers[0].data) list->clear();
        if (out) *out = {};
        *ioFrames = 0;
        return;
    }
    auto& s = mb->table_[i];
    if (!mb->singleSource(s, list, ioFrames, out)) return;
    // During dequeue the slice is advanced by the dequeue itself, not per source.
    if (mb->automaticSingleSource_) return;
    s.consumed += *ioFrames;
    // When callers pull each source themselves, the slice, sample counter and remaining frames
    // move only by the fewest frames any used source has consumed. Example: A at 256 and B at 128
    // advance them by 128.
    uint32_t m = PVMixerBuffer::kUnlimited;
    for (auto& t : mb->table_)
        if (mb->used(t)) m = std::min(m, t.consumed);
    if (m > 0 && m != PVMixerBuffer::kUnlimited) {
        mb->sampleTime_ += m;
        mixerBufferAdvance(&mb->sliceTime_, m, mb->clientFormat_.sampleRate);
        mb->sliceFrames_ -= std::min(m, mb->sliceFrames_);
        for (auto& t : mb->table_)
            if (mb->used(t)) t.consumed = 0;
    }
}

// Bus callback from the mixer unit; the bus number is the slot index, and out-of-range or unused
// buses return with data cleared.
audio::Status PVMixerBuffer::mixerInput(void* refCon, audio::RenderActionFlags*, const audio::TimeStamp*,
                                        uint32_t bus, uint32_t frames, audio::BufferList* data) {
    auto* mb = static_cast<PVMixerBuffer*>(refCon);
    data->clear();
    if (bus >= kMaxSources || !mb->used(mb->table_[bus])) return audio::status::ok;
    void* source = mb->table_[bus].source.load(std::memory_order_acquire);
    uint32_t n = frames;
    // Integer path: the unit's bus buffers receive client-format frames directly.
    if (!mb->floatPath_) {
        PVMixerBufferDequeueSingleSource(mb, source, data, &n, nullptr);
        return audio::status::ok;
    }
    // The unit mixes float: read the client format into the scratch memory, then convert.
    audio::BufferList client{};
    client.count = mb->clientFormat_.bufferCount();
    // Null data pointers make singleSource point the list at the scratch memory before reading.
    for (uint32_t b = 0; b < client.count; ++b) client.buffers[b] = {mb->clientFormat_.channelsPerBuffer(), 0, nullptr};
    PVMixerBufferDequeueSingleSource(mb, source, &client, &n, nullptr);
    float* channels[audio::BufferList::maxBuffers];
    for (uint32_t b = 0; b < data->count; ++b) channels[b] = static_cast<float*>(data->buffers[b].data);
    if (n > 0) {
        audio::BufferList w = mixerBufferWindow(client, 0, n, mb->clientFormat_.bytesPerFrame);
        // Only the frames delivered are converted into the bus's float channels.
        PVFloatConverterToFloat(mb->floatConverter_.get(), &w, channels, n);
    }
    return audio::status::ok;
}

// Measures without assumeInfinite_, so callback sources report their real counts; stale audio may
// be discarded as a side effect.
uint32_t PVMixerBufferPeek(PVMixerBuffer* mb, audio::TimeStamp* out) {
    PVMixerBuffer::RenderScope scope(mb);
    return mb->measure(false, out);
}

void PVMixerBufferDequeue(PVMixerBuffer* mb, audio::BufferList* list, uint32_t* ioFrames, audio::TimeStamp* out) {
    PVMixerBuffer::RenderScope scope(mb);
    // Returns zero frames while the graph is being built or the format is changing, rather than
    // waiting.
    if (!mb->graphReady_.load(std::memory_order_acquire) || !mb->graphMutex_.try_lock()) {
        *ioFrames = 0;
        return;
    }
    std::lock_guard guard(mb->graphMutex_, std::adopt_lock);
    const audio::StreamFormat& f = mb->clientFormat_;
    const uint32_t bpf = f.bytesPerFrame;
    audio::BufferList saved{};
    if (list) {
        // The caller's header is kept so it can be restored after scratch or window cursors
        // replace it.
        saved = *list;
        if (list->count && !list->buffers[0].data) mb->pointAtScratch(list, ioFrames);
    }
    mb->endSlice();
    mb->sliceFrames_ = mb->measure(true, &mb->sliceTime_);
    // No list: every used source discards its share and the output clock moves on.
    if (!list) {
        uint32_t count = std::min(*ioFrames, mb->sliceFrames_);
        for (auto& s : mb->table_) {
            if (!mb->used(s)) continue;
            uint32_t n = count;
            mb->singleSource(s, nullptr, &n, nullptr);
        }
        *ioFrames = count;
        mb->sampleTime_ += count;
        mb->endSlice();
        return;
    }
    // Count is limited by the request, by the first buffer's capacity and by the measured slice.
    uint32_t count = std::min({*ioFrames, bpf ? list->buffers[0].byteSize / bpf : 0u, mb->sliceFrames_});
    if (out) *out = mb->sliceTime_;
    int single = -1, usedCount = 0;
    for (uint32_t k = 0; k < PVMixerBuffer::kMaxSources; ++k)
        if (mb->used(mb->table_[k])) {
            ++usedCount;
            single = int(k);
        }
    auto& only = mb->table_[std::max(single, 0)];
    // One source at unity volume, centre pan and no metering is copied straight to the output,
    // skipping the mixer.
    if (usedCount == 1 && !mb->levelMonitoring_.load(std::memory_order_relaxed) &&
        only.volume.load(std::memory_order_relaxed) == 1.0f && only.pan.load(std::memory_order_relaxed) == 0.0f) {
        uint32_t n = count;
        mb->automaticSingleSource_ = true;
        mb->singleSource(only, list, &n, nullptr);
        mb->automaticSingleSource_ = false;
        mb->sampleTime_ += n;
        *ioFrames = n;
        mb->lastChunks_.store(0, std::memory_order_relaxed);
        mb->endSlice();
        if (saved.count && saved.buffers[0].data) *list = saved;
        return;
    }
    mb->automaticSingleSource_ = true;
    // Halved until at most kChunk: 1000 becomes 500, then 250, and so on.
    uint32_t chunk = std::max<uint32_t>(count, 1);
    while (chunk > PVMixerBuffer::kChunk) chunk /= 2;
    uint32_t remaining = count, delivered = 0, chunks = 0;
    audio::BufferList cursor = *list;
    while (remaining > 0) {
        const uint32_t n = std::min(remaining, chunk);
        audio::TimeStamp ts{};
        ts.sampleTime = double(mb->sampleTime_);
        ts.flags = audio::TimeStamp::sampleTimeValid;
        audio::RenderActionFlags flags = 0;
        audio::Status st;
        if (!mb->floatPath_) {
            audio::BufferList target = mixerBufferWindow(cursor, 0, n, bpf);
            st = mb->mixer_->render(&flags, ts, 0, n, &target);
        } else {
            audio::BufferList target{};
            // Float path renders two mono float rows inside mixFloat_, then converts them into the
            // caller's format.
            target.count = 2;
            for (uint32_t c = 0; c < 2; ++c)
                target.buffers[c] = {1, n * 4, mb->mixFloat_.data() + size_t(c) * PVMixerBuffer::kChunk};
            st = mb->mixer_->render(&flags, ts, 0, n, &target);
            if (st == audio::status::ok) {
                float* channels[2] = {mb->mixFloat_.data(), mb->mixFloat_.data() + PVMixerBuffer::kChunk};
                audio::BufferList dest = mixerBufferWindow(cursor, 0, n, bpf);
                if (!PVFloatConverterFromFloat(mb->floatConverter_.get(), channels, &dest, n)) {
                    PVLogOSStatus(-1, "AudioConverterConvertComplexBuffer", kMixerBufferFile, __LINE__);
                    break;
                }
            }
        }
        // A failed render or conversion stops the loop; frames already delivered are still
        // reported.
        if (st != audio::status::ok) {
            PVLogOSStatus(st, "AudioUnitRender", kMixerBufferFile, __LINE__);
            break;
        }
        mixerBufferAdvance(&mb->sliceTime_, n, f.sampleRate);
        mb->sampleTime_ += n;
        mb->sliceFrames_ -= std::min(n, mb->sliceFrames_);
        // Moves the cursor n frames on; its sizes are then reset to the caller's full sizes, and
        // each render window trims them to n.
        cursor = mixerBufferWindow(cursor, n, 0, bpf);
        for (uint32_t b = 0; b < cursor.count; ++b) cursor.buffers[b].byteSize = list->buffers[b].byteSize;
        remaining -= n;
        delivered += n;
        ++chunks;
    }
    mb->lastChunks_.store(chunks, std::memory_order_relaxed);
    mb->lastChunkSize_.store(chunk, std::memory_order_relaxed);
    mb->automaticSingleSource_ = false;
    *ioFrames = delivered;
    mb->endSlice();
    // Caller memory gets its header back; otherwise the list keeps pointing at scratch memory,
    // sized to the frames delivered.
    if (saved.count && saved.buffers[0].data) {
        *list = saved;
    } else {
        // The caller gave no memory: it reads the mix from the scratch memory.
        for (uint32_t b = 0; b < list->count; ++b) list->buffers[b].byteSize = delivered * bpf;
    }
}
