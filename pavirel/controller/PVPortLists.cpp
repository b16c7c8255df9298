/*
 * Keeps the controller's six port lists, its virtual ports and its local and remote trigger lists,
 * and reports every change to the controller's key-value observers. addPort checks a port's
 * ownership, type, unique name and class. It then brackets the insertion between announce(list,
 * false) and announce(list, true), gives the port the controller's own peer, calls the port's
 * added hook, observes its keys and refreshes registration metadata; removePort reverses these
 * steps inside the same bracket. The observation callbacks pass port changes on to the
 * controller's shared connection state. MIDI additions schedule a delayed check that the Core MIDI
 * enable blocks are assigned, and the trigger lists stay stably sorted by system type.
 */
#include "pavirel/controller/PVPortLists.h"

#include <algorithm>
#include <set>

#include "pavirel/controller/PVConnectionState.h"
#include "pavirel/controller/PVControllerMIDI.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/PVSelfPeer.h"
#include "pavirel/midi/PVMIDIPort.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/ports/PVAudioFilterPort.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/ports/PVPublishedAudioPort.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/PVAssert.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Log.h"

// Global switch read only by addPort. Setting it to true silences the warning about the first
// sender port's audio unit when connections to self are allowed.
bool PVAudioSenderPortSuppressConnectionToSelfWarning = false;

