/*
 * Implements a receiver port that takes audio from the upstream ports of a connection graph
 * through a PVMixer, passes it through a fading mute, and can copy it to a system output unit for
 * monitoring. setGraphNode rebuilds one audio source per upstream port in audioSources_, which is
 * keyed by PVAudioSource::portKey. It then watches those upstream ports for latency and attribute
 * changes and posts added, removed and connections-changed notices by comparing the old and new
 * port lists. On the render thread, PVAudioReceiverPortReceive and PVAudioReceiverPortEndTimeSlice
 * fill a monitor ring, and PVAudioReceiverPortMonitorRender drains it. Main-thread changes take
 * mutex_; render code only try-locks it and reads its flags from atomics. Ports must be made
 * through create(), because setUp needs shared_from_this.
 */
#include "pavirel/ports/PVAudioReceiverPort.h"

#include <algorithm>
#include <cstring>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioUnitSource.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "platform/audio/Component.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// Source name passed to every PVLogOSStatus call in this file.
constexpr const char* kReceiverFile = "PVAudioReceiverPort";

// Format used by the mixer and client until setClientFormat is given another one.
audio::StreamFormat receiverDefaultFormat() { return PVAudioStreamFormatStereoFloat(44100); }

// What the port's notices about one upstream port carry: the port itself.
fnd::Dictionary receiverPortInfo(const std::shared_ptr<PVPort>& port) {
    fnd::Dictionary info;
    info.setObject("port", port);
    return info;
}

// Ring capacity is kMonitorFrames frames plus 2048 spare bytes; with non-interleaved data each
// channel fills its own buffer, so the count is scaled by channels. For example, a two-channel
// non-interleaved float format (4 bytes per frame) needs 8 × kMonitorFrames + 2048 bytes.
uint32_t monitorRingBytes(const audio::StreamFormat& f) {
    return f.bytesPerFrame * PVAudioReceiverPort::kMonitorFrames * (f.isNonInterleaved() ? f.channelsPerFrame : 1) +
           2048;
}

}  // namespace

// setUp calls shared_from_this and self(), which only work once a shared_ptr owns the object, so
// construction and set-up are split here.
std::shared_ptr<PVAudioReceiverPort> PVAudioReceiverPort::create(const std::string& name, const std::string& title) {
    auto port = std::make_shared<PVAudioReceiverPort>();
    port->setUp(name, title);
    return port;
}

PVAudioReceiverPort::PVAudioReceiverPort() = default;

// The session rate is read once here for the mixer; later route changes reach it through
// updateSampleRate.
void PVAudioReceiverPort::setUp(const std::string& name, const std::string& title) {
    const double rate = audio::Session::shared().sampleRate();
    setName(name);
    setTitle(title);
    setType(PVPortTypeAudioReceiver);
    setAttributes(1);
    mixer_ = PVMixer::create(receiverDefaultFormat(), rate);
    mixer_->setPort(std::static_pointer_cast<PVAudioReceiverPort>(shared_from_this()));
    // The observers capture a weak pointer, so the mixer's observations never keep the port alive.
    std::weak_ptr<PVAudioReceiverPort> weak = self();
    auto changed = [weak](const fnd::KeyValueChange&) {
        if (auto p = weak.lock()) {
            fnd::NotificationCenter::defaultCenter().post(kConnectionsChangedNotification, p);
            // connected() depends on hasActiveSources, so the monitor unit is started or stopped
            // to follow it.
            if (p->automaticMonitoring()) p->startOrStopMonitor();
        }
    };
    mixerObservations_.push_back(mixer_->observe("hasActiveSources", fnd::ObservingOptions::None, changed));
    mixerObservations_.push_back(mixer_->observe("sources", fnd::ObservingOptions::None, [weak](const fnd::KeyValueChange&) {
        if (auto p = weak.lock()) fnd::NotificationCenter::defaultCenter().post(kConnectionsChangedNotification, p);
    }));
    // This runs before audioMute_ exists, so the mute is skipped here and created next with the
    // format just set; scratchBuffer_ is still null, so the equal-format early return cannot fire.
    setClientFormat(receiverDefaultFormat());
    const auto peerObject = peer();
    // The mute's label names the peer, or "(null)" when there is none, plus the port name.
    audioMute_ = std::make_shared<PVAudioMute>(
        true, clientFormat_, 0.05,
        "MUTE FOR RECEIVER PORT " + (peerObject ? peerObject->name() : std::string("(null)")) + "(" + name + ")");
    observeSession();
    observeHostedUnits();
}

