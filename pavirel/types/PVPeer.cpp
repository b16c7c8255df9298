/*
 * Keeps a peer object in step with a bus peer's metadata, or stands in for a peer that has no bus
 * peer. Each metadata change rebuilds six port lists and a trigger list. Records are matched to
 * the existing port and trigger objects, so those objects survive updates and can move between
 * lists. List, trigger, presence and URL changes are announced through willChange/didChange pairs.
 * Port launch states are folded into the peer's state flags, and the first filter port's bypass is
 * kept in step with a bypass trigger. Messages and exit requests go over the bus peer, and a
 * pending-close state ends in a delayed check on the main queue.
 */
#include "pavirel/types/PVPeer.h"

#include <algorithm>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVIAALaunchURLDirectory.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVHostTime.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "pavirel/util/PVUTLogger.h"
#include "pavirel/util/PVUtilities.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StableHash.h"

namespace {

// Compared with each trigger's numeric identifier in updateValuesFromMetadata; the first trigger
// that matches becomes the bypass trigger.
constexpr uint32_t kBypassTriggerID = audio::fourCC("pvbp");

// Indexed by PVPortType value, so the order must follow the enum: setPorts, listKeyForType and
// keyPathsForValuesAffecting all read kListKeys[type] as the observable key of that list.
const char* const kListKeys[6] = {"audioReceiverPorts", "audioFilterPorts", "audioSenderPorts",
                                  "MIDISenderPorts",    "MIDIFilterPorts",  "MIDIReceiverPorts"};
// The announcement order of a metadata update.
const char* const kUpdateKeys[7] = {"triggers",        "audioReceiverPorts", "audioSenderPorts",
                                    "MIDISenderPorts", "MIDIFilterPorts",    "MIDIReceiverPorts",
                                    "audioFilterPorts"};

// Metadata records may arrive as data or as strings. A string's bytes are returned as a view into
// the Value's own string, so the span is only valid while the metadata dictionary that holds v
// lives.
std::span<const uint8_t> recordBytes(const fnd::Value& v) {
    if (v.isData()) return v.data();
    const std::string& s = v.string();
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds keys such as "inputs[0]", "inputs[1]". Readers stop at the first index that is missing,
// so a gap ends the list.
std::string indexedKey(const std::string& key, size_t i) {
    return key + "[" + std::to_string(i) + "]";
}

// Tests object identity (pointer equality), not value equality, with a linear scan; the same port
// object is what counts, not an equal one.
template <typename T>
bool holds(const std::vector<std::shared_ptr<T>>& list, const T* item) {
    return std::any_of(list.begin(), list.end(), [item](const auto& p) { return p.get() == item; });
}

// Only audio senders and filters get a launchState observation and drive the peer's
// launching/launched flags; every other port follows them.
bool isSenderOrFilter(PVPortType t) {
    return t == PVPortTypeAudioSender || t == PVPortTypeAudioFilter;
}

}  // namespace

// --- Creation -------------------------------------------------------------------------

PVPeer::PVPeer() = default;

// The peer is removed from the launch URL directory only when it is destroyed on the main thread;
// registration also happens there.
PVPeer::~PVPeer() {
    if (dispatch::isMainThread())
        if (auto manager = PVIAALaunchURLDirectory::shared()) manager->removeDelegate(this, this);
    // Bus observations are dropped before the port lists are touched.
    peerObservations_.clear();
    bypassTriggerObservation_.reset();
    // Every port this peer held leaves it: launch state 12 (no announcements of our own
    // lists, which nobody can observe on an object being destroyed).
    for (size_t t = 0; t < lists_.size(); ++t) {
        listObservations_[t].clear();
        for (auto& port : lists_[t]) port->setLaunchState(kPVPortLaunchStateRemoved);
    }
}

// Creates the peer through make_shared before calling setPeer, because setPeer's observers capture
// a weak pointer from self(). The peer is registered with the launch URL directory only after its
// metadata has loaded.
std::shared_ptr<PVPeer> PVPeer::peerWithDBPeer(const std::shared_ptr<DBPeer>& peer) {
    auto p = std::make_shared<PVPeer>();
    p->setPeer(peer);
    followLaunchURLManager(p);
    return p;
}

// Registration with the directory happens on the main thread: directly if the caller is already
// there, otherwise in an async block. The block holds only a weak pointer, so a peer released
// before the block runs is never registered.
void PVPeer::followLaunchURLManager(const std::shared_ptr<PVPeer>& peer) {
    auto follow = [](const std::shared_ptr<PVPeer>& p) {
        if (auto manager = PVIAALaunchURLDirectory::shared()) manager->addDelegate(p, p);
    };
    if (dispatch::isMainThread()) return follow(peer);
    std::weak_ptr<PVPeer> weak = peer;
    dispatch::Queue::main().async([weak, follow] {
        if (auto p = weak.lock()) follow(p);
    });
}

std::shared_ptr<PVPeer> PVPeer::localStandInPeerWithName(const std::string& name,
                                                         const std::optional<std::string>& launchURL,
                                                         const std::optional<std::string>& displayName,
                                                         const std::string& sdkVersion) {
    auto p = std::make_shared<PVPeer>();
    p->name_ = name;
    p->launchURL_ = launchURL;
    p->displayName_ = displayName.value_or("");
    p->sdkVersion_ = sdkVersion;
    followLaunchURLManager(p);
    return p;
}

// --- Bus peer and metadata ------------------------------------------------------------

std::shared_ptr<DBPeer> PVPeer::busPeer() const {
    // peerMutex_ guards only the peer_ pointer, because bus threads may swap peers. The returned
    // shared_ptr keeps the bus peer alive for the caller even if it is replaced meanwhile.
    std::lock_guard lock(peerMutex_);
    return peer_;
}

// Swaps the bus peer and rebuilds everything derived from it. It announces every derived key,
// installs the new pointer under the lock, and moves the answer-budget connection flag from the
// old peer to the new one. It then clears pending close, re-observes "metadata" and "present", and
// reloads values from the new metadata. The didChange calls run in reverse order so that each
// will/did pair nests.
void PVPeer::setPeer(const std::shared_ptr<DBPeer>& peer) {
    // Never destroyed: the bus's threads change peers until the process has ended.
    static const std::vector<std::string>& keys = *new std::vector<std::string>{
        "name",           "uniqueID",          "deviceName", "type",       "triggers",
        "remoteTriggers", "nonRemoteTriggers", kListKeys[0], kListKeys[1], kListKeys[2],
        kListKeys[3],     kListKeys[4],        kListKeys[5]};
    // willChange runs before the swap, so observers can still read the old values.
    for (const auto& k : keys) willChange(k);
    peerObservations_.clear();
    std::shared_ptr<DBPeer> old;
    {
        std::lock_guard lock(peerMutex_);
        old = std::exchange(peer_, peer);
    }
    // The old peer's connection flag is cleared only when a different peer replaces it. Setting
    // the same peer again keeps the flag and re-applies connected_.
    if (old && old != peer) old->answerBudget().setInConnection(false);
    if (peer) peer->answerBudget().setInConnection(connected_);
    // A new bus peer starts without pending close; this also cancels any scheduled pending-close
    // check.
    setPendingClose(false);
    if (peer) {
        // Both observers capture a weak pointer, so the bus peer's observations do not keep this
        // peer alive.
        std::weak_ptr<PVPeer> weak = self();
        peerObservations_.push_back(
            peer->observe("metadata", fnd::ObservingOptions::None, [weak](const auto&) {
                if (auto s = weak.lock())
                    if (auto bus = s->busPeer()) s->updateValuesFromMetadata(bus->metadata());
            }));
        peerObservations_.push_back(
            peer->observe("present", fnd::ObservingOptions::None, [weak](const auto&) {
                if (auto s = weak.lock())
                    if (s->pendingClose_) s->checkPendingClose();
            }));
    }
    updateValuesFromMetadata(peer ? peer->metadata() : fnd::Dictionary{});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) didChange(*it);
}

