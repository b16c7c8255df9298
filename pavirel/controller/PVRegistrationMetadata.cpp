/*
 * Builds the flat dictionary this app publishes about itself and hands it to the local endpoint,
 * reading everything from a controller that is held weakly. registrationMetadata() writes the keys
 * in a fixed order: identity and capabilities, then triggers, then the six port lists, then
 * switches, user defaults, the logged apps and the launch-URL table. updateRegistrationMetadata()
 * is the only path that publishes, and it rebuilds the whole dictionary on every call. Whether the
 * discovery registry is ready for full metadata decides if remote triggers and intermediate input
 * and output ports are written.
 */
#include "pavirel/controller/PVRegistrationMetadata.h"

#include <string>

#include "pavirel/controller/PVIAALaunchURLManager.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/PVPortLists.h"
#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"

namespace {

fnd::Value text(const std::string& s) {
    return fnd::Value(s);
}
// Booleans become the text "1" or "0" rather than boolean values, so every value in the dictionary
// stays text or data.
fnd::Value flag(bool b) {
    return fnd::Value(std::string(b ? "1" : "0"));
}
// Builds the indexed key, e.g. ("outputs", 2) gives "outputs[2]".
std::string indexed(const char* key, size_t n) {
    return std::string(key) + "[" + std::to_string(n) + "]";
}

// Without a registry this is false, so remote triggers and intermediate input/output ports are
// held back.
bool readyForFullMetadata(const PVPavirelController& c) {
    return c.registry() && c.registry()->readyForFullMetadata();
}

void writeTriggers(const std::vector<std::shared_ptr<PVTrigger>>& triggers, const char* key,
                   const char* extraKey, PVPortResourceHost* host, fnd::Dictionary& into) {
    // n advances for every trigger, so an extra-info key takes its trigger's index: for variable,
    // button, variable only "triggersExtraInfo[1]" is written.
    size_t n = 0;
    for (const auto& t : triggers) {
        into.set(indexed(key, n), fnd::Value(fnd::Data(t->dataRepresentationWithResourceHost(host))));
        if (auto button = std::dynamic_pointer_cast<PVButtonTrigger>(t))
            into.set(indexed(extraKey, n), fnd::Value(fnd::Data(button->dataForExtraInfo())));
        ++n;
    }
}

// A boolean user default as "1"/"0", when it has a value.
void writeDefault(const char* defaultsKey, const char* key, fnd::Dictionary& into) {
    const fnd::Value v = fnd::UserDefaults::standard().objectForKey(defaultsKey);
    // An unset default writes no key at all, while a default set to false writes "0".
    if (v.isNull()) return;
    into.set(key, flag(v.boolValue()));
}

}  // namespace

// Without a controller or a local endpoint the call does nothing, and nothing is published.
void PVRegistrationMetadata::updateRegistrationMetadata() {
    auto c = controller_.lock();
    if (!c || !c->localEndpoint()) return;
    c->localEndpoint()->setMetadata(registrationMetadata());
}

