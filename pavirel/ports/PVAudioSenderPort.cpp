/*
 * Sends a producer's audio out through one of two units. Either a caller's IO unit is tapped by a
 * post-render notify, or the port owns a remote IO unit whose render callback drains a send ring
 * filled by appendAudio. A shared_mutex, lock_, guards formats, converters and buffers: control
 * methods take it exclusively, while render paths never wait on it and pass audio through or
 * output silence when it is busy. Graph-node and Inter-App Audio connectivity flow through
 * processGraphNode and connectivityUpdate into mute state, render-notify lifetime and unit start
 * and stop. The notify applies volume, pan, metering, loopback and monitor copies and mute fades;
 * loopback readers pull the send ring through a converter at their own rate.
 */
#include "pavirel/ports/PVAudioSenderPort.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pavirel/ports/PVPortConnectivityChange.h"
#include "pavirel/ports/PVRemoteIOUnit.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "pavirel/util/PVHostTime.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/audio/Component.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"

namespace {

constexpr const char* kSenderPortFile = "PVAudioSenderPort";
constexpr float kEps = kPVGainEpsilon;
// Set by the first overflow warning, so the loopback warning is logged at most once per process.
std::atomic<bool> gLoopbackOverflowReported{false};

// Zeroes every buffer of a list (its whole byte size).
void silence(audio::BufferList* list) {
    // Buffers with null data are skipped.
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->buffers[i].data) std::memset(list->buffers[i].data, 0, list->buffers[i].byteSize);
}

}  // namespace

// ---------------------------------------------------------------- construction

PVAudioSenderPort::PVAudioSenderPort()
    : PVPublishedAudioPort(kSenderPortFile, PVAudioSenderPortRenderNotify, this, false) {}

// setUp calls shared_from_this, which needs the port already owned by a shared_ptr, so it runs
// here after make_shared rather than in the constructor.
std::shared_ptr<PVAudioSenderPort> PVAudioSenderPort::create(const std::string& name, const std::string& title,
                                                             const audio::ComponentDescription& description,
                                                             std::shared_ptr<audio::OutputUnit> unit,
                                                             bool pavirelOnly) {
    auto port = std::make_shared<PVAudioSenderPort>();
    port->setUp(name, title, description, std::move(unit), pavirelOnly);
    return port;
}

