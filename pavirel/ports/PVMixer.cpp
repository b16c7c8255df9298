/*
 * Mixes a changing set of audio sources into one stereo-float stream at the source rate, converted
 * to the client format, or renders a single source alone. The main thread builds a new Table for
 * every change and swaps it in atomically; an epoch counter, odd while a render runs, tells when a
 * retired table can be freed. PVMixerRender calls fillSlice, directly or through the converter's
 * input callback; fillSlice lets every source receive once per slice and then pulls from the
 * jitter buffer, which pulls from the mixer buffer, which calls each source through the
 * owner-checking, fading callbacks below. Removed sources fade out before cleanup marks them dead
 * and hands them back.
 */
#include "pavirel/ports/PVMixer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pavirel/ports/PVAudioUnitSource.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Queue.h"

namespace {

// The jitter buffer's and the mixer buffer's callbacks for the mixer.
void PVMixerJitterRenderCallback(void* source, uint32_t frames, audio::BufferList* list, bool silence, void* mixer);
uint32_t PVMixerJitterPeekCallback(audio::TimeStamp* timeStamp, void* mixer);
uint32_t PVMixerSourcePeekCallback(void* source, audio::TimeStamp* timeStamp, void* mixer);
void PVMixerSourceRenderCallback(void* source, uint32_t frames, audio::BufferList* list,
                                 const audio::TimeStamp* timeStamp, void* mixer);

// Passed through the converter's input callback; supplied limits each PVMixerRender to one slice
// of input.
struct PVMixerRenderContext {
    PVMixer* mixer;
    const void* source;  // null for the mix
    audio::BufferList* converterBuffer;
    const audio::TimeStamp* timeStamp;
    audio::TimeStamp* delivered;  // the time of the audio the slice delivered
    bool supplied;
};

}  // namespace

// Static accessors that let the render-thread functions in the anonymous namespace reach the
// mixer's private state.
struct PVMixerRenderAccess {
    static PVMixerBuffer* mixerBuffer(PVMixer* m) { return m->mixerBuffer_.get(); }
    static PVJitterBuffer* jitterBuffer(PVMixer* m) { return m->jitterBuffer_.get(); }
    static PVMixerSourceEntry* entry(PVMixer* m, const void* source) { return m->entryForSource(source); }
    static bool& priming(PVMixer* m) { return m->priming_; }
    static bool& nextPriming(PVMixer* m) { return m->nextPrimingState_; }
    static bool& jitterSilent(PVMixer* m) { return m->jitterSilent_; }
    static bool& midTimeInterval(PVMixer* m) { return m->midTimeInterval_; }
    static const void* portAddress(PVMixer* m) { return m->portAddress_.load(std::memory_order_acquire); }
    // The raw entry pointers of the published table, which the render thread iterates.
    static const std::vector<PVMixerSourceEntry*>* entries(PVMixer* m) {
        auto* t = m->current();
        return t ? &t->entries : nullptr;
    }
};

// Invalidating the observations stops their callbacks once the entry is gone.
PVMixerSourceEntry::~PVMixerSourceEntry() {
    for (auto& t : observations)
        if (t) t->invalidate();
    PVAudioBufferListRelease(converterBuffer);
}

std::shared_ptr<PVMixer> PVMixer::create(const audio::StreamFormat& clientFormat, double sourceSampleRate) {
    return std::make_shared<PVMixer>(clientFormat, sourceSampleRate);
}

PVMixer::PVMixer(const audio::StreamFormat& clientFormat, double sourceSampleRate)
    : internalFormat_(PVAudioStreamFormatStereoFloat(sourceSampleRate)), sourceSampleRate_(sourceSampleRate) {
    mixerBuffer_ = std::make_unique<PVMixerBuffer>(internalFormat_);
    // The jitter buffer's maximum starts at kMaximumJitter; updateJitterBufferSettings later
    // narrows it to the sources' requirements.
    mixerBuffer_->setAssumeInfiniteSources(true);
    jitterBuffer_ = std::make_unique<PVJitterBuffer>(internalFormat_, PVMixerJitterRenderCallback,
                                                     PVMixerJitterPeekCallback, this);
    jitterBuffer_->setMaximumBufferLength(kMaximumJitter);
    // An empty table is published before setClientFormat, which walks current()->owned.
    table_.store(new Table);
    setClientFormat(clientFormat);
}

PVMixer::~PVMixer() {
    // The timers are cancelled first, so no cleanup or retired-table pass runs during destruction;
    // the table is swapped to null before its sources are handed back.
    cleanupTimer_.cancel();
    retiredTimer_.cancel();
    Table* t = table_.exchange(nullptr);
    if (t)
        for (auto& e : t->owned) {
            mixerBuffer_->unregisterSource(e->source.get());
            uninitSource(e->source);
        }
    delete t;
    // Whatever the manager still keeps for the owner (a reservation, a source on its way)
    // goes back too: the owner named is the one the sources were asked for in.
    if (auto manager = PVAudioUnitSourceManager::existingSharedManager()) {
        const void* owner = portAddress_.load();
        manager->willReleaseOwner(owner ? owner : static_cast<const PVAudioUnitSourceOwner*>(this));
    }
    for (auto& r : retired_) delete r.table;
    PVAudioBufferListRelease(audioConverterBuffer_);
}

