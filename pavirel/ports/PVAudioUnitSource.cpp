/*
 * Hosts a remote audio unit, either a v2 IAA node or a v3 extension, as an audio source. On the
 * main thread, setAudioUnit configures formats and initializes the unit, while cleanupAudioUnit
 * detaches it and disposes of it on a background queue. On the render thread,
 * PVAudioUnitSourceReceive takes renderLock_ only if it is free, renders the unit into a ring
 * buffer through the public and private mutes, and PVAudioUnitSourceRender dequeues from that
 * ring. Render-thread errors go into atomics and pendingReports_ bits, and reportPost_ hands them
 * to deliverRenderReports on the main queue, which may treat them as a disconnect. For filter
 * ports, an upstream mixer of other sources feeds the unit's input.
 */
#include "pavirel/ports/PVAudioUnitSource.h"

#include <algorithm>

#include "pavirel/ports/PVMixer.h"
#include "pavirel/types/PVIAALaunchURLDirectory.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "pavirel/util/PVHostTime.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/audio/Component.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// Host ticks per nanosecond of the host clock, computed once.
double audioUnitSourceTicksPerNanosecond() {
    // A function-local static, so the factor is computed once on first use, under C++'s
    // thread-safe static initialization.
    static const double factor = PVHostTicksPerSecond() / 1e9;
    return factor;
}

// Truncates toward zero. For example, if the factor were 0.024 ticks per ns, 1,000,000 ns would
// become 24,000 ticks.
uint64_t audioUnitSourceTicks(uint64_t nanoseconds) {
    return uint64_t(double(nanoseconds) * audioUnitSourceTicksPerNanosecond());
}

// Statuses that mean the remote unit is gone. Receive reports the first of these as a disconnect
// instead of logging it.
bool audioUnitSourceIsDisconnect(audio::Status st) {
    return st == audio::status::noConnection || st == audio::status::uninitialized ||
           st == audio::status::instanceInvalidated || st == audio::status::initializationTimedOut;
}

// The node's input callback: forwards to the source's input block.
audio::Status audioUnitSourceInputProc(void* refCon, audio::RenderActionFlags* flags,
                                       const audio::TimeStamp* ts, uint32_t bus, uint32_t frames,
                                       audio::BufferList* data) {
    // refCon is the address of the source's inputBlock_, as registered in
    // configureAndInitializeAudioUnit. A null or empty block answers ok and leaves data untouched.
    const auto* block = static_cast<const PVAudioUnitSource::PullInputBlock*>(refCon);
    if (!block || !*block) return audio::status::ok;
    return (*block)(flags, ts, frames, int64_t(bus), data);
}

}  // namespace

// Wiring happens after construction because the callbacks need a weak pointer to the finished
// shared_ptr. Each callback locks that weak pointer and does nothing once the source is gone, so
// none of the observers keeps the source alive.
std::shared_ptr<PVAudioUnitSource> PVAudioUnitSource::create(
    const std::shared_ptr<PVPort>& port, double sampleRate,
    const std::shared_ptr<DBLocalEndpoint>& endpoint) {
    auto source = std::make_shared<PVAudioUnitSource>(port, sampleRate, endpoint);
    std::weak_ptr<PVAudioUnitSource> weak = source;
    // The render thread only calls post(); the queued block then runs deliverRenderReports on the
    // main queue.
    source->reportPost_ = std::make_unique<audio::MainQueuePost>([weak] {
        if (auto s = weak.lock()) s->deliverRenderReports();
    });
    if (source->upstreamMixer_) source->upstreamMixer_->setPort(source);
    // Only filter ports take input, so only they track latency. Each change is stored in host
    // ticks in portLatency_, which pullInput subtracts.
    if (port && port->type() == PVPortTypeAudioFilter) {
        source->latencyObservation_ = port->observe(
            "latencyInNanoseconds", fnd::ObservingOptions::None, [weak](const fnd::KeyValueChange&) {
                auto s = weak.lock();
                if (s && s->port())
                    s->portLatency_.store(audioUnitSourceTicks(s->port()->latencyInNanoseconds()));
            });
    }
    source->interruptionToken_ =
        audio::Session::shared().addInterruptionObserver([weak](const fnd::Dictionary& info) {
            if (auto s = weak.lock()) s->audioSessionInterruption(info);
        });
    return source;
}