void PVAudioSenderPort::setUp(const std::string& name, const std::string& title,
                              const audio::ComponentDescription& description,
                              std::shared_ptr<audio::OutputUnit> unit, bool pavirelOnly) {
    interAppConnection_.setOwner(shared_from_this(), this);
    if (unit) {
        // isRunning serves as a probe: invalidProperty means the unit is not an IO unit, and any
        // other nonzero status means it does not work at all.
        bool running = false;
        const audio::Status s = unit->isRunning(&running);
        PVAssertCondition(s != audio::status::invalidProperty,
                          "You must use PVAudioSenderPort with an IO audio unit only, of type "
                          "kAudioUnitSubType_RemoteIO",
                          kSenderPortFile, __LINE__);
        PVAssertCondition(s == 0, "You have passed an invalid or otherwise non-functional audio unit", kSenderPortFile,
                          __LINE__);
    }
    interAppConnection_.setDescription(description);
    pavirelOnly_ = pavirelOnly;
    // Ports made with pavirelOnly skip the component type check, the Info.plist check and, further
    // down, publishing and the property listener.
    if (!pavirelOnly) {
        PVAssertCondition(description.type == audio::component::typeRemoteInstrument ||
                              description.type == audio::component::typeRemoteGenerator,
                          "The AudioComponentDescription's type must be kAudioUnitType_RemoteGenerator or "
                          "kAudioUnitType_RemoteInstrument.",
                          kSenderPortFile, __LINE__);
        interAppConnection_.checkInfoPlist();
    }
    setName(name);
    setTitle(title);
    setType(PVPortTypeAudioSender);
    setAudioComponentDescription(description);
    userUnit_ = unit;

    // Converter and float scratch start as 44100 Hz stereo float, and the converter's source
    // format is then set to the client format. The scratch holds kMaxFrames, which is why render
    // paths refuse larger slices.
    floatConverter_ = std::make_unique<PVFloatConverter>(PVAudioStreamFormatStereoFloat(44100));
    floatConverter_->setFloatFormatChannelsPerFrame(2);
    floatBufferList_ = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), kMaxFrames);
    monitor_.prepare(kMaxFrames);

    // With a caller's unit, audio is tapped by the render notify, the monitor gets its own unit,
    // and formats come from the unit's output scope. Without one, the port owns a remote IO unit
    // whose render callback pulls stereo float 44100 Hz audio from the send ring.
    if (unit) {
        monitor_.makeUnit(PVAudioSenderPortMonitorRenderCallback, this, kMaxFrames);
        updateUserAudioUnitFormat();
    } else {
        ownUnit_ = PVRemoteIOUnitCreate(kSenderPortFile);
        clientFormat_ = PVAudioStreamFormatStereoFloat(44100);
        floatConverter_->setSourceFormat(clientFormat_);
        monitor_.setSourceFormat(clientFormat_);
        if (ownUnit_) {
            if (auto s = ownUnit_->setStreamFormat(audio::Scope::Input, 0, clientFormat_))
                PVLogOSStatus(s, "kAudioUnitProperty_StreamFormat", kSenderPortFile, __LINE__);
            if (auto s = ownUnit_->setRenderCallback(audio::Scope::Global, 0,
                                                     {PVAudioSenderPortUnitRenderCallback, this}))
                PVLogOSStatus(s, "kAudioUnitProperty_SetRenderCallback", kSenderPortFile, __LINE__);
            ownUnit_->setMaximumFramesPerSlice(kMaxFrames);
        }
        // Only own-unit ports get the send ring here; others get one when loopback is first
        // connected.
        PVBInit(&sendBuffer_, kSendRingBytes);
        if (ownUnit_)
            if (auto s = ownUnit_->initialize()) PVLogOSStatus(s, "AudioUnitInitialize", kSenderPortFile, __LINE__);
        // Gain starts at zero so the first audible cycles fade in.
        audioUnitGain_.store(0.0f);
    }
    if (!pavirelOnly) {
        if (auto target = audioUnit()) {
            interAppConnection_.publish(*target);
            if (auto s = interAppConnection_.listen(*target))
                PVLogOSStatus(s, "AudioUnitAddPropertyListener", kSenderPortFile, __LINE__);
        }
    }
    appLife_.startFor(std::static_pointer_cast<PVAudioSenderPort>(shared_from_this()));
}

PVAudioSenderPort::~PVAudioSenderPort() {
    interAppConnection_.cancelHostCheck();
    // Set before the exclusive lock is taken; any render path that gets the shared lock afterwards
    // sees it and returns without touching buffers.
    isInvalid_.store(true);
    levelMeter_.cancel();
    interAppConnection_.stopListeningForRequests();
    std::unique_lock guard(lock_);  // waits for a render path that holds the read lock
    observed_.stopAll();
    if (userUnit_) {
        if (interAppConnection_.listenerSet()) interAppConnection_.removeListener(*userUnit_);
        // No render path can reach this port once the notify is off.
        renderNotify_.remove(userUnit_.get());
    }
    if (ownUnit_) {
        if (interAppConnection_.listenerSet()) interAppConnection_.removeListener(*ownUnit_);
        ownUnit_->stop();
        // Clearing the callback stops the own unit from calling back into this port.
        ownUnit_->setRenderCallback(audio::Scope::Global, 0, {});
    }
    monitor_.shutDown();
    guard.unlock();
    // Ring and scratch lists are released after unlocking; a render that locks later bails out on
    // isInvalid_ first.
    PVBCleanup(&sendBuffer_);
    PVAudioBufferListRelease(floatBufferList_);
    PVAudioBufferListRelease(loopbackScratch_);
    renderNotify_.cancelRemoval();
}

// ---------------------------------------------------------------- formats and units

audio::StreamFormat PVAudioSenderPort::clientFormat() const {
    std::shared_lock guard(lock_);
    return clientFormat_;
}