std::string PVMixer::description() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<PVMixer %p for ", static_cast<const void*>(this));
    const auto owner = port();
    std::string named = "(null)";
    if (auto receiver = std::dynamic_pointer_cast<PVPort>(owner))
        named = receiver->description();
    else if (auto hosted = std::dynamic_pointer_cast<PVAudioUnitSource>(owner))
        named = hosted->description();
    return std::string(buf) + named + ">";
}

// Only entries not fading out count, so a removed source leaves sources() at once while it still
// plays its fade.
std::vector<std::shared_ptr<PVAudioSource>> PVMixer::sources() const {
    std::vector<std::shared_ptr<PVAudioSource>> out;
    for (auto& e : current()->owned)
        if (e->source && e->removalTime.load() == 0) out.push_back(e->source);
    return out;
}

// Unlike sources(), an entry that is still fading out counts until cleanup marks it dead.
bool PVMixerHasActiveSources(const PVMixer* mixer) {
    const PVMixer::Table* t = mixer->current();
    if (!t) return false;
    for (auto* e : t->entries)
        if (e->source && !e->dead.load(std::memory_order_relaxed)) return true;
    return false;
}

bool PVMixer::hasActiveSources() const { return PVMixerHasActiveSources(this); }

fnd::Value PVMixer::valueForKey(const std::string& key) const {
    if (key == "hasActiveSources") return fnd::Value(hasActiveSources());
    if (key == "latency") return fnd::Value(latency());
    return fnd::Object::valueForKey(key);
}

// Matches a source pointer, its port, or an associated object; dead entries are skipped, and the
// first match in table order wins.
PVMixerSourceEntry* PVMixer::entryForSource(const void* key) const {
    const Table* t = current();
    if (!t || !key) return nullptr;
    for (auto* e : t->entries)
        if (!e->dead.load(std::memory_order_relaxed) &&
            (e->source.get() == key || e->port == key || e->associatedObject.load(std::memory_order_relaxed) == key))
            return e;
    return nullptr;
}

void PVMixer::setPort(const std::shared_ptr<PVAudioUnitSourceOwner>& port) {
    port_ = port;
    // The release store pairs with the render thread's acquire load in portAddress(), which the
    // owner checks use.
    portAddress_.store(port.get(), std::memory_order_release);
}

// Each entry gets its own converter and input buffer for per-source renders; with matching formats
// both stay null. A failed creation also leaves them null, and PVMixerRender then outputs silence
// for that source.
void PVMixer::makeEntryConverter(PVMixerSourceEntry& e) {
    e.converter.reset();
    PVAudioBufferListRelease(e.converterBuffer);
    e.converterBuffer = nullptr;
    if (clientFormat_ == internalFormat_) return;
    if (audio::Converter::create(internalFormat_, clientFormat_, &e.converter) != audio::status::ok) {
        PVLogOSStatus(audio::status::formatNotSupported, "AudioConverterNew", "PVMixer", __LINE__);
        return;
    }
    e.converterBuffer = PVAudioBufferListCreate(internalFormat_, kConverterFrames);
}