// The ring is set up non-atomic and holds stereo float at 44100. The mutes and the upstream mixer
// use the sampleRate passed in.
PVAudioUnitSource::PVAudioUnitSource(const std::shared_ptr<PVPort>& port, double sampleRate,
                                     std::shared_ptr<DBLocalEndpoint> endpoint)
    : PVAudioSource(port, sampleRate), sampleRate_(sampleRate), endpoint_(std::move(endpoint)) {
    if (port) peer_ = std::dynamic_pointer_cast<PVPeer>(port->peer());
    PVBInit(&buffer_, kRingBytes);
    PVBSetAtomic(&buffer_, false);
    ringFormat_ = PVAudioStreamFormatStereoFloat(44100);
    const auto format = PVAudioStreamFormatStereoFloat(sampleRate);
    const std::string portName = port ? port->name() : std::string("(null)");
    // publicAudioMute_ is the one faded by mute/unmuteWithCompletion. privateAudioMute_ has its
    // muted flag set on every rendered slice in receive.
    publicAudioMute_ = std::make_shared<PVAudioMute>(
        true, format, kPublicFadeDuration,
        fnd::format("PUBLIC IAA SOURCE MUTE FOR %s(%s)", peerName().c_str(), portName.c_str()));
    privateAudioMute_ = std::make_shared<PVAudioMute>(
        true, format, kPrivateFadeDuration,
        fnd::format("PRIVATE IAA SOURCE MUTE FOR %s(%s)", peerName().c_str(), portName.c_str()));
    // Only filter ports get an upstream mixer; setSources asserts that one exists.
    if (port && port->type() == PVPortTypeAudioFilter) upstreamMixer_ = PVMixer::create(format, sampleRate);
    if (port) portLatency_.store(audioUnitSourceTicks(port->latencyInNanoseconds()));
}

// A fallback for a source dropped without tearDown. Here the unit is disposed synchronously,
// whereas cleanupAudioUnit disposes it on a background queue.
PVAudioUnitSource::~PVAudioUnitSource() {
    if (!audioUnit_.empty()) {
        PVLog(1,
              "Deallocating Inter-App Audio Source without having deinstantiated audio unit before. Call "
              "teardown "
              "before removing last reference to instance of PVAudioUnitSource");
        if (audioUnit_.v3AudioUnit && invalidationToken_)
            audioUnit_.v3AudioUnit->removeInvalidationObserver(invalidationToken_);
        PVHostedAudioUnitDispose(audioUnit_);
    }
    if (port()) port()->removeObserver(latencyObservation_);
    if (interruptionToken_) audio::Session::shared().removeObserver(interruptionToken_);
    reportPost_.reset();
    if (buffer_.buffer) PVBCleanup(&buffer_);
}

std::string PVAudioUnitSource::peerName() const {
    return peer_ ? peer_->name() : std::string("(null)");
}

std::string PVAudioUnitSource::description() const {
    return fnd::format("%s for %s (%s)", "PVAudioUnitSource", peerName().c_str(),
                       port() ? port()->name().c_str() : "(null)");
}

fnd::Value PVAudioUnitSource::valueForKey(const std::string& key) const {
    if (key == "isReady") return fnd::Value(isReady());
    if (key == "isTornDown") return fnd::Value(isTornDown_);
    if (key == "willBeTornDown") return fnd::Value(willBeTornDown_);
    return PVAudioSource::valueForKey(key);
}

// The store is bracketed by will/didChange so "isReady" observers hear of it.
void PVAudioUnitSource::setIsReady(bool ready) {
    willChange("isReady");
    isReady_.store(ready);
    didChange("isReady");
}

void PVAudioUnitSource::setOwner(const std::shared_ptr<PVAudioUnitSourceOwner>& owner) {
    PVAudioSource::setOwner(owner);
    // A new owner starts with host timestamps passed through again, until receive sees enough
    // render timeouts to turn the workaround back on.
    auxTimestampWorkaround_.store(false);
}

// ------------------------------------------------------------------ attaching

