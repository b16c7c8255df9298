/*
 * Publishes an audio effect port and runs it in one of two modes. In block mode, its own RemoteIO
 * unit's render callback pulls the host's input, feeds a block processor and applies a gain ramp.
 * In unit mode, a render-notify tap on the app's own IO unit captures and replays input while
 * bypassed, copies output to the monitor and ramps gain for muting. lock_ is taken exclusively on
 * the main thread for format changes and teardown. The render functions only try it shared, and
 * output silence or leave the cycle untouched when they cannot get it. A graph node change updates
 * pavirelConnected_ at once and posts connectivityUpdate to the main queue.
 */
#include "pavirel/ports/PVAudioFilterPort.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
#include "platform/foundation/NotificationCenter.h"

namespace {

constexpr const char* kFilterPortFile = "PVAudioFilterPort";

// Buffers with a null data pointer are skipped.
void PVAudioFilterPortSilence(audio::BufferList* list) {
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->buffers[i].data) std::memset(list->buffers[i].data, 0, list->buffers[i].byteSize);
}

void PVAudioFilterPortSetFormat(audio::OutputUnit* unit, audio::Scope scope, audio::Element element,
                                const audio::StreamFormat& format) {
    // A null unit is ignored. Failures are logged, not returned.
    if (!unit) return;
    if (auto s = unit->setStreamFormat(scope, element, format))
        PVLogOSStatus(s, "kAudioUnitProperty_StreamFormat", kFilterPortFile, __LINE__);
}

}  // namespace

// ---------------------------------------------------------------- construction

// An intermediate filter port reports its inter-app host like any other (it never checks it).
PVAudioFilterPort::PVAudioFilterPort()
    : PVPublishedAudioPort(kFilterPortFile, PVAudioFilterPortRenderNotify, this, true) {}

std::shared_ptr<PVAudioFilterPort> PVAudioFilterPort::create(const std::string& name,
                                                             const std::string& title,
                                                             const audio::ComponentDescription& description,
                                                             ProcessBlock block, uint32_t blockSize) {
    PVAssertCondition(bool(block), "You must provide a process block", kFilterPortFile, __LINE__);
    // Block mode: the block must be non-empty, and no unit is passed on.
    return create(name, title, description, std::move(block), blockSize, nullptr);
}

std::shared_ptr<PVAudioFilterPort> PVAudioFilterPort::create(const std::string& name,
                                                             const std::string& title,
                                                             const audio::ComponentDescription& description,
                                                             std::shared_ptr<audio::OutputUnit> unit) {
    PVAssertCondition(unit != nullptr, "You must provide an audio unit", kFilterPortFile, __LINE__);
    // Unit mode: no block and a block size of 0.
    return create(name, title, description, nullptr, 0, std::move(unit));
}

std::shared_ptr<PVAudioFilterPort> PVAudioFilterPort::create(const std::string& name,
                                                             const std::string& title,
                                                             const audio::ComponentDescription& description,
                                                             ProcessBlock block, uint32_t blockSize,
                                                             std::shared_ptr<audio::OutputUnit> unit) {
    // Setup runs after make_shared, because shared_from_this only works once a shared_ptr owns the
    // object.
    auto port = std::make_shared<PVAudioFilterPort>();
    port->setUp(name, title, description, std::move(block), blockSize, std::move(unit));
    return port;
}