void PVMixer::setSources(const std::vector<std::shared_ptr<PVAudioSource>>& next) {
    // The same list in the same order changes nothing; a reordering rebuilds the table.
    if (next == sources()) return;
    const Table* r = current();
    // A new table is built rather than the published one edited, since the render thread may be
    // reading it.
    auto* w = new Table;
    const uint64_t now = PVCurrentTimeInHostTicks();
    bool removed = false;
    const bool hadAny = !r->owned.empty();
    bool announced = false;
    for (auto& e : r->owned) {
        if (std::find(next.begin(), next.end(), e->source) != next.end()) continue;
        removed = true;
        // A source that is already fading out keeps its first removal time, so removing it again
        // does not extend the timeout.
        if (e->removalTime.load() == 0) {
            e->targetGain.store(0.0f);
            e->removalTime.store(now);
        }
    }
    for (auto& s : next) {
        std::shared_ptr<PVMixerSourceEntry> found;
        for (auto& e : r->owned)
            if (e->source == s) found = e;
        if (found) {
            // Added again while fading out (or finished but not yet cleared): the same entry
            // comes back and fades in from the gain it has reached.
            found->removalTime.store(0);
            found->targetGain.store(1.0f);
            found->dead.store(false);
            w->owned.push_back(found);
            continue;
        }
        // hasActiveSources is announced only when the table had no entries at all and a new source
        // arrives; revived entries do not announce it.
        if (!hadAny && !announced) {
            willChange("hasActiveSources");
            announced = true;
        }
        // A new entry starts at gain 0 with a target of 1, so it fades in.
        auto e = std::make_shared<PVMixerSourceEntry>();
        // A source without an owner is taken by the port when one is set, otherwise by the mixer;
        // the render callbacks accept only these two owners.
        if (!s->owner()) {
            if (auto p = port())
                s->setOwner(p);
            else
                s->setOwner(std::static_pointer_cast<PVMixer>(shared_from_this()));
        }
        s->setSampleRate(sourceSampleRate_);
        e->functions = s->functionTable();
        e->currentGain.store(0.0f);
        e->targetGain.store(1.0f);
        makeEntryConverter(*e);
        e->port = s->port().get();
        e->source = s;
        // Registers the source with the mixer buffer under its pointer; the callbacks find the
        // entry again through entryForSource.
        mixerBuffer_->setRenderCallback(PVMixerSourceRenderCallback, PVMixerSourcePeekCallback, this, s.get());
        mixerBuffer_->setVolume(float(s->volume()), s.get());
        mixerBuffer_->setPan(float(s->pan()), s.get());
        observeSource(*e, s);
        w->owned.push_back(std::move(e));
    }
    // Entries being removed are kept after the next list, so they go on rendering their fade-out
    // until cleanup.
    for (auto& e : r->owned)
        if (e->source && std::find(next.begin(), next.end(), e->source) == next.end()) w->owned.push_back(e);
    for (auto& e : w->owned) w->entries.push_back(e.get());
    willChange("sources");
    publish(w);
    didChange("sources");
    updateLevelMetering();
    if (announced) didChange("hasActiveSources");
    updateJitterBufferSettings();
    // Cleanup runs later, once the fades have had time to finish.
    if (removed) scheduleCleanup();
}

void PVMixer::observeSource(PVMixerSourceEntry& e, const std::shared_ptr<PVAudioSource>& s) {
    // The mixer is captured weakly and the source raw; the entry holds the source and invalidates
    // these observations when it is destroyed.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    PVAudioSource* raw = s.get();
    auto mixerOf = [](const std::weak_ptr<fnd::Object>& w) { return std::static_pointer_cast<PVMixer>(w.lock()); };
    // A source in the table that loses its owner is this mixer's (its port's) again: the
    // render callbacks skip sources of other owners.
    e.observations.push_back(s->observe("owner", fnd::ObservingOptions::None, [weak, raw, mixerOf](const auto&) {
        auto m = mixerOf(weak);
        if (!m || raw->owner() || !m->entryForSource(raw)) return;
        auto source = std::static_pointer_cast<PVAudioSource>(raw->shared_from_this());
        if (auto p = m->port())
            source->setOwner(p);
        else
            source->setOwner(m);
    }));
    for (const char* key : {"minimumJitterBufferLength", "maximumJitterBufferLength"})
        e.observations.push_back(s->observe(key, fnd::ObservingOptions::None, [weak, mixerOf](const auto&) {
            if (auto m = mixerOf(weak)) m->updateJitterBufferSettings();
        }));
    // The port's volume, mute, solo and pan follow into the mix.
    e.observations.push_back(s->observe("volume", fnd::ObservingOptions::None, [weak, raw, mixerOf](const auto&) {
        if (auto m = mixerOf(weak)) m->mixerBuffer_->setVolume(float(raw->volume()), raw);
    }));
    e.observations.push_back(s->observe("pan", fnd::ObservingOptions::None, [weak, raw, mixerOf](const auto&) {
        if (auto m = mixerOf(weak)) m->mixerBuffer_->setPan(float(raw->pan()), raw);
    }));
    e.observations.push_back(s->observe("levelMeteringBlock", fnd::ObservingOptions::None, [weak, mixerOf](const auto&) {
        if (auto m = mixerOf(weak)) m->updateLevelMetering();
    }));
}

void PVMixer::updateLevelMetering() {
    bool required = false;
    for (auto& e : current()->owned)
        if (e->removalTime.load() == 0 && e->source->levelMeteringBlock()) required = true;
    mixerBuffer_->setLevelMonitoringRequired(required);
    if (required)
        levelMeter_.enable();
    else
        levelMeter_.disable();
}

// Reads each source's average and peak from the mixer buffer and hands them to that source's
// block.
void PVMixer::performLevelMetering() {
    for (auto& source : sources()) {
        const auto& block = source->levelMeteringBlock();
        if (!block) continue;
        float average = 0, peak = 0;
        mixerBuffer_->getPowerLevel(source.get(), &average, &peak);
        block(average, peak);
    }
}

void PVMixer::setSources(const std::vector<std::shared_ptr<PVAudioSource>>& next,
                         const std::vector<std::shared_ptr<fnd::Object>>& objects) {
    setSources(next);
    // Sources and objects are paired by index; extra items in the longer list are ignored.
    for (size_t i = 0; i < next.size() && i < objects.size(); ++i) associateObject(objects[i], next[i].get());
}