namespace {

// Change keys announced to the controller, indexed directly by PVPortType. The order must
// therefore match the enum values used as list indices in lists_.
constexpr const char* kKeys[6] = {"audioReceiverPorts", "audioFilterPorts", "audioSenderPorts",
                                  "MIDISenderPorts",    "MIDIFilterPorts",  "MIDIReceiverPorts"};

// Depends on every audio type having an enum value at or below PVPortTypeAudioSender, and every
// MIDI type a value above it.
bool isAudio(PVPortType t) {
    return t <= PVPortTypeAudioSender;
}

// Message for the assert in addPort that fires when port->type() differs from the list it is being
// added to. Every value not matched above, including any unexpected one, gets the MIDI receiver
// text.
const char* wrongTypeText(PVPortType t) {
    switch (t) {
        case PVPortTypeAudioSender:
            return "You must provide a sender port";
        case PVPortTypeAudioReceiver:
            return "You must provide a receiver port";
        case PVPortTypeAudioFilter:
            return "You must provide a filter port";
        case PVPortTypeMIDISender:
            return "You must provide a MIDI port. Did you add a audio sender port?";
        case PVPortTypeMIDIFilter:
            return "You must provide a MIDI Filter port. Did you add a audio filter port?";
        default:
            return "You must provide a MIDI Receiver port but you added a port of another type";
    }
}

// Each list takes its own class only: the controller calls into its ports (the hooks for
// being added and removed, the graph steps of a receiver, local-on), and a port of another
// class that merely claims the type would miss them.
bool isOfListClass(const PVPort& port, PVPortType t) {
    // The default branch also catches the MIDI receiver list, so an out-of-range type is checked
    // against PVMIDIReceiverPort.
    switch (t) {
        case PVPortTypeAudioSender:
            return dynamic_cast<const PVAudioSenderPort*>(&port) != nullptr;
        case PVPortTypeAudioReceiver:
            return dynamic_cast<const PVAudioReceiverPort*>(&port) != nullptr;
        case PVPortTypeAudioFilter:
            return dynamic_cast<const PVAudioFilterPort*>(&port) != nullptr;
        case PVPortTypeMIDISender:
            return dynamic_cast<const PVMIDISenderPort*>(&port) != nullptr;
        case PVPortTypeMIDIFilter:
            return dynamic_cast<const PVMIDIFilterPort*>(&port) != nullptr;
        default:
            return dynamic_cast<const PVMIDIReceiverPort*>(&port) != nullptr;
    }
}

// Message for the class assert in addPort, which runs after the type and name checks.
const char* wrongClassText(PVPortType t) {
    switch (t) {
        case PVPortTypeAudioSender:
            return "You must pass an PVAudioSenderPort to addSenderPort:";
        case PVPortTypeAudioReceiver:
            return "You must pass an PVAudioReceiverPort to addReceiverPort:";
        case PVPortTypeAudioFilter:
            return "You must pass an PVAudioFilterPort to addFilterPort:";
        case PVPortTypeMIDISender:
            return "You must pass an PVMIDISenderPort to addMIDISenderPort:";
        case PVPortTypeMIDIFilter:
            return "You must pass an PVMIDIFXPort to addMIDIFilterPort:";
        default:
            return "You must pass an PVMIDIReceiverPort to addMIDIReceiverPort:";
    }
}

// Observed key paths per list, in registration order; `old`: the change carries the old value.
struct Observed {
    // Key path handed to PVPort::observe, and so also the name the port's value is published
    // under.
    const char* keyPath;
    // When true the observation asks for ObservingOptions::Old, so the change passed to the
    // callback also carries the previous value.
    bool old;
    // Chooses which connection-state call observePort makes: Attributes forwards the change
    // itself, Connection and HubHosting only schedule work, and FilterBypass mirrors the value
    // onto bypass_.
    enum Group { Attributes, Connection, HubHosting, FilterBypass } group;
};

// Returns a fresh vector on each call. The default branch serves all three MIDI lists, which watch
// "connected" rather than the audio lists' per-technology connection flags.
std::vector<Observed> observedKeys(PVPortType t) {
    using O = Observed;
    switch (t) {
        case PVPortTypeAudioSender:
            return {{"attributes", true, O::Attributes},
                    {"title", false, O::Attributes},
                    {"icon", true, O::Attributes},
                    {"latency", false, O::Attributes},
                    {"destinations", false, O::Connection},
                    {"interAppAudioConnected", true, O::Connection},
                    {"pavirelConnected", true, O::Connection},
                    {"interAppAudioHostIsPavirel", true, O::HubHosting}};
        case PVPortTypeAudioReceiver:
            return {{"attributes", true, O::Attributes},
                    {"title", false, O::Attributes},
                    {"icon", true, O::Attributes},
                    {"sources", false, O::Connection},
                    {"pavirelConnected", true, O::Connection},
                    {"interAppAudioConnected", true, O::Connection}};
        case PVPortTypeAudioFilter:
            return {{"attributes", true, O::Attributes},
                    {"title", false, O::Attributes},
                    {"icon", true, O::Attributes},
                    {"bypassed", false, O::FilterBypass},
                    {"latency", false, O::Attributes},
                    {"sources", false, O::Connection},
                    {"destinations", false, O::Connection},
                    {"interAppAudioConnected", true, O::Connection},
                    {"pavirelConnected", true, O::Connection},
                    {"interAppAudioHostIsPavirel", true, O::HubHosting}};
        default:
            return {{"attributes", true, O::Attributes},    {"title", false, O::Attributes},
                    {"icon", true, O::Attributes},          {"latency", false, O::Attributes},
                    {"destinations", false, O::Connection}, {"connected", true, O::Connection}};
    }
}

// Sort key for sortTriggers. Rewind, Skip, PlayPause and Record sort first in that order, then
// None, then any other system type.
int systemTypeRank(PVTriggerSystemType t) {
    switch (t) {
        case PVTriggerSystemTypeRewind:
            return 0;
        case PVTriggerSystemTypeSkip:
            return 1;
        case PVTriggerSystemTypePlayPause:
            return 2;
        case PVTriggerSystemTypeRecord:
            return 3;
        case PVTriggerSystemTypeNone:
            return 4;
        default:
            return 5;
    }
}

constexpr const char* kContactLine =
    "\nIf you have questions about this, please contact us via the Pavirel developer forum "
    "(the address is in the SDK's README).";

}  // namespace

