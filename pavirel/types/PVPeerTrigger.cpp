/*
 * Builds triggers that another app describes in a binary record, and keeps them in step with that
 * app. remoteTriggerWithPeer checks the record, picks the button or variable subclass by the kind
 * byte at offset 6, gives it the resource manager and peer, and then loads it. Each subclass reads
 * its own fixed fields and trailing texts, then calls the base load for the identifier and state.
 * Icons come from the resource manager by resource ID, and user actions go back to the peer as
 * messages unless the trigger is inactive.
 */
#include "pavirel/types/PVPeerTrigger.h"

#include "pavirel/types/PVMessageBytes.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/StableHash.h"

namespace {

// At least 8 bytes and at least the header length.
bool triggerRecordIsUsable(std::span<const uint8_t> r) {
    // The 16-bit header length at offset 0 must fit inside the record, so a record of 30 bytes
    // declaring a 35-byte header is refused.
    return r.size() >= 8 && r.size() >= PVRead16(r, 0);
}

std::optional<std::string> recordText(std::span<const uint8_t> r, size_t at, size_t length) {
    // A zero length gives no title at all rather than an empty string.
    if (length == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(r.data()) + at, length);
}

ui::Color colorAt(std::span<const uint8_t> r, size_t at) {
    // Three bytes give red, green and blue, and alpha is always 1: bytes 255, 0, 51 give 1.0, 0.0,
    // 0.2. The callers check the record size before calling, because this reads without bounds
    // checks.
    return {r[at] / 255.0, r[at + 1] / 255.0, r[at + 2] / 255.0, 1.0};
}

}  // namespace

std::shared_ptr<PVPeerTrigger> PVPeerTrigger::remoteTriggerWithPeer(
    const std::shared_ptr<PVPeer>& peer, std::span<const uint8_t> record,
    std::shared_ptr<PVPeerImageResources> resourceManager) {
    if (!triggerRecordIsUsable(record)) return nullptr;
    std::shared_ptr<PVPeerTrigger> trigger;
    // Kinds 0 and 1 both make a button, and kind 2 makes a variable. Any other kind gives nullptr.
    if (record[6] == 0 || record[6] == 1)
        trigger = std::make_shared<PVPeerButtonTrigger>();
    else if (record[6] == 2)
        trigger = std::make_shared<PVRemoteVariableTrigger>();
    else
        return nullptr;
    // The manager and peer are set before loading, so the change announcements made during the
    // load see a trigger already tied to both.
    trigger->setResourceManager(std::move(resourceManager));
    trigger->setPeer(peer);
    if (!trigger->loadFromDataRepresentation(record)) return nullptr;
    return trigger;
}

int64_t PVPeerTrigger::identifierFromDataRepresentation(std::span<const uint8_t> record) {
    // The identifier is the 32-bit value at offset 2, and an unusable record gives 0.
    return triggerRecordIsUsable(record) ? PVRead32(record, 2) : 0;
}

bool PVPeerTrigger::loadFromDataRepresentation(std::span<const uint8_t> record) {
    if (!triggerRecordIsUsable(record)) return false;
    numericIdentifier_ = PVRead32(record, 2);
    setState(PVTriggerState(record[7]));
    return true;
}

void PVPeerTrigger::setState(PVTriggerState s) {
    willChange("state");
    state_ = s;
    didChange("state");
}

bool PVPeerTrigger::isEqual(const PVPeerTrigger& other) const {
    // Equal triggers are of the same class, belong to the same peer object and share an
    // identifier. This matches hash, which uses the same peer pointer and identifier.
    return isKindOfMyClass(other) && peer() == other.peer() && numericIdentifier_ == other.numericIdentifier_;
}

size_t PVPeerTrigger::hash() const {
    // The text "<peer hash>:<identifier>" hashed, so triggers equal by isEqual hash alike.
    const size_t peerHash = std::hash<const void*>{}(peer().get());
    // The cast prints the identifier as signed 32-bit, so that equal identifiers always produce
    // the same text.
    const std::string key = std::to_string(peerHash) + ":" + std::to_string(int32_t(numericIdentifier_));
    return size_t(fnd::stableHash(key));
}

ui::ImagePtr PVPeerTrigger::imageForID(uint32_t resourceID) const {
    if (!resourceManager_) return nullptr;
    return resourceManager_->imageResourceWithID(resourceID, peer());
}

bool PVPeerTrigger::holdsImage(uint32_t resourceID) const { return imageForID(resourceID) != nullptr; }

void PVPeerTrigger::sendMessage(const std::vector<uint8_t>& message) const {
    if (auto p = peer()) PVPeerSendMessage(p.get(), message.data(), message.size());
}

fnd::Value PVPeerTrigger::valueForKey(const std::string& key) const {
    if (key == "state") return state_;
    if (key == "numericIdentifier") return numericIdentifier_;
    if (key == "isPVRemoteOnlyTrigger") return remoteOnly_;
    if (key == "lastStateUpdate") return lastStateUpdate_;
    return fnd::Object::valueForKey(key);
}