// Relays the three PVAudioUnitSource notices as this port's own notices, with the upstream port in
// the userInfo.
void PVAudioReceiverPort::observeHostedUnits() {
    std::weak_ptr<PVAudioReceiverPort> weak = self();
    auto& center = fnd::NotificationCenter::defaultCenter();
    const std::pair<const char*, const char*> passedOn[] = {
        {PVAudioUnitSource::kWillInitializeNotification, kPortInterAppAudioUnitWillInitializeNotification},
        {PVAudioUnitSource::kConnectedNotification, kPortInterAppAudioUnitConnectedNotification},
        {PVAudioUnitSource::kDisconnectedNotification, kPortInterAppAudioUnitDisconnectedNotification}};
    // Observers are registered for any sender (nullptr), so each callback must filter by source.
    for (const auto& [theirs, ours] : passedOn)
        hostedUnitTokens_.push_back(center.addObserver(theirs, nullptr, [weak, name = ours](const fnd::Notification& n) {
            auto p = weak.lock();
            auto source = std::dynamic_pointer_cast<PVAudioSource>(n.objectRef);
            // Dropped when the port is gone, or when the sender is not a PVAudioSource with a
            // port.
            if (!p || !source || !source->port()) return;
            // Only for a source this port holds: other receivers' sources are theirs.
            auto it = p->audioSources_.find(PVAudioSource::portKey(source->port().get()));
            if (it == p->audioSources_.end() || it->second != source) return;
            fnd::NotificationCenter::defaultCenter().post(name, p, receiverPortInfo(source->port()));
        }));
}

// Keeps the monitor unit in step with session interruptions and route changes.
void PVAudioReceiverPort::observeSession() {
    std::weak_ptr<PVAudioReceiverPort> weak = self();
    auto& session = audio::Session::shared();
    sessionTokens_.push_back(session.addInterruptionObserver([weak](const fnd::Dictionary& info) {
        auto p = weak.lock();
        if (!p) return;
        // When an interruption begins, the monitor stops if it would be playing; when it ends, the
        // monitor restarts only if the session sets the should-resume option.
        if (info[audio::Session::interruptionTypeKey].integerValue() ==
            int64_t(audio::Session::InterruptionType::Began)) {
            if (p->automaticMonitoring() && p->connected() && p->monitorUnit_) p->monitorUnit_->stop();
            return;
        }
        if (!(info[audio::Session::interruptionOptionKey].integerValue() &
              audio::Session::interruptionOptionShouldResume))
            return;
        // The restart is checked again on the main queue, because monitoring or the connection may
        // have changed since the interruption ended.
        dispatch::Queue::main().async([weak] {
            auto q = weak.lock();
            if (!q || !q->automaticMonitoring() || !q->connected() || !q->monitorUnit_) return;
            if (audio::Status st = q->monitorUnit_->start())
                PVLogOSStatus(st, "AudioOutputUnitStart", kReceiverFile, __LINE__);
        });
    }));
    // A new route may run at another rate: the sources follow the session's.
    sessionTokens_.push_back(session.addRouteChangeObserver([weak](const fnd::Dictionary&) {
        // Deferred to the main queue, like the resume path, so the mixer's rate is only changed
        // from there.
        dispatch::Queue::main().async([weak] {
            if (auto p = weak.lock()) p->updateSampleRate();
        });
    }));
}

// Clearing the node through setGraphNode posts removed notices for every former upstream port.
void PVAudioReceiverPort::wasRemovedFromPavirelController(const std::shared_ptr<fnd::Object>&) {
    controller_.reset();
    setGraphNode(std::shared_ptr<fnd::Object>());
}

// Observers go first, so no callback runs into a half-destroyed port.
PVAudioReceiverPort::~PVAudioReceiverPort() {
    for (auto token : sessionTokens_) audio::Session::shared().removeObserver(token);
    for (auto& token : hostedUnitTokens_) fnd::NotificationCenter::defaultCenter().removeObserver(token);
    // The unit is stopped before the ring it reads from is freed below.
    if (monitorUnit_) {
        monitorUnit_->stop();
        monitorUnit_.reset();
    }
    for (auto& t : mixerObservations_)
        if (t) t->invalidate();
    // leaveGraph posts the final removed notices. Here weak_from_this no longer locks, so they
    // carry only the raw address.
    leaveGraph();
    PVBCleanup(&monitorBuffer_);
    PVAudioBufferListRelease(scratchBuffer_);
    PVAudioBufferListRelease(monitorMixBuffer_);
    PVAudioBufferListRelease(monitorScratchBuffer_);
}

// Observers of "connected" are told again whenever the mixer's active sources change.
std::vector<std::string> PVAudioReceiverPort::keyPathsForValuesAffecting(const std::string& key) const {
    if (key == "connected") return {kMixerActiveSourcesKeyPath};
    return PVPort::keyPathsForValuesAffecting(key);
}

// True when a graph node is set or when the mixer still has active sources, for example ones that
// are fading out.
bool PVAudioReceiverPort::connected() const {
    return hasGraphNode_.load() || (mixer_ && mixer_->hasActiveSources());
}

fnd::Value PVAudioReceiverPort::valueForKey(const std::string& key) const {
    if (key == "pavirelConnected") return fnd::Value(pavirelConnected());
    if (key == "interAppAudioConnected") return fnd::Value(interAppAudioConnected());
    if (key == "connectedPortAttributes") return fnd::Value(int64_t(connectedPortAttributes_));
    if (key == "connectedToSelf") return fnd::Value(connectedToSelf_);
    if (key == "latency") return fnd::Value(latency());
    return PVPort::valueForKey(key);
}

std::shared_ptr<fnd::Object> PVAudioReceiverPort::objectForKey(const std::string& key) const {
    if (key == "mixer") return mixer_;
    return PVPort::objectForKey(key);
}

