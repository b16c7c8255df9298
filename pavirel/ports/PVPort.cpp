/*
 * Models one port of a peer app: its name, type and peer, its binary record, its observable state,
 * and its links into the connection graph. The peer is held weakly and locked on each use, so a
 * port whose peer is gone acts as local. Records are written from the port's fields and read back
 * through PVWritePortRecord and PVReadPortRecord. The static readers pull single fields straight
 * from a raw record without building a port. Most setters announce a change only when the value
 * differs, and a few announce every time. Free helpers at the end map port types, sort orders and
 * four-character codes.
 */
#include "pavirel/ports/PVPort.h"

#include <typeinfo>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/graph/PVConnectionGraphPipeline.h"
#include "pavirel/ports/PVSenderPortServices.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/StableHash.h"
#include "platform/foundation/Utf8.h"

namespace {

// Multiplier that folds the port type into identifiers, so one name under different types gives
// different values.
constexpr uint32_t kTypeFactor = 2237;
constexpr const char* kStandinName = "Stand-in port";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Characters of UTF-8 text (code points; invalid bytes count one each).
size_t characterCount(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first `limit` characters of UTF-8 text.
std::string firstCharacters(const std::string& s, size_t limit) {
    size_t n = 0;
    // Cuts just before the lead byte of character number limit + 1. Shorter text comes back whole,
    // and a limit of 0 gives an empty string for any non-empty text.
    for (size_t i = 0; i < s.size(); ++i) {
        if ((uint8_t(s[i]) & 0xC0) != 0x80) {
            if (n == limit) return s.substr(0, i);
            ++n;
        }
    }
    return s;
}

void removeAll(std::string& s, const std::string& what) {
    // An empty pattern would match forever at position 0. After each erase the search resumes
    // where the match was, so a match formed by joining the pieces around it is not removed.
    if (what.empty()) return;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

PVPort::PVPort() = default;
PVPort::~PVPort() = default;

uint32_t PVPort::numericIdentifierForName(const std::string& name, PVPortType type) {
    // Unsigned arithmetic, so the sum wraps modulo 2^32.
    return fnd::stableHash32(name) + uint32_t(type) * kTypeFactor;
}

uint64_t PVPort::numericIdentifierForPortName(const std::string& name, const std::string& peerName,
                                              PVPortType type) {
    // The port name and the peer name are hashed as one string, without a separator.
    return fnd::stableHashAppend(fnd::stableHash(name), peerName) + uint64_t(uint32_t(type)) * kTypeFactor;
}

std::shared_ptr<PVPort> PVPort::portWithPeer(const std::shared_ptr<PVPortPeer>& peer, std::span<const uint8_t> record,
                                             PVPortType type) {
    // Peer and type are set before the record is read, so a failed parse still has a peer to
    // report to. The caller gets null in that case.
    auto port = std::make_shared<PVPort>();
    port->setPeer(peer);
    port->setType(type);
    if (!port->loadFromDataRepresentation(record)) {
        const std::string line = fnd::format("Unable to parse PVPort data representation from peer %s",
                                             peer ? peer->peerDescription().c_str() : "(null)");
        if (peer)
            peer->reportRefusedRecord("Unable to parse PVPort data representation", line);
        else
            fnd::log(fnd::LogLevel::Notice, line);
        return nullptr;
    }
    return port;
}

std::shared_ptr<PVPort> PVPort::standinPortWithPeer(const std::shared_ptr<PVPortPeer>& peer, PVPortType type,
                                                    const std::string& name) {
    auto port = std::make_shared<PVPort>();
    port->setPeer(peer);
    port->setType(type);
    if (!name.empty() && name != kStandinName) {
        port->setName(name);
        port->setTitle(name);
    }
    port->isStandin_ = true;
    return port;
}

std::optional<std::string> PVPort::portNameFromDataRepresentation(std::span<const uint8_t> b) {
    if (b.size() < 4) return std::nullopt;
    // Layout read here: byte 0 is the header length, byte 1 the name length, and bytes 2–3 the
    // title length, low byte first. The name starts right after the header. For example, a header
    // of 40, a name of 5 and a title of 300 need at least 345 bytes, and the name is bytes 40–44.
    const size_t header = b[0], name = b[1], title = size_t(b[2]) | size_t(b[3]) << 8;
    if (b.size() < header + name + title) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(b.data()) + header, name);
}

audio::ComponentDescription PVPort::portAudioComponentDescriptionFromDataRepresentation(std::span<const uint8_t> b) {
    // The three component fields are little-endian words at offsets 9, 13 and 17, so the header
    // must run past byte 20. Otherwise an all-zero description is returned.
    if (b.size() < 21 || b[0] <= 20) return {};
    auto r32 = [&](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    };
    audio::ComponentDescription d;
    d.manufacturer = r32(9);
    d.type = r32(13);
    d.subtype = r32(17);
    return d;
}

bool PVPort::isVirtualPortFromDataRepresentation(std::span<const uint8_t> b) {
    // The flag byte sits at offset 35, which must lie inside both the buffer and the header.
    return b.size() >= 36 && b[0] >= 36 && b[35] != 0;
}

std::string PVPort::simplifiedTitleForPeerName(const std::string& peerName, const std::string& title) {
    // Steps: remove every copy of the peer name, remove parentheses and trim. If what is left is
    // 10 characters or fewer, it is returned as it is. Otherwise each word is shortened, and words
    // without digits are dropped from the end until fewer than three remain. The first and last
    // words that survive are joined. For example, "Big Synth Module Out" becomes Big/Syn/Mod/Out,
    // then loses Out and Mod, and gives "Big Syn".
    if (title.empty()) return "";
    std::string t = title;
    removeAll(t, peerName);
    t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '(' || c == ')'; }), t.end());
    size_t b = 0, e = t.size();
    while (b < e && isSpace(t[b])) ++b;
    while (e > b && isSpace(t[e - 1])) --e;
    t = t.substr(b, e - b);
    if (characterCount(t) <= 10) return t;

    std::vector<std::string> words;
    for (size_t start = 0;;) {
        const size_t sp = t.find(' ', start);
        words.push_back(t.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        if (sp == std::string::npos) break;
        start = sp + 1;
    }
    // A lone word keeps up to 8 characters. With several words, each keeps 3.
    const size_t limit = words.size() == 1 ? 8 : 3;
    for (auto& w : words) {
        std::string s = w;
        const size_t digit = s.find_first_of("0123456789");
        // A word is cut before its first digit, then PVFirstIntegerInString's value is appended,
        // so the number survives the truncation.
        if (digit != std::string::npos) s.erase(digit);
        s = firstCharacters(s, limit);
        if (PVStringContainsDigit(w)) s += std::to_string(uint64_t(PVFirstIntegerInString(w)));
        w = s;
    }
    for (size_t i = words.size(); i-- > 0;) {
        if (words.size() < 3) break;
        if (i >= words.size() || PVStringContainsDigit(words[i])) continue;
        const std::string gone = words[i];
        // Every copy of the word goes, not just this one. The list can therefore shrink past i,
        // which the range check on the next pass skips.
        words.erase(std::remove(words.begin(), words.end(), gone), words.end());
    }
    if (words.empty()) return "";
    return words.size() > 1 ? words.front() + " " + words.back() : words.front();
}