bool PVPeerButtonTrigger::loadFromDataRepresentation(std::span<const uint8_t> r) {
    // At 35 bytes the record reaches the end of the last title length, at offsets 33–34.
    if (r.size() < 35 || r[6] >= 2) return false;
    size_t header = PVRead16(r, 0);
    size_t l0 = PVRead16(r, 29), l1 = PVRead16(r, 31), l2 = PVRead16(r, 33);
    // The three titles follow the header back to back. With a header of 40 and lengths 5, 0 and 3,
    // at least 48 bytes are needed, and the selected title is absent.
    if (r.size() < header + l0 + l1 + l2) return false;
    iconID_ = PVRead32(r, 8);
    selectedIconID_ = PVRead32(r, 12);
    alternateIconID_ = PVRead32(r, 16);
    color_ = colorAt(r, 20);
    selectedColor_ = colorAt(r, 23);
    alternateColor_ = colorAt(r, 26);
    title_ = recordText(r, header, l0);
    selectedTitle_ = recordText(r, header + l0, l1);
    alternateTitle_ = recordText(r, header + l0 + l1, l2);
    // The base load runs after the button's own fields are read. The notification is posted
    // whatever the base load returns.
    bool loaded = PVPeerTrigger::loadFromDataRepresentation(r);
    fnd::NotificationCenter::defaultCenter().post(kPVPeerButtonTriggerAttributeChangedNotification,
                                                  static_cast<const void*>(this));
    return loaded;
}

bool PVPeerButtonTrigger::loadExtraInfoFromDataRepresentation(
    std::optional<std::span<const uint8_t>> record) {
    // Bytes past the end of the record take their fallback, so a 6-byte record still sets the
    // column, row and local-only flag.
    if (!record || record->size() <= 2) return false;
    std::span<const uint8_t> r = *record;
    auto byte = [&](size_t at, uint8_t fallback) { return at < r.size() ? r[at] : fallback; };
    col_ = int8_t(byte(3, 0));
    row_ = int8_t(byte(4, 0));
    localOnly_ = byte(5, 0) != 0;
    // The shown-peer ID spans offsets 6–9. With 10 bytes it is read, but the show and enable flags
    // at offsets 10 and 11 still take their fallback of true.
    bool hasID = r.size() >= 10;
    peerShowing_ = hasID ? PVRead32(r, 6) : 0;
    showInPavirel_ = hasID ? byte(10, 1) != 0 : true;
    enableInPavirel_ = hasID ? byte(11, 1) != 0 : true;
    transposable_ = hasID ? byte(12, 0) != 0 : false;
    return true;
}

void PVPeerButtonTrigger::activate() {
    // Inactive triggers send nothing to the peer.
    if (state_ == PVTriggerStateInactive) return;
    sendMessage(PVWriteTriggerPress(numericIdentifier_));
}

void PVPeerButtonTrigger::controlEventOccured(uint64_t controlEvents) {
    if (state_ == PVTriggerStateInactive) return;
    sendMessage(PVWriteTriggerButtonControlEvent(numericIdentifier_, uint32_t(controlEvents)));
}

ui::ImagePtr PVPeerButtonTrigger::icon() const {
    if (ui::ImagePtr image = imageForID(iconID_)) return image;
    return ui::Image::named("Blank-Trigger");
}

ui::ImagePtr PVPeerButtonTrigger::selectedIcon() const {
    return selectedIconID_ ? imageForID(selectedIconID_) : nullptr;
}

ui::ImagePtr PVPeerButtonTrigger::alternateIcon() const {
    return alternateIconID_ ? imageForID(alternateIconID_) : nullptr;
}

std::vector<uint32_t> PVPeerButtonTrigger::remoteResourceIDsToLoad() const {
    std::vector<uint32_t> ids;
    // ID 0 means no icon. Icons the manager already holds are skipped, so the list holds only IDs
    // still to load.
    for (uint32_t id : {iconID_, selectedIconID_, alternateIconID_})
        if (id != 0 && !holdsImage(id)) ids.push_back(id);
    return ids;
}

std::vector<uint32_t> PVRemoteVariableTrigger::remoteResourceIDsToLoad() const {
    std::vector<uint32_t> ids;
    for (uint32_t id : {maximumIconID_, minimumIconID_})
        if (id != 0 && !holdsImage(id)) ids.push_back(id);
    return ids;
}

bool PVRemoteVariableTrigger::loadFromDataRepresentation(std::span<const uint8_t> r) {
    // At 43 bytes the record covers the title length at offsets 41–42.
    if (r.size() < 43 || r[6] != 2) return false;
    size_t header = PVRead16(r, 0);
    size_t length = PVRead16(r, 41);
    if (r.size() < header + length) return false;
    displayType_ = r[8];
    // The doubles are big-endian and are narrowed to float. The maximum sits at offset 17, before
    // the minimum at 25.
    minimum_ = float(PVReadBigEndianDouble(r, 25));
    maximum_ = float(PVReadBigEndianDouble(r, 17));
    maximumIconID_ = PVRead32(r, 37);
    minimumIconID_ = PVRead32(r, 33);
    // The value is set without sending, so loading never echoes it back to the peer and ignores
    // the state.
    setValueAnnounced(float(PVReadBigEndianDouble(r, 9)));
    title_ = recordText(r, header, length);
    return PVPeerTrigger::loadFromDataRepresentation(r);
}

void PVRemoteVariableTrigger::setValueAnnounced(float v) {
    willChange("value");
    value_ = v;
    didChange("value");
}

void PVRemoteVariableTrigger::setValue(float v) {
    // Once the trigger is active, the local value changes first and then the peer is told.
    if (state_ == PVTriggerStateInactive) return;
    setValueAnnounced(v);
    sendMessage(PVWriteTriggerValue(numericIdentifier_, double(v)));
}