// Safe lookup for callers outside this file: any type outside 0..5 maps to an empty key instead of
// reading past kKeys.
const char* PVPortLists::listKey(PVPortType type) {
    return type >= 0 && type < 6 ? kKeys[type] : "";
}

// Invalidates every observation token while this object still exists, so a pending callback cannot
// reach a destroyed list.
PVPortLists::~PVPortLists() {
    stopObservingPorts();
}

// The will-change notice must come before the mutation and the did-change notice after it. On did,
// the controller's own peer (when there is one) gets the updated list before the key's observers
// are told.
void PVPortLists::announce(PVPortType list, bool did) {
    if (did) {
        if (auto self = c_.ownPeer()) self->controllerListDidChange(list, lists_[list]);
        c_.didChange(kKeys[list]);
    } else {
        c_.willChange(kKeys[list]);
    }
}

// A null port is ignored. Every other failure is reported through PVAssertCondition before
// anything is changed.
void PVPortLists::addPort(const std::shared_ptr<PVPort>& port, PVPortType list) {
    if (!port) return;
    // The ownership check covers audio lists only. A published or receiver port counts as taken
    // once it reports a controller; any other audio port counts as taken once its peer is a
    // PVSelfPeer.
    if (isAudio(list)) {
        auto* published = dynamic_cast<PVPublishedAudioPort*>(port.get());
        auto* receiver = dynamic_cast<PVAudioReceiverPort*>(port.get());
        const bool owned = published  ? published->pavirelController() != nullptr
                           : receiver ? receiver->pavirelController() != nullptr
                                      : std::dynamic_pointer_cast<PVSelfPeer>(port->peer()) != nullptr;
        PVAssertCondition(!owned, "You cannot add a port more than once", "PVPavirelController", 1048);
    }
    PVAssertCondition(port->type() == list, wrongTypeText(list), "PVPavirelController", 1050);
    // Built before the check so that the c_str() handed to the assert stays valid until the call
    // returns.
    const std::string unique =
        fnd::format("You must provide a unique port name. Name %s is not unique!", port->name().c_str());
    PVAssertCondition(portNameIsUnique(port->name()), unique.c_str(), "PVPavirelController", 1052);
    PVAssertCondition(isOfListClass(*port, list), wrongClassText(list), "PVPavirelController", 1054);

    // The warning can appear only for the first public sender, and only when the controller allows
    // connections to itself, does not report isPavirel(), and the global switch is false. It is
    // logged only if that sender was given its own audio unit.
    if (list == PVPortTypeAudioSender && publicList(PVPortTypeAudioSender).empty() &&
        c_.allowsConnectionsToSelf() && !c_.isPavirel() &&
        !PVAudioSenderPortSuppressConnectionToSelfWarning) {
        auto* sender = dynamic_cast<PVAudioSenderPort*>(port.get());
        if (sender && sender->userProvidedAudioUnit())
            fnd::log(
                "Pavirel warning: If allowsConnectionToSelf is YES, your first PVAudioSenderPort must either "
                "be "
                "created with NULL passed as the audioUnit parameter, or with an audio unit distinct from "
                "your app's "
                "main audio unit (the one from which PVAudioReceiverPortReceive is called). See "
                "documentation for "
                "allowsConnectionToSelf for more information. Suppress this warning by setting "
                "PVAudioSenderPortSuppressConnectionToSelfWarning to YES");
    }
    auto& ports = lists_[list];
    // Adding a port already in the list does nothing and sends no announcement.
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) return;

    // The peer is assigned inside the will/did bracket, before the port joins the list, so the
    // added hook already sees the port attached to this controller.
    announce(list, false);
    port->setPeer(c_.ownPeer());
    ports.push_back(port);
    // At most one hook runs: published audio ports, then audio receivers, then any port in a MIDI
    // list, which goes to the MIDI controller.
    if (auto* published = dynamic_cast<PVPublishedAudioPort*>(port.get()))
        published->wasAddedToPavirelController(
            std::static_pointer_cast<PVPavirelController>(c_.shared_from_this()));
    else if (auto* receiver = dynamic_cast<PVAudioReceiverPort*>(port.get()))
        receiver->wasAddedToPavirelController(c_.shared_from_this());
    else if (PVPortTypeIsMIDI(list))
        c_.MIDI().portWasAdded(port);  // a prototype's copies join the lists here
    // Observation starts after the hook, so changes the hook makes to the port do not trigger
    // callbacks.
    observePort(port, list);
    c_.updateRegistrationMetadata();
    announce(list, true);

    // The MIDI follow-up runs for a sender or filter whose component type matches its code, and
    // for every MIDI list. The endpoint manager is refreshed for MIDI lists only, and MIDI filters
    // never schedule the enable-block check.
    const uint32_t componentType = port->audioComponentDescription().type;
    if ((list == PVPortTypeAudioSender && componentType == audio::fourCC("auri")) ||
        (list == PVPortTypeAudioFilter && componentType == audio::fourCC("aurm")) ||
        list == PVPortTypeMIDISender || list == PVPortTypeMIDIReceiver || list == PVPortTypeMIDIFilter) {
        if (PVPortTypeIsMIDI(list)) c_.MIDI().updateMIDIEndpointManager();
        if (list != PVPortTypeMIDIFilter) checkMIDIPorts();
    }
    // Runs for every added port, after the list and metadata are already updated.
    c_.graph().replacePortAndApply(port);
}