bool PVAudioUnitSource::setAudioUnit(PVHostedAudioUnit unit, std::optional<fnd::Error>* error) {
    // One willChange here is matched by exactly one didChange on each return path. Any previous
    // unit is disposed first.
    willChange("isReady");
    if (!audioUnit_.empty()) cleanupAudioUnit();
    {
        // Assigned under the lock so receive, which takes the same lock, never sees a
        // half-assigned unit.
        std::lock_guard<std::mutex> guard(renderLock_);
        audioUnit_ = unit;
    }
    if (unit.v3AudioUnit) {
        std::weak_ptr<PVAudioUnitSource> weak = self();
        // The observer may fire on any thread, so it hops to the main queue, and does nothing once
        // the source is gone.
        invalidationToken_ = unit.v3AudioUnit->addInvalidationObserver([weak](audio::AudioUnitV3*) {
            dispatch::Queue::main().async([weak] {
                if (auto s = weak.lock()) s->v3AudioUnitInvalidated();
            });
        });
    }
    std::optional<fnd::Error> local;
    // On failure the observer is removed and the unit and input block are cleared under the lock,
    // leaving the source empty and not ready.
    if (!configureAndInitializeAudioUnit(unit, &local)) {
        if (unit.v3AudioUnit && invalidationToken_)
            unit.v3AudioUnit->removeInvalidationObserver(invalidationToken_);
        invalidationToken_ = 0;
        {
            std::lock_guard<std::mutex> guard(renderLock_);
            audioUnit_ = PVHostedAudioUnit{};
            inputBlock_ = nullptr;
        }
        didChange("isReady");
        if (error) *error = local;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(renderLock_);
        if (unit.v3AudioUnit) {
            const double latency = unit.v3AudioUnit->latency();
            // Seconds to nanoseconds: a latency of 0.005 s sets 5,000,000 ns on the port.
            if (port()) port()->setLatencyInNanoseconds(uint64_t(latency * 1'000'000'000.0));
            PVLog(1, "Latency for %s is %lf", port() ? port()->name().c_str() : "(null)", latency);
            renderBlock_ = unit.v3AudioUnit->renderBlock();
        }
        // Clears any earlier error so receive calls the new unit again.
        hasRenderingError_.store(false);
        isReady_.store(true);
    }
    didChange("isReady");
    return true;
}

// error must not be null and must start empty, since any error found in it at the end makes this
// return false. The order is: formats, the will-initialize notification, the input block, extra
// configuration, the frame limit, then allocation or initialization, and the connected
// notification only on success.
bool PVAudioUnitSource::configureAndInitializeAudioUnit(const PVHostedAudioUnit& unit,
                                                        std::optional<fnd::Error>* error) {
    int32_t inputs = 0;
    if (!configureFormatsForAudioUnit(unit, nullptr, &inputs)) {
        *error = fnd::Error(fnd::kOSStatusErrorDomain, -1);
        return false;
    }
    fnd::NotificationCenter::defaultCenter().post(kWillInitializeNotification, self());
    if (unit.v3AudioUnit) {
        auto& au = *unit.v3AudioUnit;
        if (inputs > 0) inputBlock_ = upstreamRenderBlock();
        performAdditionalConfigurationForAudioUnit(unit);
        au.setMaximumFramesToRender(kMaximumFrames);
        au.setContextName(fnd::Bundle::main().objectForInfoDictionaryKey("CFBundleExecutable").stringValue());
        if (au.inputBusCount() > 0) au.setInputBusEnabled(0, true);
        // A failed allocation is only recorded here; it falls through to the *error check below,
        // which returns false.
        const Status st = au.allocateRenderResources();
        if (st != audio::status::ok)
            *error = fnd::Error(fnd::kOSStatusErrorDomain, st);
        else
            performPostInitializationTasksForAudioUnit(unit);
    } else if (unit.v2AudioUnit) {
        auto& node = *unit.v2AudioUnit;
        if (inputs > 0) {
            inputBlock_ = upstreamRenderBlock();
            // The refCon is the address of the member inputBlock_, so the node calls back through
            // the block owned by this source.
            if (Status st =
                    node.setRenderCallback(audio::Scope::Input, 0, {audioUnitSourceInputProc, &inputBlock_}))
                PVLogOSStatus(st, "kAudioUnitProperty_SetRenderCallback", __FILE__, __LINE__);
        }
        performAdditionalConfigurationForAudioUnit(unit);
        if (Status st = node.setMaximumFramesPerSlice(kMaximumFrames))
            PVLogOSStatus(st, "kAudioUnitProperty_MaximumFramesPerSlice", __FILE__, __LINE__);
        // Only v2 nodes publish a launch URL, and it is read before initialize.
        updateIAALaunchURLForAudioUnit(node);
        if (Status st = node.initialize()) {
            PVLogOSStatus(st, "AudioUnitInitialize", __FILE__, __LINE__);
            *error = fnd::Error(fnd::kOSStatusErrorDomain, st);
            return false;
        }
        performPostInitializationTasksForAudioUnit(unit);
    }
    if (*error) return false;
    fnd::log(fnd::format("Allocated rendering resources for %s", peerName().c_str()));
    fnd::NotificationCenter::defaultCenter().post(kConnectedNotification, self());
    return true;
}

// For v3, no output buses is accepted only for a MIDI processor port (type "aumi"); otherwise it
// is taken as a crashed unit and the only false result. For v2, invalidProperty counts as one
// output. On input, invalidProperty gives 1 for remote effect and music effect types and 0 for
// others, and any other error gives 0. With no unit at all, the result is true.
bool PVAudioUnitSource::configureFormatsForAudioUnit(const PVHostedAudioUnit& unit, int32_t* outputs,
                                                     int32_t* inputs) {
    const audio::StreamFormat format = PVAudioStreamFormatStereoFloat(sampleRate());
    if (unit.v3AudioUnit) {
        auto& au = *unit.v3AudioUnit;
        if (outputs) *outputs = int32_t(au.outputBusCount());
        if (inputs) *inputs = int32_t(au.inputBusCount());
        if (au.outputBusCount() == 0) {
            const bool midiProcessor =
                port() && port()->audioComponentDescription().type == audio::fourCC("aumi");
            if (!midiProcessor) {
                fnd::log(fnd::format("Audio unit for %s has no output buses: it's probably crashed.",
                                     peerName().c_str()));
                return false;
            }
        } else {
            au.setOutputFormat(0, format);
        }
        if (au.inputBusCount() > 0) au.setInputFormat(0, format);
        return true;
    }
    if (!unit.v2AudioUnit) return true;
    auto& node = *unit.v2AudioUnit;
    if (outputs) {
        uint32_t count = 0;
        const Status st = node.elementCountInScope(audio::Scope::Output, &count);
        if (st == audio::status::invalidProperty) count = 1;
        *outputs = int32_t(count);
    }
    if (Status st = node.setStreamFormat(audio::Scope::Output, 0, format))
        PVLogOSStatus(st, "kAudioUnitProperty_StreamFormat", __FILE__, __LINE__);
    uint32_t count = 0;
    const Status st = node.elementCountInScope(audio::Scope::Input, &count);
    if (st == audio::status::invalidProperty) {
        const audio::FourCC type = node.componentDescription().type;
        count =
            (type == audio::component::typeRemoteEffect || type == audio::component::typeRemoteMusicEffect)
                ? 1
                : 0;
    } else if (st != audio::status::ok) {
        count = 0;
    }
    if (inputs) *inputs = int32_t(count);
    if (count > 0)
        if (Status s = node.setStreamFormat(audio::Scope::Input, 0, format))
            PVLogOSStatus(s, "kAudioUnitProperty_StreamFormat", __FILE__, __LINE__);
    return true;
}

// If the peer URL can't be read, the directory entry is left as it was.
void PVAudioUnitSource::updateIAALaunchURLForAudioUnit(audio::Unit& unit) {
    std::string url;
    if (Status st = unit.peerURL(&url)) {
        PVLogOSStatus(st, "kAudioUnitProperty_PeerURL", __FILE__, __LINE__);
        return;
    }
    if (auto manager = PVIAALaunchURLDirectory::shared(); manager && peer_)
        manager->setIAALaunchURL(url, peer_);
}

// ------------------------------------------------------------------ disposal

void PVAudioUnitSource::cleanupAudioUnit() {
    // Safe to call when nothing is attached, which setAudioUnit and tearDown rely on.
    if (audioUnit_.empty()) return;
    fnd::log(fnd::format("Disposing audio unit for %s", peerName().c_str()));
    if (audioUnit_.v3AudioUnit && invalidationToken_)
        audioUnit_.v3AudioUnit->removeInvalidationObserver(invalidationToken_);
    invalidationToken_ = 0;
    // Posted while the unit is still attached, so observers can still reach it.
    fnd::NotificationCenter::defaultCenter().post(kWillDisposeNotification, self());
    // The copy keeps the unit alive for the background disposal once the member is cleared.
    PVHostedAudioUnit copy = audioUnit_;
    willChange("isReady");
    {
        std::lock_guard<std::mutex> guard(renderLock_);
        audioUnit_ = PVHostedAudioUnit{};
        renderBlock_ = nullptr;
        isReady_.store(false);
    }
    didChange("isReady");
    // The render thread can no longer reach the unit: let go of it away from the main thread.
    dispatch::Queue::global(dispatch::Priority::Background).async([copy]() mutable {
        PVHostedAudioUnitDispose(copy);
    });
    if (auto manager = PVIAALaunchURLDirectory::shared(); manager && peer_)
        manager->setIAALaunchURL(std::nullopt, peer_);
}

// The completion runs synchronously with nullptr, even when there was no unit.
void PVAudioUnitSource::tearDown(Completion completion) {
    isTornDown_ = true;
    cleanupAudioUnit();
    if (completion) completion(nullptr);
}

// The ping is cancelled before cleanup, and kDisconnectedNotification is posted only after the
// unit is gone.
void PVAudioUnitSource::respondToAudioUnitDisconnect() {
    if (peer_) peer_->cancelPing();
    cleanupAudioUnit();
    fnd::NotificationCenter::defaultCenter().post(kDisconnectedNotification, self());
}

void PVAudioUnitSource::v3AudioUnitInvalidated() {
    fnd::log(
        fnd::format("Remote audio unit %s invalidated", port() ? port()->description().c_str() : "(null)"));
    // Set at once so receive stops calling the unit before the main-thread cleanup runs.
    hasRenderingError_.store(true);
    respondToAudioUnitDisconnect();
}

void PVAudioUnitSource::deliverRenderReports() {
    // Taking every bit at once merges several posts between runs into one delivery. loggedStatus_
    // holds only the latest status.
    const uint32_t reports = pendingReports_.exchange(0);
    if (reports & kReportStatus) PVLogOSStatus(loggedStatus_.load(), "AudioUnitRender", __FILE__, __LINE__);
    if ((reports & kReportWorkaround) && PVDebugLevelIsAtMost(1))
        fnd::log(fnd::format("Enabling timestamp workarounds for %s", description().c_str()));
    if (reports & kReportDisconnect) {
        fnd::log(fnd::format("Remote audio unit %s disconnected (caused error %i)",
                             port() ? port()->description().c_str() : "(null)",
                             int(disconnectStatus_.load())));
        respondToAudioUnitDisconnect();
    }
}

void PVAudioUnitSource::audioSessionInterruption(const fnd::Dictionary& userInfo) {
    const auto* type = userInfo.find(audio::Session::interruptionTypeKey);
    const auto* option = userInfo.find(audio::Session::interruptionOptionKey);
    // Acts only when the type value is 0 and the option value has bit 0x1 set; any other
    // interruption notice is ignored.
    if (!type || type->integerValue() != 0 || !option || !(option->unsignedValue() & 0x1)) return;
    std::weak_ptr<PVAudioUnitSource> weak = self();
    dispatch::Queue::main().async([weak] {
        auto s = weak.lock();
        if (!s) return;
        // Re-initializing a v2 node or reallocating a v3 unit happens on the main queue, under the
        // lock that receive tries to take.
        std::lock_guard<std::mutex> guard(s->renderLock_);
        if (s->audioUnit_.v2AudioUnit) {
            if (Status st = s->audioUnit_.v2AudioUnit->initialize())
                PVLogOSStatus(st, "AudioUnitInitialize", __FILE__, __LINE__);
            s->updateIAALaunchURLForAudioUnit(*s->audioUnit_.v2AudioUnit);
        } else if (s->audioUnit_.v3AudioUnit) {
            if (Status st = s->audioUnit_.v3AudioUnit->allocateRenderResources())
                fnd::log(
                    fnd::format("Error when allocating render resources: %s",
                                fnd::Error(fnd::kOSStatusErrorDomain, st).localizedDescription().c_str()));
        }
    });
}

// ------------------------------------------------------------------ rates and upstream

void PVAudioUnitSource::setSampleRate(double rate) {
    sampleRate_.store(rate);
    if (sampleRate() == rate) return;
    // Below, the mutes get the new format under the render lock. A v2 node is either rebuilt or
    // uninitialized, reformatted and reinitialized; a v3 unit has its render resources deallocated
    // and reallocated. The upstream mixer and its sources follow the new rate.
    PVAudioSource::setSampleRate(rate);
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(renderLock_);
        const auto format = PVAudioStreamFormatStereoFloat(rate);
        publicAudioMute_->setAudioFormat(format);
        privateAudioMute_->setAudioFormat(format);
        if (audioUnit_.v2AudioUnit) {
            // For peers reporting kReinitializeSDKVersion, the node is replaced with a fresh
            // instance of the port's component and set up again, instead of being reinitialized in
            // place.
            if (peer_ && peer_->pavirelSDKVersion() == kReinitializeSDKVersion) {
                PVLog(1, "Using 3.0.6 AU re-initialize workaround");
                audioUnit_.v2AudioUnit->uninitialize();
                audioUnit_.v2AudioUnit.reset();
                std::shared_ptr<audio::Unit> fresh;
                // A missing port or component counts as componentNotFound, and the source ends up
                // not ready.
                const audio::Component* component =
                    port() ? audio::Component::find(port()->audioComponentDescription()) : nullptr;
                Status st = component ? component->newInstance(&fresh) : audio::status::componentNotFound;
                if (st != audio::status::ok)
                    PVLogOSStatus(st, "AudioComponentInstanceNew", __FILE__, __LINE__);
                std::optional<fnd::Error> error;
                if (st == audio::status::ok) {
                    audioUnit_.v2AudioUnit = fresh;
                    failed = !configureAndInitializeAudioUnit(audioUnit_, &error);
                } else {
                    failed = true;
                }
                if (failed) {
                    fnd::log("Error reconnecting to IAA node after changing audio format");
                    isReady_.store(false);
                }
            } else {
                auto& node = *audioUnit_.v2AudioUnit;
                if (Status st = node.uninitialize())
                    PVLogOSStatus(st, "AudioUnitUninitialize", __FILE__, __LINE__);
                configureFormatsForAudioUnit(audioUnit_, nullptr, nullptr);
                if (Status st = node.initialize())
                    PVLogOSStatus(st, "AudioUnitInitialize", __FILE__, __LINE__);
            }
        } else if (audioUnit_.v3AudioUnit) {
            auto& au = *audioUnit_.v3AudioUnit;
            if (au.renderResourcesAllocated()) au.deallocateRenderResources();
            configureFormatsForAudioUnit(audioUnit_, nullptr, nullptr);
            if (Status st = au.allocateRenderResources())
                fnd::log(
                    fnd::format("Error reallocating render resources after changing audio format: %s",
                                fnd::Error(fnd::kOSStatusErrorDomain, st).localizedDescription().c_str()));
        }
        if (upstreamMixer_) {
            upstreamMixer_->setSampleRate(rate);
            upstreamMixer_->setSourceSampleRate(rate);
            for (auto& s : sources_) s->setSampleRate(rate);
        }
    }
    // Failure is announced only after the lock is released, and the port's launch state is set to
    // 11.
    if (failed) {
        // Observers of "isReady" hear of it outside the render lock.
        willChange("isReady");
        didChange("isReady");
        if (port()) port()->setLaunchState(11);
    }
}

void PVAudioUnitSource::setSources(const std::vector<std::shared_ptr<PVAudioSource>>& sources) {
    // A no-op when the list is unchanged. Otherwise each source is also brought to this source's
    // rate.
    if (sources == sources_) return;
    LK_ASSERT(upstreamMixer_ != nullptr, "_upstreamMixer");
    sources_ = sources;
    upstreamMixer_->setSources(sources);
    for (auto& s : sources) s->setSampleRate(sampleRate());
}

void PVAudioUnitSource::addUpstreamSource(const std::shared_ptr<PVAudioSource>& source) {
    // Works on a copy so that setSources' equality check sees the new list.
    auto list = sources_;
    list.push_back(source);
    setSources(list);
}

// ------------------------------------------------------------------ fades

void PVAudioUnitSource::muteWithCompletion(Completion completion) {
    // Upstream sources fade out before this one does. Each PVAudioUnitSource counts down when its
    // own fade completes, while any other kind counts down at once. With three upstream sources,
    // remaining goes 3→2→1→0, and only then does the public mute fade with the caller's
    // completion.
    if (sources_.empty()) {
        publicAudioMute_->muteWithCompletion(std::move(completion));
        return;
    }
    // Upstream hosted sources fade out first, then this one.
    auto remaining = std::make_shared<size_t>(sources_.size());
    auto mute = publicAudioMute_;
    auto countDown = [remaining, mute, completion](const fnd::Error*) {
        if (--*remaining == 0) mute->muteWithCompletion(completion);
    };
    // Iterates over a copy, so a change to sources_ during a completion doesn't disturb the loop.
    for (auto& s : std::vector<std::shared_ptr<PVAudioSource>>(sources_)) {
        if (std::dynamic_pointer_cast<PVAudioUnitSource>(s))
            s->muteWithCompletion(countDown);
        else
            countDown(nullptr);
    }
}

void PVAudioUnitSource::unmuteWithCompletion(Completion completion) {
    auto upstream = sources_;
    // Unmuting runs in the reverse order: this source fades in first, then the upstream sources as
    // they were when unmute was called. The completion runs once the last of them is done.
    publicAudioMute_->unmuteWithCompletion([upstream, completion](const fnd::Error*) {
        if (upstream.empty()) {
            if (completion) completion(nullptr);
            return;
        }
        auto remaining = std::make_shared<size_t>(upstream.size());
        auto countDown = [remaining, completion](const fnd::Error*) {
            if (--*remaining == 0 && completion) completion(nullptr);
        };
        for (auto& s : upstream) {
            if (std::dynamic_pointer_cast<PVAudioUnitSource>(s))
                s->unmuteWithCompletion(countDown);
            else
                countDown(nullptr);
        }
    });
}

// ------------------------------------------------------------------ render thread

PVAudioSourceFunctionTable PVAudioUnitSource::functionTable() const {
    // isIdle always answers false, and there is no end-of-slice hook.
    PVAudioSourceFunctionTable t;
    t.render = PVAudioUnitSourceRender;
    t.peek = PVAudioUnitSourcePeek;
    t.setPriming = PVAudioUnitSourceSetPriming;
    t.isIdle = PVAudioUnitSourceIsIdle;
    t.receive = PVAudioUnitSourceReceive;
    t.endOfSlice = nullptr;
    return t;
}

// Captures this as a raw pointer. The block is stored in inputBlock_, inside the source, so it
// can't outlive its source through that member.
PVAudioUnitSource::PullInputBlock PVAudioUnitSource::upstreamRenderBlock() {
    // The source owns the block (inputBlock_); the block only refers to it.
    return [this](audio::RenderActionFlags* flags, const audio::TimeStamp*, uint32_t frames, int64_t bus,
                  audio::BufferList* data) { return pullInput(flags, frames, bus, data); };
}

audio::Status PVAudioUnitSource::pullInput(audio::RenderActionFlags* flags, uint32_t frames, int64_t bus,
                                           audio::BufferList* data) {
    // A request for zero frames succeeds without touching data.
    if (frames == 0) return audio::status::ok;
    if (bus == 0 && data) {
        const bool silent =
            PVAudioMuteIsSilent(privateAudioMute_.get()) || PVAudioMuteIsSilent(publicAudioMute_.get());
        // The mixer renders into the unit's input buffer with a copy of the slice's render
        // timestamp. The output host time then becomes the mixer's time minus the port latency,
        // floored at 0.
        if (upstreamMixer_) {
            audio::TimeStamp copy = currentRenderTimestamp_;
            PVMixerRender(upstreamMixer_.get(), nullptr, data, frames, &copy);
            const uint32_t valid = audio::TimeStamp::hostTimeValid;
            if ((currentOutputTimestamp_.flags & valid) && (copy.flags & valid)) {
                const uint64_t latency = portLatency_.load(std::memory_order_relaxed);
                currentOutputTimestamp_.hostTime = copy.hostTime > latency ? copy.hostTime - latency : 0;
            }
        }
        // When neither mute is silent, the mixed audio is kept. A silent mute, another bus or a
        // null data pointer falls through to zero-filling.
        if (!silent) return audio::status::ok;
    }
    // Each buffer is zeroed for min(byteSize/4, frames*channels) floats, counting at least one
    // channel. For example, 512 frames in 2 channels with a byteSize of 4096 gives min(1024, 1024)
    // = 1024 floats.
    if (data)
        for (uint32_t b = 0; b < data->count; ++b)
            if (auto* p = static_cast<float*>(data->buffers[b].data))
                std::fill(p,
                          p + std::min<size_t>(data->buffers[b].byteSize / 4,
                                               size_t(frames) * std::max(1u, data->buffers[b].channels)),
                          0.0f);
    if (flags) *flags |= audio::render::outputIsSilence;
    return audio::status::ok;
}

audio::Status PVAudioUnitSource::renderUnit(audio::RenderActionFlags* flags, const audio::TimeStamp& ts,
                                            uint32_t frames, audio::BufferList* list) {
    // A v3 unit renders through its render block, given the pull block only when there is an input
    // block. A v2 node renders bus 0. With nothing attached this answers ok, which receive counts
    // as rendered.
    if (audioUnit_.v3AudioUnit) {
        if (!renderBlock_) return audio::status::ok;
        return renderBlock_(flags, &ts, frames, 0, list, inputBlock_ ? &inputBlock_ : nullptr);
    }
    if (audioUnit_.v2AudioUnit) return audioUnit_.v2AudioUnit->render(flags, ts, 0, frames, list);
    return audio::status::ok;
}

void PVAudioUnitSourceReceive(void* source, const audio::TimeStamp* ts, uint32_t frames) {
    auto* s = static_cast<PVAudioUnitSource*>(source);
    // try_to_lock keeps the render thread from ever waiting on the main thread.
    std::unique_lock<std::mutex> lock(s->renderLock_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the main thread is changing the unit: skip this slice
    const audio::TimeStamp in = ts ? *ts : audio::TimeStamp{};
    const uint64_t count = s->sampleCount_.load(std::memory_order_relaxed);
    const uint32_t sampleValid = audio::TimeStamp::sampleTimeValid;

    audio::TimeStamp renderStamp{};
    // Normally the host's clock fields are passed through. Once the timestamp workaround is on,
    // only the sample time is given.
    if (!s->auxTimestampWorkaround_.load(std::memory_order_relaxed)) {
        renderStamp.hostTime = in.hostTime;
        renderStamp.rateScalar = in.rateScalar;
        renderStamp.wordClockTime = in.wordClockTime;
        renderStamp.flags = in.flags | sampleValid;
    } else {
        renderStamp.flags = sampleValid;
    }
    // The sample time is the running count of frames received. After three slices of 512 frames,
    // the next slice is stamped 1536.
    renderStamp.sampleTime = double(count);

    const uint64_t upstream = audioUnitSourceTicks(s->totalUpstreamLatency_.load(std::memory_order_relaxed));
    s->currentOutputTimestamp_ = in;
    // The output timestamp is shifted back by the total upstream latency in ticks, floored at 0 so
    // it can't wrap.
    s->currentOutputTimestamp_.hostTime = in.hostTime > upstream ? in.hostTime - upstream : 0;
    s->currentOutputTimestamp_.sampleTime = double(count);
    s->currentOutputTimestamp_.flags |= sampleValid;
    s->currentRenderTimestamp_ = in;
    s->currentRenderTimestamp_.sampleTime = double(count);
    s->currentRenderTimestamp_.flags |= sampleValid;

    // At most kMaximumFrames are rendered per slice. A larger request also forces the private mute
    // below.
    const uint32_t n = std::min(frames, PVAudioUnitSource::kMaximumFrames);
    audio::BufferList* list =
        PVBPrepareEmptyBLWithFormat(&s->buffer_, s->ringFormat_, n, &s->currentOutputTimestamp_);
    // The ring is full, so any audio not yet played is dropped.
    if (!list) {
        // Full: what was not played yet is dropped. Receive and render run on the same
        // (the consumer's) thread, so the consumer's clear is safe here.
        PVBClear(&s->buffer_);
        list = PVBPrepareEmptyBLWithFormat(&s->buffer_, s->ringFormat_, n, &s->currentOutputTimestamp_);
        if (!list) return;
    }
    bool rendered = false;
    // The unit is skipped when it isn't ready or after a disconnect, and the slice is silenced
    // instead.
    if (s->isReady_.load(std::memory_order_acquire) &&
        !s->hasRenderingError_.load(std::memory_order_relaxed)) {
        audio::RenderActionFlags flags = 0;
        const audio::Status st = s->renderUnit(&flags, renderStamp, n, list);
        if (st == audio::status::ok) {
            rendered = true;
            s->contiguousRenderTimeoutCount_ = 0;
            PVAudioMuteProcessAudio(list, n, s->publicAudioMute_.get());
            const bool mutePrivately = s->priming_.load(std::memory_order_relaxed) ||
                                       PVPortIsMutedByPavirel(s->port().get()) ||
                                       frames > PVAudioUnitSource::kMaximumFrames;
            PVAudioMuteSetMutedFlag(s->privateAudioMute_.get(), mutePrivately);
            PVAudioMuteProcessAudio(list, n, s->privateAudioMute_.get());
        } else if (audioUnitSourceIsDisconnect(st)) {
            // exchange makes sure only the first disconnect is reported. After it,
            // hasRenderingError_ keeps receive from calling the unit again.
            if (!s->hasRenderingError_.exchange(true)) {
                s->disconnectStatus_.store(st, std::memory_order_relaxed);
                s->pendingReports_.fetch_or(PVAudioUnitSource::kReportDisconnect);
                s->reportPost_->post();
            }
        } else if (st == audio::status::renderTimeout && s->audioUnit_.v3AudioUnit) {
            // Only v3 timeouts count, and any successful render resets the count. The workaround
            // is switched on, and reported, once the count reaches kTimeoutsBeforeWorkaround.
            if (++s->contiguousRenderTimeoutCount_ >= PVAudioUnitSource::kTimeoutsBeforeWorkaround &&
                !s->auxTimestampWorkaround_.load(std::memory_order_relaxed)) {
                s->auxTimestampWorkaround_.store(true);
                s->pendingReports_.fetch_or(PVAudioUnitSource::kReportWorkaround);
                s->reportPost_->post();
            }
        } else if (PVLogRateLimitAllows()) {
            s->loggedStatus_.store(st, std::memory_order_relaxed);
            s->pendingReports_.fetch_or(PVAudioUnitSource::kReportStatus);
            s->reportPost_->post();
        }
    }
    // A slice that wasn't rendered still goes into the ring as silence, so the timeline keeps
    // moving.
    if (!rendered) PVAudioBufferListSilence(list, 0, n);
    PVBProduceBL(&s->buffer_, &s->currentOutputTimestamp_);
    // The count advances by n even for silent slices.
    s->sampleCount_.store(count + n, std::memory_order_relaxed);
}

void PVAudioUnitSourceRender(void* source, audio::BufferList* list, uint32_t frames,
                             const audio::TimeStamp*) {
    auto* s = static_cast<PVAudioUnitSource*>(source);
    // Silencing first means that an underrun or priming leaves silence in the list, not stale
    // data.
    if (list) PVAudioBufferListSilence(list, 0, frames);
    // While priming, nothing is dequeued, so the ring fills up.
    if (s->priming_.load(std::memory_order_relaxed)) return;
    uint32_t got = frames;
    PVBDequeueBLFrames(&s->buffer_, &got, list, nullptr, s->ringFormat_);
}

uint32_t PVAudioUnitSourcePeek(void* source, audio::TimeStamp* ts) {
    auto* s = static_cast<PVAudioUnitSource*>(source);
    return PVBPeekBL(&s->buffer_, ts, s->ringFormat_);
}

void PVAudioUnitSourceSetPriming(void* source, bool priming) {
    auto* s = static_cast<PVAudioUnitSource*>(source);
    // The flag is written only when it changes.
    if (s->priming_.load(std::memory_order_relaxed) != priming)
        s->priming_.store(priming, std::memory_order_relaxed);
}

bool PVAudioUnitSourceIsIdle(void*) {
    return false;
}