void PVAudioSenderPort::setAudioUnit(std::shared_ptr<audio::OutputUnit> unit) {
    // Setting the current unit again does nothing.
    if (unit == userUnit_) return;
    // Only ports built around a caller's unit may swap it; a port owning its unit asserts.
    PVAssertCondition(ownUnit_ == nullptr,
                      "You must have initialised this PVAudioSenderPort with an audio unit to use this property", kSenderPortFile,
                      __LINE__);
    renderNotify_.cancelRemoval();
    replaceUserUnit(std::move(unit));
}

// Callers must hold lock_ exclusively. The scratch list, in client format and kMaxFrames long, is
// the converter's input area. The converter turns client-format audio into stereo float at the
// loopback rate. loopbackRequestRate_ records that rate for timestamp scaling in
// PVAudioSenderPortReadLoopback.
void PVAudioSenderPort::rebuildLoopbackLocked() {
    PVAudioBufferListRelease(loopbackScratch_);
    loopbackScratch_ = PVAudioBufferListCreate(clientFormat_, kMaxFrames);
    loopbackConverter_.reset();
    if (auto s = audio::Converter::create(clientFormat_, PVAudioStreamFormatStereoFloat(loopbackSampleRate_),
                                          &loopbackConverter_))
        PVLogOSStatus(s, "AudioConverterNew", kSenderPortFile, __LINE__);
    loopbackRequestRate_ = loopbackSampleRate_;
}

void PVAudioSenderPort::setClientFormat(const audio::StreamFormat& format) {
    PVAssertCondition(userUnit_ == nullptr,
                      "You cannot set the client format of a sender port while using an audio unit", kSenderPortFile, __LINE__);
    // The exclusive lock makes render try-locks fail, so they skip or silence cycles rather than
    // see a half-changed format.
    std::unique_lock guard(lock_);
    // reserved is compared as well, so a format that differs only there still goes through the
    // change.
    if (format == clientFormat_ && format.reserved == clientFormat_.reserved) return;
    // The ring's contents were written in the old format and would be misread under the new one.
    PVBClear(&sendBuffer_);
    clientFormat_ = format;
    floatConverter_->setSourceFormat(format);
    monitor_.setSourceFormat(format);
    // Loopback scratch and converter are rebuilt whenever loopback is connected or they were built
    // before, keeping them in the new format.
    if (loopbackConnected_.load() || loopbackConverter_) rebuildLoopbackLocked();
    if (ownUnit_)
        if (auto s = ownUnit_->setStreamFormat(audio::Scope::Input, 0, format))
            PVLogOSStatus(s, "kAudioUnitProperty_StreamFormat", kSenderPortFile, __LINE__);
}

void PVAudioSenderPort::updateUserAudioUnitFormat() {
    if (!userUnit_) return;
    audio::StreamFormat format;
    // On failure the current format stays.
    if (auto s = userUnit_->streamFormat(audio::Scope::Output, 0, &format)) {
        PVLogOSStatus(s, "kAudioUnitProperty_StreamFormat", kSenderPortFile, __LINE__);
        return;
    }
    // A unit reporting rate 0 is treated as 44100 Hz, the fallback used elsewhere for rates.
    if (format.sampleRate == 0) format.sampleRate = 44100;
    {
        // The unchanged case is settled under a shared lock, so the exclusive lock, which stalls
        // render cycles, is taken only for a real change.
        std::shared_lock read(lock_);
        if (format == clientFormat_) return;
    }
    std::unique_lock guard(lock_);
    clientFormat_ = format;
    floatConverter_->setSourceFormat(format);
    monitor_.setSourceFormat(format);
    if (loopbackConnected_.load() || loopbackConverter_) rebuildLoopbackLocked();
    // Only user-unit ports reach here, so the monitor's unit is brought to the new format too.
    monitor_.setUnitFormat(format);
}

bool PVAudioSenderPort::appendAudio(const audio::BufferList& list, uint32_t frames, const audio::TimeStamp* ts) {
    // try_to_lock keeps the caller from blocking: during a format change, or when no ring exists,
    // false is returned and the audio is dropped.
    std::shared_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock() || !sendBuffer_.buffer) return false;
    return PVBCopyBL(&sendBuffer_, &list, ts, frames, clientFormat_);
}