// Walks the mixer's sources and their upstream sources in order, appending as it goes, and returns
// true at the first PVAudioUnitSource. For example, pending [A] with A's sources [B], where B is
// hosted, gives: i=0 appends B, i=1 returns true. Duplicates are not filtered; the 1024 cap stops
// the list from growing without bound.
bool PVAudioReceiverPort::interAppAudioConnected() const {
    if (!connected() || !mixer_) return false;
    std::vector<std::shared_ptr<PVAudioSource>> pending = mixer_->sources();
    for (size_t i = 0; i < pending.size(); ++i) {
        if (std::dynamic_pointer_cast<PVAudioUnitSource>(pending[i])) return true;
        for (auto& upstream : pending[i]->sources())
            if (upstream && pending.size() < 1024) pending.push_back(upstream);
    }
    return false;
}

// Returns an empty unit when no source is held for the port or when that source is not a
// hosted-unit source.
PVHostedAudioUnit PVAudioReceiverPort::audioUnitForSourcePort(const PVPort* sourcePort) const {
    auto it = audioSources_.find(PVAudioSource::portKey(sourcePort));
    if (it == audioSources_.end()) return {};
    auto hosted = std::dynamic_pointer_cast<PVAudioUnitSource>(it->second);
    return hosted ? hosted->audioUnit() : PVHostedAudioUnit{};
}

// Empties the source's own upstream list.
void PVAudioReceiverPort::cleanupSource(const std::shared_ptr<PVAudioSource>& source) {
    if (source) source->setSources({});
}

// Lock-free liveness check for the monitor render callback: a relaxed atomic load and the mixer's
// plain-function query.
bool PVAudioReceiverPortIsLive(const PVAudioReceiverPort* port) {
    return port && (port->hasGraphNode_.load(std::memory_order_relaxed) || PVMixerHasActiveSources(port->mixer_.get()));
}

// Used before a node change, so the notices compare against the ports the port actually fed from.
std::vector<std::shared_ptr<PVPort>> PVAudioReceiverPort::previousSourcePorts() const {
    if (graphNode_.lock()) return sources();
    // The node is already gone (its graph let go of it first): the ports it fed the port
    // from are those of the sources recorded for it.
    std::vector<std::shared_ptr<PVPort>> out;
    for (const auto& [key, source] : audioSources_)
        if (source && source->port() && std::find(out.begin(), out.end(), source->port()) == out.end())
            out.push_back(source->port());
    return out;
}

// Only the direct source nodes of the graph node, not the ones further upstream; empty without a
// node.
std::vector<std::shared_ptr<PVPort>> PVAudioReceiverPort::sources() const {
    std::vector<std::shared_ptr<PVPort>> out;
    auto node = std::dynamic_pointer_cast<PVConnectionGraphNode>(graphNode_.lock());
    if (!node) return out;
    for (auto& n : node->sources())
        if (n && n->port()) out.push_back(n->port());
    return out;
}

// Same as the completion form, with no completion.
void PVAudioReceiverPort::setGraphNode(const std::shared_ptr<fnd::Object>& node) { setGraphNode(node, nullptr); }

// Observation stops first, so a latency change cannot rebuild sources while the port is being
// taken apart.
void PVAudioReceiverPort::leaveGraph() {
    stopObservingUpstreamPorts();
    // Captured while graphNode_ is still set, so the list comes from the node when it is alive.
    const std::vector<std::shared_ptr<PVPort>> previousPorts = previousSourcePorts();
    // A moved-from map is valid but unspecified, so the clear makes it empty for certain.
    const auto previousSources = std::move(audioSources_);
    audioSources_.clear();
    graphNode_.reset();
    hasGraphNode_.store(false);
    connectedPortAttributes_ = 0;
    connectedToSelf_ = false;
    // The new port list is empty, so every previous port gets a removed notice.
    postSourcePortChanges(previousPorts, previousSources, {});
    // Nothing pulls a port that is going away: its sources go back at once, unfaded, and
    // a hosted unit among them is given up now rather than when someone else wants it.
    if (mixer_) mixer_->releaseAllSources();
}

// Posts the difference between two port lists. For example, previous [A,B] and now [B,C] post
// added C, then removed A, then connections-changed. If A's source was a hosted unit with a
// non-empty audio unit, an inter-app disconnected notice and cleanupSource come before A's removed
// notice.
void PVAudioReceiverPort::postSourcePortChanges(
    const std::vector<std::shared_ptr<PVPort>>& previousPorts,
    const std::unordered_map<uint64_t, std::shared_ptr<PVAudioSource>>& previousSources,
    const std::vector<std::shared_ptr<PVPort>>& nowPorts) {
    auto& center = fnd::NotificationCenter::defaultCenter();
    // A port being destroyed is named by its address alone: nothing may hold it any more.
    const std::shared_ptr<fnd::Object> me = weak_from_this().lock();
    // Every notice names this port by raw address, plus a strong reference when one can still be
    // had.
    auto post = [&](const char* name, fnd::Dictionary info) {
        fnd::Notification n;
        n.name = name;
        n.object = static_cast<const fnd::Object*>(this);
        n.objectRef = me;
        n.userInfo = std::move(info);
        center.post(n);
    };
    for (auto& p : nowPorts)
        if (std::find(previousPorts.begin(), previousPorts.end(), p) == previousPorts.end())
            post(kPortAddedNotification, receiverPortInfo(p));
    for (auto& p : previousPorts) {
        if (std::find(nowPorts.begin(), nowPorts.end(), p) != nowPorts.end()) continue;
        // A dropped source whose hosted unit is live: its disconnection is this port's news.
        auto it = previousSources.find(PVAudioSource::portKey(p.get()));
        auto hosted = it == previousSources.end() ? nullptr : std::dynamic_pointer_cast<PVAudioUnitSource>(it->second);
        if (hosted && !hosted->audioUnit().empty()) {
            post(kPortInterAppAudioUnitDisconnectedNotification, receiverPortInfo(p));
            cleanupSource(hosted);
        }
        post(kPortRemovedNotification, receiverPortInfo(p));
    }
    // Posted even when no port was added or removed.
    post(kConnectionsChangedNotification, {});
}