void PVMixer::addSource(const std::shared_ptr<PVAudioSource>& source) {
    auto list = sources();
    list.push_back(source);
    setSources(list);
}

void PVMixer::associateObject(const std::shared_ptr<fnd::Object>& object, const PVAudioSource* source) {
    for (auto& e : current()->owned)
        if (e->source.get() == source) {
            // The shared pointer keeps the object alive; the raw atomic copy is what the render
            // thread compares keys against.
            e->associated = object;
            e->associatedObject.store(object.get());
            return;
        }
}

void PVMixer::publish(Table* next) {
    Table* old = table_.exchange(next, std::memory_order_seq_cst);
    // The epoch is read just after the swap: an even value means no render was running, and any
    // later render reads the new table.
    const uint64_t e = epoch_.load(std::memory_order_seq_cst);
    retired_.push_back({old, e});
    freeRetired();
}

size_t PVMixer::retiredTableCount() const { return retired_.size(); }

void PVMixer::freeRetired() {
    const uint64_t now = epoch_.load(std::memory_order_seq_cst);
    // A table retired while nothing rendered (even epoch), or before the render call that
    // was running then has ended, can no longer be read.
    std::erase_if(retired_, [now](const Retired& r) {
        // Retired at epoch 5, while a render was running: the table is kept while the epoch is
        // still 5 and freed once it has moved on.
        if ((r.epoch & 1) == 0 || now != r.epoch) {
            delete r.table;
            return true;
        }
        return false;
    });
    // Tables still in use are retried every 50 ms; a new retry is queued only when no timer exists
    // or the previous one has started.
    if (!retired_.empty() && (!retiredTimer_ || retiredTimer_.hasStarted())) {
        std::weak_ptr<fnd::Object> weak = weak_from_this();
        retiredTimer_ = dispatch::Queue::main().after(0.05, [weak] {
            if (auto self = std::static_pointer_cast<PVMixer>(weak.lock())) self->freeRetired();
        });
    }
}

void PVMixer::scheduleCleanup() {
    if (cleanupScheduled()) return;
    // The weak capture lets the mixer be destroyed while a cleanup is queued.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    cleanupTimer_ = dispatch::Queue::main().after(kCleanupInterval, [weak] {
        if (auto self = std::static_pointer_cast<PVMixer>(weak.lock())) {
            self->cleanupTimer_ = {};
            self->cleanup();
        }
    });
}

// An entry is finished when it is already dead, has faded below one fade step, or was removed more
// than kRemovalTimeout ago, which is the same test PVMixerRender uses to skip it; unfinished
// removals schedule another cleanup.
void PVMixer::cleanup() {
    const uint64_t now = PVCurrentTimeInHostTicks();
    const Table* r = current();
    bool pending = false;
    std::vector<std::shared_ptr<PVMixerSourceEntry>> gone;
    for (auto& e : r->owned) {
        const uint64_t removal = e->removalTime.load();
        if (removal == 0) continue;
        if (e->dead.load() || e->currentGain.load() < kFadeStep ||
            now - removal > PVHostTicksFromSeconds(kRemovalTimeout))
            gone.push_back(e);
        else
            pending = true;
    }
    if (!gone.empty()) {
        auto* w = new Table;
        for (auto& e : r->owned)
            if (std::find(gone.begin(), gone.end(), e) == gone.end()) {
                w->owned.push_back(e);
                w->entries.push_back(e.get());
            }
        // Announced around the marking too: the last live source marked dead is the change.
        const bool lastGoes = hasActiveSources() && w->owned.empty();
        if (lastGoes) willChange("hasActiveSources");
        willChange("sources");
        // Only the main thread marks entries dead (the render thread just skips finished
        // ones), so a source added again can never be marked dead behind its revival.
        for (auto& e : gone) e->dead.store(true);
        publish(w);
        didChange("sources");
        if (lastGoes) didChange("hasActiveSources");
        // Sources are handed back only after the swap, when the render thread already skips their
        // dead entries.
        for (auto& e : gone) {
            mixerBuffer_->unregisterSource(e->source.get());
            uninitSource(e->source);
        }
        updateJitterBufferSettings();
    }
    if (pending) scheduleCleanup();
}

// Drops every source at once, without fading, and cancels any pending cleanup.
void PVMixer::releaseAllSources() {
    const Table* r = current();
    if (!r || r->owned.empty()) return;
    cleanupTimer_.cancel();
    cleanupTimer_ = {};
    const std::vector<std::shared_ptr<PVMixerSourceEntry>> gone = r->owned;
    const bool active = hasActiveSources();
    if (active) willChange("hasActiveSources");
    willChange("sources");
    for (auto& e : gone) e->dead.store(true);
    publish(new Table);
    didChange("sources");
    if (active) didChange("hasActiveSources");
    for (auto& e : gone) {
        mixerBuffer_->unregisterSource(e->source.get());
        uninitSource(e->source);
    }
    updateLevelMetering();
    updateJitterBufferSettings();
}