void PVAudioSenderPort::setLatency(uint32_t frames) {
    latency_.store(frames);
    const double rate = clientFormat().sampleRate > 0 ? clientFormat().sampleRate : 44100;
    // Example: 441 frames at 44100 Hz give 10,000,000 ns; a client rate of 0 falls back to 44100.
    setLatencyInNanoseconds(uint64_t(double(frames) / rate * 1e9));
}

// ---------------------------------------------------------------- controller side

void PVAudioSenderPort::IAAConnectionDidChange(bool connected) {
    PVLog(1, "%s: Inter-App Audio %s", description().c_str(), connected ? "CONNECTED" : "DISCONNECTED");
    PVPublishedAudioPort::IAAConnectionDidChange(connected);
}

void PVAudioSenderPort::connectivityUpdate(bool priorAB, bool priorIAA) {
    refreshUserUnitFormat();
    updateInterAppAudioHostDetails();
    // Prior states come from the caller; current ones are read from the atomics here.
    const bool ab = pavirelConnected_.load(), iaa = iaaConnected_.load();
    PVPortConnectivityChange change(*this, priorAB, priorIAA, ab, iaa);
    change.announce();
    if (ab || iaa) {
        keepRenderNotify(priorAB, ab);
        // A port owning its unit that had no connection clears the ring, so audio appended while
        // nobody listened is not played to the new host.
        if (ownUnit_ && !change.wasConnected()) {
            std::unique_lock guard(lock_);
            PVBClear(&sendBuffer_);
        }
        if (iaa && !priorIAA) PVLog(1, "Inter-App Audio connected to sender port '%s'", name().c_str());
        updateMuteStatus();
    } else {
        updateMuteStatus();
        // A caller's unit has its render notify scheduled for removal only when the pavirel
        // connection was lost and the port is not muted.
        if (userUnit_ && priorAB && renderNotify_.isSet() && !muted_.load()) scheduleRemoveRenderNotify();
        if (priorIAA) {
            PVLog(1, "Inter-App Audio disconnected from sender port '%s'", name().c_str());
            // Zero gain makes the next connection fade in.
            audioUnitGain_.store(0.0f);
        }
        if (ownUnit_ && ownUnit_->running()) ownUnit_->stop();
    }
    change.complete(kConnectionsChangedNotification);
    // Units are started or stopped from both connection flags and from which unit the port uses.
    PVRemoteIOUnitStartForPort(userUnit_, ownUnit_, ab, iaa, kSenderPortFile);
}

void PVAudioSenderPort::setGraphNode(const std::shared_ptr<fnd::Object>& node) {
    if (node == graphNode()) return;
    // Observers on the old node's downstream ports are dropped before the node changes and
    // re-added for the new one, then connectivity and attributes are recomputed.
    willChange("graphNode");
    stopObservingDownstreamPorts();
    PVPort::setGraphNode(node);
    if (node) observeDownstreamPorts();
    processGraphNode();
    didChange("graphNode");
}

std::vector<std::shared_ptr<PVPort>> PVAudioSenderPort::destinations() const {
    auto view = std::dynamic_pointer_cast<PVGraphNodeView>(graphNode());
    // Without a graph node view there are no destinations.
    return view ? view->destinationPorts() : std::vector<std::shared_ptr<PVPort>>{};
}

void PVAudioSenderPort::observeDownstreamPorts() {
    auto view = std::dynamic_pointer_cast<PVGraphNodeView>(graphNode());
    if (!view) return;
    // Weak captures keep observed ports from holding this port alive; callbacks after destruction
    // do nothing.
    std::weak_ptr<PVAudioSenderPort> weak = weakSelf();
    observed_.observe(
        view->downstreamPorts(),
        [weak] {
            if (auto p = weak.lock()) p->updateConnectedPortAttributes();
        },
        [weak] {
            if (auto p = weak.lock()) p->processGraphNode();
        });
}

void PVAudioSenderPort::updateConnectedPortAttributes() {
    const uint8_t attrs = observed_.attributes();
    if (attrs != connectedPortAttributes_) setConnectedPortAttributes(attrs);
}