// Replaces the graph node and the sources built from it. The will/did-change pairs wrap the whole
// change, so observers see the new node, sources and connected value together.
void PVAudioReceiverPort::setGraphNode(const std::shared_ptr<fnd::Object>& object, Completion completion) {
    willChange("graphNode");
    willChange("sources");
    willChange("connected");
    // Taken before graphNode_ changes; after that, previousSourcePorts would describe the new
    // node.
    const std::vector<std::shared_ptr<PVPort>> previousPorts = previousSourcePorts();
    auto node = std::dynamic_pointer_cast<PVConnectionGraphNode>(object);
    PVPort::setGraphNode(object);
    graphNode_ = object;
    // Read lock-free by PVAudioReceiverPortIsLive on the render thread.
    hasGraphNode_.store(node != nullptr);

    stopObservingUpstreamPorts();
    uint8_t attributes = 0;
    bool toSelf = false;
    upstreamAttributes(node, &attributes, &toSelf);
    setConnectedPortAttributes(attributes);
    connectedToSelf_ = toSelf;

    // Copied rather than moved, so the hosted units of dropped sources can still be found when the
    // notices are posted.
    const auto previousSources = audioSources_;
    audioSources_.clear();
    // Completions always run on the main queue with a null error, at whatever point the setup step
    // calls done.
    auto done = [completion] {
        dispatch::Queue::main().async([completion] {
            if (completion) completion(nullptr);
        });
    };
    // sourceSetup_ replaces the default PVAudioSource::setupElement when it is set.
    if (sourceSetup_)
        sourceSetup_(mixer_, node, &audioSources_, done);
    else
        PVAudioSource::setupElement(mixer_, node ? node->sources() : std::vector<std::shared_ptr<PVConnectionGraphNode>>{},
                                    &audioSources_, done);

    // Observers are attached only after the sources are rebuilt, so a callback fired now sees the
    // new set.
    observeUpstreamPorts(node);
    postSourcePortChanges(previousPorts, previousSources, sources());
    didChange("connected");
    didChange("sources");
    didChange("graphNode");
}

// ORs together the attributes of every port upstream of this one. For example, upstream ports with
// 0x1 and 0x4 give 0x5. toSelf is set when an upstream port shares this port's peer.
void PVAudioReceiverPort::upstreamAttributes(const std::shared_ptr<PVConnectionGraphNode>& node, uint8_t* attributes,
                                             bool* toSelf) const {
    *attributes = 0;
    *toSelf = false;
    if (!node) return;
    std::shared_ptr<PVConnectionGraphNode> mine;
    // The graph without intermediate ports is preferred, so the walk reaches the ports behind any
    // intermediate ones.
    if (auto graph = node->owner()) {
        auto plain = graph->graphWithoutIntermediatePorts();
        if (plain) mine = plain->nodeForPort(this);
    }
    if (!mine) mine = node;  // a node the graph does not list (yet): walk it as it is
    const auto ownPeer = peer();
    // The uint64_t argument of the callback is unused.
    mine->iterateUpstreamNodes([&](const std::shared_ptr<PVConnectionGraphNode>& n, uint64_t) {
        if (!n->port()) return;
        if (ownPeer && n->port()->peer() == ownPeer) *toSelf = true;
        *attributes |= n->port()->attributes();
    });
}

// Tokens are invalidated before the list is cleared, so no callback runs for a port that is no
// longer upstream.
void PVAudioReceiverPort::stopObservingUpstreamPorts() {
    for (auto& [port, tokens] : observedPorts_)
        for (auto& t : tokens)
            if (t) t->invalidate();
    observedPorts_.clear();
}

// Adds one pair of observations for each distinct upstream port.
void PVAudioReceiverPort::observeUpstreamPorts(const std::shared_ptr<PVConnectionGraphNode>& node) {
    if (!node) return;
    std::weak_ptr<PVAudioReceiverPort> weak = self();
    node->iterateUpstreamNodes([&](const std::shared_ptr<PVConnectionGraphNode>& n, uint64_t) {
        const auto& port = n->port();
        if (!port) return;
        // Linear check, so a port reached by several paths is observed only once.
        for (auto& [p, tokens] : observedPorts_)
            if (p == port) return;
        std::vector<fnd::ObservationToken> tokens;
        // A new latency means the sources' upstream latencies are taken again.
        tokens.push_back(port->observe("latencyInNanoseconds", fnd::ObservingOptions::None,
                                       [weak](const fnd::KeyValueChange&) {
                                           if (auto p = weak.lock()) p->rebuildSources();
                                       }));
        // New attributes only change what the port reports, never the sources.
        tokens.push_back(port->observe("attributes", fnd::ObservingOptions::None, [weak](const fnd::KeyValueChange&) {
            auto p = weak.lock();
            if (!p) return;
            uint8_t attributes = 0;
            bool toSelf = false;
            p->upstreamAttributes(std::dynamic_pointer_cast<PVConnectionGraphNode>(p->graphNode_.lock()), &attributes,
                                  &toSelf);
            // Set only on a real change, so observers of the attributes are not told of a no-op.
            if (attributes != p->connectedPortAttributes_) p->setConnectedPortAttributes(attributes);
        }));
        observedPorts_.emplace_back(port, std::move(tokens));
    });
}