void PVAudioFilterPort::setUp(const std::string& name, const std::string& title,
                              const audio::ComponentDescription& description, ProcessBlock block,
                              uint32_t blockSize, std::shared_ptr<audio::OutputUnit> unit) {
    interAppConnection_.setOwner(shared_from_this(), this);
    if (unit) {
        bool running = false;
        // The running-state probe is a test of the unit's kind. invalidProperty means it is not an
        // IO unit, and any other non-zero status means it cannot be used.
        const audio::Status s = unit->isRunning(&running);
        PVAssertCondition(s != audio::status::invalidProperty,
                          "You must use PVAudioFilterPort with an IO audio unit only, of type "
                          "kAudioUnitSubType_RemoteIO",
                          kFilterPortFile, __LINE__);
        PVAssertCondition(s == 0, "You have passed an invalid or otherwise non-functional audio unit", kFilterPortFile,
                          __LINE__);
    }
    PVAssertCondition(description.type == audio::component::typeRemoteEffect ||
                          description.type == audio::component::typeRemoteMusicEffect,
                      "The AudioComponentDescription's type must be kAudioUnitType_RemoteEffect or "
                      "kAudioUnitType_RemoteMusicEffect.",
                      kFilterPortFile, __LINE__);
    // The port needs at least one source of audio. The six-argument create checks this here,
    // because it does not check either argument itself.
    PVAssertCondition(block || unit,
                      "You must init PVAudioFilterPort either with a valid audio unit, or a process block",
                      kFilterPortFile, __LINE__);
    interAppConnection_.setDescription(description);
    interAppConnection_.checkInfoPlist();

    setName(name);
    setTitle(title);
    setType(PVPortTypeAudioFilter);
    setAttributes(1);
    setAudioComponentDescription(description);
    // The client format starts as stereo float at 44100 Hz, with a converter to 2-channel float.
    clientFormat_ = PVAudioStreamFormatStereoFloat(44100);
    userUnit_ = unit;
    audioUnitGain_.store(1.0f);

    floatConverter_ = std::make_unique<PVFloatConverter>(clientFormat_);
    floatConverter_->setFloatFormatChannelsPerFrame(2);
    // Buffers are sized for kMaxFrames. Each render function refuses larger cycles, so these are
    // never overrun.
    floatBufferList_ = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), kMaxFrames);
    monitor_.prepare(kMaxFrames);
    monitor_.makeUnit(PVAudioFilterPortMonitorRenderCallback, this, kMaxFrames);

    // Block mode builds the processor and its own unit. Unit mode gets the render-notify buffer
    // and reads the formats from the app's unit.
    if (block) {
        processor_ = std::make_unique<PVFilterPortBlockProcessor>(std::move(block), blockSize);
        setUpOwnUnit();
    } else {
        renderNotifyFloatBufferList_ =
            PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), kMaxFrames);
        updateInterAppAudioHostDetails();
        updateUserAudioUnitFormat();
    }

    // The port is published on whichever unit audioUnit() answers, and property changes on it are
    // listened for.
    if (auto target = audioUnit()) {
        interAppConnection_.publish(*target);
        if (auto s = interAppConnection_.listen(*target))
            PVLogOSStatus(s, "AudioUnitAddPropertyListener", kFilterPortFile, __LINE__);
    }
    // App lifecycle handling starts last, once the port is fully set up.
    appLife_.startFor(std::static_pointer_cast<PVAudioFilterPort>(shared_from_this()));
}

void PVAudioFilterPort::setUpOwnUnit() {
    ownUnit_ = PVRemoteIOUnitCreate(kFilterPortFile);
    // The processor is configured even when creating the unit failed, so processBlock and the
    // format stay usable.
    processor_->configure(clientFormat_);
    if (!ownUnit_) return;
    // Input is enabled on element 1; the render callback pulls the host's audio from that element.
    if (auto s = ownUnit_->setEnableIO(audio::Scope::Input, 1, true))
        PVLogOSStatus(s, "kAudioOutputUnitProperty_EnableIO", kFilterPortFile, __LINE__);
    // Input scope of element 0 and output scope of element 1 both use the client format, so audio
    // enters and leaves the callback in one layout.
    PVAudioFilterPortSetFormat(ownUnit_.get(), audio::Scope::Input, 0, clientFormat_);
    PVAudioFilterPortSetFormat(ownUnit_.get(), audio::Scope::Output, 1, clientFormat_);
    if (auto s =
            ownUnit_->setRenderCallback(audio::Scope::Global, 0, {PVAudioFilterPortUnitRenderCallback, this}))
        PVLogOSStatus(s, "kAudioUnitProperty_SetRenderCallback", kFilterPortFile, __LINE__);
    // This matches kMaxFrames, the largest cycle the render functions accept.
    ownUnit_->setMaximumFramesPerSlice(kMaxFrames);
    if (auto s = ownUnit_->initialize()) PVLogOSStatus(s, "AudioUnitInitialize", kFilterPortFile, __LINE__);
    monitor_.setUnitFormat(clientFormat_);
}