void PVAudioSenderPort::stopObservingDownstreamPorts() {
    observed_.stopAll();
}

void PVAudioSenderPort::processGraphNode() {
    const bool prior = pavirelConnected_.load();
    // Being on a graph node counts as the pavirel connection.
    const bool now = graphNode() != nullptr;
    pavirelConnected_.store(now);
    if (prior != now) {
        std::weak_ptr<PVAudioSenderPort> weak = weakSelf();
        // Connectivity handling runs later on the main queue with the prior pavirel state and the
        // current IAA state, so this call never shows IAA as changed.
        dispatch::Queue::main().async([weak, prior] {
            if (auto p = weak.lock()) p->connectivityUpdate(prior, p->iaaConnected_.load());
        });
    }
    uint8_t attrs = 0;
    bool toSelf = false;
    // Attributes are OR'd across all downstream ports and those reached without intermediate
    // ports. The port counts as connected to itself when any of the latter has a peer equal to
    // this port's peer.
    if (auto view = std::dynamic_pointer_cast<PVGraphNodeView>(graphNode())) {
        for (auto& p : view->downstreamPorts())
            if (p) attrs |= p->attributes();
        auto mine = peer();
        for (auto& p : view->downstreamPortsWithoutIntermediatePorts()) {
            if (!p) continue;
            attrs |= p->attributes();
            auto theirs = p->peer();
            if (mine && theirs && (mine == theirs || mine->isEqualToPeer(*theirs))) toSelf = true;
        }
    }
    setConnectedPortAttributes(attrs);
    connectedToSelf_ = toSelf;
    if (!now) updateMuteStatus();
}

void PVAudioSenderPort::setConnectedPortAttributes(uint8_t attributes) {
    if (attributes != connectedPortAttributes_) {
        // Mute depends on these attributes, so observers of muted are notified when they change.
        willChange("muted");
        connectedPortAttributes_ = attributes;
        didChange("muted");
    }
    updateMuteStatus();
}

void PVAudioSenderPort::updateMuteStatus() {
    PVPortMuteInputs in;
    in.nodeWithoutDestinations = graphNode() && destinations().empty();
    // Bit 0x1 of the attributes is read as the downstream port playing the audio itself; the third
    // argument holds only for a caller's unit without that bit.
    in.downstreamPlaysItself = connectedPortAttributes_ & 0x1;
    // applyMuteInputs returns the muted value from before the update.
    const bool old = applyMuteInputs(in, isIntermediatePort(), userUnit_ && !(connectedPortAttributes_ & 0x1));
    std::weak_ptr<PVAudioSenderPort> weak = weakSelf();
    // Observers hear of a change only if muted_ differs from old when the block runs. For example,
    // old false with muted_ now true logs MUTED and posts the change.
    dispatch::Queue::main().async([weak, old] {
        auto p = weak.lock();
        if (!p || p->muted_.load() == old) return;
        PVLog(1, "%s %s", p->description().c_str(), p->muted_.load() ? "MUTED" : "UNMUTED");
        p->willChange("muted");
        p->didChange("muted");
    });
}

// ---------------------------------------------------------------- loopback

void PVAudioSenderPort::setLoopbackConnected(bool connected) {
    std::unique_lock guard(lock_);
    // An unset loopback rate defaults to 44100 Hz.
    if (loopbackSampleRate_ == 0) loopbackSampleRate_ = 44100;
    // Ports using a caller's unit have no ring until here; the render notify copies into it once
    // the flag is set.
    if (!sendBuffer_.buffer) PVBInit(&sendBuffer_, kSendRingBytes);
    // The converter is built only once; a later connect reuses it.
    if (!loopbackConverter_) rebuildLoopbackLocked();
    // Disconnecting only clears the flag; ring and converter stay.
    loopbackConnected_.store(connected);
}

void PVAudioSenderPort::setLoopbackSampleRate(double rate) {
    std::unique_lock guard(lock_);
    loopbackSampleRate_ = rate;
    // While disconnected only the rate is stored.
    if (loopbackConnected_.load()) rebuildLoopbackLocked();
}