// Rebuilds with the same node, but unlike setGraphNode it posts no notices and has no completion
// to report.
void PVAudioReceiverPort::rebuildSources() {
    auto node = std::dynamic_pointer_cast<PVConnectionGraphNode>(graphNode_.lock());
    audioSources_.clear();
    if (sourceSetup_)
        sourceSetup_(mixer_, node, &audioSources_, [] {});
    else
        PVAudioSource::setupElement(mixer_, node ? node->sources() : std::vector<std::shared_ptr<PVConnectionGraphNode>>{},
                                    &audioSources_, [] {});
}

// Swaps in a new scratch buffer and pushes the format to the mixer, the monitor path and the mute.
void PVAudioReceiverPort::setClientFormat(const audio::StreamFormat& format) {
    // Equal formats are compared byte for byte; the first call always goes on, because
    // scratchBuffer_ is still null then.
    if (scratchBuffer_ && std::memcmp(&format, &clientFormat_, sizeof format) == 0) return;
    // Allocation and the later release happen outside the lock. This keeps the locked section
    // short, since render code that fails its try_lock skips monitoring for that slice.
    audio::BufferList* scratch = PVAudioBufferListCreate(format, kMaxFrames);
    ++scratchAllocations_;
    {
        // The swap leaves the old buffer in scratch, which is released after the lock is dropped.
        std::lock_guard guard(mutex_);
        clientFormat_ = format;
        std::swap(scratch, scratchBuffer_);
        mixer_->setClientFormat(format, audio::Session::shared().sampleRate());
        // In mixed mode the ring holds the client format, so it is rebuilt (dropping its contents)
        // and the unit's input follows. In separate mode only the converter's source changes,
        // because the monitor stays in float.
        if (automaticMonitoring_.load()) {
            if (receiveMixedAudio_.load()) {
                monitorFormat_ = format;
                PVBCleanup(&monitorBuffer_);
                PVBInit(&monitorBuffer_, monitorRingBytes(monitorFormat_));
                if (monitorUnit_) monitorUnit_->setStreamFormat(audio::Scope::Input, 0, monitorFormat_);
            } else if (monitorFloatConverter_) {
                monitorFloatConverter_->setSourceFormat(format);
            }
        }
        if (audioMute_) audioMute_->setAudioFormat(format);
    }
    // Frees the buffer that was replaced.
    PVAudioBufferListRelease(scratch);
}

// Chooses the ring's format; both callers hold mutex_.
void PVAudioReceiverPort::prepareMonitorFormat() {
    if (receiveMixedAudio_.load()) {
        monitorFloatConverter_.reset();
        releaseMonitorBuffers();
        monitorFormat_ = clientFormat_;
        return;
    }
    // Separate delivery: the sources are summed in float at the client's own rate.
    monitorFloatConverter_ = std::make_unique<PVFloatConverter>(clientFormat_);
    // The float format is forced to two channels, because the render code sums exactly two channel
    // buffers.
    monitorFloatConverter_->setFloatFormatChannelsPerFrame(2);
    monitorFormat_ = monitorFloatConverter_->floatingPointAudioDescription();
    // The float buffers are allocated once, for kMaxFrames frames, and kept until
    // releaseMonitorBuffers.
    if (!monitorMixBuffer_) monitorMixBuffer_ = PVAudioBufferListCreate(monitorFormat_, kMaxFrames);
    if (!monitorScratchBuffer_) monitorScratchBuffer_ = PVAudioBufferListCreate(monitorFormat_, kMaxFrames);
}

// Null pointers make prepareMonitorFormat allocate new buffers next time.
void PVAudioReceiverPort::releaseMonitorBuffers() {
    PVAudioBufferListRelease(monitorMixBuffer_);
    PVAudioBufferListRelease(monitorScratchBuffer_);
    monitorMixBuffer_ = monitorScratchBuffer_ = nullptr;
}

// Switches between one mixed delivery and one delivery per source, and re-plans the monitor path
// to match.
void PVAudioReceiverPort::setReceiveMixedAudio(bool mixed) {
    // Compared without the lock; the value only changes under it.
    if (receiveMixedAudio_.load() == mixed) return;
    std::lock_guard guard(mutex_);
    receiveMixedAudio_.store(mixed);
    mixer_->setReceiveMixedAudio(mixed);
    // Without monitoring there is no ring or unit to re-plan.
    if (!automaticMonitoring_.load()) return;
    prepareMonitorFormat();
    // The old ring holds frames in the previous format, so it is replaced rather than reused.
    PVBCleanup(&monitorBuffer_);
    PVBInit(&monitorBuffer_, monitorRingBytes(monitorFormat_));
    if (monitorUnit_) monitorUnit_->setStreamFormat(audio::Scope::Input, 0, monitorFormat_);
}

