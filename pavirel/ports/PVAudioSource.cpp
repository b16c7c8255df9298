/*
 * Turns graph ports into audio sources and installs them on audio elements. PVAudioSource wraps a
 * port and presents its mixer volume, pan and metering as key-value properties.
 * PVLoopbackAudioUnitSource copies a local sender port's output into a ring buffer through its
 * receive callback and plays it back from its render callback, fading in and out of silence.
 * setupElement walks the connection nodes and picks a device-input, loopback or hosted-unit source
 * for each. Hosted units are requested from a provider asynchronously under a watchdog, and a
 * shared set-up object counts outstanding answers before installing the sources in topological
 * order.
 */
#include "pavirel/ports/PVAudioSource.h"

#include <algorithm>
#include <cstring>

#include "pavirel/graph/PVConnectionEdge.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "pavirel/ports/PVSystemInputSource.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"

PVAudioSource::PVAudioSource(std::shared_ptr<PVPort> port, double sampleRate)
    : port_(std::move(port)), sampleRate_(sampleRate) {}

PVAudioSource::~PVAudioSource() = default;

// The raw address is published with release ordering so PVAudioSourceGetOwner can read it with
// acquire ordering without touching the shared_ptr; willChange/didChange bracket the change for
// observers of "owner".
void PVAudioSource::setOwner(const std::shared_ptr<PVAudioUnitSourceOwner>& owner) {
    willChange("owner");
    owner_ = owner;
    ownerAddress_.store(owner.get(), std::memory_order_release);
    didChange("owner");
}

// A muted port reports 0 whatever its stored volume, and so does a source with no port.
double PVAudioSource::volume() const {
    if (!port_ || port_->mixerMuted()) return 0;
    return port_->mixerVolume();
}

double PVAudioSource::pan() const { return port_ ? port_->mixerPan() : 0; }

const PVLevelMeteringBlock& PVAudioSource::levelMeteringBlock() const {
    // Heap-allocated and never freed, so the returned reference stays valid for the whole process,
    // static destruction included.
    static const PVLevelMeteringBlock& none = *new PVLevelMeteringBlock;
    return port_ ? port_->levelMeteringBlock() : none;
}

// volume depends on the mute flags as well because volume() returns 0 while muted; observers of
// these derived keys are notified when the listed port key paths change.
std::vector<std::string> PVAudioSource::keyPathsForValuesAffecting(const std::string& key) const {
    if (key == "pan") return {"port.mixerPan"};
    if (key == "volume") return {"port.mixerVolume", "port.mixerMutedByMuteButton", "port.mixerMutedBySoloButton"};
    if (key == "levelMeteringBlock") return {"port.levelMeteringBlock"};
    return fnd::Object::keyPathsForValuesAffecting(key);
}

std::shared_ptr<fnd::Object> PVAudioSource::objectForKey(const std::string& key) const {
    if (key == "port") return port_;
    return fnd::Object::objectForKey(key);
}

fnd::Value PVAudioSource::valueForKey(const std::string& key) const {
    if (key == "volume") return fnd::Value(volume());
    if (key == "pan") return fnd::Value(pan());
    return fnd::Object::valueForKey(key);
}

PVPort* PVAudioSourceGetPort(const PVAudioSource* source) { return source ? source->port_.get() : nullptr; }

const void* PVAudioSourceGetOwner(const PVAudioSource* source) {
    return source ? source->ownerAddress_.load(std::memory_order_acquire) : nullptr;
}

// Multiplies each buffer by a linear gain start + k*step, clamped to the number of floats the
// buffer holds; null buffers are skipped. Example: start 1, step -0.25, frames 4 gives gains 1,
// 0.75, 0.5, 0.25.
void PVAudioSourceRamp(audio::BufferList* list, uint32_t frames, float start, float step) {
    if (!list) return;
    for (uint32_t b = 0; b < list->count; ++b) {
        auto* d = static_cast<float*>(list->buffers[b].data);
        if (!d) continue;
        const uint32_t n = std::min<uint32_t>(frames, list->buffers[b].byteSize / sizeof(float));
        for (uint32_t k = 0; k < n; ++k) d[k] *= start + float(k) * step;
    }
}