void PVMixer::uninitSource(const std::shared_ptr<PVAudioSource>& source) {
    // A set handler replaces the whole release path.
    if (uninitSourceHandler) {
        uninitSourceHandler(source);
        return;
    }
    const void* owner = portAddress_.load();
    // The owner key is the port when one is set, else the mixer, matching how setSources assigned
    // owners.
    if (!owner) owner = static_cast<const PVAudioUnitSourceOwner*>(this);
    // A hosted unit's source goes back to the manager that handed it out, in the name it
    // was asked for in.
    if (auto manager = PVAudioUnitSourceManager::existingSharedManager(); manager && manager->holds(source.get())) {
        manager->releaseAudioSource(source, owner, nullptr);
        return;
    }
    // Any other source is let go only when it is still this mixer's (or its port's).
    if (PVAudioSourceGetOwner(source.get()) == owner) source->setOwner(nullptr);
}

void PVMixer::setVolume(float volume, const void* key) {
    // Keys unknown to entryForSource are ignored by the setters and read as 0 by the getters.
    if (auto* e = entryForSource(key)) mixerBuffer_->setVolume(volume, e->source.get());
}
float PVMixer::volumeForSource(const void* key) const {
    auto* e = entryForSource(key);
    return e ? mixerBuffer_->volumeForSource(e->source.get()) : 0.0f;
}
void PVMixer::setPan(float pan, const void* key) {
    if (auto* e = entryForSource(key)) mixerBuffer_->setPan(pan, e->source.get());
}
float PVMixer::panForSource(const void* key) const {
    auto* e = entryForSource(key);
    return e ? mixerBuffer_->panForSource(e->source.get()) : 0.0f;
}

void PVMixer::setClientFormat(const audio::StreamFormat& format) { setClientFormat(format, sourceSampleRate_); }
void PVMixer::setSourceSampleRate(double rate) { setClientFormat(clientFormat_, rate); }
// Changes only the client's rate; the internal rate follows setSourceSampleRate.
void PVMixer::setSampleRate(double rate) {
    if (rate == clientFormat_.sampleRate) return;
    audio::StreamFormat f = clientFormat_;
    f.sampleRate = rate;
    setClientFormat(f);
}

void PVMixer::rebuildConverters() {
    audioConverter_.reset();
    PVAudioBufferListRelease(audioConverterBuffer_);
    audioConverterBuffer_ = nullptr;
    if (!(clientFormat_ == internalFormat_)) {
        if (audio::Converter::create(internalFormat_, clientFormat_, &audioConverter_) != audio::status::ok)
            PVLogOSStatus(audio::status::formatNotSupported, "AudioConverterNew", "PVMixer", __LINE__);
        else
            audioConverterBuffer_ = PVAudioBufferListCreate(internalFormat_, kConverterFrames);
    }
    // Each entry's converter is rebuilt for the new formats as well as the mix converter.
    for (auto& e : current()->owned) makeEntryConverter(*e);
}

void PVMixer::setClientFormat(const audio::StreamFormat& format, double sourceRate) {
    // configured_ forces the first call, from the constructor, through even when the formats
    // compare equal.
    if (configured_ && std::memcmp(&format, &clientFormat_, sizeof format) == 0 && sourceRate == sourceSampleRate_)
        return;
    configured_ = true;
    // The render thread only try-locks: it renders silence while the formats change.
    std::lock_guard guard(mutex_);
    clientFormat_ = format;
    // A new source rate rebuilds the internal stereo-float format and passes it to both buffers,
    // which also restarts the jitter statistics.
    if (sourceRate != sourceSampleRate_) {
        sourceSampleRate_ = sourceRate;
        internalFormat_ = PVAudioStreamFormatStereoFloat(sourceRate);
        mixerBuffer_->setClientFormat(internalFormat_);
        jitterBuffer_->setClientFormat(internalFormat_);
        for (auto& e : current()->owned) e->source->setSampleRate(sourceRate);
    }
    rebuildConverters();
}

void PVMixer::setReceiveMixedAudio(bool mixed) { receiveMixedAudio_.store(mixed); }