// Holds the fields beyond the basic ones. They serve both as the values written out and as
// defaults when a record's short header lacks them.
PVPortRecord PVPort::laterFields() const {
    PVPortRecord r;
    r.latencyInNanoseconds = latencyInNanoseconds();
    r.isMultiInstanceCopy = isCopy_;
    r.isMultiInstancePrototype = isPrototype_;
    r.prototypePortName = prototypeName_;
    r.hidden = hidden_;
    r.isIntermediatePort = isIntermediate_;
    r.intermediatePortIndex = intermediateIndex_;
    r.isVirtualPort = isVirtual_;
    return r;
}

std::vector<uint8_t> PVPort::dataRepresentationWithResourceHost(PVPortResourceHost* host) const {
    PVPortRecord r = laterFields();
    r.name = name_.value_or("");
    r.title = title_;
    auto peer = peer_.lock();
    // The icon is added to the resource host only when a host is given and the peer is not
    // virtual.
    if (host && !(peer && peer->isVirtualPeer())) {
        if (PVPortImage image = icon()) r.iconID = host->addImageResource(image);
    }
    r.attributes = attributes_;
    const audio::ComponentDescription d = audioComponentDescription();
    r.manufacturer = d.manufacturer;
    r.componentType = d.type;
    r.componentSubtype = d.subtype;
    return PVWritePortRecord(r);
}