void PVPortLists::observePort(const std::shared_ptr<PVPort>& port, PVPortType list) {
    // Tokens are keyed by the raw pointer. removePort and stopObservingPorts invalidate them
    // through that key.
    auto& tokens = observations_[port.get()];
    std::weak_ptr<PVPort> weakPort = port;
    // The callbacks hold weak references only. A change that arrives after the port or the
    // controller is gone is dropped, and the captured this and state are used only while the
    // controller is alive.
    std::weak_ptr<fnd::Object> weakController = c_.weak_from_this();
    PVConnectionState* state = &c_.connectionState();
    for (const Observed& o : observedKeys(list)) {
        const auto options = o.old ? fnd::ObservingOptions::Old : fnd::ObservingOptions::None;
        const Observed::Group group = o.group;
        // One token is stored per observed key. Filter ports, for example, get ten tokens, and
        // each has to be invalidated to stop all callbacks.
        tokens.push_back(port->observe(o.keyPath, options, [=, this](const fnd::KeyValueChange& change) {
            auto p = weakPort.lock();
            if (!p || !weakController.lock()) return;
            switch (group) {
                case Observed::Attributes:
                    state->portAttributesDidChange(p, change);
                    break;
                case Observed::Connection:
                    state->scheduleRespondToPortConnectionChange();
                    break;
                case Observed::HubHosting:
                    state->scheduleConditionalNetworkStart();
                    break;
                case Observed::FilterBypass:
                    // Nothing happens until removePort's filter handling or some other code has
                    // set bypass_. The trigger state becomes 1 when "bypassed" reads true and 0
                    // otherwise.
                    if (bypass_) bypass_->setState(p->valueForKey("bypassed").boolValue() ? 1 : 0);
                    break;
            }
        }));
    }
    // Receivers also watch their mixer's active sources. Unlike the scheduled calls above, this
    // responds to the connection change at once.
    if (list == PVPortTypeAudioReceiver)
        tokens.push_back(
            port->observe(PVAudioReceiverPort::kMixerActiveSourcesKeyPath, fnd::ObservingOptions::None, [=](const auto&) {
                if (weakController.lock()) state->respondToPortConnectionChange();
            }));
}

// Clears the whole map after invalidating. A port that is still listed afterwards is no longer
// observed.
void PVPortLists::stopObservingPorts() {
    for (auto& [port, tokens] : observations_)
        for (auto& t : tokens)
            if (t) t->invalidate();
    observations_.clear();
}

