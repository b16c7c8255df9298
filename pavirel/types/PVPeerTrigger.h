#pragma once
// PVPeerTrigger — another app's trigger, read from the trigger record it publishes in its
// metadata: a button (PVPeerButtonTrigger) or a continuous value (PVRemoteVariableTrigger).
// The peer model keeps these objects across metadata updates and reloads them in place.
//
// Trigger record (little-endian unless marked): [0] u16 header length · [2] u32 numeric
// identifier · [6] control type (0 button, 1 animated button, 2 variable) · [7] state.
// Button (header 35): [8] [12] [16] u32 icon IDs (normal, selected, alternate) · [20] [23]
// [26] colours as red, green, blue bytes · [29] [31] [33] u16 title lengths · titles from the
// header length. Variable (header 43): [8] display type · [9] value · [17] maximum · [25]
// minimum (big-endian doubles) · [33] minimum image ID · [37] maximum image ID · [41] u16
// title length · title from the header length.
//
// Images come from the resource manager (PVPeerImageResources) under the IDs the record
// names; a button whose icon is not held shows the app's "Blank-Trigger" image.
//
// Main thread only. The trigger refers to its peer weakly (the peer holds its triggers).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pavirel/types/PVPeerImageResources.h"
#include "pavirel/types/PVTriggerState.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Color.h"
#include "platform/ui/Image.h"

class PVPeer;

inline constexpr const char* kPVPeerButtonTriggerAttributeChangedNotification =
    "PVPeerButtonTriggerAttributeChangedNotification";

class PVPeerTrigger : public fnd::Object {
  public:
    // A button or variable trigger loaded from `record`; null for a record that is too short
    // or of an unknown control type.
    static std::shared_ptr<PVPeerTrigger> remoteTriggerWithPeer(
        const std::shared_ptr<PVPeer>& peer, std::span<const uint8_t> record,
        std::shared_ptr<PVPeerImageResources> resourceManager = nullptr);
    // The record's numeric identifier, 0 for an unusable record.
    static int64_t identifierFromDataRepresentation(std::span<const uint8_t> record);

    virtual bool loadFromDataRepresentation(std::span<const uint8_t> record);
    // The extra-info record published beside a button (nullopt: none).
    virtual bool loadExtraInfoFromDataRepresentation(std::optional<std::span<const uint8_t>> record) {
        return record.has_value();
    }

    std::shared_ptr<PVPeer> peer() const { return peer_.lock(); }
    std::shared_ptr<PVPeer> peerCreatedThisTrigger() const { return peer(); }
    void setPeer(const std::shared_ptr<PVPeer>& peer) { peer_ = peer; }
    const std::shared_ptr<PVPeerImageResources>& resourceManager() const { return resourceManager_; }
    void setResourceManager(std::shared_ptr<PVPeerImageResources> m) { resourceManager_ = std::move(m); }
    // The image IDs the trigger names that the resource manager does not hold yet.
    virtual std::vector<uint32_t> remoteResourceIDsToLoad() const { return {}; }
    uint32_t numericIdentifier() const { return numericIdentifier_; }
    void setNumericIdentifier(uint32_t id) { numericIdentifier_ = id; }
    PVTriggerState state() const { return state_; }
    void setState(PVTriggerState s);
    double lastStateUpdate() const { return lastStateUpdate_; }
    void setLastStateUpdate(double t) { lastStateUpdate_ = t; }
    bool isPVRemoteOnlyTrigger() const { return remoteOnly_; }
    void setIsPVRemoteOnlyTrigger(bool v) { remoteOnly_ = v; }
    bool isConnectionPanelTrigger() const { return !remoteOnly_; }
    bool isLocalOnlyTrigger() const { return localOnly_; }
    uint32_t peerShowingThisTrigger() const { return peerShowing_; }
    int64_t identifier() const { return identifier_; }
    void setIdentifier(int64_t id) { identifier_ = id; }

    // Presses the trigger at its app (nothing while inactive, state 2).
    virtual void activate() {}

    // Equal: `other` is of this trigger's class or a subclass, of the same app (the same
    // peer object) and has the same numeric identifier. hash() agrees with it.
    bool isEqual(const PVPeerTrigger& other) const;
    size_t hash() const;
    fnd::Value valueForKey(const std::string& key) const override;

  protected:
    // Whether `other` is of this object's class or a subclass of it.
    virtual bool isKindOfMyClass(const PVPeerTrigger&) const { return true; }
    ui::ImagePtr imageForID(uint32_t resourceID) const;
    bool holdsImage(uint32_t resourceID) const;
    void sendMessage(const std::vector<uint8_t>& message) const;

