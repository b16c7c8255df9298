/*
 * Applies the message dictionaries other apps send and keeps three switches derived from the hub
 * connection. didReceiveMessageDictionary handles each recognized key in turn. CoreMIDI wishes are
 * stored and combined with the connection state in update(). Notifications and peer information
 * are taken only from qualifying senders, and requests and responses are forwarded to the
 * controller's manager. peerInfoDictReceived finds or creates registry peers and applies each key
 * through a narrow set of setters. observeController re-evaluates all three switches on every
 * connection change, and panel evaluations are debounced through panelUpdate_. observePeer keeps
 * one observation token per peer pointer and key path in observations_; the token is invalidated
 * on removal or destruction.
 */
#include "pavirel/controller/PVPeerInformation.h"

#include <algorithm>

#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Image.h"

namespace {

// A missing or non-string value yields an empty string, which callers treat as absent.
std::string peerInformationText(const fnd::Dictionary& d, const char* key) {
    const fnd::Value* v = d.find(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

// Unlike peerInformationText, this keeps "absent" apart from an empty string.
std::optional<std::string> optionalText(const fnd::Dictionary& d, const char* key) {
    const fnd::Value* v = d.find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->stringValue();
}

// The peer's setters the hub may drive; the lookup keys are matched, not set.
bool settable(const std::string& key) {
    // Only these three keys ever reach setValueForKey.
    return key == "displayName" || key == "launchURL" || key == "showInConnectionPanel";
}

// An icon handed over in the hub's peer information: a PNG of at most 1 MB whose header
// gives at most 1024 pixels a side, checked before anything is decoded.
constexpr size_t kPeerInformationMaxIconBytes = 1 << 20;
constexpr uint32_t kPeerInformationMaxIconSide = 1024;

ui::ImagePtr PeerInformationIcon(const fnd::Value& value) {
    if (!value.isData()) return nullptr;
    const fnd::Data& d = value.data();
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 24 bytes cover the 8-byte signature, the 4-byte chunk length, the "IHDR" type at bytes
    // 12–15, and width and height at 16–23.
    if (d.size() < 24 || d.size() > kPeerInformationMaxIconBytes ||
        !std::equal(kSignature, kSignature + 8, d.begin()) ||
        std::string(d.begin() + 12, d.begin() + 16) != "IHDR")
        return nullptr;
    // Reads a big-endian 32-bit value, the byte order PNG uses.
    auto be32 = [&](size_t at) {
        return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 |
               uint32_t(d[at + 3]);
    };
    // Example: width bytes 00 00 04 00 give 1024 and pass; 00 00 04 01 give 1025 and are rejected.
    // A zero side is rejected too.
    const uint32_t width = be32(16), height = be32(20);
    if (width == 0 || height == 0 || width > kPeerInformationMaxIconSide ||
        height > kPeerInformationMaxIconSide)
        return nullptr;
    // A decode failure yields no icon, and the caller logs it.
    auto image = ui::Image::fromData(d.data(), d.size());
    return image.ok() ? *image : nullptr;
}

}  // namespace

PVPeerInformation::PVPeerInformation(std::weak_ptr<PVPavirelController> controller)
    : controller_(std::move(controller)) {}

PVPeerInformation::~PVPeerInformation() {
    // Invalidating the tokens stops callbacks after destruction; the callbacks also hold this
    // object only weakly.
    if (connectedToken_) connectedToken_->invalidate();
    for (auto& [key, o] : observations_)
        if (o.token) o.token->invalidate();
}

void PVPeerInformation::observeController() {
    auto c = controller_.lock();
    // Without a live controller, nothing is observed and later connection changes are not
    // followed.
    if (!c) return;
    // Held weakly: a change announced while this object goes away must not reach it.
    std::weak_ptr<PVPeerInformation> weak = weak_from_this();
    connectedToken_ = c->observe("pavirelConnected", fnd::ObservingOptions::None, [weak](const auto&) {
        auto self = weak.lock();
        if (!self) return;
        // All three switches depend on pavirelConnected, so each is re-evaluated here.
        self->updateShouldDisableCoreMIDISend();
        self->updateShouldDisableCoreMIDIReceive();
        self->updateShouldHideInterAppAudioTransportPanel();
    });
}

void PVPeerInformation::didReceiveMessageDictionary(const fnd::Value& value,
                                                    const std::shared_ptr<PVPeer>& peer) {
    auto c = controller_.lock();
    if (!c || !value.isDictionary()) return;
    const fnd::Dictionary& d = value.dictionary();
    if (const fnd::Value* v = d.find("shouldDisableCoreMIDISend")) {
        // The wish is stored even when update() finds nothing to change, so a later connection
        // change can apply it.
        sendWish_ = v->boolValue();
        updateShouldDisableCoreMIDISend();
    }
    if (const fnd::Value* v = d.find("shouldDisableCoreMIDIReceive")) {
        receiveWish_ = v->boolValue();
        updateShouldDisableCoreMIDIReceive();
    }
    if (const fnd::Value* v = d.find("postNotification"); v && v->isDictionary()) {
        const std::string name = peerInformationText(v->dictionary(), "name");
        auto bus = peer ? peer->busPeer() : nullptr;
        // A sender is accepted if its bus peer is of a local type or it is the controller peer.
        const bool trusted = peer && ((bus && DBPeerTypeIsLocal(bus->type())) || peer == c->controllerPeer());
        if (name == kPortWillLaunchPortNotification && trusted) {
            fnd::Dictionary info;
            // Only "object" is passed on; any other keys in the posted dictionary are dropped.
            if (const fnd::Value* object = v->dictionary().find("object")) info.set("object", *object);
            fnd::NotificationCenter::defaultCenter().post(name, static_cast<const void*>(nullptr),
                                                          std::move(info));
        } else if (!name.empty()) {
            PVLog(1, "Ignoring notification %s posted by %s", name.c_str(),
                  peer ? peer->name().c_str() : "(null)");
        }
    }
    // Requests and responses are forwarded only with a known sender and an existing manager.
    if (const fnd::Value* v = d.find("request");
        v && v->isDictionary() && peer && c->requestResponseManager())
        c->requestResponseManager()->didReceiveRequest(v->dictionary(), peer);
    if (const fnd::Value* v = d.find("response");
        v && v->isDictionary() && peer && c->requestResponseManager())
        c->requestResponseManager()->didReceiveResponse(v->dictionary(), peer);
    if (const fnd::Value* v = d.find("peerInfos"); v && v->isArray()) {
        if (peer && peer == c->controllerPeer())
            peerInfoDictReceived(v->array(), peer);
        else
            PVLog(1, "Ignoring peer information from %s", peer ? peer->name().c_str() : "(null)");
    }
}

void PVPeerInformation::appIconResourceIDReceived(const std::shared_ptr<PVPeer>& peer, uint32_t id,
                                                  const std::shared_ptr<PVPeer>& from) {
    auto c = controller_.lock();
    // An unchanged ID returns early, so no reload or icon notification happens.
    if (!c || !peer || id == peer->appIconResourceID()) return;
    // The ID is recorded before any load. Without a source peer it is stored, but the icon is not
    // refreshed.
    peer->setAppIconResourceID(id);
    if (!from) return;
    // An image already cached for this ID and source is used at once.
    if (c->resources().hasImageResource(id, from)) {
        c->resources().iconOfPeerDidChange(peer);
        return;
    }
    std::weak_ptr<PVPavirelController> weak = c;
    std::weak_ptr<PVPeer> weakPeer = peer;
    // On a load error the icon stays as it was, but the new ID remains recorded.
    c->resources().startLoadOfResource(id, from, 0, [weak, weakPeer](const std::optional<fnd::Error>& error) {
        auto controller = weak.lock();
        auto p = weakPeer.lock();
        if (controller && p && !error) controller->resources().iconOfPeerDidChange(p);
    });
}

void PVPeerInformation::peerInfoDictReceived(const fnd::Array& infos, const std::shared_ptr<PVPeer>& from) {
    auto c = controller_.lock();
    if (!c || !c->peerRegistry()) return;
    for (const auto& item : infos) {
        if (!item.isDictionary()) continue;
        const fnd::Dictionary& info = item.dictionary();
        const std::string name = peerInformationText(info, "name");
        if (name.empty()) continue;
        auto peer = c->peerRegistry()->peerWithName(name, optionalText(info, "uniqueID"));
        if (!peer) {
            peer = PVPeer::localStandInPeerWithName(name, optionalText(info, "launchURL"),
                                                    optionalText(info, "displayName"),
                                                    peerInformationText(info, "SDKVersion"));
            c->peerRegistry()->addPeer(peer);
        }
        for (const auto& [key, value] : info) {
            // These keys were already used for the lookup.
            if (key == "name" || key == "uniqueID") continue;
            if (key == "metadata" && value.isDictionary()) {
                peer->updateValuesFromMetadata(value.dictionary());
            } else if (key == "hostingPeer") {
                // The ID is cut to 32 bits. An unknown host is ignored without a log.
                if (auto host = c->peerRegistry()->peerWithUniqueNumericID(uint32_t(value.unsignedValue())))
                    peer->setPeerHostingVirtualPeer(host);
            } else if (key == "icon") {
                if (auto icon = PeerInformationIcon(value)) {
                    c->resources().setAppIconOfPeer(peer, icon);
                    // The icon is stored first, so observers of the change see the new one.
                    c->resources().iconOfPeerDidChange(peer);
                } else {
                    PVLog(1, "Error while updating peer %s: Could not set value %s for key %s",
                          peer->name().c_str(), "(image)", key.c_str());
                }
            } else if (key == "appIconResourceID") {
                // Other value types for this key are skipped silently.
                if (value.isNumber() || value.isString())
                    appIconResourceIDReceived(peer, uint32_t(value.unsignedValue()), from);
            } else if (settable(key) && (value.isString() || value.isNumber())) {
                // A settable key with any value that is not a string or number falls through to
                // the log below.
                peer->setValueForKey(key, value);
            } else {
                PVLog(1, "Error while updating peer %s: Could not set value %s for key %s",
                      peer->name().c_str(), value.description().c_str(), key.c_str());
            }
        }
    }
}

// disable is the wish AND a live, connected controller; the block receives the opposite, "enable".
// Example: wish true and connected true give disable true and block(false). A missing controller
// counts as not connected. Nothing is called when the value is unchanged.
void PVPeerInformation::update(bool wish, bool& inForce, const BoolBlock& block) {
    auto c = controller_.lock();
    const bool disable = wish && c && c->pavirelConnected();
    if (disable == inForce) return;
    inForce = disable;
    if (block) block(!disable);
}

void PVPeerInformation::updateShouldDisableCoreMIDISend() {
    update(sendWish_, disableSend_, enableSending_);
}
void PVPeerInformation::updateShouldDisableCoreMIDIReceive() {
    update(receiveWish_, disableReceive_, enableReceiving_);
}

void PVPeerInformation::updateShouldHideInterAppAudioTransportPanel() {
    // Cancelling the waiting evaluation debounces it: three calls within 3 s give one evaluation,
    // 3 s after the last call.
    panelUpdate_.cancel();
    std::weak_ptr<PVPeerInformation> weak = weak_from_this();
    panelUpdate_ = dispatch::Queue::main().after(kPanelDelay, [weak] {
        if (auto self = weak.lock()) self->executeUpdateShouldHideInterAppAudioTransportPanel();
    });
}

void PVPeerInformation::executeUpdateShouldHideInterAppAudioTransportPanel() {
    auto c = controller_.lock();
    if (!c) return;
    const bool hub = c->pavirelConnected(), iaa = c->interAppAudioConnected();
    // Until a first decision is made, nothing happens while neither the hub nor inter-app audio is
    // connected.
    if (!hidePanelDecided_ && !hub && !iaa) return;
    // Example: hub false and inter-app audio true give hide false, so the panel shows; a hub
    // connection always hides it.
    const bool hide = hub || !iaa;
    // After the first decision, the block runs only when the value flips.
    if (hidePanelDecided_ && hidePanel_ == hide) return;
    hidePanelDecided_ = true;
    hidePanel_ = hide;
    if (showPanel_) showPanel_(!hide);
}

void PVPeerInformation::observePeer(const std::shared_ptr<PVPeer>& peer, const std::string& keyPath,
                                    ObservationBlock block) {
    LK_ASSERT(block != nullptr, "A peer observation needs a block.");
    if (!peer) return;
    // The key is the raw peer pointer, so two peers with the same name keep separate entries;
    // operator[] creates the entry if needed.
    auto& entry = observations_[{peer.get(), keyPath}];
    if (!entry.token) {
        std::weak_ptr<PVPeerInformation> weak = weak_from_this();
        const auto key = std::make_pair(peer.get(), keyPath);
        entry.token = peer->observe(keyPath, fnd::ObservingOptions::None, [weak, key](const auto&) {
            // The blocks run later on the main queue. The entry is looked up again then, so
            // removing it before the hop drops the call.
            dispatch::Queue::main().async([weak, key] {
                auto self = weak.lock();
                if (!self) return;
                auto it = self->observations_.find(key);
                if (it == self->observations_.end()) return;
                // The blocks are copied first, so a block that changes observations_ cannot break
                // the iteration.
                for (const auto& b : std::vector<ObservationBlock>(it->second.blocks)) b();
            });
        });
    }
    // Only the first block is kept; a later block for the same peer and key path is dropped.
    if (entry.blocks.empty()) entry.blocks.push_back(std::move(block));
}

void PVPeerInformation::removeObservationsOfObject(const std::shared_ptr<PVPeer>& peer,
                                                   const std::string& keyPath) {
    auto it = observations_.find({peer.get(), keyPath});
    if (it == observations_.end()) return;
    if (it->second.token) it->second.token->invalidate();
    observations_.erase(it);
}

size_t PVPeerInformation::observerCount(const std::shared_ptr<PVPeer>& peer,
                                        const std::string& keyPath) const {
    auto it = observations_.find({peer.get(), keyPath});
    // The result is 0 or 1, since observePeer keeps at most one block.
    return it == observations_.end() ? 0 : it->second.blocks.size();
}