// The list index is range-checked first. Removing a port that is not in the list does nothing and
// sends no announcement.
void PVPortLists::removePort(const std::shared_ptr<PVPort>& port, PVPortType list) {
    if (list < 0 || list >= 6) return;
    auto& ports = lists_[list];
    auto it = std::find(ports.begin(), ports.end(), port);
    if (it == ports.end()) return;
    announce(list, false);
    // Observation stops before the erase and before the removal hook, so changes those steps make
    // are not forwarded.
    if (auto o = observations_.find(port.get()); o != observations_.end()) {
        for (auto& t : o->second) t->invalidate();
        observations_.erase(o);
    }
    ports.erase(it);
    // Uses the same three-way choice as addPort, so the hook called on removal matches the one
    // called on addition.
    if (auto* published = dynamic_cast<PVPublishedAudioPort*>(port.get()))
        published->wasRemovedFromPavirelController(
            std::static_pointer_cast<PVPavirelController>(c_.shared_from_this()));
    else if (auto* receiver = dynamic_cast<PVAudioReceiverPort*>(port.get()))
        receiver->wasRemovedFromPavirelController(c_.shared_from_this());
    else if (PVPortTypeIsMIDI(list))
        c_.MIDI().portWasRemoved(port);  // a prototype's copies leave with it
    c_.updateRegistrationMetadata();
    // When the last filter port leaves, any bypass trigger is removed from the trigger lists and
    // released. It is not re-created here when a filter is added again.
    if (list == PVPortTypeAudioFilter && ports.empty() && bypass_) {
        removeTrigger(bypass_);
        bypass_.reset();
    }
    announce(list, true);
}

// Stable sort: ports that less() ranks as equal keep their current relative order. A null
// comparator or an out-of-range list leaves everything untouched and unannounced.
void PVPortLists::sortPorts(
    PVPortType list,
    const std::function<bool(const std::shared_ptr<PVPort>&, const std::shared_ptr<PVPort>&)>& less) {
    if (list < 0 || list >= 6 || !less) return;
    announce(list, false);
    std::stable_sort(lists_[list].begin(), lists_[list].end(), less);
    c_.updateRegistrationMetadata();
    announce(list, true);
}

std::shared_ptr<PVPort> PVPortLists::portNamed(PVPortType list, const std::string& name) const {
    // Finds the first port in one list with an exact, case-sensitive name match, or returns null.
    if (list < 0 || list >= 6) return nullptr;
    for (const auto& p : lists_[list])
        if (p->name() == name) return p;
    return nullptr;
}

// Audio lists drop intermediate ports and return a copy. MIDI lists are returned whole, and an
// invalid type gives an empty list.
PVPortLists::PortList PVPortLists::publicList(PVPortType type) const {
    if (type < 0 || type >= 6) return {};
    if (!isAudio(type)) return lists_[type];
    PortList out;
    for (const auto& p : lists_[type])
        if (!p->isIntermediatePort()) out.push_back(p);
    return out;
}

// Concatenates the lists in a fixed order: audio sender, filter, receiver, then MIDI sender,
// filter, receiver. This order differs from the kKeys index order and decides which port the
// lookups below return first.
PVPortLists::PortList PVPortLists::allPorts() const {
    PortList all;
    for (PVPortType t : {PVPortTypeAudioSender, PVPortTypeAudioFilter, PVPortTypeAudioReceiver,
                         PVPortTypeMIDISender, PVPortTypeMIDIFilter, PVPortTypeMIDIReceiver})
        all.insert(all.end(), lists_[t].begin(), lists_[t].end());
    return all;
}

PVPortLists::PortList PVPortLists::MIDIPorts() const {
    PortList all;
    for (PVPortType t : {PVPortTypeMIDISender, PVPortTypeMIDIFilter, PVPortTypeMIDIReceiver})
        all.insert(all.end(), lists_[t].begin(), lists_[t].end());
    return all;
}

// Searches across every list, so when two ports share a name, the first in allPorts order wins.
std::shared_ptr<PVPort> PVPortLists::portWithName(const std::string& name) const {
    for (const auto& p : allPorts())
        if (p->name() == name) return p;
    return nullptr;
}