void PVMixer::updateJitterBufferSettings() {
    uint32_t minimum = 0, maximum = kMaximumJitter;
    bool any = false;
    for (auto& s : sources()) {
        // The strictest requirement wins: the largest source minimum and the smallest maximum,
        // capped by kMaximumJitter.
        minimum = any ? std::max(minimum, s->minimumJitterBufferLength()) : s->minimumJitterBufferLength();
        maximum = std::min(maximum, s->maximumJitterBufferLength());
        any = true;
    }
    // When the combined minimum is kNoRequirement, the I/O buffer duration in frames, rounded up
    // to a power of two, is used instead: 0.005 s at 48 kHz is 240 frames, which gives 256.
    if (minimum == PVAudioSource::kNoRequirement) {
        const double io = audio::Session::shared().ioBufferDuration() * sourceSampleRate_;
        uint32_t p = 1;
        while (double(p) < io) p <<= 1;
        minimum = p;
    }
    // With no sources the minimum stays 0, and the maximum goes to 0 with it.
    if (minimum == 0) maximum = 0;
    auto* jb = jitterBuffer_.get();
    // Changes of at most 16 frames in both values are ignored, and the current lengths stay.
    const auto near = [](uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) <= 16; };
    if (!(near(minimum, jb->minimumBufferLength()) && near(maximum, jb->maximumBufferLength()))) {
        jb->setMinimumBufferLength(minimum);
        jb->setMaximumBufferLength(maximum);
    }
    // The reset happens even when the lengths stay, so the next slice restarts the statistics.
    jb->reset();
}

// ------------------------------------------------------------------ render thread