// ------------------------------------------------------------------ loopback source

std::shared_ptr<PVLoopbackAudioUnitSource> PVLoopbackAudioUnitSource::create(const std::shared_ptr<PVPort>& port,
                                                                             double sampleRate) {
    // Only a PVAudioSenderPort can feed a loopback source; any other port fails the assertion.
    auto sender = std::dynamic_pointer_cast<PVAudioSenderPort>(port);
    PVAssertCondition(sender != nullptr, "Expecting local PVAudioSenderPort", "PVLoopbackAudioUnitSource", __LINE__);
    return std::make_shared<PVLoopbackAudioUnitSource>(std::move(sender), sampleRate);
}

// Sets up the ring at kRingBytes and tells the sender the rate and that a loopback reader is
// attached; the destructor reverses the connection before freeing the ring.
PVLoopbackAudioUnitSource::PVLoopbackAudioUnitSource(std::shared_ptr<PVAudioSenderPort> port, double sampleRate)
    : PVAudioSource(port, sampleRate), sender_(std::move(port)), format_(PVAudioStreamFormatStereoFloat(sampleRate)) {
    PVAssertCondition(sender_ != nullptr, "Expecting local PVAudioSenderPort", "PVLoopbackAudioUnitSource", __LINE__);
    PVBInit(&ring_, kRingBytes);
    sender_->setLoopbackSampleRate(sampleRate);
    sender_->setLoopbackConnected(true);
}

PVLoopbackAudioUnitSource::~PVLoopbackAudioUnitSource() {
    sender_->setLoopbackConnected(false);
    if (ring_.buffer) PVBCleanup(&ring_);
}

// Keeps the sender's loopback rate in step with the source rate.
void PVLoopbackAudioUnitSource::setSampleRate(double rate) {
    PVAudioSource::setSampleRate(rate);
    sender_->setLoopbackSampleRate(rate);
}

// Free functions taking the source as void*, so the caller can drive the source through plain
// function pointers.
PVAudioSourceFunctionTable PVLoopbackAudioUnitSource::functionTable() const {
    PVAudioSourceFunctionTable t;
    t.render = PVLoopbackSourceRender;
    t.peek = PVLoopbackSourcePeek;
    t.setPriming = PVLoopbackSourceSetPriming;
    t.isIdle = PVLoopbackSourceIsIdle;
    t.receive = PVLoopbackSourceReceive;
    return t;
}

// Reserves room for frames in the ring, has the sender fill it, and commits the slice only when
// the sender stamped a valid host time; otherwise nothing is produced.
void PVLoopbackSourceReceive(void* source, const audio::TimeStamp* /*ts*/, uint32_t frames) {
    auto* s = static_cast<PVLoopbackAudioUnitSource*>(source);
    audio::BufferList* list = PVBPrepareEmptyBLWithFormat(&s->ring_, s->format_, frames, nullptr);
    if (!list) {
        // Full: what was not played yet is dropped, never the new slice. Receive and render
        // run on the same thread, so clearing (a consumer step) is safe here.
        PVBClear(&s->ring_);
        list = PVBPrepareEmptyBLWithFormat(&s->ring_, s->format_, frames, nullptr);
        if (!list) return;  // a slice larger than the whole ring
    }
    audio::TimeStamp stamp{};
    PVAudioSenderPortReadLoopback(s->sender_.get(), list, frames, &stamp);
    if (stamp.flags & audio::TimeStamp::hostTimeValid) PVBProduceBL(&s->ring_, &stamp);
}