// The budget flag is updated before "connected" is announced. launchURL depends on "connected"
// through keyPathsForValuesAffecting, so its observers are notified as well.
void PVPeer::setConnected(bool v) {
    if (auto bus = busPeer()) bus->answerBudget().setInConnection(v);
    setObservable("connected", connected_, v);
}

// Ports are rebuilt first, then triggers, then the bypass trigger and flags, all inside one
// will/did bracket over kUpdateKeys. For example, metadata with "inputs[0]" and "inputs[1]" but no
// "inputs[2]" yields two audio receiver ports.
void PVPeer::updateValuesFromMetadata(const fnd::Dictionary& metadata) {
    for (const char* k : kUpdateKeys) willChange(k);
    updatePortsOfType(PVPortTypeAudioReceiver, metadata, "inputs");
    updatePortsOfType(PVPortTypeAudioFilter, metadata, "filters");
    updatePortsOfType(PVPortTypeAudioSender, metadata, "outputs");
    updatePortsOfType(PVPortTypeMIDISender, metadata, "MIDISenders");
    updatePortsOfType(PVPortTypeMIDIFilter, metadata, "MIDIFilters");
    updatePortsOfType(PVPortTypeMIDIReceiver, metadata, "MIDIReceivers");

    std::vector<std::shared_ptr<PVPeerTrigger>> local, remote;
    // loadTriggers looks up existing objects in triggers_, which still holds the previous list
    // because setTriggers runs only afterwards; this is what lets trigger objects survive an
    // update.
    loadTriggers(metadata, "triggers", false, local);
    loadTriggers(metadata, "remoteTriggers", true, remote);
    // Triggers from "triggers" come first, then those from "remoteTriggers", which carry the
    // remote-only flag.
    local.insert(local.end(), remote.begin(), remote.end());
    setTriggers(std::move(local));

    // Picks the first trigger with the bypass identifier. setBypassTrigger runs only when the
    // object changes, so an unchanged trigger keeps its observation and is not re-applied.
    std::shared_ptr<PVPeerTrigger> bypass;
    for (const auto& t : triggers_)
        if (t->numericIdentifier() == kBypassTriggerID) {
            bypass = t;
            break;
        }
    if (bypass != bypassTrigger_) setBypassTrigger(bypass);

    // A missing key reads as false. A data value is turned into a string Value before boolValue,
    // so flags sent as data and flags sent as strings parse the same way.
    auto flag = [&metadata](const char* key) {
        const fnd::Value* v = metadata.find(key);
        if (!v) return false;
        return v->isData() ? fnd::Value(std::string(v->data().begin(), v->data().end())).boolValue()
                           : v->boolValue();
    };
    bool foreground = flag("inForeground");
    // Set only on change; a change to true also clears pending close.
    if (foreground != inForeground_) setInForeground(foreground);
    // Stored without notification. beatEnabled() reads the metadata directly whenever the bus peer
    // has any, and falls back to this cached value otherwise.
    beatEnabled_ = flag("beatEnabled");
    for (auto it = std::rbegin(kUpdateKeys); it != std::rend(kUpdateKeys); ++it) didChange(*it);
}

// With a local endpoint, the short reason goes to its refused-input log under the bus peer's
// description. Without one, the full line goes to the general log.
void PVPeer::reportRefusedRecord(const std::string& reason, const std::string& line) const {
    auto bus = busPeer();
    auto endpoint = bus ? bus->localEndpoint() : nullptr;
    if (endpoint)
        endpoint->refusedInputLog().report(bus->description(), reason, line);
    else
        fnd::log(line);  // no bus peer: the records came from this app, not from the bus
}