std::shared_ptr<PVPort> PVPortLists::portWithUniqueID(uint32_t id) const {
    for (const auto& p : allPorts())
        if (p->uniqueIdentifier() == id) return p;
    return nullptr;
}

// Only virtual ports are accepted, and duplicates are skipped. Metadata is refreshed even when
// nothing was added.
void PVPortLists::addVirtualPort(const std::shared_ptr<PVPort>& port) {
    PVAssertCondition(port && port->isVirtualPort(), "port.isVirtualPort", "PVPavirelController", 1240);
    if (std::find(virtual_.begin(), virtual_.end(), port) == virtual_.end()) virtual_.push_back(port);
    c_.updateRegistrationMetadata();
}

// The port is expected to be present; the assert reports a removal of a port that is not there.
void PVPortLists::removeVirtualPort(const std::shared_ptr<PVPort>& port) {
    auto it = std::find(virtual_.begin(), virtual_.end(), port);
    PVAssertCondition(it != virtual_.end(), "[_virtualPorts containsObject:port]", "PVPavirelController",
                      1250);
    virtual_.erase(it);
    c_.updateRegistrationMetadata();
}

// --- Triggers ---------------------------------------------------------------------------

bool PVPortLists::holdsTrigger(const PVTrigger* trigger) const {
    // Compares raw pointers, so a trigger is found in either list whatever shared_ptr it is held
    // through.
    auto has = [&](const TriggerList& l) {
        return std::any_of(l.begin(), l.end(), [&](const auto& t) { return t.get() == trigger; });
    };
    return has(triggers_) || has(remoteTriggers_);
}

// Stable, so triggers of equal rank keep their insertion order. For example, adding None then
// Rewind then None gives Rewind, None (first), None (second).
void PVPortLists::sortTriggers(TriggerList& triggers) {
    std::stable_sort(triggers.begin(), triggers.end(), [](const auto& a, const auto& b) {
        return systemTypeRank(a->systemType()) < systemTypeRank(b->systemType());
    });
}

// Duplicates across both lists are ignored. A PlayPause trigger also becomes the controller's
// play/pause trigger, and the remote flag is set on the trigger before it is listed.
void PVPortLists::addTrigger(const std::shared_ptr<PVTrigger>& trigger, bool isRemote) {
    if (!trigger || holdsTrigger(trigger.get())) return;
    if (trigger->systemType() == PVTriggerSystemTypePlayPause) playPause_ = trigger;
    trigger->setIsPVRemoteOnlyTrigger(isRemote);
    // Only the key of the list that changed is announced, around both the append and the re-sort.
    const char* key = isRemote ? "remoteTriggers" : "triggers";
    TriggerList& list = isRemote ? remoteTriggers_ : triggers_;
    c_.willChange(key);
    list.push_back(trigger);
    sortTriggers(list);
    c_.didChange(key);
    c_.updateRegistrationMetadata();
}

// Looks in both lists. Each list that held the trigger gets its own will/did pair, and metadata is
// refreshed once at the end.
void PVPortLists::removeTrigger(const std::shared_ptr<PVTrigger>& trigger) {
    if (!trigger || !holdsTrigger(trigger.get())) return;
    if (playPause_ == trigger) playPause_.reset();
    for (auto [key, list] :
         {std::pair{"triggers", &triggers_}, std::pair{"remoteTriggers", &remoteTriggers_}}) {
        auto it = std::find(list->begin(), list->end(), trigger);
        if (it == list->end()) continue;
        c_.willChange(key);
        list->erase(it);
        c_.didChange(key);
    }
    c_.updateRegistrationMetadata();
}