namespace {

// Moves the gain toward its target by one fade step per frame and applies it.
void applyFade(PVMixerSourceEntry* e, audio::BufferList* list, uint32_t frames) {
    float gain = e->currentGain.load(std::memory_order_relaxed);
    const float target = e->targetGain.load(std::memory_order_relaxed);
    // Within one step of the target, the gain snaps to it: at 1 the audio passes untouched, and at
    // 0 the list is cleared.
    if (std::fabs(gain - target) < PVMixer::kFadeStep) {
        gain = target;
        if (gain == 1.0f) {
            e->currentGain.store(gain, std::memory_order_relaxed);
            return;
        }
        if (list && gain == 0.0f) list->clear();
        e->currentGain.store(gain, std::memory_order_relaxed);
        return;
    }
    const float step = target > gain ? PVMixer::kFadeStep : -PVMixer::kFadeStep;
    // Each frame is scaled before the gain steps, and the step stops exactly at the target; a fade
    // from 1 to 0 with step s takes about 1/s frames, spread across slices if needed.
    for (uint32_t k = 0; k < frames; ++k) {
        if (list)
            for (uint32_t b = 0; b < list->count; ++b) static_cast<float*>(list->buffers[b].data)[k] *= gain;
        if (gain != target) {
            gain += step;
            if ((step > 0 && gain > target) || (step < 0 && gain < target)) gain = target;
        }
    }
    e->currentGain.store(gain, std::memory_order_relaxed);
}

uint32_t PVMixerSourcePeekCallback(void* source, audio::TimeStamp* timeStamp, void* m) {
    auto* mixer = static_cast<PVMixer*>(m);
    auto* src = static_cast<PVAudioSource*>(source);
    PVMixerSourceEntry* e = PVMixerRenderAccess::entry(mixer, source);
    const void* owner = PVAudioSourceGetOwner(src);
    // Sources missing from the table, or owned by neither the mixer nor its port, report not
    // ready, so the mixer buffer leaves them out.
    if (!e || (owner != static_cast<PVAudioUnitSourceOwner*>(mixer) && owner != PVMixerRenderAccess::portAddress(mixer)))
        return PVMixerBuffer::kNotReady;
    // The priming state reaches the source before it is asked anything, idle or not.
    if (e->functions.setPriming) e->functions.setPriming(source, PVMixerRenderAccess::priming(mixer));
    // An idle source is marked, so that when it wakes it waits until it can supply the jitter
    // target.
    if (e->functions.isIdle && e->functions.isIdle(source)) {
        e->idle.store(true, std::memory_order_relaxed);
        return PVMixerBuffer::kNotReady;
    }
    audio::TimeStamp ts{};
    const uint32_t frames = e->functions.peek ? e->functions.peek(source, &ts) : 0;
    if (e->idle.load(std::memory_order_relaxed)) {
        // With a target of 256, a waking source reporting 200 frames stays out until it reports at
        // least 256.
        if (frames < PVJitterBufferTargetLength(PVMixerRenderAccess::jitterBuffer(mixer)))
            return PVMixerBuffer::kNotReady;
        e->idle.store(false, std::memory_order_relaxed);
    }
    // A removed source is no longer aligned by its time: it only fades out.
    if (timeStamp) *timeStamp = e->targetGain.load(std::memory_order_relaxed) == 0.0f ? audio::TimeStamp{} : ts;
    return frames;
}

void PVMixerSourceRenderCallback(void* source, uint32_t frames, audio::BufferList* list,
                                 const audio::TimeStamp* timeStamp, void* m) {
    auto* mixer = static_cast<PVMixer*>(m);
    PVMixerSourceEntry* e = PVMixerRenderAccess::entry(mixer, source);
    const void* owner = PVAudioSourceGetOwner(static_cast<PVAudioSource*>(source));
    if (!e || (owner != static_cast<PVAudioUnitSourceOwner*>(mixer) && owner != PVMixerRenderAccess::portAddress(mixer))) {
        if (list) list->clear();
        return;
    }
    e->functions.render(source, list, frames, timeStamp);
    // The fade is applied after the source renders, so removed sources ramp down and new ones ramp
    // up within their own audio.
    applyFade(e, list, frames);
}

uint32_t PVMixerJitterPeekCallback(audio::TimeStamp* timeStamp, void* m) {
    return PVMixerBufferPeek(PVMixerRenderAccess::mixerBuffer(static_cast<PVMixer*>(m)), timeStamp);
}

void PVMixerJitterRenderCallback(void* source, uint32_t frames, audio::BufferList* list, bool silence, void* m) {
    auto* mixer = static_cast<PVMixer*>(m);
    // The silence decision becomes the sources' priming state at the end of the slice.
    PVMixerRenderAccess::nextPriming(mixer) = silence;
    uint32_t got = frames;
    PVMixerBuffer* mb = PVMixerRenderAccess::mixerBuffer(mixer);
    // A per-source dequeue renders only that source, otherwise the full mix; got comes back as the
    // number of frames actually delivered.
    if (source)
        PVMixerBufferDequeueSingleSource(mb, source, list, &got, nullptr);
    else
        PVMixerBufferDequeue(mb, list, &got, nullptr);
    if (!list) return;
    // Frames the mixer buffer did not deliver are silenced.
    if (got < frames) PVAudioBufferListSilence(list, got, frames - got);
    bool& wasSilent = PVMixerRenderAccess::jitterSilent(mixer);
    // Entering or leaving silence ramps over the whole slice: entering on a 512-frame slice starts
    // at 1 and steps by -1/512, while staying silent clears the list.
    if (silence != wasSilent && frames > 0) {
        const float start = silence ? 1.0f : 0.0f;
        PVAudioSourceRamp(list, frames, start, ((silence ? 0.0f : 1.0f) - start) / float(frames));
    } else if (silence) {
        list->clear();
    }
    wasSilent = silence;
}

// Renders one slice of the internal format: every source receives first, once per slice.
void fillSlice(PVMixer* mixer, const void* key, audio::BufferList* list, uint32_t frames,
               const audio::TimeStamp* timeStamp, audio::TimeStamp* delivered) {
    // receive reaches every live source once per slice, before any audio is pulled;
    // midTimeInterval stays set until PVMixerEndTimeSlice.
    bool& mid = PVMixerRenderAccess::midTimeInterval(mixer);
    const auto* entries = PVMixerRenderAccess::entries(mixer);
    if (!mid && entries) {
        for (auto* e : *entries)
            if (!e->dead.load(std::memory_order_relaxed) && e->functions.receive)
                e->functions.receive(e->source.get(), timeStamp, frames);
        mid = true;
    }
    PVJitterBuffer* jb = PVMixerRenderAccess::jitterBuffer(mixer);
    // The mix ends its slice here; a per-source render leaves the end to the owner's call to
    // PVMixerEndTimeSlice.
    if (!key) {
        PVJitterBufferDequeue(jb, list, frames, delivered);
        PVMixerEndTimeSlice(mixer);
    } else {
        PVJitterBufferDequeueSingleSource(jb, const_cast<void*>(key), list, frames, delivered);
    }
}

// The converter's input callback: the first call supplies one slice of up to kConverterFrames from
// fillSlice, and later calls in the same PVMixerRender report 0 frames, ending the input.
audio::Status PVMixerFillSlice(audio::Converter*, uint32_t* ioFrames, audio::BufferList* ioData, void* context) {
    auto* c = static_cast<PVMixerRenderContext*>(context);
    if (c->supplied) {
        *ioFrames = 0;
        return audio::status::ok;
    }
    const uint32_t frames = std::min(*ioFrames, PVMixer::kConverterFrames);
    audio::BufferList list = *c->converterBuffer;
    // Each buffer of the internal format holds 4 bytes, one float, per frame.
    for (uint32_t b = 0; b < list.count; ++b) list.buffers[b].byteSize = frames * 4;
    fillSlice(c->mixer, c->source, &list, frames, c->timeStamp, c->delivered);
    *ioData = list;
    *ioFrames = frames;
    c->supplied = true;
    return audio::status::ok;
}

}  // namespace

void PVMixerEndTimeSlice(PVMixer* mixer) {
    if (!mixer) return;
    // A slice ends only after fillSlice has started one, so repeated calls do nothing.
    if (!PVMixerRenderAccess::midTimeInterval(mixer)) return;
    PVJitterBuffer* jb = PVMixerRenderAccess::jitterBuffer(mixer);
    // In mixed mode, PVJitterBufferDequeue has already ended the jitter slice.
    if (!mixer->receiveMixedAudio()) PVJitterBufferEndTimeSlice(jb);
    if (const auto* entries = PVMixerRenderAccess::entries(mixer))
        for (auto* e : *entries)
            if (e->functions.endOfSlice) e->functions.endOfSlice(e->source.get());
    // The priming state that the jitter render chose takes effect for the next slice.
    PVMixerRenderAccess::priming(mixer) = PVMixerRenderAccess::nextPriming(mixer);
    PVMixerRenderAccess::midTimeInterval(mixer) = false;
}