// Creates or tears down the monitor output unit.
void PVAudioReceiverPort::setAutomaticMonitoring(bool on) {
    if (automaticMonitoring_.load() == on) return;
    std::shared_ptr<audio::OutputUnit> stopped;
    {
        std::lock_guard guard(mutex_);
        automaticMonitoring_.store(on);
        // Failures below are logged and set-up goes on; a missing unit just leaves monitorUnit_
        // null, which startOrStopMonitor then ignores.
        if (on && !monitorUnit_) {
            prepareMonitorFormat();
            PVBInit(&monitorBuffer_, monitorRingBytes(monitorFormat_));
            // A system remote I/O output unit; its render callback gets this port's raw pointer as
            // its reference.
            audio::ComponentDescription d{audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                          audio::component::manufacturerSystem};
            std::shared_ptr<audio::Unit> unit;
            audio::Component* c = audio::Component::find(d);
            // When no such component is found, noDevice is logged and no unit is made.
            audio::Status st = c ? c->newInstance(&unit) : audio::status::noDevice;
            if (st) PVLogOSStatus(st, "AudioComponentInstanceNew", kReceiverFile, __LINE__);
            monitorUnit_ = std::dynamic_pointer_cast<audio::OutputUnit>(unit);
            if (monitorUnit_) {
                if ((st = monitorUnit_->setStreamFormat(audio::Scope::Input, 0, monitorFormat_)))
                    PVLogOSStatus(st, "kAudioUnitProperty_StreamFormat", kReceiverFile, __LINE__);
                if ((st = monitorUnit_->setRenderCallback(audio::Scope::Global, 0, {PVAudioReceiverPortMonitorRender, this})))
                    PVLogOSStatus(st, "kAudioUnitProperty_SetRenderCallback", kReceiverFile, __LINE__);
                if ((st = monitorUnit_->setMaximumFramesPerSlice(kMaxFrames)))
                    PVLogOSStatus(st, "AudioUnitSetProperty(kAudioUnitProperty_MaximumFramesPerSlice", kReceiverFile,
                                  __LINE__);
                if ((st = monitorUnit_->initialize())) PVLogOSStatus(st, "AudioUnitInitialize", kReceiverFile, __LINE__);
            }
        } else if (!on && monitorUnit_) {
            // Moved out under the lock, so render-side code sees no unit from here on.
            stopped = std::move(monitorUnit_);
        }
    }
    if (stopped) {
        // Stopped outside the lock: the unit's render thread may be waiting on it.
        stopped->stop();
        stopped.reset();
        // The ring, converter and float buffers are freed only after the unit has stopped, under
        // the lock that render code try-locks.
        std::lock_guard guard(mutex_);
        PVBCleanup(&monitorBuffer_);
        monitorFloatConverter_.reset();
        releaseMonitorBuffers();
        return;
    }
    // A new unit plays only if the port is already connected.
    if (on) startOrStopMonitor();
}

// Makes the monitor unit run exactly while connected() holds.
void PVAudioReceiverPort::startOrStopMonitor() {
    if (!monitorUnit_) return;
    if (connected()) {
        if (!monitorUnit_->running())
            if (audio::Status st = monitorUnit_->start()) PVLogOSStatus(st, "AudioOutputUnitStart", kReceiverFile, __LINE__);
    } else {
        monitorUnit_->stop();
    }
}

// The fade duration stays set on the shared mute for later calls.
void PVAudioReceiverPort::muteWithFadeDuration(double seconds, PVAudioMute::Completion completion) {
    audioMute_->setFadeDuration(seconds);
    audioMute_->muteWithCompletion(std::move(completion));
}

void PVAudioReceiverPort::unmuteWithFadeDuration(double seconds, PVAudioMute::Completion completion) {
    audioMute_->setFadeDuration(seconds);
    audioMute_->unmuteWithCompletion(std::move(completion));
}

// Mutes or unmutes every hosted-unit source and calls completion once, either when all have
// confirmed or after 0.5 s with an error.
void PVAudioReceiverPort::changeHostedSources(const std::shared_ptr<PVConnectionGraphNode>& node, bool mute,
                                              const char* function, Completion completion) {
    // Shared by every confirmation and the timer; done makes finish run only once.
    struct Pending {
        int count = 0;
        bool done = false;
        dispatch::Cancellable timer;
        Completion completion;
        void finish(const fnd::Error* error) {
            if (done) return;
            done = true;
            timer.cancel();
            if (completion) completion(error);
        }
    };
    // Held by each callback, so it outlives this call.
    auto pending = std::make_shared<Pending>();
    pending->completion = std::move(completion);
    std::vector<std::shared_ptr<PVAudioSource>> targets;
    for (auto& s : mixer_->sources()) {
        if (!s->isHostedUnitSource()) continue;
        // When muting, sources whose port is in node are skipped, so they stay audible.
        if (mute && node && node->containsSourcePort(s->port().get())) continue;
        targets.push_back(s);
    }
    // Set before any request goes out, so a confirmation that arrives at once counts down from the
    // full total.
    pending->count = int(targets.size());
    for (auto& s : targets) {
        // For example, with 3 targets and 2 confirmations, the timer reports "Timed out"; the
        // third, late confirmation reaches 0 but finish does nothing.
        auto confirm = [pending](const fnd::Error*) {
            if (--pending->count == 0) pending->finish(nullptr);
        };
        if (mute)
            s->muteWithCompletion(confirm);
        else
            s->unmuteWithCompletion(confirm);
    }
    // No targets, or every confirmation arrived during the loop: finish with no error (finish
    // ignores a repeat).
    if (pending->count == 0) {
        pending->finish(nullptr);
        return;
    }
    if (pending->done) return;
    const std::string name = function;
    // The log line names the function passed in.
    pending->timer = dispatch::Queue::main().after(0.5, [pending, name] {
        if (pending->done) return;
        fnd::log(name + " timed out");
        const fnd::Error error(fnd::kOSStatusErrorDomain, -50, "Timed out");
        pending->finish(&error);
    });
}