bool PVPort::loadFromDataRepresentation(std::span<const uint8_t> record) {
    isStandin_ = false;
    // Fields a short header lacks keep their current values.
    const auto r = PVReadPortRecord(record, laterFields());
    if (!r) return false;
    setName(r->name);
    setTitle(r->title);
    setIconID(r->iconID);
    // A description already set is kept. One is taken from the record only if the header is long
    // enough to hold the component fields, the same bound the static reader uses.
    if (description_.type == 0 && r->headerLength >= 21) {
        audio::ComponentDescription d;
        d.manufacturer = r->manufacturer;
        d.type = r->componentType;
        d.subtype = r->componentSubtype;
        setAudioComponentDescription(d);
    }
    setAttributes(r->attributes);
    setLatencyInNanoseconds(r->latencyInNanoseconds);
    isCopy_ = r->isMultiInstanceCopy;
    isPrototype_ = r->isMultiInstancePrototype;
    prototypeName_ = r->prototypePortName;
    hidden_ = r->hidden;
    isIntermediate_ = r->isIntermediatePort;
    intermediateIndex_ = r->intermediatePortIndex;
    isVirtual_ = r->isVirtualPort;
    return true;
}

void PVPort::setPeer(const std::shared_ptr<PVPortPeer>& peer) {
    // An expired peer locks to null, so setting null on a port whose peer is gone announces
    // nothing.
    if (peer_.lock() == peer) return;
    willChange("peer");
    peer_ = peer;
    didChange("peer");
}

std::string PVPort::name() const {
    if (name_) return *name_;
    return isStandin_ ? kStandinName : "";
}

void PVPort::setName(const std::string& name) {
    if (name_ && *name_ == name) return;
    willChange("name");
    name_ = name;
    didChange("name");
}

void PVPort::setTitle(const std::string& title) { setObservable("title", title_, title); }

uint32_t PVPort::numericIdentifier() const {
    // A stored non-zero identifier wins. Otherwise one is derived from the name and type, and with
    // no name the result is 0.
    if (numericIdentifier_) return numericIdentifier_;
    if (name_) return numericIdentifierForName(*name_, type_);
    return 0;
}

uint32_t PVPort::uniqueIdentifier() const {
    auto peer = peer_.lock();
    // The peer's name is mixed in and the 64-bit value is cut to 32 bits. Without a name or a live
    // peer, this returns the stored field, not the derived identifier.
    if (name_ && peer) return uint32_t(numericIdentifierForPortName(*name_, peer->name(), type_));
    return numericIdentifier_;
}

void PVPort::setAudioComponentDescription(const audio::ComponentDescription& d) {
    // Compared byte by byte, so a change in any field counts and is announced.
    if (std::memcmp(&d, &description_, sizeof d) == 0) return;
    willChange("audioComponentDescription");
    description_ = d;
    didChange("audioComponentDescription");
}

PVPortImage PVPort::icon() const {
    // The peer's loaded image for iconID_ wins over the locally set icon_.
    if (auto peer = peer_.lock())
        if (PVPortImage image = peer->imageResource(iconID_)) return image;
    return icon_;
}

void PVPort::setIcon(PVPortImage image) { setAlways("icon", icon_, std::move(image)); }

// MIDI ports never report hidden, whatever the record said.
bool PVPort::isHidden() const { return PVPortTypeIsMIDI(type_) ? false : hidden_; }

namespace {
bool PVPortSameList(const std::vector<std::weak_ptr<PVPort>>& held, const std::vector<std::shared_ptr<PVPort>>& ports) {
    // Equal only if the lengths match and each weak entry still locks to the same port. An expired
    // entry matches no live port.
    if (held.size() != ports.size()) return false;
    for (size_t i = 0; i < ports.size(); ++i)
        if (held[i].lock() != ports[i]) return false;
    return true;
}
}  // namespace

void PVPort::setSourcesRecursive(const std::vector<std::shared_ptr<PVPort>>& ports) {
    if (PVPortSameList(sourcesRecursive_, ports)) return;
    willChange("sourcesRecursive");
    sourcesRecursive_.assign(ports.begin(), ports.end());
    didChange("sourcesRecursive");
}

void PVPort::setDestinationsRecursive(const std::vector<std::shared_ptr<PVPort>>& ports) {
    if (PVPortSameList(destinationsRecursive_, ports)) return;
    willChange("destinationsRecursive");
    destinationsRecursive_.assign(ports.begin(), ports.end());
    didChange("destinationsRecursive");
}

void PVPort::setAssociatedGraphNode(const std::shared_ptr<fnd::Object>& node) {
    willChange("associatedGraphNode");
    associatedGraphNode_ = node;
    didChange("associatedGraphNode");
}