PVAudioFilterPort::~PVAudioFilterPort() {
    // Pending work and listeners are stopped, and the port is marked invalid, before the lock is
    // taken. This keeps new callbacks from starting while teardown waits.
    interAppConnection_.cancelHostCheck();
    renderNotify_.cancelRemoval();
    isInvalid_.store(true);
    interAppConnection_.stopListeningForRequests();
    observed_.stopAll();
    // Render functions hold the lock shared while inside; once it is ours, none is, and
    // the invalid flag keeps late cycles out until the units below let go.
    std::unique_lock guard(lock_);
    if (userUnit_) {
        if (interAppConnection_.listenerSet()) interAppConnection_.removeListener(*userUnit_);
        // Returns only once a tap running on the render thread has finished.
        renderNotify_.remove(userUnit_.get());
    }
    if (ownUnit_) {
        if (interAppConnection_.listenerSet()) interAppConnection_.removeListener(*ownUnit_);
        // The unit is stopped and its callback cleared while the lock is still held.
        ownUnit_->stop();
        ownUnit_->setRenderCallback(audio::Scope::Global, 0, {});
    }
    monitor_.shutDown();
    guard.unlock();
    // The processor and buffers are freed only after the units have let go of the port.
    processor_.reset();
    bypass_.release();
    PVAudioBufferListRelease(floatBufferList_);
    PVAudioBufferListRelease(renderNotifyFloatBufferList_);
}

// ---------------------------------------------------------------- formats and units

audio::StreamFormat PVAudioFilterPort::clientFormat() const {
    std::shared_lock guard(lock_);
    return clientFormat_;
}

const PVAudioFilterPort::ProcessBlock& PVAudioFilterPort::processBlock() const {
    // The empty block is never destroyed, so the reference returned stays valid for callers in
    // unit mode.
    static const ProcessBlock& none = *new ProcessBlock;
    return processor_ ? processor_->processBlock() : none;
}

void PVAudioFilterPort::setClientFormat(const audio::StreamFormat& format) {
    PVAssertCondition(
        processor_ != nullptr,
        "The clientFormat property can only be used when you're using PVAudioFilterPort with a process "
        "block",
        kFilterPortFile, __LINE__);
    // The exclusive lock keeps render callbacks out (they output silence) while the converter,
    // monitor, processor and unit formats change together. An unchanged format returns with
    // nothing touched.
    std::unique_lock guard(lock_);
    if (format == clientFormat_) return;
    clientFormat_ = format;
    floatConverter_->setSourceFormat(format);
    monitor_.setSourceFormat(format);
    processor_->configure(format);
    monitor_.clear();
    if (ownUnit_) {
        const bool wasRunning = ownUnit_->running();
        // A running unit is stopped while its formats are set, then started again.
        if (wasRunning) ownUnit_->stop();
        PVAudioFilterPortSetFormat(ownUnit_.get(), audio::Scope::Input, 0, format);
        PVAudioFilterPortSetFormat(ownUnit_.get(), audio::Scope::Output, 1, format);
        if (wasRunning) ownUnit_->start();
    }
    monitor_.setUnitFormat(format);
}

void PVAudioFilterPort::setAudioUnit(std::shared_ptr<audio::OutputUnit> unit) {
    // An unchanged unit returns before the mode check, so setting nullptr in block mode (where
    // userUnit_ is already null) passes.
    if (unit == userUnit_) return;
    PVAssertCondition(
        processor_ == nullptr,
        "You must have initialised this PVAudioFilterPort with an audio unit to use this property", kFilterPortFile,
        __LINE__);
    replaceUserUnit(std::move(unit));
}