fnd::Value PVAudioSenderPort::valueForKey(const std::string& key) const {
    if (key == "muted") return fnd::Value(muted());
    return PVPublishedAudioPort::valueForKey(key);
}

// ---------------------------------------------------------------- render paths

void PVAudioSenderPortVolumePanGains(const PVAudioSenderPort* port, float* left, float* right) {
    const double volume = port->volume_.load(std::memory_order_relaxed);
    // Volume is in decibels: -128 dB or below is silence, otherwise gain is 10^(dB/20), so -6 dB
    // gives about 0.501.
    const float g = volume <= -128 ? 0.0f : float(std::pow(10.0, volume / 20.0));
    float l = 1, r = 1;
    const float p = float(port->pan_.load(std::memory_order_relaxed));
    // Pan lowers only the far side: p > 0 gives left 1 - p and p < 0 gives right 1 + p, so p = 0.5
    // leaves left at 0.5 and right at 1. Pans within kEps of zero and gains within kEps of one
    // leave the factors untouched.
    if (std::fabs(p) > kEps) {
        if (p > 0)
            l = 2 * (1 - (p / 2 + 0.5f));
        else
            r = 2 * (p / 2 + 0.5f);
    }
    if (std::fabs(g - 1) > kEps) {
        l *= g;
        r *= g;
    }
    *left = l;
    *right = r;
}

audio::Status PVAudioSenderPortCheckPavirelHost(PVAudioSenderPort* port) {
    return port->interAppConnection_.checkPavirelHost();
}

audio::Status PVAudioSenderPortRenderNotify(void* ref, audio::RenderActionFlags* flags, const audio::TimeStamp* ts,
                                            uint32_t bus, uint32_t frames, audio::BufferList* data) {
    auto* p = static_cast<PVAudioSenderPort*>(ref);
    // Acts only after bus 0 has rendered and output data exists; any other call passes through
    // unchanged.
    if (!p || bus != 0 || !(*flags & audio::render::postRender) || !data) return 0;
    std::shared_lock guard(p->lock_, std::try_to_lock);
    if (!guard.owns_lock()) return 0;  // a format change: this cycle passes as rendered
    // Slices above kMaxFrames would not fit the float scratch, so they pass unprocessed.
    if (p->isInvalid_.load() || frames > PVAudioSenderPort::kMaxFrames) return 0;

    if (p->iaaConnected_.load() && p->interAppConnection_.wantsHostCheck())
        PVAudioSenderPortCheckPavirelHost(p);

    float gain = p->audioUnitGain_.load(std::memory_order_relaxed);
    // Volume and pan apply only while gain is above off and either target differs from unity;
    // userGain_ ramps toward the targets over kVolumeRampLength frames.
    if (gain > PVAudioSenderPort::kGainOff) {
        float targets[2];
        PVAudioSenderPortVolumePanGains(p, &targets[0], &targets[1]);
        if (std::fabs(targets[0] - 1) > kEps || std::fabs(targets[1] - 1) > kEps)
            PVGainRampApply(p->floatConverter_.get(), p->floatBufferList_, data, frames,
                            PVAudioSenderPort::kVolumeRampLength, p->userGain_, targets, 2);
    }

    // Peaks are metered from a float copy, only when the meter is active and conversion succeeds.
    if (p->levelMeter_.active() &&
        PVFloatConverterToFloatBufferList(p->floatConverter_.get(), data, p->floatBufferList_, frames))
        p->levelMeter_.notePeaks(*p->floatBufferList_, frames);

    audio::TimeStamp stamp = ts ? *ts : audio::TimeStamp{};
    const double rate = p->clientFormat_.sampleRate > 0 ? p->clientFormat_.sampleRate : 44100;
    // The timestamp is moved back by the port's latency: 441 frames at 44100 Hz is 10 ms of host
    // ticks, clamped at zero so early host times do not wrap.
    const uint64_t back = PVHostTicksFromSeconds(double(p->latency_.load()) / rate);
    stamp.hostTime = stamp.hostTime > back ? stamp.hostTime - back : 0;

    // Loopback readers take audio from the send ring with the shifted timestamp; an overflow warns
    // once per process.
    if (p->loopbackConnected_.load() && p->sendBuffer_.buffer) {
        if (!PVBCopyBL(&p->sendBuffer_, data, &stamp, frames, p->clientFormat_) &&
            !gLoopbackOverflowReported.exchange(true))
            fnd::log("Warning: Out of buffer space when buffering for loopback.");
    }
    // The monitor copy is taken before the mute ramp, so monitoring hears the unmuted signal.
    if (p->monitor_.wantsAudio()) PVBCopyBL(p->monitor_.ring(), data, nullptr, frames, p->clientFormat_);

    // Muted when not IAA-connected and muted_ is set, or when graph-connected and muted by
    // pavirel; an IAA connection overrides only the first.
    const bool muted = (!p->iaaConnected_.load() && p->muted_.load()) ||
                       (p->pavirelConnected_.load() && PVPortIsMutedByPavirel(p));
    if (muted) {
        // Silence is flagged only once gain is already below off; the 256-frame ramp toward zero
        // still runs and updates gain.
        if (gain < PVAudioSenderPort::kGainOff) *flags |= audio::render::outputIsSilence;
        PVGainRampApplyUniform(p->floatConverter_.get(), p->floatBufferList_, data, frames, 256, &gain, 0.0f);
    } else if (gain < PVAudioSenderPort::kGainOn) {
        // Unmuted audio below full gain ramps up over 22050 frames, half a second at 44100 Hz.
        PVGainRampApplyUniform(p->floatConverter_.get(), p->floatBufferList_, data, frames, 22050, &gain, 1.0f);
    }
    // The ramped gain carries over to the next cycle.
    p->audioUnitGain_.store(gain, std::memory_order_relaxed);
    return 0;
}