void PVPort::setGraphNode(const std::shared_ptr<fnd::Object>& node) {
    willChange("graphNode");
    graphNode_ = node;
    didChange("graphNode");
}

bool PVPort::canReceiveMIDI() const {
    return canReceiveMIDI_ || PVIsMIDICapableAudioUnitType(audioComponentDescription().type) ||
           type_ == PVPortTypeMIDIReceiver;
}

void PVPort::setMixerMuteFlag(const char* key, bool& flag, bool other, bool v) {
    if (v == flag) return;
    // mixerMuted is announced around the change when the flags' OR moves away from it.
    const bool mutedChanges = (v || other) != mixerMuted();
    if (mutedChanges) willChange("mixerMuted");
    setAlways(key, flag, v);
    if (mutedChanges) didChange("mixerMuted");
}

void PVPort::setMixerMutedByMuteButton(bool v) { setMixerMuteFlag("mixerMutedByMuteButton", mutedByMute_, mutedBySolo_, v); }

void PVPort::setMixerMutedBySoloButton(bool v) { setMixerMuteFlag("mixerMutedBySoloButton", mutedBySolo_, mutedByMute_, v); }

void PVPort::setIsMutedByPavirel(bool v) {
    // Announced even when unchanged. The value is stored through an atomic so
    // PVPortIsMutedByPavirel can read it without the observing machinery.
    willChange("isMutedByPavirel");
    mutedByPavirel_.store(v, std::memory_order_relaxed);
    didChange("isMutedByPavirel");
}

PVPipelineList PVPort::pipelines() const {
    // The graph node itself, or the view of it that the sender and filter ports are given.
    const auto object = graphNode_.lock();
    if (auto node = std::dynamic_pointer_cast<PVConnectionGraphNode>(object)) return node->pipelines();
    if (auto view = std::dynamic_pointer_cast<PVGraphNodeView>(object)) return view->pipelines();
    return {};
}

namespace {
// Null entries are skipped. Type 0 means audio and type 1 means MIDI, as the two callers below
// pass them.
std::vector<uint32_t> PVPortPipelineIDs(const PVPipelineList& pipelines, int32_t type) {
    std::vector<uint32_t> ids;
    for (const auto& p : pipelines)
        if (p && p->type() == type) ids.push_back(p->identifier());
    return ids;
}

// Matches by isEqual rather than by pointer, and returns set.size() when nothing matches.
size_t PVPortPipelineIndex(const PVPipelineList& set, const PVConnectionGraphPipeline& pipeline) {
    for (size_t i = 0; i < set.size(); ++i)
        if (set[i]->isEqual(pipeline)) return i;
    return set.size();
}
}  // namespace

std::vector<uint32_t> PVPort::audioPipelineIDs() const { return PVPortPipelineIDs(pipelines(), 0); }

std::vector<uint32_t> PVPort::MIDIPipelineIDs() const { return PVPortPipelineIDs(pipelines(), 1); }

void PVPort::addPipeline(const char* key, PVPipelineList& set, const std::shared_ptr<PVConnectionGraphPipeline>& p) {
    // Null pipelines and pipelines equal to one already held are ignored. An insert is announced
    // at the end index for observers of `key`.
    if (!p || PVPortPipelineIndex(set, *p) != set.size()) return;
    const std::vector<size_t> at{set.size()};
    willChange(fnd::KeyValueChangeKind::Insertion, at, key);
    set.push_back(p);
    didChange(fnd::KeyValueChangeKind::Insertion, at, key);
}

void PVPort::removePipeline(const char* key, PVPipelineList& set,
                            const std::shared_ptr<PVConnectionGraphPipeline>& p) {
    // Removes the held pipeline that isEqual matches, which may be a different object from `p`,
    // and announces its index.
    if (!p) return;
    const size_t index = PVPortPipelineIndex(set, *p);
    if (index == set.size()) return;
    const std::vector<size_t> at{index};
    willChange(fnd::KeyValueChangeKind::Removal, at, key);
    set.erase(set.begin() + std::ptrdiff_t(index));
    didChange(fnd::KeyValueChangeKind::Removal, at, key);
}

void PVPort::addAssociatedAudioConnectionPipeline(const std::shared_ptr<PVConnectionGraphPipeline>& p) {
    addPipeline("associatedAudioConnectionPipelines", audioPipelines_, p);
}

void PVPort::removeAssociatedAudioConnectionPipeline(const std::shared_ptr<PVConnectionGraphPipeline>& p) {
    removePipeline("associatedAudioConnectionPipelines", audioPipelines_, p);
}