void PVPeer::updatePortsOfType(PVPortType type, const fnd::Dictionary& metadata, const std::string& key) {
    // While another owner holds the port lists, metadata leaves them untouched.
    if (portListsOwnedElsewhere()) return;
    const std::vector<std::shared_ptr<PVPort>> old = lists_[type];
    const std::vector<std::shared_ptr<PVPort>> all = allPorts();
    std::vector<std::shared_ptr<PVPort>> fresh;
    // Read once, so every record in this pass is judged against the same moment. A port updated
    // within kLiveUpdateProtection of it keeps its live state.
    const double now = dispatch::Clock::now();

    // Stops at the first missing index. A record without a readable name is skipped but does not
    // end the list.
    for (size_t i = 0;; ++i) {
        const fnd::Value* value = metadata.find(indexedKey(key, i));
        if (!value) break;
        std::span<const uint8_t> record = recordBytes(*value);
        std::optional<std::string> name = PVPort::portNameFromDataRepresentation(record);
        if (!name) continue;

        std::shared_ptr<PVPort> port;
        audio::ComponentDescription d = PVPort::portAudioComponentDescriptionFromDataRepresentation(record);
        // Virtual ports and records whose description type is 0 skip description matching and go
        // straight to matching by name.
        if (!PVPort::isVirtualPortFromDataRepresentation(record) && d.type != 0) {
            for (const auto& p : all) {
                audio::ComponentDescription pd = p->audioComponentDescription();
                if (pd.subtype != d.subtype || pd.manufacturer != d.manufacturer) continue;
                if (pd.type == d.type) {
                    port = p;
                    break;
                }
                if ((pd.type == audio::component::typeRemoteInstrument &&
                     d.type == audio::component::typeRemoteGenerator) ||
                    (pd.type == audio::component::typeRemoteMusicEffect &&
                     d.type == audio::component::typeRemoteEffect))
                    port = p;  // the last such one, unless an exact match comes
            }
        }
        if (!port)
            for (const auto& p : all)
                if (p->isNamed() && p->name() == *name) {
                    port = p;
                    break;
                }
        if (!port)
            for (const auto& p : all)
                if (p->isStandin() && !p->isNamed()) {
                    port = p;
                    break;
                }

        if (port) {
            // A port already claimed by an earlier record in this pass is refused, so one object
            // is listed once.
            if (holds(fresh, port.get())) {
                reportRefusedRecord("Pavirel: skipping port record: its port is already listed",
                                    fnd::format("Pavirel: skipping port record %s of %s: its port is already listed",
                                                name->c_str(), this->name().c_str()));
                continue;
            }
            // Outside the protection window, the record is loaded into the port. If the port's
            // type changed from a valid list, it and its multi-instance siblings are taken out of
            // that list. For example, a port in audioSenderPorts whose record now arrives under
            // "filters" leaves the sender list here and joins the filter list at the end.
            if (now - port->lastStateUpdate() > kLiveUpdateProtection) {
                PVPortType was = port->type();
                port->setType(type);
                port->loadFromDataRepresentation(record);
                if (port->type() != was && was >= 0 && was < 6) {
                    auto list = lists_[was];
                    std::vector<std::shared_ptr<PVPort>> siblings;
                    if (port->isMultiInstancePrototype()) siblings = port->multiInstanceSiblings();
                    std::erase_if(list, [&](const auto& p) { return p == port || holds(siblings, p.get()); });
                    setPorts(list, was);
                }
            } else if (port->type() != type) {
                // A port a live update protects keeps its type and its list; taking it here as
                // well would put one object in two lists.
                reportRefusedRecord("Pavirel: skipping port record: the port is in another list",
                                    fnd::format("Pavirel: skipping port record %s of %s: the port is in another list",
                                                name->c_str(), this->name().c_str()));
                continue;
            }
        } else {
            // No existing port matched, so a new one is made for this peer; a null result means
            // the record was refused and it is skipped.
            port = PVPort::portWithPeer(self(), record, type);
            if (!port) continue;
        }
        fresh.push_back(port);

        if (port->isMultiInstancePrototype()) {
            std::vector<std::shared_ptr<PVPort>> siblings = port->multiInstanceSiblings();
            if (!siblings.empty()) {
                for (auto& s : siblings) {
                    if (s->isStandin()) s->setIsStandin(false);
                    if (!holds(fresh, s.get())) fresh.push_back(s);
                }
            } else {
                for (int j = 1; j <= kMultiInstanceCopies; ++j) {
                    auto copy = PVPort::portWithPeer(self(), record, type);
                    // A copy that cannot be made stops the making of any further copies.
                    if (!copy) break;
                    copy->setName(port->name() + " " + std::to_string(j));
                    copy->setIsMultiInstancePrototype(false);
                    copy->setIsMultiInstanceCopy(true);
                    copy->setPrototypePortName(port->name());
                    fresh.push_back(copy);
                }
            }
        }
    }
    // Stand-ins survive metadata updates.
    for (const auto& p : old)
        if (p->isStandin() && p->type() == type && !holds(fresh, p.get())) fresh.push_back(p);
    // Installs the rebuilt list. Ports from the old list that are not in it get the removed launch
    // state inside setPorts.
    setPorts(fresh, type);
}

// Triggers are matched by numeric identifier against the current triggers_. A match is reloaded
// only outside the live-update protection window; otherwise a new remote trigger is created with
// the resource manager. Extra info comes from "<key>ExtraInfo[i]", for example
// "triggersExtraInfo[0]", and a missing entry passes nullopt. A trigger already collected for this
// key is skipped before its extra info and remote flag are set.
void PVPeer::loadTriggers(const fnd::Dictionary& metadata, const std::string& key, bool isRemote,
                          std::vector<std::shared_ptr<PVPeerTrigger>>& into) {
    const double now = dispatch::Clock::now();
    for (size_t i = 0;; ++i) {
        const fnd::Value* value = metadata.find(indexedKey(key, i));
        if (!value) break;
        std::span<const uint8_t> record = recordBytes(*value);
        const fnd::Value* extra = metadata.find(indexedKey(key + "ExtraInfo", i));
        int64_t id = PVPeerTrigger::identifierFromDataRepresentation(record);

        std::shared_ptr<PVPeerTrigger> trigger;
        for (const auto& t : triggers_)
            if (t->numericIdentifier() == id) {
                trigger = t;
                break;
            }
        if (trigger) {
            if (now - trigger->lastStateUpdate() > kLiveUpdateProtection)
                trigger->loadFromDataRepresentation(record);
        } else {
            trigger = PVPeerTrigger::remoteTriggerWithPeer(self(), record, resourceManager_);
        }
        if (!trigger || holds(into, trigger.get())) continue;
        trigger->loadExtraInfoFromDataRepresentation(extra ? std::optional(recordBytes(*extra))
                                                           : std::nullopt);
        // Set on every load, so a reused trigger takes the flag of the key it came under this
        // time.
        trigger->setIsPVRemoteOnlyTrigger(isRemote);
        into.push_back(trigger);
    }
}