audio::Status PVAudioSenderPortUnitRenderCallback(void* ref, audio::RenderActionFlags* flags,
                                                  const audio::TimeStamp*, uint32_t, uint32_t frames,
                                                  audio::BufferList* data) {
    auto* p = static_cast<PVAudioSenderPort*>(ref);
    if (!p || !data) return 0;
    // The loopback input procedure sets this flag while it holds the shared lock; such calls skip
    // locking, validity checks and the gain ramp.
    const bool callerHoldsLock = *flags & PVAudioSenderPort::kFlagCallerHoldsLock;
    auto outputSilence = [&] {
        silence(data);
        *flags |= audio::render::outputIsSilence;
        return 0;
    };
    std::shared_lock guard(p->lock_, std::defer_lock);
    if (!callerHoldsLock) {
        if (!guard.try_lock()) return outputSilence();
        if (p->isInvalid_.load() || frames > PVAudioSenderPort::kMaxFrames) return outputSilence();
        if (p->iaaConnected_.load() && p->interAppConnection_.wantsHostCheck())
            PVAudioSenderPortCheckPavirelHost(p);
    }
    // With no IAA or loopback listener and gain already off, nothing needs to be read.
    if (!p->iaaConnected_.load() && !p->loopbackConnected_.load() &&
        p->audioUnitGain_.load() < PVAudioSenderPort::kGainOff)
        return outputSilence();
    if (!p->sendBuffer_.buffer) return outputSilence();

    const audio::StreamFormat& fmt = p->clientFormat_;
    audio::BufferList list = *data;
    const uint32_t available = PVBPeekBL(&p->sendBuffer_, nullptr, fmt);
    // A surplus over one frame is dropped from the oldest end so latency cannot grow: 515 held for
    // a 512-frame slice drops 3, while 513 are left alone.
    if (available > frames + 1) {
        uint32_t discard = available - frames;
        PVBDequeueBLFrames(&p->sendBuffer_, &discard, nullptr, nullptr, fmt);
    }
    uint32_t got = frames;
    PVBDequeueBLFrames(&p->sendBuffer_, &got, &list, nullptr, fmt);
    // A short read is padded with silence after the frames obtained.
    if (got < frames) PVAudioBufferListSilenceWithFormat(&list, fmt, got, frames - got);
    if (!callerHoldsLock && got > 0) {
        float gain = p->audioUnitGain_.load();
        // byteSize is trimmed on the local copy so the ramp covers only the frames read; data's
        // sizes stay.
        for (uint32_t i = 0; i < list.count; ++i) list.buffers[i].byteSize = got * fmt.bytesPerFrame;
        PVGainRampApplyUniform(p->floatConverter_.get(), p->floatBufferList_, &list, got, 256, &gain,
                               p->iaaConnected_.load() ? 1.0f : 0.0f);
        p->audioUnitGain_.store(gain);
    }
    return 0;
}