void PVPort::addAssociatedMIDIConnectionPipeline(const std::shared_ptr<PVConnectionGraphPipeline>& p) {
    addPipeline("associatedMIDIConnectionPipelines", MIDIPipelines_, p);
}

void PVPort::removeAssociatedMIDIConnectionPipeline(const std::shared_ptr<PVConnectionGraphPipeline>& p) {
    removePipeline("associatedMIDIConnectionPipelines", MIDIPipelines_, p);
}

bool PVPort::setAncestorPort(std::shared_ptr<PVPort> ancestor) {
    // Walks up the proposed ancestor's chain. If this port appears in it, the change would form a
    // cycle, so it is refused and nothing changes. A null ancestor clears the link.
    for (const PVPort* p = ancestor.get(); p; p = p->ancestorPort_.get())
        if (p == this) return false;
    setAlways("ancestorPort", ancestorPort_, std::move(ancestor));
    return true;
}

std::vector<std::shared_ptr<PVPort>> PVPort::multiInstanceSiblings() const {
    std::vector<std::shared_ptr<PVPort>> out;
    auto peer = peer_.lock();
    // A prototype's family goes by its own name (its record may leave the prototype-name
    // field empty); without a name there is no family, rather than every unrelated port.
    const std::string family = isPrototype_ && prototypeName_.empty() ? name() : prototypeName_;
    if (!peer || family.empty()) return out;
    for (auto& p : peer->portsOfType(type_)) {
        if (!p || p.get() == this) continue;
        // Siblings are ports of the same type on the same peer that are named after the family or
        // name it as their prototype. This port itself is left out.
        if (p->name() == family || p->prototypePortName() == family) out.push_back(p);
    }
    return out;
}

std::shared_ptr<PVPort> PVPort::prototypePort() {
    // A prototype is its own prototype. A copy finds the first port of its type whose name matches
    // prototypeName_. Anything else gets null.
    if (isPrototype_) return std::static_pointer_cast<PVPort>(shared_from_this());
    auto peer = peer_.lock();
    if (!isCopy_ || !peer) return nullptr;
    for (auto& p : peer->portsOfType(type_))
        if (p && p->name() == prototypeName_) return p;
    return nullptr;
}

void PVPort::didLoadResource(const PVPortPeer* peer, uint32_t resourceID) {
    // Only resources from this port's own live peer count. The announcement changes no stored
    // value. It makes observers read the image again through the peer. If both IDs are equal, only
    // icon is announced.
    if (!peer || peer != peer_.lock().get()) return;
    if (resourceID == iconID_) {
        willChange("icon");
        didChange("icon");
    } else if (resourceID == pipelineIconID_) {
        willChange("pipelineIcon");
        didChange("pipelineIcon");
    }
}

bool PVPort::isEqual(const PVPort& other) const {
    if (this == &other) return true;
    if (typeid(*this) != typeid(other)) return false;  // a stand-in never equals a real port
    auto a = peer_.lock(), b = other.peer_.lock();
    // Two ports with no peer, or pointers to the same peer, count as the same peer. Different peer
    // objects are compared with isEqualToPeer.
    const bool samePeer = a == b || (a && b && a->isEqualToPeer(*b));
    return samePeer && type_ == other.type_ && name_ == other.name_;
}

std::string PVPort::description() const {
    static const char* names[] = {"Audio Receiver", "Audio Filter", "Audio Sender",
                                  "MIDI Sender",    "MIDI Filter",  "MIDI Receiver"};
    // Type values 0–5 index the names in this order. Any other value prints as "Type n".
    const std::string typeName = type_ >= 0 && type_ <= 5 ? names[type_] : "Type " + std::to_string(type_);
    auto peer = peer_.lock();
    const audio::ComponentDescription d = audioComponentDescription();
    const std::string desc = d.type ? " " + PVStringFromAudioComponentDescription(d) : "";
    char tail[64];
    // The tail adds the numeric identifier and the object's address, giving for example "<Audio
    // Sender Port peer:name 123 0x…>".
    std::snprintf(tail, sizeof tail, " %lu %p>", (unsigned long)numericIdentifier(), static_cast<const void*>(this));
    return "<" + typeName + " Port " + (peer ? peer->peerDescription() : std::string("(local)")) + ":" + name() +
           desc + tail;
}

std::string PVPort::simplifiedTitle() const {
    auto peer = peer_.lock();
    return simplifiedTitleForPeerName(peer ? peer->name() : "", title_);
}