// While priming and already silent, outputs silence without consuming the ring.
void PVLoopbackSourceRender(void* source, audio::BufferList* list, uint32_t frames, const audio::TimeStamp*) {
    auto* s = static_cast<PVLoopbackAudioUnitSource*>(source);
    if (s->priming_ && s->silent_) {
        if (list) PVAudioBufferListSilence(list, 0, frames);
        return;
    }
    // got comes back as the number of frames actually dequeued; any shortfall is padded with
    // silence.
    uint32_t got = frames;
    PVBDequeueBLFrames(&s->ring_, &got, list, nullptr, s->format_);
    if (list && got < frames) PVAudioBufferListSilence(list, got, frames - got);
    // A fade runs only when the silent state flips. Example: going silent with got 256 ramps from
    // 1 toward 0 in steps of -1/256. If got is 0, no ramp is applied but the state still flips.
    const bool wantSilent = s->priming_ || got < frames;
    if (wantSilent == s->silent_) return;
    if (list && got > 0) {
        const float start = s->silent_ ? 0.0f : 1.0f;
        const float target = wantSilent ? 0.0f : 1.0f;
        PVAudioSourceRamp(list, got, start, (target - start) / float(got));
    }
    s->silent_ = wantSilent;
}

// Returns PVBPeekBL's answer for the ring in format_; IsIdle treats a zero answer as idle.
uint32_t PVLoopbackSourcePeek(void* source, audio::TimeStamp* ts) {
    auto* s = static_cast<PVLoopbackAudioUnitSource*>(source);
    return PVBPeekBL(&s->ring_, ts, s->format_);
}

void PVLoopbackSourceSetPriming(void* source, bool priming) {
    static_cast<PVLoopbackAudioUnitSource*>(source)->priming_ = priming;
}

bool PVLoopbackSourceIsIdle(void* source) { return PVLoopbackSourcePeek(source, nullptr) == 0; }

// ------------------------------------------------------------------ building sources

namespace {

// Empty until PVAudioSourceSetProvider is called; setupElement then falls back to the shared
// manager.
std::shared_ptr<PVAudioUnitSourceProvider>& audioSourceProvider() {
    static std::shared_ptr<PVAudioUnitSourceProvider>& provider = *new std::shared_ptr<PVAudioUnitSourceProvider>;
    return provider;
}

// Gives 5 when the port's peer is not a PVPeer; allNodesAreIAA and setupElement both accept 5.
int32_t peerTypeOf(const PVPort& port) {
    auto peer = std::dynamic_pointer_cast<PVPeer>(port.peer());
    return peer ? peer->type() : 5;
}

// Shared by the requests of one set-up; touched on the main thread only.
struct AudioSourceSetup {
    // sources and nodes are parallel vectors. pending counts outstanding work, and completed keeps
    // finish from running twice.
    std::shared_ptr<PVAudioElement> element;
    std::vector<std::shared_ptr<PVAudioSource>> sources;
    std::vector<std::shared_ptr<PVConnectionGraphNode>> nodes;
    std::shared_ptr<PVConnectionGraph> graph;
    PVAudioSource::SourceRecord* record = nullptr;
    std::function<void()> completion;
    int pending = 0;
    bool completed = false;

    // A null source is not added, but it still removes the port's entry from record, so record
    // mirrors what this set-up found.
    void add(const std::shared_ptr<PVAudioSource>& source, const std::shared_ptr<PVConnectionGraphNode>& node) {
        if (source) {
            sources.push_back(source);
            nodes.push_back(node);
        }
        if (record) {
            const uint64_t key = PVAudioSource::portKey(node->port().get());
            if (source)
                (*record)[key] = source;
            else
                record->erase(key);
        }
    }
    // Sorts by each node port's position in the graph's topological order; ports missing from that
    // order rank last, and stable_sort keeps request order among equals. Example: order [A,B] with
    // sources for B, X, A installs A, B, X. Without a graph, every rank is 0 and request order
    // stands.
    void finish() {
        if (completed) return;
        completed = true;
        std::vector<std::shared_ptr<PVPort>> order;
        if (graph) order = PVConnectionEdgeAdditions::topologicallyOrderedPorts(graph->edges());
        const auto rank = [&order](const std::shared_ptr<PVPort>& p) {
            auto it = std::find(order.begin(), order.end(), p);
            return it == order.end() ? order.size() : size_t(it - order.begin());
        };
        std::vector<size_t> index(sources.size());
        for (size_t i = 0; i < index.size(); ++i) index[i] = i;
        std::stable_sort(index.begin(), index.end(),
                         [&](size_t a, size_t b) { return rank(nodes[a]->port()) < rank(nodes[b]->port()); });
        std::vector<std::shared_ptr<PVAudioSource>> s;
        std::vector<std::shared_ptr<fnd::Object>> n;
        for (size_t i : index) {
            s.push_back(sources[i]);
            n.push_back(nodes[i]);
        }
        element->setSources(s, n);
        if (completion) completion();
    }
};

}  // namespace