audio::Status PVAudioSenderPortMonitorRenderCallback(void* ref, audio::RenderActionFlags* flags,
                                                     const audio::TimeStamp*, uint32_t, uint32_t frames,
                                                     audio::BufferList* data) {
    auto* p = static_cast<PVAudioSenderPort*>(ref);
    if (!data) return 0;
    // A default lock owns nothing, so a null ref falls through to silence.
    std::shared_lock<std::shared_mutex> guard;
    if (p) guard = std::shared_lock(p->lock_, std::try_to_lock);
    if (!p || !guard.owns_lock() || p->isInvalid_.load() || frames > PVAudioSenderPort::kMaxFrames) {
        silence(data);
        *flags |= audio::render::outputIsSilence;
        return 0;
    }
    p->monitor_.render(flags, frames, data, p->clientFormat_, p->muted_.load());
    return 0;
}

audio::Status PVAudioSenderPortLoopbackInputProc(audio::Converter*, uint32_t* ioPackets, audio::BufferList* ioData,
                                                 void* ref) {
    auto* p = static_cast<PVAudioSenderPort*>(ref);
    // Requests are capped at kMaxFrames, the scratch's size.
    const uint32_t n = std::min(*ioPackets, PVAudioSenderPort::kMaxFrames);
    const uint32_t bpf = p->clientFormat_.bytesPerFrame;
    *ioData = *p->loopbackScratch_;
    // ioData is pointed at the scratch buffers, sized and zeroed for n frames before being filled
    // from the send ring.
    for (uint32_t i = 0; i < ioData->count; ++i) {
        ioData->buffers[i].byteSize = n * bpf;
        std::memset(ioData->buffers[i].data, 0, size_t(n) * bpf);
    }
    // PVAudioSenderPortReadLoopback already holds the shared lock, so the unit callback must not
    // lock again.
    audio::RenderActionFlags flags = PVAudioSenderPort::kFlagCallerHoldsLock;
    // The callback pads a short ring with silence, so n frames are always reported.
    PVAudioSenderPortUnitRenderCallback(p, &flags, nullptr, 0, n, ioData);
    *ioPackets = n;
    return 0;
}

void PVAudioSenderPortReadLoopback(PVAudioSenderPort* p, audio::BufferList* list, uint32_t frames,
                                   audio::TimeStamp* timeStamp) {
    // Any failed precondition yields a silent list rather than blocking or converting.
    std::shared_lock guard(p->lock_, std::try_to_lock);
    if (!guard.owns_lock() || p->isInvalid_.load() || !p->loopbackConverter_ || !p->loopbackScratch_ ||
        !p->sendBuffer_.buffer) {
        silence(list);
        return;
    }
    // The timestamp is that of the oldest queued frame, taken before conversion consumes it.
    if (timeStamp) PVBPeekBL(&p->sendBuffer_, timeStamp, p->clientFormat_);
    uint32_t made = frames;
    // The converter pulls client-format audio through the input procedure and writes up to frames
    // frames at the loopback rate.
    p->loopbackConverter_->fill(PVAudioSenderPortLoopbackInputProc, p, &made, list);
    // Whatever the converter did not produce is silenced.
    if (made < frames) PVAudioBufferListSilence(list, made, frames - made);
    // Sample time is rescaled from the client rate to the rate the converter was built for. With a
    // 44100 Hz client and 48000 Hz loopback, 44100 becomes 48000.
    if (timeStamp && p->clientFormat_.sampleRate > 0)
        timeStamp->sampleTime *= p->loopbackRequestRate_ / p->clientFormat_.sampleRate;
}