// --- Identity and derived values --------------------------------------------------------

std::optional<std::string> PVPeer::launchURL() const {
    // The inter-app URL is used only while connected and only if the directory has one; otherwise
    // the metadata or stored URL is returned.
    if (connected_)
        if (auto url = iaaLaunchURL()) return url;
    return nonIAALaunchURL();
}

// Returns nullopt when there is no shared directory.
std::optional<std::string> PVPeer::iaaLaunchURL() const {
    auto manager = PVIAALaunchURLDirectory::shared();
    return manager ? manager->iaaLaunchURLForPeer(self()) : std::nullopt;
}

// Both keys are announced because launchURL can return the inter-app URL. The did calls run in the
// reverse order so the pairs nest.
void PVPeer::iaaLaunchURLForPeerWillChange(const std::shared_ptr<PVPeer>&) {
    willChange("launchURL");
    willChange("iaaLaunchURL");
}

void PVPeer::iaaLaunchURLForPeerDidChange(const std::shared_ptr<PVPeer>&) {
    didChange("iaaLaunchURL");
    didChange("launchURL");
}

// Passed on to triggers that already exist; new triggers get it when loadTriggers creates them.
void PVPeer::setResourceManager(std::shared_ptr<PVPeerImageResources> manager) {
    resourceManager_ = std::move(manager);
    for (const auto& t : triggers_) t->setResourceManager(resourceManager_);
}

// With no resource manager or a zero ID, the result is a null image.
PVPortImage PVPeer::imageResource(uint32_t resourceID) const {
    return resourceManager_ && resourceID ? resourceManager_->imageDataWithID(resourceID, self()) : nullptr;
}

// A set icon wins. Otherwise the load block runs once, its result is cached and the block is
// dropped. Otherwise the icon comes from the resource manager: AUX peers use appIconResourceID(),
// all others use kAppIconResourceID.
PVPortImage PVPeer::icon() const {
    if (icon_) return icon_;
    if (iconLoadBlock_) {
        icon_ = iconLoadBlock_();
        iconLoadBlock_ = nullptr;
        return icon_;
    }
    return imageResource(isAUXPeer() ? appIconResourceID() : kAppIconResourceID);
}

void PVPeer::setIcon(PVPortImage icon) {
    willChange("icon");
    icon_ = std::move(icon);
    didChange("icon");
}

// Announces a change without touching the value, so observers re-read icon() once a load has
// finished.
void PVPeer::iconLoaded() {
    willChange("icon");
    didChange("icon");
}

// Comes from the bus peer when there is one, otherwise from the name given at creation.
std::string PVPeer::name() const {
    auto bus = busPeer();
    return bus ? bus->name() : name_;
}

std::string PVPeer::uniqueIDOrDevice(bool device) const {
    auto bus = busPeer();
    if (!bus) return uniqueID_;
    return device ? bus->deviceName() : bus->uniqueID();
}

std::string PVPeer::uniqueID() const {
    return uniqueIDOrDevice(false);
}

int32_t PVPeer::type() const {
    auto bus = busPeer();
    return bus ? bus->type() : kPVPeerStandinType;
}

// A stable hash of the name, so two peers with the same name share this ID. It is the recipient ID
// in sendMessageDictionary.
uint32_t PVPeer::numericUniqueID() const {
    return fnd::stableHash32(name());
}

// Data bytes are taken as text, strings as they are, and other values through stringValue. Returns
// nullopt with no bus peer or no such key.
std::optional<std::string> PVPeer::metadataText(const char* key) const {
    auto bus = busPeer();
    if (!bus) return std::nullopt;
    fnd::Dictionary metadata = bus->metadata();
    const fnd::Value* v = metadata.find(key);
    if (!v) return std::nullopt;
    if (v->isData()) return std::string(v->data().begin(), v->data().end());
    if (v->isString()) return v->string();
    return v->stringValue();
}

// The order is the stored display name, then the metadata "displayName", then name().
std::string PVPeer::displayName() const {
    if (!displayName_.empty()) return displayName_;
    if (auto text = metadataText("displayName")) return *text;
    return name();
}

// A launch URL in the metadata overrides the one stored at creation.
std::optional<std::string> PVPeer::nonIAALaunchURL() const {
    if (auto text = metadataText("launchURL")) return *text;
    return launchURL_;
}

// An empty "SDK version" string in the metadata counts as missing and falls back to sdkVersion_.
std::string PVPeer::pavirelSDKVersion() const {
    auto text = metadataText("SDK version");
    return text && !text->empty() ? *text : sdkVersion_;
}

// True when the parsed version number is 2.99 or less; a version parsed as 2.5 counts, one parsed
// as 3.0 does not.
bool PVPeer::hasPavirel2SDK() const {
    return PVVersionNumberFromString(pavirelSDKVersion()) <= 2.99;
}

// A missing entry gives 0; otherwise the text is parsed as an integer.
int64_t PVPeer::capabilities() const {
    auto text = metadataText("capabilities");
    return text ? fnd::Value(*text).integerValue() : 0;
}

int32_t PVPeer::pavirelProtocolVersion() const {
    auto text = metadataText("version");
    return text ? int32_t(fnd::Value(*text).integerValue()) : 0;
}

// A nonzero stored ID wins over the metadata. The metadata integer is cast through uint64_t and
// cut to 32 bits.
uint32_t PVPeer::appIconResourceID() const {
    if (appIconResourceID_ != 0) return appIconResourceID_;
    auto text = metadataText("appIconResourceID");
    return text ? uint32_t(uint64_t(fnd::Value(*text).integerValue())) : 0;
}