// Validation runs in order: count equals rows × cols, no duplicates, both dimensions at most 6,
// all button triggers. The first failure logs and returns before any trigger is touched.
void PVPortLists::addRemoteTriggerMatrix(const TriggerList& triggers, unsigned rows, unsigned cols,
                                         bool transposable) {
    if (triggers.size() != size_t(rows) * cols) {
        fnd::log(
            "Error while executing defineTriggerMatrix:rows:cols: The number of triggers needs to be equal "
            "rows * cols.");
        return;
    }
    // Duplicates are detected by building a set of the shared pointers: if the set is smaller than
    // the input, a pointer appears twice.
    if (std::set<std::shared_ptr<PVTrigger>>(triggers.begin(), triggers.end()).size() != triggers.size()) {
        fnd::log(
            "Error while executing defineTriggerMatrix:rows:cols: The list of triggers contains some "
            "triggers "
            "twice. Please make sure that this is a list of unique triggers.");
        return;
    }
    if (rows > 6 || cols > 6) {
        fnd::log(fnd::format(
            "Error while executing defineTriggerMatrix:rows:%d cols:%d The number of cols and rows "
            "is restricted to a maximum of 6.",
            int(rows), int(cols)));
        return;
    }
    for (const auto& t : triggers) {
        if (!std::dynamic_pointer_cast<PVButtonTrigger>(t)) {
            fnd::log(
                fnd::format("Error while executing defineTriggerMatrix:rows:%d cols:%d: The list of triggers "
                            "must only contain triggers of type PVButtonTrigger.",
                            int(rows), int(cols)));
            return;
        }
    }
    // Clears the matrix position of every button trigger in the local list, setting row and column
    // to -1, before the new layout is assigned.
    for (const auto& t : triggers_) {
        if (auto b = std::dynamic_pointer_cast<PVButtonTrigger>(t)) {
            b->setMatrixCol(-1);
            b->setMatrixRow(-1);
        }
    }
    // Triggers are laid out row-major. With rows 2 and cols 3, the input holds 6 triggers, and
    // index 4 = 1*3+1 lands at row 1, column 1.
    for (unsigned r = 0; r < rows; ++r) {
        for (unsigned col = 0; col < cols; ++col) {
            auto b = std::static_pointer_cast<PVButtonTrigger>(triggers[r * cols + col]);
            b->setMatrixCol(col);
            b->setMatrixRow(r);
            b->setTransposable(transposable);
            // Only triggers missing from the local list are added as remote; addTrigger itself
            // skips any already held in either list.
            if (std::find(triggers_.begin(), triggers_.end(), triggers[r * cols + col]) == triggers_.end())
                addTrigger(b, true);
        }
    }
    c_.updateRegistrationMetadata();
}

// Gathers triggers that other peers show on the given peer, matched by the peer's numeric unique
// ID.
std::vector<std::shared_ptr<PVPeerTrigger>> PVPortLists::pavirelTriggersForPeer(
    const std::shared_ptr<PVPeer>& peer) const {
    std::vector<std::shared_ptr<PVPeerTrigger>> out;
    if (!peer) return out;
    const uint32_t id = peer->numericUniqueID();
    std::vector<std::shared_ptr<PVPeer>> peers = c_.registryPeers();
    // When the controller reports isPavirel(), its own self peer is searched as well, alongside
    // the registry peers.
    if (c_.isPavirel() && c_.selfPeer()) peers.push_back(c_.selfPeer());
    for (const auto& p : peers) {
        // Skips the peer's own triggers. The output keeps discovery order and holds each trigger
        // at most once.
        if (p == peer) continue;
        // A peer's remote triggers are among its triggers: each is offered once.
        for (const auto& list : {p->triggers(), p->remoteTriggers()})
            for (const auto& t : list)
                if (t->peerShowingThisTrigger() == id && std::find(out.begin(), out.end(), t) == out.end())
                    out.push_back(t);
    }
    return out;
}

// --- MIDI -------------------------------------------------------------------------------