void PVAudioFilterPort::updateUserAudioUnitFormat() {
    if (!userUnit_) return;
    audio::StreamFormat out, in;
    // out is the output scope of element 0 (what the unit emits). in is the output scope of
    // element 1 (what it takes from input). A zero sample rate is treated as 44100.
    if (auto s = userUnit_->streamFormat(audio::Scope::Output, 0, &out)) {
        PVLogOSStatus(s, "kAudioUnitProperty_StreamFormat", kFilterPortFile, __LINE__);
        return;
    }
    if (auto s = userUnit_->streamFormat(audio::Scope::Output, 1, &in)) {
        PVLogOSStatus(s, "kAudioUnitProperty_StreamFormat", kFilterPortFile, __LINE__);
        return;
    }
    if (out.sampleRate == 0) out.sampleRate = 44100;
    if (in.sampleRate == 0) in.sampleRate = 44100;
    {
        std::shared_lock read(lock_);
        // A cheap shared-lock check skips the rewrite when nothing changed. An unconfigured bypass
        // still forces it, which is how setBypassed's release takes effect.
        if (out == outBusFormat_ && in == inBusFormat_ && bypass_.configured()) return;
    }
    std::unique_lock guard(lock_);
    outBusFormat_ = out;
    inBusFormat_ = in;
    floatConverter_->setSourceFormat(out);
    monitor_.setSourceFormat(out);
    // The render-notify converter is made on the first call and only re-pointed afterwards.
    if (!renderNotifyFloatConverter_) {
        renderNotifyFloatConverter_ = std::make_unique<PVFloatConverter>(out);
        renderNotifyFloatConverter_->setFloatFormatChannelsPerFrame(2);
    } else {
        renderNotifyFloatConverter_->setSourceFormat(out);
    }
    monitor_.clear();
    bypass_.configure(in, out);
    monitor_.setUnitFormat(out);
}

void PVAudioFilterPort::setBypassed(bool bypassed) {
    // The flag is stored first, so the render functions see the new state before the tap changes.
    bypassed_.store(bypassed);
    PVPort::setIsBypassed(bypassed);
    if (userUnit_) {
        // The captured input of an earlier bypass is stale: start from this cycle's.
        {
            std::unique_lock guard(lock_);
            // The bypass is released under the exclusive lock, so the tap is never in the middle
            // of a capture or replay.
            bypass_.release();
        }
        updateUserAudioUnitFormat();
        // The tap is installed when bypassed and connected by either route. Otherwise its removal
        // is scheduled, but only if nothing else needs it.
        if (bypassed && (pavirelConnected_.load() || iaaConnected_.load())) {
            renderNotify_.cancelRemoval();
            installRenderNotify();
        } else if (!needsRenderNotify()) {
            scheduleRemoveRenderNotify();
        }
    }
}

void PVAudioFilterPort::setLatency(uint32_t frames) {
    latency_.store(frames);
    audio::StreamFormat f;
    {
        std::shared_lock guard(lock_);
        // Block mode uses the client format and unit mode the output bus format. For example, 441
        // frames at 44100 Hz gives 10,000,000 ns.
        f = processor_ ? clientFormat_ : outBusFormat_;
    }
    const double rate = f.sampleRate > 0 ? f.sampleRate : 44100;
    setLatencyInNanoseconds(uint64_t(double(frames) / rate * 1e9));
}

// ---------------------------------------------------------------- controller side

void PVAudioFilterPort::wasAddedToPavirelController(const std::shared_ptr<PVSenderPortController>& controller) {
    // Clearing the node first sets pavirelConnected_ to false and resets the attributes before the
    // base class joins the controller.
    setGraphNode(nullptr);
    PVPublishedAudioPort::wasAddedToPavirelController(controller);
}

void PVAudioFilterPort::connectivityUpdate(bool priorAB, bool priorIAA) {
    const bool ab = pavirelConnected_.load(), iaa = iaaConnected_.load();
    // priorAB and priorIAA are the states before the change. If both the old and new states are
    // all off, there is nothing to announce.
    if (!ab && !iaa && !priorAB && !priorIAA) return;  // nothing was up, nothing is
    PVPortConnectivityChange change(*this, priorAB, priorIAA, ab, iaa);
    change.announce();
    refreshUserUnitFormat();
    updateInterAppAudioHostDetails();
    // When connected, the tap is kept and muting updated. When fully disconnected, muting is
    // updated and a running own unit is stopped. In both cases the notification completes before
    // the units are started for the new state.
    if (ab || iaa) {
        keepRenderNotify(priorAB, ab);
        if (iaa && !priorIAA) PVLog(1, "Inter-App Audio connected to filter port '%s'", name().c_str());
        updateMuteStatus();
    } else {
        updateMuteStatus();
        if (priorIAA)
            fnd::logf(fnd::LogLevel::Notice, "Inter-App Audio disconnected from filter port '%s'",
                      name().c_str());
        if (ownUnit_ && ownUnit_->running()) ownUnit_->stop();
    }
    change.complete(kConnectionsChangedNotification);
    PVRemoteIOUnitStartForPort(userUnit_, ownUnit_, ab, iaa, kFilterPortFile);
}