bool PVPeer::allowsConnectionsToSelf() const {
    auto text = metadataText("allowsMultipleInstances");
    return text && fnd::Value(*text).boolValue();
}

// With no bus peer or empty metadata, the value cached by updateValuesFromMetadata is returned;
// otherwise the metadata is read again.
bool PVPeer::beatEnabled() const {
    auto bus = busPeer();
    if (!bus || bus->metadata().empty()) return beatEnabled_;
    auto text = metadataText("beatEnabled");
    return text && fnd::Value(*text).boolValue();
}

// Pending close hides the peer even while its bus peer is present; otherwise present_ forces true,
// and failing that the bus peer's presence decides.
bool PVPeer::present() const {
    if (pendingClose_) return false;
    if (present_) return true;
    auto bus = busPeer();
    return bus && bus->present();
}

void PVPeer::setPresent(bool v) {
    setObservable("present", present_, v);
}

void PVPeer::setInForeground(bool v) {
    setObservable("inForeground", inForeground_, v);
    if (v && pendingClose_) setPendingClose(false);
}

// needs == true clears the NeedsNoStateUpdate bit; false sets it.
void PVPeer::setNeedsStateUpdate(bool needs) {
    setState(needs ? state_ & ~PVPeerStateNeedsNoStateUpdate : state_ | PVPeerStateNeedsNoStateUpdate);
}

// --- Ports ------------------------------------------------------------------------------

const char* PVPeer::listKeyForType(PVPortType type) {
    // Types outside 0..5 have no list key and yield nullptr.
    return type >= 0 && type < 6 ? kListKeys[type] : nullptr;
}

std::vector<std::shared_ptr<PVPort>> PVPeer::portsOfType(int32_t type) const {
    if (type < 0 || type >= 6) return {};
    return lists_[type];
}

// Does nothing for an out-of-range type, while lists are owned elsewhere, or when the vector holds
// the same pointers in the same order. Ports dropped from the list get the removed launch state,
// and every port is attached to this peer. Senders and filters are observed for launchState, and
// filters also for isBypassed, which only matters for the first filter. After installing the list,
// launchStateDidChange runs for each sender or filter in order, so the last one sets the
// launching/launched flags.
void PVPeer::setPorts(const std::vector<std::shared_ptr<PVPort>>& ports, PVPortType type) {
    PVAssertCondition(type != PVPortTypeUnknown, "0", "PVPeer", 402);
    if (type < 0 || type >= 6) return;
    if (portListsOwnedElsewhere()) return;
    if (ports == lists_[type]) return;
    const char* key = kListKeys[type];
    willChange(key);
    // All of this list's old observations are dropped first; ports that stay in the list are
    // observed again below.
    listObservations_[type].clear();
    for (const auto& p : lists_[type])
        if (!holds(ports, p.get())) p->setLaunchState(kPVPortLaunchStateRemoved);
    lists_[type] = ports;
    std::weak_ptr<PVPeer> weak = self();
    for (const auto& p : ports) {
        // A port that belonged to another peer is moved to this one.
        if (p->peer().get() != this) p->setPeer(self());
        std::weak_ptr<PVPort> weakPort = p;
        if (isSenderOrFilter(type)) {
            listObservations_[type].push_back(
                p->observe("launchState", fnd::ObservingOptions::None, [weak, weakPort](const auto&) {
                    auto s = weak.lock();
                    auto port = weakPort.lock();
                    if (s && port) s->launchStateDidChange(*port);
                }));
        }
        if (type == PVPortTypeAudioFilter) {
            listObservations_[type].push_back(
                p->observe("isBypassed", fnd::ObservingOptions::None, [weak, weakPort](const auto&) {
                    auto s = weak.lock();
                    auto port = weakPort.lock();
                    if (s && port && !s->audioFilterPorts().empty() && s->audioFilterPorts().front() == port)
                        s->applyBypass(false);
                }));
        }
    }
    if (isSenderOrFilter(type))
        for (const auto& p : ports) launchStateDidChange(*p);
    didChange(key);
}

// The order is audio senders, filters, receivers, then MIDI senders, filters, receivers. Lookups
// that take the first hit, such as matching in updatePortsOfType, depend on it.
std::vector<std::shared_ptr<PVPort>> PVPeer::allPorts() const {
    std::vector<std::shared_ptr<PVPort>> all;
    for (PVPortType t : {PVPortTypeAudioSender, PVPortTypeAudioFilter, PVPortTypeAudioReceiver,
                         PVPortTypeMIDISender, PVPortTypeMIDIFilter, PVPortTypeMIDIReceiver})
        all.insert(all.end(), lists_[t].begin(), lists_[t].end());
    return all;
}

std::vector<std::shared_ptr<PVPort>> PVPeer::audioPorts() const {
    std::vector<std::shared_ptr<PVPort>> all;
    for (PVPortType t : {PVPortTypeAudioSender, PVPortTypeAudioFilter, PVPortTypeAudioReceiver})
        all.insert(all.end(), lists_[t].begin(), lists_[t].end());
    return all;
}

std::vector<std::shared_ptr<PVPort>> PVPeer::MIDIPorts() const {
    std::vector<std::shared_ptr<PVPort>> all;
    for (PVPortType t : {PVPortTypeMIDISender, PVPortTypeMIDIFilter, PVPortTypeMIDIReceiver})
        all.insert(all.end(), lists_[t].begin(), lists_[t].end());
    return all;
}

std::vector<std::shared_ptr<PVPort>> PVPeer::connectedPorts() const {
    auto all = allPorts();
    std::erase_if(all, [](const auto& p) { return !p->connected(); });
    return all;
}

std::vector<std::shared_ptr<PVPort>> PVPeer::audioUnitMIDIReceiverPorts() const {
    auto all = audioPorts();
    std::erase_if(all, [](const auto& p) { return !p->canReceiveMIDI(); });
    return all;
}