void PVRegistrationMetadata::writePortMetadata(const PVPavirelController& c, fnd::Dictionary& into) {
    const bool ready = readyForFullMetadata(c);
    PVPortResourceHost* host = c.resources().resourceHost();
    std::vector<std::shared_ptr<PVPort>> virtualSenders, virtualFilters;
    // Only virtual senders and virtual filters are written; they follow the app's own ports in
    // "outputs" and "filters", and other virtual kinds never appear.
    for (const auto& p : c.virtualPorts()) {
        if (p->type() == PVPortTypeAudioSender) virtualSenders.push_back(p);
        if (p->type() == PVPortTypeAudioFilter) virtualFilters.push_back(p);
    }
    // `a` is taken by value, so the controller's list is copied and left unchanged.
    auto concat = [](std::vector<std::shared_ptr<PVPort>> a, const std::vector<std::shared_ptr<PVPort>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The controller's lists, intermediate ports included: what its self peer shows.
    const PVPortLists& own = c.portLists();
    const struct {
        const char* key;
        std::vector<std::shared_ptr<PVPort>> ports;
        // True only for "inputs" and "outputs"; intermediate filters and MIDI ports are written
        // whether or not the registry is ready.
        bool intermediateNeedsReady;
    } lists[] = {
        {"inputs", own.list(PVPortTypeAudioReceiver), true},
        {"outputs", concat(own.list(PVPortTypeAudioSender), virtualSenders), true},
        {"filters", concat(own.list(PVPortTypeAudioFilter), virtualFilters), false},
        {"MIDISenders", own.list(PVPortTypeMIDISender), false},
        {"MIDIFilters", own.list(PVPortTypeMIDIFilter), false},
        {"MIDIReceivers", own.list(PVPortTypeMIDIReceiver), false},
    };
    for (const auto& list : lists) {
        // n counts only the ports that are written, so the indexes have no gaps: an unconnected
        // copy followed by "Main" makes "Main" outputs[0].
        size_t n = 0;
        for (const auto& p : list.ports) {
            // An unconnected multi-instance copy is skipped whatever the readiness.
            if (p->isMultiInstanceCopy() && !p->connected()) continue;
            if (list.intermediateNeedsReady && p->isIntermediatePort() && !ready) continue;
            into.set(indexed(list.key, n++),
                     fnd::Value(fnd::Data(p->dataRepresentationWithResourceHost(host))));
        }
    }
}

fnd::Dictionary PVRegistrationMetadata::registrationMetadata() const {
    fnd::Dictionary m;
    auto c = controller_.lock();
    if (!c) return m;
    const bool ready = readyForFullMetadata(*c);
    PVPortResourceHost* host = c->resources().resourceHost();
    m.set("version", text(std::to_string(kMetadataVersion)));
    m.set("SDK version", text(PVPavirelController::kSDKVersion));
    // The launch URL is optional, and the icon ID is written only when a resource host exists.
    if (c->launchURL()) m.set("launchURL", text(*c->launchURL()));
    m.set("capabilities", text(std::to_string(kCapabilities)));
    if (host) m.set("appIconResourceID", text(std::to_string(c->resources().appIconResourceID())));
    // The display name is copied only when the info dictionary holds it as a string.
    if (const fnd::Value* name = c->infoDictionary().find("CFBundleDisplayName"); name && name->isString())
        m.set("displayName", *name);
    writeTriggers(c->triggers(), "triggers", "triggersExtraInfo", host, m);
    if (ready) writeTriggers(c->remoteTriggers(), "remoteTriggers", "remoteTriggersExtraInfo", host, m);
    writePortMetadata(*c, m);
    m.set("allowsMultipleInstances", flag(c->allowsConnectionsToSelf()));
    m.set("inForeground", flag(c->inForeground()));
    m.set("launchPeersOverPavirel", flag(c->launchPeersOverPavirel()));
    writeDefault("TMSBeatEnabledKey", "beatEnabled", m);
    writeDefault("TMSStartStopSyncEnabled", "beatStartStopSyncEnabled", m);
    if (auto playPause = c->playPauseTrigger())
        m.set("playPauseTriggerID", text(std::to_string(playPause->numericIdentifier())));
    // The list is written as a binary property list, and a failure to serialize it is a fatal
    // assertion.
    if (const auto& logged = c->appsToBeLogged()) {
        auto data = fnd::plist::serialize(fnd::Value(*logged), fnd::plist::Format::Binary);
        LK_ASSERT(data.ok(), "The apps to be logged cannot be written as a property list.");
        m.set("appsToBeLogged", fnd::Value(*data));
    }
    // An absent manager or an empty launch-URL table writes no "iaaPeerURLs" keys.
    if (const auto& urls = c->iaaLaunchURLManager(); urls && !urls->ownIAALaunchURLDict().empty()) {
        auto data =
            fnd::plist::serialize(fnd::Value(urls->ownIAALaunchURLDict()), fnd::plist::Format::Binary);
        LK_ASSERT(data.ok(), "The launch-URL table cannot be written as a property list.");
        // The data is split into consecutive "iaaPeerURLs[n]" slices rather than stored under one
        // key.
        DBPeer::splitData(*data, m, "iaaPeerURLs");
    }
    m.set("isMultitrackAudioHost", flag(c->appIsMultitrackAudioHost()));
    return m;
}