void PVAudioFilterPort::setGraphNode(const std::shared_ptr<fnd::Object>& node) {
    willChange("graphNode");
    // Observers of the old node's ports go before the node changes, and new ones are added only
    // for a non-null node.
    stopObservingGraphPorts();
    PVPort::setGraphNode(node);
    if (node) observeGraphPorts();
    processGraphNode();
    didChange("graphNode");
}

std::vector<std::shared_ptr<PVPort>> PVAudioFilterPort::sources() const {
    // A node that is not a PVGraphNodeView answers empty lists, and so does a null node.
    auto view = std::dynamic_pointer_cast<PVGraphNodeView>(graphNode());
    return view ? view->sourcePorts() : std::vector<std::shared_ptr<PVPort>>{};
}

std::vector<std::shared_ptr<PVPort>> PVAudioFilterPort::destinations() const {
    auto view = std::dynamic_pointer_cast<PVGraphNodeView>(graphNode());
    return view ? view->destinationPorts() : std::vector<std::shared_ptr<PVPort>>{};
}

void PVAudioFilterPort::portAttributes(uint8_t* upstream, uint8_t* downstream) const {
    *upstream = *downstream = 0;
    auto view = std::dynamic_pointer_cast<PVGraphNodeView>(graphNode());
    if (!view) return;
    for (auto& p : view->upstreamPorts())
        if (p) *upstream |= p->attributes();
    for (auto& p : view->downstreamPorts())
        if (p) *downstream |= p->attributes();
}

void PVAudioFilterPort::observeGraphPorts() {
    auto view = std::dynamic_pointer_cast<PVGraphNodeView>(graphNode());
    if (!view) return;
    // The observers hold a weak reference, so they never keep the port alive and do nothing after
    // it is gone.
    std::weak_ptr<PVAudioFilterPort> weak = weakSelf();
    auto ports = view->upstreamPorts();
    for (auto& p : view->downstreamPorts()) ports.push_back(p);
    observed_.observe(
        ports,
        [weak] {
            auto p = weak.lock();
            if (!p) return;
            uint8_t up = 0, down = 0;
            p->portAttributes(&up, &down);
            // Only the side whose attributes changed is updated.
            if (down != p->downstreamAttributes_) p->setConnectedDownstreamPortAttributes(down);
            if (up != p->upstreamAttributes_) p->setConnectedUpstreamPortAttributes(up);
        },
        [weak] {
            if (auto p = weak.lock()) p->processGraphNode();
        });
}

void PVAudioFilterPort::stopObservingGraphPorts() {
    observed_.stopAll();
}

void PVAudioFilterPort::processGraphNode() {
    // pavirelConnected_ just follows whether a node is set.
    const bool prior = pavirelConnected_.load();
    const bool now = graphNode() != nullptr;
    pavirelConnected_.store(now);
    uint8_t up = 0, down = 0;
    portAttributes(&up, &down);
    setConnectedDownstreamPortAttributes(down);
    setConnectedUpstreamPortAttributes(up);
    if (prior != now) {
        std::weak_ptr<PVAudioFilterPort> weak = weakSelf();
        // The update runs later on the main queue and is skipped if the port is gone by then. IAA
        // is passed as its current value, so only the graph-side change counts as a change.
        dispatch::Queue::main().async([weak, prior] {
            if (auto p = weak.lock()) p->connectivityUpdate(prior, p->iaaConnected_.load());
        });
    }
    if (!now) updateMuteStatus();
}

void PVAudioFilterPort::setConnectedDownstreamPortAttributes(uint8_t attributes) {
    downstreamAttributes_ = attributes;
    updateMuteStatus();
}

void PVAudioFilterPort::updateMuteStatus() {
    PVPortMuteInputs in;
    // The port counts as without destinations only when a node is set and has no destinations. Bit
    // 0x1 of the downstream attributes marks a downstream that plays audio itself.
    in.nodeWithoutDestinations = graphNode() && destinations().empty();
    in.downstreamPlaysItself = downstreamAttributes_ & 0x1;
    applyMuteInputs(in, false, !(downstreamAttributes_ & 0x1));
}