void PVAudioReceiverPort::muteSourcesNotInGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node,
                                                    Completion completion) {
    changeHostedSources(node, true, "-[PVAudioReceiverPort muteSourcesNotInGraphNode:completion:]_block_invoke",
                        std::move(completion));
}

void PVAudioReceiverPort::unmuteSourcesWithCompletion(Completion completion) {
    changeHostedSources(nullptr, false, "-[PVAudioReceiverPort unmuteSourcesWithCompletion:]_block_invoke",
                        std::move(completion));
}

namespace {
// A step's end for the controller, whatever error the operation reports.
PVAudioReceiverPort::Completion receiverStepEnd(PVGraphReceiverPort::Done done) {
    // Adapts a Done to a Completion and drops the error, so the step ends even after a timeout.
    return [done = std::move(done)](const fnd::Error*) {
        if (done) done();
    };
}
}  // namespace

// The Done overloads below forward to the Completion forms through receiverStepEnd.
void PVAudioReceiverPort::muteSourcesNotInGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node,
                                                    Done done) {
    muteSourcesNotInGraphNode(node, receiverStepEnd(std::move(done)));
}

void PVAudioReceiverPort::muteWithFadeDuration(double seconds, Done done) {
    muteWithFadeDuration(seconds, receiverStepEnd(std::move(done)));
}

void PVAudioReceiverPort::setGraphNode(const std::shared_ptr<PVConnectionGraphNode>& node, Done done) {
    setGraphNode(std::shared_ptr<fnd::Object>(node), receiverStepEnd(std::move(done)));
}

void PVAudioReceiverPort::unmuteWithFadeDuration(double seconds, Done done) {
    unmuteWithFadeDuration(seconds, receiverStepEnd(std::move(done)));
}

void PVAudioReceiverPort::unmuteSources(Done done) {
    unmuteSourcesWithCompletion(receiverStepEnd(std::move(done)));
}

// Sources follow the session's current rate.
void PVAudioReceiverPort::updateSampleRate() { mixer_->setSourceSampleRate(audio::Session::shared().sampleRate()); }

// ------------------------------------------------------------------ render threads

namespace {

// Appends `frames` frames of `list` (in `format`) with the slice's time to the monitor ring.
void produceMonitor(PVCircularBuffer* ring, const audio::BufferList* list, uint32_t frames,
                    const audio::TimeStamp* timeStamp, const audio::StreamFormat& format) {
    // A ring without storage, when monitoring is off or torn down, takes nothing.
    if (!ring->buffer) return;
    PVBCopyBL(ring, list, timeStamp, frames, format);  // no room: the slice is dropped, the ring kept
}

}  // namespace

// Render-thread entry: fills list from the mixer, applies the mute, and feeds the monitor. In
// separate mode it is called once per source port.
void PVAudioReceiverPortReceive(PVAudioReceiverPort* port, const PVPort* sourcePort, audio::BufferList* list,
                                uint32_t frames, const audio::TimeStamp* timeStamp) {
    if (!port || !list) return;
    // Clamped, so the kMaxFrames-sized float buffers below are never overrun.
    frames = std::min(frames, PVAudioReceiverPort::kMaxFrames);
    const bool mixed = port->receiveMixedAudio_.load(std::memory_order_relaxed);
    // Separate delivery without a source port yields silence.
    if (!mixed && !sourcePort) {
        list->clear();
        return;
    }
    // The mixer gets a copy of the time stamp, so the caller's value is untouched.
    audio::TimeStamp delivered = timeStamp ? *timeStamp : audio::TimeStamp{};
    // Mixed mode renders every source (null port); separate mode renders only sourcePort's.
    PVMixerRender(port->mixer_.get(), mixed ? nullptr : sourcePort, list, frames, timeStamp ? &delivered : nullptr);
    // The mute acts on what the mixer produced, so monitoring hears the faded audio too.
    PVAudioMuteProcessAudio(list, frames, port->audioMute_.get());
    if (!port->automaticMonitoring_.load(std::memory_order_relaxed)) return;
    // If the lock is busy, only monitoring is skipped for this call; the delivered audio is
    // already done.
    std::unique_lock guard(port->mutex_, std::try_to_lock);
    if (!guard.owns_lock()) return;
    // Mixed audio is already one stream in the monitor format.
    if (mixed) {
        produceMonitor(&port->monitorBuffer_, list, frames, timeStamp, port->monitorFormat_);
        return;
    }
    // Separate delivery: sum each source into the slice's float mix.
    if (!port->monitorFloatConverter_ || !port->monitorMixBuffer_ || !port->monitorScratchBuffer_) return;
    // The scratch holds this source's audio converted to two float channels.
    float* scratch[2] = {static_cast<float*>(port->monitorScratchBuffer_->buffers[0].data),
                         static_cast<float*>(port->monitorScratchBuffer_->buffers[1].data)};
    if (!PVFloatConverterToFloat(port->monitorFloatConverter_.get(), list, scratch, frames)) return;
    float* mix[2] = {static_cast<float*>(port->monitorMixBuffer_->buffers[0].data),
                     static_cast<float*>(port->monitorMixBuffer_->buffers[1].data)};
    // The first source of a slice clears the mix and records the slice's time and length;
    // EndTimeSlice clears the flag.
    if (!port->monitorSliceStarted_) {
        for (auto* m : mix) std::memset(m, 0, frames * sizeof(float));
        port->monitorSliceStarted_ = true;
        port->monitorSliceTime_ = timeStamp ? *timeStamp : audio::TimeStamp{};
        port->monitorSliceFrames_ = frames;
    }
    // Later sources add no more than the first one's length. For example, with 512 frames first
    // and 256 now, only 256 are added.
    const uint32_t n = std::min(frames, port->monitorSliceFrames_);
    for (int c = 0; c < 2; ++c)
        for (uint32_t k = 0; k < n; ++k) mix[c][k] += scratch[c][k];
}