std::shared_ptr<PVPort> PVPeer::portWithNumericIdentifier(uint32_t id) const {
    std::shared_ptr<PVPort> lastStandin;
    for (const auto& p : allPorts()) {
        if (p->numericIdentifier() != id) continue;
        if (!p->isStandin()) return p;
        lastStandin = p;
    }
    return lastStandin;
}

// Null ports and ports already in any list are ignored. Ports other than senders and filters first
// take their launch state from the peer's senders and filters.
void PVPeer::addPort(const std::shared_ptr<PVPort>& port) {
    if (!port || holds(allPorts(), port.get())) return;
    PVAssertCondition(port->type() != PVPortTypeUnknown, "0", "PVPeer", 487);
    if (port->type() < 0 || port->type() >= 6) return;
    if (!isSenderOrFilter(port->type())) copyLaunchStateToPort(*port);
    auto list = lists_[port->type()];
    list.push_back(port);
    setPorts(list, port->type());
}

// Senders come before filters, and a connected port is preferred over the first one. With no
// senders or filters, the port's state stays unchanged.
void PVPeer::copyLaunchStateToPort(PVPort& port) const {
    std::vector<std::shared_ptr<PVPort>> candidates = audioSenderPorts();
    candidates.insert(candidates.end(), audioFilterPorts().begin(), audioFilterPorts().end());
    if (candidates.empty()) return;
    auto connected =
        std::find_if(candidates.begin(), candidates.end(), [](const auto& p) { return p->connected(); });
    port.setLaunchState((connected != candidates.end() ? *connected : candidates.front())->launchState());
}

// Maps the port's state to the peer flags: 3, 4 and 11 set launching, 5 sets launched, and
// anything else clears both. The state is then passed to the MIDI and receiver ports, and the
// inter-app audio flag is recomputed last. Propagation therefore uses the inter-app value from
// before this call.
void PVPeer::launchStateDidChange(PVPort& port) {
    const int32_t s = port.launchState();
    PVPeerStateFlags st = state_;
    if (s == 3 || s == 4 || s == 11)
        st |= PVPeerStateLaunching;
    else if (s == 5)
        st |= PVPeerStateLaunched;
    else
        st &= ~(PVPeerStateLaunching | PVPeerStateLaunched);
    setState(st);

    std::vector<std::shared_ptr<PVPort>> others = MIDIPorts();
    others.insert(others.end(), audioReceiverPorts().begin(), audioReceiverPorts().end());
    if (holds(others, &port)) {
        // Only our own code can get here (metadata never lists one port twice).
        throw fnd::Exception(
            kPVInternalInconsistencyException,
            fnd::format("Error code PV003601: port %s is also among the MIDI or receiver ports of %s",
                        port.description().c_str(), name().c_str()));
    }
    // While connected via inter-app audio, every other port gets state 1. Otherwise a port that
    // requires a foreground launch follows only state 1, and all others follow any state.
    for (const auto& p : others) {
        if (viaIAA_)
            p->setLaunchState(1);
        else if (!p->requiresForegroundLaunch() || s == 1)
            p->setLaunchState(s);
    }
    // True when any audio sender or filter has launch state 1.
    bool via = false;
    for (PVPortType t : {PVPortTypeAudioSender, PVPortTypeAudioFilter})
        for (const auto& p : lists_[t]) via = via || p->launchState() == 1;
    setObservable("isConnectedViaInterAppAudio", viaIAA_, via);
}

// --- Triggers ---------------------------------------------------------------------------

std::vector<std::shared_ptr<PVPeerTrigger>> PVPeer::remoteTriggers() const {
    // Returns the triggers without the remote-only flag, which in updateValuesFromMetadata are
    // those loaded from the "triggers" key.
    std::vector<std::shared_ptr<PVPeerTrigger>> list;
    for (const auto& t : triggers_)
        if (!t->isPVRemoteOnlyTrigger()) list.push_back(t);
    return list;
}

// The old observation is dropped before the new trigger is stored. A change in the trigger's state
// then sets the port. The final applyBypass(false) brings the trigger in line with the port's
// current bypass.
void PVPeer::setBypassTrigger(const std::shared_ptr<PVPeerTrigger>& trigger) {
    bypassTriggerObservation_.reset();
    bypassTrigger_ = trigger;
    if (!trigger) return;
    std::weak_ptr<PVPeer> weak = self();
    bypassTriggerObservation_ = trigger->observe("state", fnd::ObservingOptions::None, [weak](const auto&) {
        if (auto s = weak.lock()) s->applyBypass(true);
    });
    applyBypass(false);
}

// Keeps the first filter port's bypass and the bypass trigger in step: a trigger change
// sets the port; a port change (or a new trigger) presses the trigger at its app.
void PVPeer::applyBypass(bool fromTrigger) {
    if (!bypassTrigger_ || audioFilterPorts().empty()) return;
    const auto& port = audioFilterPorts().front();
    // A disconnected filter port is left alone in both directions.
    if (!port->connected()) return;
    // Trigger state 1 counts as bypassed. With state 1 and the port not bypassed, a trigger change
    // bypasses the port, while a port change activates the trigger.
    bool triggerBypassed = bypassTrigger_->state() == 1;
    if (triggerBypassed == port->isBypassed()) return;
    if (fromTrigger)
        port->setIsBypassed(triggerBypassed);
    else
        bypassTrigger_->activate();
}

// --- Messaging --------------------------------------------------------------------------

int32_t PVPeerSendMessage(PVPeer* peer, const uint8_t* bytes, size_t length) {
    // A null peer, or a bus peer that is missing or absent, sends nothing and returns 0.
    if (!peer) return 0;
    auto bus = peer->busPeer();
    if (!bus || !bus->present()) return 0;
    return DBPeerSendMessage(*bus, bytes, length);
}