fnd::Value PVPort::valueForKey(const std::string& key) const {
    if (key == "name") return name_ ? fnd::Value(*name_) : fnd::Value();
    if (key == "title") return fnd::Value(title_);
    if (key == "attributes") return fnd::Value(int64_t(attributes_));
    if (key == "iconID") return fnd::Value(int64_t(iconID_));
    if (key == "latencyInNanoseconds") return fnd::Value(uint64_t(latency_));
    if (key == "launchState") return fnd::Value(int64_t(launchState_));
    if (key == "mixerMuted") return fnd::Value(mixerMuted());
    if (key == "isMutedByPavirel") return fnd::Value(isMutedByPavirel());
    if (key == "connected") return fnd::Value(connected());
    return fnd::Object::valueForKey(key);
}

std::shared_ptr<fnd::Object> PVPort::objectForKey(const std::string& key) const {
    if (key == "ancestorPort") return ancestorPort_;
    return fnd::Object::objectForKey(key);
}

std::vector<std::string> PVPort::keyPathsForValuesAffecting(const std::string& key) const {
    // Tells observers that icon changes with iconID, and that pipelines change with either
    // pipeline list or with the graph node.
    if (key == "icon") return {"iconID"};
    if (key == "pipelines")
        return {"associatedAudioConnectionPipelines", "associatedMIDIConnectionPipelines", "graphNode"};
    return fnd::Object::keyPathsForValuesAffecting(key);
}

// Types 3 to 5 are the three MIDI kinds, matching the description table.
bool PVPortTypeIsMIDI(PVPortType type) { return type >= 3 && type <= 5; }

int32_t PVPortTypeSortOrder(PVPortType type) {
    // MIDI types sort before audio ones, senders first in each group. An unknown type sorts last,
    // at INT32_MAX.
    switch (type) {
    case PVPortTypeMIDISender: return 0;
    case PVPortTypeMIDIFilter: return 1;
    case PVPortTypeMIDIReceiver: return 2;
    case PVPortTypeAudioSender: return 3;
    case PVPortTypeAudioFilter: return 4;
    case PVPortTypeAudioReceiver: return 5;
    default: return 2147483647;
    }
}

bool PVPortIsMutedByPavirel(const PVPort* port) {
    return port && port->mutedByPavirel_.load(std::memory_order_relaxed);
}

std::string PVStringFromOSType(uint32_t code) {
    std::string s;
    // Reads the code from its highest byte to its lowest and skips zero bytes, so a code built
    // from 'a','b','c','d', high byte to low, gives "abcd".
    for (int shift = 24; shift >= 0; shift -= 8)
        if (char c = char(code >> shift)) s += c;
    return s;
}

std::string PVStringFromAudioComponentDescription(const audio::ComponentDescription& d) {
    return PVStringFromOSType(d.manufacturer) + ":" + PVStringFromOSType(d.type) + ":" + PVStringFromOSType(d.subtype);
}

namespace {
bool oneOf(uint32_t t, std::initializer_list<const char*> codes) {
    for (const char* c : codes)
        if (t == (uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
                  uint32_t(uint8_t(c[3]))))
            return true;
    return false;
}
}  // namespace

bool PVIsLocalAudioUnitType(uint32_t t) { return oneOf(t, {"aumf", "aumi", "aumu", "aufx", "augn"}); }
bool PVIsRemoteAudioUnitType(uint32_t t) { return oneOf(t, {"aurg", "auri", "aurm", "aurx"}); }
bool PVIsMIDICapableAudioUnitType(uint32_t t) { return oneOf(t, {"aumf", "aumi", "aumu", "auri", "aurm"}); }

void PVPort::sendIAAWillDisconnectRequest(std::function<void(const std::optional<fnd::Error>&)> completion) {
    // The bus peer model serves both the port's and the request layer's view of an app.
    auto peer = std::dynamic_pointer_cast<PVRequestPeer>(peer_.lock());
    auto manager = PVRequestResponseManager::defaultManager();
    // Without a request peer or a manager, nothing is sent and completion is never called.
    if (!peer || !manager) return;
    manager->sendRequest("portWillDisconnectIAA", name(), std::nullopt, peer,
                         [completion = std::move(completion)](const std::optional<fnd::Value>&,
                                                              const std::optional<fnd::Error>& error) {
                             // The response value is dropped; completion receives only the error,
                             // or none.
                             if (completion) completion(error);
                         });
}