void PVPortLists::checkMIDIPorts() {
    // Debounces the check: each call cancels the pending one, so several ports added within
    // kMIDICheckDelay trigger a single check on the main queue.
    midiCheck_.cancel();
    std::weak_ptr<fnd::Object> weak = c_.weak_from_this();
    midiCheck_ = dispatch::Queue::main().after(kMIDICheckDelay, [this, weak] {
        // The weak controller reference keeps a check that fires after the controller is gone from
        // touching this object.
        if (weak.lock()) executeCheckMIDIPorts();
    });
}

void PVPortLists::executeCheckMIDIPorts() {
    // Skipped entirely when the controller reports isPavirel().
    if (c_.isPavirel()) return;
    std::string receiving, sending;
    // Reports on the first MIDI receiver port. Failing that, it uses the first non-hidden MIDI
    // receiver among the self peer's audio-unit ports.
    std::shared_ptr<PVPort> receiver =
        lists_[PVPortTypeMIDIReceiver].empty() ? nullptr : lists_[PVPortTypeMIDIReceiver].front();
    if (!receiver && c_.selfPeer())
        for (const auto& p : c_.selfPeer()->audioUnitMIDIReceiverPorts())
            if (!p->isHidden()) {
                receiver = p;
                break;
            }
    // The receiving error depends only on enableReceivingCoreMIDIBlock being unset. The port's
    // type chooses the wording: audio filter, MIDI receiver, MIDI filter, and anything else counts
    // as an instrument.
    if (receiver && !enableReceivingCoreMIDIBlock) {
        const char* kind = receiver->type() == PVPortTypeAudioFilter    ? "Inter-App Audio Music Effect Port"
                           : receiver->type() == PVPortTypeMIDIReceiver ? "PVMIDIReceiverPort"
                           : receiver->type() == PVPortTypeMIDIFilter   ? "PVMIDIFilterPort"
                                                                        : "Inter-App Audio Instrument Port";
        receiving = fnd::format(
            "ERROR: You must assign a block to property \"enableReceivingCoreMIDIBlock\".\nYour port \"%s\" "
            "is an %s. "
            "This port will receive MIDI events from Pavirel. While this port is connected you must disable "
            "receiving MIDI events via Core MIDI.\nBy calling \"enableReceivingCoreMIDIBlock\" Pavirel "
            "exactly tells "
            "you when to enable or disable receiving Core MIDI events.\nIf your app does not receive MIDI "
            "events via "
            "Core MIDI you can mute this error by assigning an empty block.%s",
            receiver->title().c_str(), kind, kContactLine);
    }
    const auto& senders = lists_[PVPortTypeMIDISender];
    // The sending error names only the first MIDI sender port, however many there are.
    if (!senders.empty() && !enableSendingCoreMIDIBlock) {
        sending = fnd::format(
            "ERROR: You must assign a block to property \"enableSendingCoreMIDIBlock\".\nYour port \"%s\" is "
            "an "
            "PVMIDISenderPort. This port will send MIDI events to Pavirel. While this port is connected you "
            "must "
            "disable sending MIDI events via Core MIDI.\nBy calling \"enableSendingCoreMIDIBlock\" Pavirel "
            "exactly "
            "tells you when to enable or disable sending Core MIDI events.\nIf your app does not send MIDI "
            "events via "
            "Core MIDI you can mute this error by assigning an empty block.%s",
            senders.front()->title().c_str(), kContactLine);
    }
    // No output at all when both blocks are assigned or no relevant ports exist.
    if (receiving.empty() && sending.empty()) return;
    // Each message gets its own banner: a newline, 73 '=' characters and another newline. When
    // both are present, an extra newline separates them.
    const std::string banner = "\n" + std::string(73, '=') + "\n";
    std::string text;
    if (!receiving.empty()) text += banner + receiving;
    if (!sending.empty()) text += (text.empty() ? "" : "\n") + banner + sending;
    // Reports the collected text through a failing assertion rather than a log, so missing blocks
    // surface the same way as the checks in addPort.
    PVAssertCondition(false, text.c_str(), "PVPavirelController", 1400);
}