void PVAudioSourceSetProvider(std::shared_ptr<PVAudioUnitSourceProvider> provider) {
    audioSourceProvider() = std::move(provider);
}

// Recurses into nested sources, so loopbacks held by nested elements can be found and reused; into
// must not be null.
void PVAudioSource::gatherCurrentSources(const PVAudioElement& element, SourceRecord* into) {
    if (!element.answersSources()) return;
    for (auto& s : element.sources()) {
        (*into)[portKey(s->port().get())] = s;
        gatherCurrentSources(*s, into);
    }
}

// Drops every source whose port matches none of the nodes; null nodes match nothing.
void PVAudioSource::removeUnusedSourcesFromElement(PVAudioElement& element, const std::vector<NodePtr>& nodes) {
    std::vector<std::shared_ptr<PVAudioSource>> kept;
    for (auto& s : element.sources())
        for (auto& n : nodes)
            if (n && n->port() == s->port()) {
                kept.push_back(s);
                break;
            }
    element.setSources(kept);
}

// An empty list passes and a null port fails. Peer type 5 passes, and types 0 or 2 pass only with
// a nonzero component type.
bool PVAudioSource::allNodesAreIAA(const std::vector<NodePtr>& nodes) {
    for (auto& n : nodes) {
        const auto& port = n->port();
        if (!port) return false;
        const int32_t type = peerTypeOf(*port);
        if (type == 5) continue;
        if ((type == 0 || type == 2) && port->audioComponentDescription().type != 0) continue;
        return false;
    }
    return true;
}

// Takes the largest per-node total, where each node adds its upstream's total only when every
// upstream node qualifies. Example: node 2 ms with qualifying upstream of 1 ms and 3 ms gives 5
// ms. Nodes must be non-null; null ports are skipped.
uint64_t PVAudioSource::calculateUpstreamLatencyForNodes(const std::vector<NodePtr>& nodes) {
    uint64_t best = 0;
    for (auto& n : nodes) {
        if (!n->port()) continue;
        uint64_t latency = n->port()->latencyInNanoseconds();
        const auto upstream = n->sources();
        if (!upstream.empty() && allNodesAreIAA(upstream)) latency += calculateUpstreamLatencyForNodes(upstream);
        best = std::max(best, latency);
    }
    return best;
}