// Serializes the dictionary as a binary property list and refuses it if it is too large for one
// send buffer. The sender ID is the numeric unique ID for a PVPeer sender, the hash of the name
// for any other sender, and 0 for none. The recipient ID is this peer's numericUniqueID().
bool PVPeer::sendMessageDictionary(const fnd::Dictionary& dictionary,
                                   const std::shared_ptr<PVRequestPeer>& sender, bool isPublic) {
    fnd::Result<fnd::Data> plist = fnd::plist::serialize(fnd::Value(dictionary), fnd::plist::Format::Binary);
    PVAssertCondition(plist.ok(), "!error", "PVPeer", 560);
    auto bus = busPeer();
    if (!bus) {
        fnd::log(fnd::format("Unable to send message dictionary to %s: not present", name().c_str()));
        return false;
    }
    if (plist->size() + kPVMessageDictionaryOverhead > kSendBufferLength) {
        // Too large for one message: refused, never a crash.
        fnd::log(fnd::format("Failed sending message dictionary to %s: error %d", name().c_str(), -1));
        return false;
    }
    // Only PVPeer senders use numericUniqueID(); for other request peers the same hash is taken of
    // the name directly.
    uint32_t senderID = 0;
    if (auto* p = dynamic_cast<PVPeer*>(sender.get()))
        senderID = p->numericUniqueID();
    else if (sender)
        senderID = fnd::stableHash32(sender->name());
    auto message = PVWriteMessageDictionary(senderID, numericUniqueID(), isPublic, *plist);
    int32_t status = DBPeerSendMessage(*bus, message.data(), message.size());
    if (status != 0) {
        fnd::log(fnd::format("Failed sending message dictionary to %s: error %d", name().c_str(), status));
        return false;
    }
    return true;
}

// Sent as {"postNotification": {"name": name, "object": object}} with no sender and not public.
bool PVPeer::postNotificationName(const std::string& name, const fnd::Value& object) {
    fnd::Dictionary inner{{"name", name}, {"object", object}};
    return sendMessageDictionary(fnd::Dictionary{{"postNotification", fnd::Value(std::move(inner))}}, nullptr,
                                 false);
}

// Replies to the given bus peer rather than this peer's own, echoing the received timestamp next
// to the current host time; the send status is ignored.
void PVPeer::sendPingReplyToPeer(DBPeer& peer, uint64_t timestamp) {
    auto message = PVWritePingReply(timestamp, PVCurrentTimeInHostTicks());
    (void)DBPeerSendMessage(peer, message.data(), message.size());
}

// --- Exit requests ----------------------------------------------------------------------

namespace {
// Adapts an ErrorBlock to the manager's response callback, discarding the response value. With no
// manager, the block is called at once with error code 1 in kPVRequestResponseErrorDomain.
void sendPeerRequest(const char* name, const std::optional<std::string>& subName,
                     const std::optional<fnd::Value>& data, const std::shared_ptr<PVPeer>& peer,
                     PVPeer::ErrorBlock block) {
    auto manager = PVRequestResponseManager::defaultManager();
    if (!manager) {
        // Without the controller's manager nothing can carry the request.
        if (block) block(fnd::Error(kPVRequestResponseErrorDomain, 1, "No request manager"));
        return;
    }
    manager->sendRequest(name, subName, data, peer,
                         [block](const std::optional<fnd::Value>&, const std::optional<fnd::Error>& e) {
                             if (block) block(e);
                         });
}
}  // namespace

// Runs two steps: it announces "PVWillTerminatePeer", then calls performExit whatever error the
// announcement got. Pending close is set first, so the peer already reads as not present. Without
// a bus peer nothing happens and response is never called.
void PVPeer::requestExitWithMessage(const std::optional<std::string>& message, ErrorBlock response) {
    if (!busPeer()) return;
    setPendingClose(true);
    std::weak_ptr<PVPeer> weak = self();
    announceExitWithMessage(message, [weak, response](const std::optional<fnd::Error>&) {
        if (auto s = weak.lock()) s->performExit(response);
    });
}

void PVPeer::announceExitWithMessage(const std::optional<std::string>& message, ErrorBlock response) {
    if (!busPeer()) return;
    std::optional<fnd::Value> data;
    // The request carries data only when a message is given.
    if (message) data = fnd::Value::dictionary({{"message", *message}});
    sendPeerRequest("PVWillTerminatePeer", std::nullopt, data, self(), std::move(response));
}

// Setting pending close again restarts the delayed check. On success,
// kPVPeerDidTerminateNotification is posted with this peer as its object. response is called in
// every outcome, even when the peer is already gone.
void PVPeer::performExit(ErrorBlock response) {
    fnd::log(fnd::format("Requesting exit from %s", name().c_str()));
    setPendingClose(true);
    std::weak_ptr<PVPeer> weak = self();
    sendPeerRequest(
        "PVDoTerminatePeer", std::nullopt, std::nullopt, self(),
        [weak, response](const std::optional<fnd::Error>& error) {
            auto s = weak.lock();
            if (s && error) {
                fnd::log(fnd::format("Exit request of %s failed: %s", s->name().c_str(),
                                     error->description().c_str()));
            } else if (s) {
                fnd::log(fnd::format("%s confirmed exit request", s->name().c_str()));
                fnd::NotificationCenter::defaultCenter().post(
                    kPVPeerDidTerminateNotification,
                    std::static_pointer_cast<fnd::Object>(std::static_pointer_cast<PVPortPeer>(s)));
            }
            if (response) response(error);
        });
}

// The request goes to this peer, names the terminating peer as its sub-name, and carries its name
// and numeric unique ID.
void PVPeer::sendPeerWillTerminateMessage(const std::shared_ptr<PVPeer>& terminating, ErrorBlock completion) {
    if (!terminating) return;
    fnd::Value data = fnd::Value::dictionary(
        {{"name", terminating->name()}, {"numericUniqueID", terminating->numericUniqueID()}});
    sendPeerRequest("PVPeerWillTerminate", terminating->name(), data, self(), std::move(completion));
}