bool PVAudioFilterPort::needsRenderNotify() const {
    // Besides the base class's reasons, the tap is also needed while bypassed with IAA connected.
    return PVPublishedAudioPort::needsRenderNotify() || (bypassed_.load() && iaaConnected_.load());
}

fnd::Value PVAudioFilterPort::valueForKey(const std::string& key) const {
    if (key == "bypassed") return fnd::Value(bypassed());
    return PVPublishedAudioPort::valueForKey(key);
}

// ---------------------------------------------------------------- render paths

audio::Status PVAudioFilterPortCheckPavirelHost(PVAudioFilterPort* port) {
    return port->interAppConnection_.checkPavirelHost();
}

audio::Status PVAudioFilterPortUnitRenderCallback(void* ref, audio::RenderActionFlags* flags,
                                                  const audio::TimeStamp* ts, uint32_t, uint32_t frames,
                                                  audio::BufferList* data) {
    auto* p = static_cast<PVAudioFilterPort*>(ref);
    if (!data) return 0;
    std::shared_lock<std::shared_mutex> guard;
    // try_to_lock keeps the render thread from waiting on the main thread. Failing to get the
    // lock, invalidity, a missing processor or an oversized cycle all give silence.
    if (p) guard = std::shared_lock(p->lock_, std::try_to_lock);
    if (!p || !guard.owns_lock() || p->isInvalid_.load() || !p->processor_ ||
        frames > PVAudioFilterPort::kMaxFrames) {
        PVAudioFilterPortSilence(data);
        *flags |= audio::render::outputIsSilence;
        return 0;
    }
    const audio::StreamFormat& fmt = p->clientFormat_;
    const bool iaa = p->iaaConnected_.load();
    audio::TimeStamp stamp = ts ? *ts : audio::TimeStamp{};

    // The host's input, from element 1 of the own unit.
    if (iaa && p->interAppConnection_.wantsHostCheck()) PVAudioFilterPortCheckPavirelHost(p);
    // Host input is rendered from element 1 only while IAA is connected and the own unit exists. A
    // render failure is logged and gives silence.
    if (iaa && p->iaaConnected_.load() && p->ownUnit_) {
        audio::RenderActionFlags inputFlags = *flags;
        if (auto s = p->ownUnit_->render(&inputFlags, stamp, 1, frames, data)) {
            PVLogOSStatus(s, "AudioUnitRender", kFilterPortFile, __LINE__);
            PVAudioFilterPortSilence(data);
        }
    } else {
        PVAudioFilterPortSilence(data);
    }

    if (p->pavirelConnected_.load()) {
        const double rate = fmt.sampleRate > 0 ? fmt.sampleRate : 44100;
        const uint64_t back = PVHostTicksFromSeconds(double(p->latency_.load()) / rate);
        // While connected through the graph, the timestamp is moved back by the latency, clamped
        // at 0. For example, 441 frames at 44100 Hz subtracts 10 ms of host ticks.
        stamp.hostTime = stamp.hostTime > back ? stamp.hostTime - back : 0;
    }
    uint32_t inputFrames = frames;
    // When the buffer's byte size disagrees with frames × bytesPerFrame, the input frame count
    // comes from the byte size: 2048 bytes at 8 bytes per frame gives 256 frames.
    if (data->count > 0 && fmt.bytesPerFrame > 0 && data->buffers[0].byteSize != frames * fmt.bytesPerFrame)
        inputFrames = data->buffers[0].byteSize / fmt.bytesPerFrame;
    p->processor_->appendInput(data, inputFrames, &stamp);

    float gain = p->audioUnitGain_.load(std::memory_order_relaxed);
    const bool muted = p->muted_.load();
    // Output is produced while IAA is connected, while unmuted, or while the gain is still above
    // kGainOff during a ramp down. The processor runs its blocks in every case, so the monitor
    // keeps getting audio.
    const bool produce = iaa || !muted || gain > PVAudioFilterPort::kGainOff;
    const bool monitor = p->monitor_.wantsAudio();
    p->processor_->processBlocks(p->bypassed_.load(), produce, monitor ? p->monitor_.ring() : nullptr);

    if (produce) {
        p->processor_->takeOutput(data, frames);
        if (!iaa) {
            // The ramp goes toward 0 when muted and toward 1 otherwise. The stored gain carries
            // the ramp over into the next cycle.
            PVGainRampApplyUniform(p->floatConverter_.get(), p->floatBufferList_, data, frames,
                                   PVAudioFilterPort::kRampLength, &gain, muted ? 0.0f : 1.0f);
            p->audioUnitGain_.store(gain, std::memory_order_relaxed);
        }
    } else {
        p->processor_->clearOutput();
        PVAudioFilterPortSilence(data);
        *flags |= audio::render::outputIsSilence;
    }
    return 0;
}