// Render-thread end of a slice: flushes the float mix built by PVAudioReceiverPortReceive to the
// ring.
void PVAudioReceiverPortEndTimeSlice(PVAudioReceiverPort* port, const audio::TimeStamp*) {
    if (!port) return;
    PVMixerEndTimeSlice(port->mixer_.get());
    // Nothing was summed in this slice, for example in mixed mode.
    if (!port->monitorSliceStarted_) return;
    // Cleared before the try_lock, so the next slice starts fresh even when this mix is dropped
    // because the lock was busy.
    port->monitorSliceStarted_ = false;
    std::unique_lock guard(port->mutex_, std::try_to_lock);
    if (!guard.owns_lock() || !port->monitorMixBuffer_) return;
    // A copy, so trimming byteSize leaves the stored list's sizes alone.
    audio::BufferList slice = *port->monitorMixBuffer_;
    // Four bytes per float sample with one channel per buffer; for example, 512 frames give 2048
    // bytes.
    for (uint32_t b = 0; b < slice.count; ++b) slice.buffers[b].byteSize = port->monitorSliceFrames_ * 4;
    produceMonitor(&port->monitorBuffer_, &slice, port->monitorSliceFrames_, &port->monitorSliceTime_,
                   port->monitorFormat_);
}

// Output unit callback: plays what the ring holds, trimmed to keep latency low and padded with
// leading silence.
audio::Status PVAudioReceiverPortMonitorRender(void* ref, audio::RenderActionFlags* flags, const audio::TimeStamp*,
                                               uint32_t, uint32_t frames, audio::BufferList* data) {
    auto* port = static_cast<PVAudioReceiverPort*>(ref);
    if (!port) return audio::status::ok;
    // try_lock only, so the audio thread never waits on main-thread changes.
    std::unique_lock guard(port->mutex_, std::defer_lock);
    // When the port is not live or the lock is busy, the slice is flagged as silence.
    if (!PVAudioReceiverPortIsLive(port) || !guard.try_lock()) {
        *flags |= audio::render::outputIsSilence;
        return audio::status::ok;
    }
    // The ring holds the monitor format, at its own rate in either delivery mode.
    const audio::StreamFormat& format = port->monitorFormat_;
    uint32_t available = PVBPeekBL(&port->monitorBuffer_, nullptr, format);
    // More than two frames over the need drops the oldest. For example, frames 256 and available
    // 1000 drop 744, leaving 256; available 258 drops nothing.
    if (available > frames + 2) {
        uint32_t drop = available - frames;
        PVBDequeueBLFrames(&port->monitorBuffer_, &drop, nullptr, nullptr, format);
        available -= drop;
    }
    // A copy, so advancing its pointers leaves the caller's list intact.
    audio::BufferList copy = *data;
    // On underrun, silence comes first and the ring's frames follow it. For example, frames 256
    // and available 100 give 156 frames of zeros, then 100 dequeued.
    if (available < frames) {
        const uint32_t silence = (frames - available) * format.bytesPerFrame;
        for (uint32_t b = 0; b < copy.count; ++b) {
            const uint32_t n = std::min(silence, copy.buffers[b].byteSize);
            std::memset(copy.buffers[b].data, 0, n);
            copy.buffers[b].data = static_cast<uint8_t*>(copy.buffers[b].data) + n;
            copy.buffers[b].byteSize -= n;
        }
    }
    // With one or two spare frames, only frames are taken; the rest wait for the next slice.
    if (available > 0) {
        uint32_t n = std::min(available, frames);
        PVBDequeueBLFrames(&port->monitorBuffer_, &n, &copy, nullptr, format);
    }
    return audio::status::ok;
}