void PVAudioSource::setupElement(const std::shared_ptr<PVAudioElement>& element, const std::vector<NodePtr>& nodes,
                                 SourceRecord* record, std::function<void()> completion) {
    // Elements that take no sources are left alone, but the completion still runs.
    if (!element || !element->answersSources()) {
        if (completion) completion();
        return;
    }
    SourceRecord current;
    gatherCurrentSources(*element, &current);
    // The rate is read before unused sources are removed, and every new source uses it.
    const double rate = element->sourceSampleRate();
    removeUnusedSourcesFromElement(*element, nodes);
    auto setup = std::make_shared<AudioSourceSetup>();
    setup->element = element;
    setup->record = record;
    setup->completion = std::move(completion);
    if (!nodes.empty() && nodes.front()) setup->graph = nodes.front()->owner();
    setup->pending = 1;  // the walk itself: an answer during it cannot finish early
    for (auto& node : nodes) {
        if (!node || !node->port()) continue;
        const auto port = node->port();
        const PVPortType type = port->type();
        // MIDI port types get no audio source.
        if (type >= PVPortTypeMIDISender && type <= PVPortTypeMIDIReceiver) continue;
        // An existing loopback for the same port is reused rather than created again.
        auto existing = current.count(portKey(port.get())) ? current[portKey(port.get())] : nullptr;
        const int32_t peerType = peerTypeOf(*port);
        if ((peerType == 0 || peerType == 2) && port->audioComponentDescription().type == audio::component::typeOutput) {
            setup->add(PVSystemInputSource::sourceForPort(port, rate), node);  // the device input
            continue;
        }
        if (std::dynamic_pointer_cast<PVAudioSenderPort>(port)) {
            auto loopback = std::dynamic_pointer_cast<PVLoopbackAudioUnitSource>(existing);
            setup->add(loopback ? loopback : PVLoopbackAudioUnitSource::create(port, rate), node);
            continue;
        }
        // Only peer type 0 or 5 with a nonzero component type is requested as a hosted unit; any
        // other port is skipped.
        if ((peerType != 0 && peerType != 5) || port->audioComponentDescription().type == 0) continue;
        std::shared_ptr<PVAudioUnitSourceProvider> provider = audioSourceProvider();
        if (!provider) provider = PVAudioUnitSourceManager::sharedManager();
        ++setup->pending;
        // The answer callback and the watchdog share these flags, so only the first of them acts.
        auto answered = std::make_shared<bool>(false);
        auto abandoned = std::make_shared<bool>(false);
        // Held weakly so a pending callback does not keep the provider alive.
        std::weak_ptr<PVAudioUnitSourceProvider> weakProvider = provider;
        const auto owner = element->sourceOwner();
        provider->audioUnitSourceForPort(
            port, rate, owner ? owner : element, [setup, node, answered, abandoned, weakProvider](std::shared_ptr<PVAudioSource> s) {
                // A repeated answer is ignored.
                if (*answered) return;
                *answered = true;
                if (*abandoned) {
                    // Too late: the set-up completed without it.
                    if (auto p = weakProvider.lock(); p && s) p->giveBackSource(s);
                    return;
                }
                --setup->pending;
                setup->add(s, node);
                // A hosted unit's audio is older than the time it renders by its own latency
                // and that of the inter-app chain feeding it: its output time is moved back
                // by all of it, so sources aligned by host time line up.
                if (auto hosted = std::dynamic_pointer_cast<PVAudioUnitSource>(s))
                    hosted->setTotalUpstreamLatency(calculateUpstreamLatencyForNodes({node}));
                // A hosted effect hears its own upstream through its mixer: set that up too.
                if (s && s->answersSources() && !node->sources().empty()) {
                    // The nested set-up counts as pending, so this set-up finishes only after it
                    // completes; both write to the same record.
                    ++setup->pending;
                    setupElement(s, node->sources(), setup->record, [setup] {
                        if (--setup->pending == 0) setup->finish();
                    });
                }
                if (setup->pending == 0) setup->finish();
            });
        // An answer delivered during the call needs no watchdog.
        if (!*answered) {
            const std::string peerName = port->peer() ? port->peer()->name() : std::string("(null)");
            const std::string portName = port->name();
            // After kHostedRequestWatchdog, an unanswered request is abandoned and its pending
            // count released; a late answer is then given back to the provider.
            dispatch::Queue::main().after(kHostedRequestWatchdog, [setup, answered, abandoned, peerName, portName] {
                if (*answered) return;
                PVLog(1, "FAILED AQUIRING INTERAPPAUDIOSROUCE FOR PORT %s(%s)", peerName.c_str(), portName.c_str());
                // Complete with what was found rather than leave the graph waiting forever.
                *abandoned = true;
                if (--setup->pending == 0) setup->finish();
            });
        }
    }
    // Releases the walk's own count; if every request was answered during the walk, the set-up
    // finishes here.
    if (--setup->pending == 0) setup->finish();
}