audio::Status PVAudioFilterPortRenderNotify(void* ref, audio::RenderActionFlags* flags,
                                            const audio::TimeStamp*, uint32_t bus, uint32_t frames,
                                            audio::BufferList* data) {
    auto* p = static_cast<PVAudioFilterPort*>(ref);
    // Only the post-render pass of buses 0 and 1 is handled. A cycle where the lock is held
    // elsewhere, or the port is invalid or the cycle is too large, passes unchanged.
    if (!p || !data || !(*flags & audio::render::postRender) || (bus != 0 && bus != 1)) return 0;
    std::shared_lock guard(p->lock_, std::try_to_lock);
    if (!guard.owns_lock()) return 0;  // a format change: this cycle passes as rendered
    if (p->isInvalid_.load() || frames > PVAudioFilterPort::kMaxFrames) return 0;

    if (p->iaaConnected_.load() && p->interAppConnection_.wantsHostCheck())
        PVAudioFilterPortCheckPavirelHost(p);

    // Bus 1 is the unit's input. While bypassed, it is captured so that bus 0's output can be
    // replaced by it below.
    if (bus == 1) {
        if (p->bypassed_.load()) p->bypass_.capture(data, frames);
        return 0;
    }
    if (p->bypassed_.load()) p->bypass_.replay(data, frames);
    const audio::StreamFormat& fmt = p->outBusFormat_;
    if (p->monitor_.wantsAudio()) PVBCopyBL(p->monitor_.ring(), data, nullptr, frames, fmt);

    // The converter and buffer exist only in unit mode, once a format has been read.
    if (!p->renderNotifyFloatConverter_ || !p->renderNotifyFloatBufferList_) return 0;
    float gain = p->audioUnitGain_.load(std::memory_order_relaxed);
    // Muted when IAA is not connected and the port is muted, or when connected through the graph
    // and muted by it.
    const bool muted = (!p->iaaConnected_.load() && p->muted_.load()) ||
                       (p->pavirelConnected_.load() && PVPortIsMutedByPavirel(p));
    if (muted) {
        // Silence is flagged only when the gain was already below kGainOff before this ramp. When
        // unmuted, the ramp up runs only until the gain reaches kGainOn.
        if (gain < PVAudioFilterPort::kGainOff) *flags |= audio::render::outputIsSilence;
        PVGainRampApplyUniform(p->renderNotifyFloatConverter_.get(), p->renderNotifyFloatBufferList_, data,
                               frames, PVAudioFilterPort::kRampLength, &gain, 0.0f);
    } else if (gain < PVAudioFilterPort::kGainOn) {
        PVGainRampApplyUniform(p->renderNotifyFloatConverter_.get(), p->renderNotifyFloatBufferList_, data,
                               frames, PVAudioFilterPort::kRampLength, &gain, 1.0f);
    }
    p->audioUnitGain_.store(gain, std::memory_order_relaxed);
    return 0;
}

audio::Status PVAudioFilterPortMonitorRenderCallback(void* ref, audio::RenderActionFlags* flags,
                                                     const audio::TimeStamp*, uint32_t, uint32_t frames,
                                                     audio::BufferList* data) {
    auto* p = static_cast<PVAudioFilterPort*>(ref);
    if (!data) return 0;
    std::shared_lock<std::shared_mutex> guard;
    if (p) guard = std::shared_lock(p->lock_, std::try_to_lock);
    if (!p || !guard.owns_lock() || p->isInvalid_.load() || frames > PVAudioFilterPort::kMaxFrames) {
        PVAudioFilterPortSilence(data);
        *flags |= audio::render::outputIsSilence;
        return 0;
    }
    // The monitor renders in the client format in block mode and in the output bus format in unit
    // mode.
    p->monitor_.render(flags, frames, data, p->processor_ ? p->clientFormat_ : p->outBusFormat_,
                       p->muted_.load());
    return 0;
}