    std::weak_ptr<PVPeer> peer_;
    std::shared_ptr<PVPeerImageResources> resourceManager_;
    uint32_t numericIdentifier_ = 0;
    PVTriggerState state_ = 0;
    double lastStateUpdate_ = 0;
    bool remoteOnly_ = false;
    bool localOnly_ = false;
    uint32_t peerShowing_ = 0;
    int64_t identifier_ = 0;
};

class PVPeerButtonTrigger : public PVPeerTrigger {
  public:
    bool loadFromDataRepresentation(std::span<const uint8_t> record) override;
    bool loadExtraInfoFromDataRepresentation(std::optional<std::span<const uint8_t>> record) override;
    void activate() override;
    std::vector<uint32_t> remoteResourceIDsToLoad() const override;
    // Sends the control events (low 32 bits of the mask) to the trigger's app; nothing while
    // inactive. Nothing in this SDK calls it.
    void controlEventOccured(uint64_t controlEvents);
    // Control events from elsewhere mean nothing to another app's trigger.
    void uiControlEventsReceived(uint64_t /*controlEvents*/) {}

    // The resource manager's icon, else the app's "Blank-Trigger" image (none without it).
    ui::ImagePtr icon() const;
    // None for ID 0, else the resource manager's image (none while loading).
    ui::ImagePtr selectedIcon() const;
    ui::ImagePtr alternateIcon() const;

    uint32_t iconID() const { return iconID_; }
    uint32_t selectedIconID() const { return selectedIconID_; }
    uint32_t alternateIconID() const { return alternateIconID_; }
    const std::optional<ui::Color>& color() const { return color_; }
    const std::optional<ui::Color>& selectedColor() const { return selectedColor_; }
    const std::optional<ui::Color>& alternateColor() const { return alternateColor_; }
    const std::optional<std::string>& title() const { return title_; }
    const std::optional<std::string>& selectedTitle() const { return selectedTitle_; }
    const std::optional<std::string>& alternateTitle() const { return alternateTitle_; }
    int64_t matrixColUntransposed() const { return col_; }
    int64_t matrixRowUntransposed() const { return row_; }
    bool isTransposed() const { return transposed_; }
    void setIsTransposed(bool v) { transposed_ = v; }
    int64_t matrixCol() const { return transposed_ ? row_ : col_; }
    int64_t matrixRow() const { return transposed_ ? col_ : row_; }
    bool isGroupedTrigger() const { return col_ >= 0 && row_ >= 0; }
    bool showInPavirel() const { return showInPavirel_; }
    bool enableInPavirel() const { return enableInPavirel_; }
    bool transposable() const { return transposable_; }
    // Free for the user interface.
    const std::shared_ptr<void>& userInfo() const { return userInfo_; }
    void setUserInfo(std::shared_ptr<void> v) { userInfo_ = std::move(v); }

  protected:
    bool isKindOfMyClass(const PVPeerTrigger& other) const override {
        return dynamic_cast<const PVPeerButtonTrigger*>(&other) != nullptr;
    }

  private:
    uint32_t iconID_ = 0, selectedIconID_ = 0, alternateIconID_ = 0;
    std::optional<ui::Color> color_, selectedColor_, alternateColor_;
    std::shared_ptr<void> userInfo_;
    std::optional<std::string> title_, selectedTitle_, alternateTitle_;
    int64_t col_ = -1, row_ = -1;
    bool transposed_ = false;
    bool showInPavirel_ = true;
    bool enableInPavirel_ = false;
    bool transposable_ = false;
};

class PVRemoteVariableTrigger : public PVPeerTrigger {
  public:
    bool loadFromDataRepresentation(std::span<const uint8_t> record) override;
    float value() const { return value_; }
    // Stores the value and sends it to the trigger's app (nothing at all while inactive).
    void setValue(float v);
    float minimumValue() const { return minimum_; }
    float maximumValue() const { return maximum_; }
    int32_t displayType() const { return displayType_; }
    const std::optional<std::string>& title() const { return title_; }
    uint32_t minimumIconID() const { return minimumIconID_; }
    uint32_t maximumIconID() const { return maximumIconID_; }
    ui::ImagePtr minimumImage() const { return imageForID(minimumIconID_); }
    ui::ImagePtr maximumImage() const { return imageForID(maximumIconID_); }
    std::vector<uint32_t> remoteResourceIDsToLoad() const override;

  protected:
    bool isKindOfMyClass(const PVPeerTrigger& other) const override {
        return dynamic_cast<const PVRemoteVariableTrigger*>(&other) != nullptr;
    }

  private:
    void setValueAnnounced(float v);
    float value_ = 0, minimum_ = 0, maximum_ = 0;
    int32_t displayType_ = 0;
    std::optional<std::string> title_;
    uint32_t minimumIconID_ = 0, maximumIconID_ = 0;
};