// The completion is replaced on every call. "present" is announced only while the bus peer is
// present, since pending close alone then changes present(). Every call cancels the scheduled
// check, and setting true schedules a new one after kPendingCloseCheckDelay on the main queue.
void PVPeer::setPendingClose(bool v, std::function<void()> completion) {
    pendingCloseCompletion_ = std::move(completion);
    if (v != pendingClose_) {
        auto bus = busPeer();
        bool announce = bus && bus->present();
        if (announce) willChange("present");
        pendingClose_ = v;
        if (announce) didChange("present");
    }
    pendingCloseCheck_.cancel();
    pendingCloseCheck_ = {};
    if (v) {
        std::weak_ptr<PVPeer> weak = self();
        pendingCloseCheck_ = dispatch::Queue::main().after(kPendingCloseCheckDelay, [weak] {
            if (auto s = weak.lock()) s->checkPendingClose();
        });
    }
}

// Runs from the delayed timer or from the "present" observer. It only logs whether the bus peer
// went away; it does not force anything. A stored completion runs with pending close cleared, and
// the state is cleared through setPendingClose(false), which also discards the completion.
void PVPeer::checkPendingClose() {
    pendingCloseCheck_.cancel();
    pendingCloseCheck_ = {};
    if (!pendingClose_) return;
    auto bus = busPeer();
    if (bus && bus->present())
        fnd::log(fnd::format("Peer %s still active after being marked as pending close", name().c_str()));
    else
        PVLog(1, "Peer %s went away as expected after being marked as pending close", name().c_str());
    if (pendingCloseCompletion_) {
        pendingClose_ = false;
        auto block = std::move(pendingCloseCompletion_);
        pendingCloseCompletion_ = nullptr;
        block();
        if (pendingClose_) return;  // the block marked the peer pending close again
        // Set back to true so that the following setPendingClose(false) sees a change and
        // announces "present".
        pendingClose_ = true;
    }
    setPendingClose(false);
}

// --- Description and key-value coding -----------------------------------------------------

std::string PVPeer::description() const {
    auto bus = busPeer();
    if (bus) return fnd::format("<%s %p>", bus->description().c_str(), static_cast<const void*>(this));
    return fnd::format("<Peer (%s) %s (%s) %p>", name_.c_str(), "stand-in",
                       uniqueID_.empty() ? "no id" : uniqueID_.c_str(), static_cast<const void*>(this));
}

// Computed keys are answered from their getters, so values come from the bus peer when one is
// attached. Unknown keys go to PVPortPeer.
fnd::Value PVPeer::valueForKey(const std::string& key) const {
    if (key == "name") return name();
    if (key == "uniqueID") return uniqueID();
    if (key == "deviceName") return deviceName();
    if (key == "type") return type();
    if (key == "numericUniqueID") return numericUniqueID();
    if (key == "displayName") return displayName();
    // An absent URL becomes a null Value.
    if (key == "launchURL" || key == "nonIAALaunchURL" || key == "iaaLaunchURL") {
        auto url = key == "launchURL" ? launchURL() : key == "iaaLaunchURL" ? iaaLaunchURL() : nonIAALaunchURL();
        return url ? fnd::Value(*url) : fnd::Value();
    }
    if (key == "pavirelSDKVersion") return pavirelSDKVersion();
    if (key == "hasPavirel2SDK") return hasPavirel2SDK();
    if (key == "capabilities") return capabilities();
    if (key == "pavirelProtocolVersion") return pavirelProtocolVersion();
    if (key == "appIconResourceID") return appIconResourceID();
    if (key == "allowsConnectionsToSelf") return allowsConnectionsToSelf();
    if (key == "beatEnabled") return beatEnabled();
    if (key == "present") return present();
    if (key == "inForeground") return inForeground();
    if (key == "state") return state_;
    if (key == "connected") return connected_;
    if (key == "numberOfFailedLaunches") return failedLaunches_;
    if (key == "isConnectedViaInterAppAudio") return viaIAA_;
    if (key == "showInConnectionPanel") return showInConnectionPanel_;
    if (key == "pendingClose") return pendingClose_;
    // These three keys are always false for this class.
    if (key == "isVirtualPeer" || key == "isAUXPeer" || key == "preventTermination") return false;
    return PVPortPeer::valueForKey(key);
}

std::shared_ptr<fnd::Object> PVPeer::objectForKey(const std::string& key) const {
    // "peer" returns the current bus peer, read under the lock.
    if (key == "peer") return busPeer();
    if (key == "bypassTrigger") return bypassTrigger_;
    return PVPortPeer::objectForKey(key);
}

std::vector<std::string> PVPeer::keyPathsForValuesAffecting(const std::string& key) const {
    // allPorts depends on all six list keys, so a change to any list notifies its observers.
    if (key == "allPorts")
        return {kListKeys[0], kListKeys[1], kListKeys[2], kListKeys[3], kListKeys[4], kListKeys[5]};
    // present and inForeground are recomputed whenever the bus peer's presence changes.
    if (key == "present" || key == "inForeground") return {"peer.present"};
    if (key == "launchURL") return {"connected"};  // connected, the inter-app URL takes over
    return PVPortPeer::keyPathsForValuesAffecting(key);
}

// Values are converted to each setter's type: "launchURL" maps null to nullopt, and "state" is
// cast from an unsigned value. Unknown keys go to PVPortPeer.
void PVPeer::setValueForKey(const std::string& key, const fnd::Value& value) {
    if (key == "name") return setName(value.stringValue());
    if (key == "uniqueID") return setUniqueID(value.stringValue());
    if (key == "displayName") return setDisplayName(value.stringValue());
    if (key == "launchURL")
        return setLaunchURL(value.isNull() ? std::nullopt : std::optional<std::string>(value.stringValue()));
    if (key == "state") return setState(PVPeerStateFlags(value.unsignedValue()));
    if (key == "present") return setPresent(value.boolValue());
    if (key == "inForeground") return setInForeground(value.boolValue());
    if (key == "connected") return setConnected(value.boolValue());
    if (key == "appIconResourceID") return setAppIconResourceID(uint32_t(value.unsignedValue()));
    if (key == "numberOfFailedLaunches") return setNumberOfFailedLaunches(value.unsignedValue());
    if (key == "showInConnectionPanel") return setShowInConnectionPanel(value.boolValue());
    if (key == "pendingClose") return setPendingClose(value.boolValue());
    PVPortPeer::setValueForKey(key, value);
}