void PVMixerRender(PVMixer* mixer, const void* key, audio::BufferList* list, uint32_t frames,
                   audio::TimeStamp* timeStamp) {
    if (!mixer) return;
    PVAssertCondition(list != nullptr, "You must provide an audio buffer list to PVMixerRender", "PVMixer", __LINE__);
    PVAssertCondition(key != nullptr || mixer->receiveMixedAudio(),
                      "You must either enable receiveMixedAudio, or specify a source source", "PVMixer", __LINE__);
    // The main thread holds the mutex while formats change; the render thread outputs silence
    // instead of waiting.
    if (!mixer->mutex_.try_lock()) {
        list->clear();
        return;
    }
    std::lock_guard guard(mixer->mutex_, std::adopt_lock);
    // From here until the render returns the epoch is odd, which tells freeRetired that a table
    // may still be read.
    mixer->epoch_.fetch_add(1, std::memory_order_seq_cst);
    const uint64_t now = PVCurrentTimeInHostTicks();
    mixer->lastRenderTime_.store(now, std::memory_order_relaxed);
    const PVMixer::Table* t = mixer->current();
    PVMixerSourceEntry* match = nullptr;
    bool live = false;
    const uint64_t timeout = PVHostTicksFromSeconds(PVMixer::kRemovalTimeout);
    for (auto* e : t->entries) {
        const uint64_t removal = e->removalTime.load(std::memory_order_relaxed);
        if (e->dead.load(std::memory_order_relaxed)) continue;
        if (removal && (e->currentGain.load(std::memory_order_relaxed) < PVMixer::kFadeStep || now - removal > timeout))
            continue;  // finished fading out: the main thread clears it
        live = true;
        if (key && (e->source.get() == key || e->port == key ||
                    e->associatedObject.load(std::memory_order_relaxed) == key))
            match = e;
    }
    // A keyed render uses the matched entry's converter; the mix uses the mixer's own.
    audio::Converter* converter = key ? (match ? match->converter.get() : nullptr) : mixer->audioConverter_.get();
    audio::BufferList* converterBuffer = key ? (match ? match->converterBuffer : nullptr) : mixer->audioConverterBuffer_;
    const bool needsConverter = !(mixer->clientFormat_ == mixer->internalFormat_);
    // Silence when nothing is live, the key matches no live entry, or a needed converter is
    // missing; the epoch is still brought back to even.
    if (!live || (key && !match) || (needsConverter && !converter)) {
        list->clear();
        mixer->epoch_.fetch_add(1, std::memory_order_seq_cst);
        return;
    }
    const void* source = match ? match->source.get() : nullptr;
    // The consumer's time before the slice, and the time of the audio it delivered.
    const bool hadHostTime = timeStamp && (timeStamp->flags & audio::TimeStamp::hostTimeValid);
    const uint64_t consumerHost = hadHostTime ? timeStamp->hostTime : 0;
    audio::TimeStamp delivered{};
    if (!needsConverter) {
        fillSlice(mixer, source, list, frames, timeStamp, &delivered);
    } else {
        PVMixerRenderContext context{mixer, source, converterBuffer, timeStamp, &delivered, false};
        audio::BufferList out = *list;
        for (uint32_t b = 0; b < out.count; ++b) out.buffers[b].byteSize = mixer->clientFormat_.bytesPerFrame * frames;
        uint32_t made = frames;
        if (audio::Status st = converter->fill(PVMixerFillSlice, &context, &made, &out); st != audio::status::ok)
            PVLogOSStatus(st, "AudioConverterFillComplexBuffer", "PVMixer", __LINE__);
        // Frames the converter did not produce are silenced in the client format.
        if (made < frames) PVAudioBufferListSilenceWithFormat(list, mixer->clientFormat_, made, frames - made);
    }
    // The latency is the age of the delivered audio when the consumer takes it.
    const bool deliveredHostTime = delivered.flags & audio::TimeStamp::hostTimeValid;
    // The consumer's host time minus the delivered audio's host time, in seconds; a delivered time
    // later than the consumer's, or a missing host time, gives 0.
    mixer->latency_.store(hadHostTime && deliveredHostTime && delivered.hostTime <= consumerHost
                              ? PVSecondsFromHostTicks(consumerHost - delivered.hostTime)
                              : 0.0,
                          std::memory_order_relaxed);
    // The caller's stamp is replaced only when the slice reported a delivered time.
    if (timeStamp && delivered.flags) *timeStamp = delivered;
    // Back to even: this render no longer holds the table.
    mixer->epoch_.fetch_add(1, std::memory_order_seq_cst);
}
