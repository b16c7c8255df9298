#pragma once
// PVTrigger — a control this app offers to the hub and to other apps' connection panels: a
// button (PVButtonTrigger, PVAnimatedTrigger) or a continuous value (PVVariableTrigger).
// The controller publishes each trigger's record, republishes it when the trigger posts
// "PVTriggerAttributeChangedNotification" (object: the trigger) and runs its block when
// another app presses it.
//
// Callers may rely on:
// - numericIdentifier() is the value set, or, while none is set (0), the low 32 bits of the
//   object's address.
// - setState() stores and always posts the notification.
// - isEqual(): `other` is of this trigger's class or a subclass and has the same numeric
//   identifier.
// Main thread only; notifications are posted synchronously.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/ports/PVPortPeer.h"
#include "pavirel/types/PVTriggerState.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Image.h"

class PVPort;
class PVButtonTrigger;

using PVTriggerSystemType = uint32_t;
enum : PVTriggerSystemType {
    PVTriggerSystemTypeNone = 0,
    PVTriggerSystemTypeRecord = 1,
    PVTriggerSystemTypePlayPause = 2,
    PVTriggerSystemTypeRewind = 3,
    PVTriggerSystemTypeSkip = 4,
};

// The byte at offset 6 of a trigger record.
enum PVTriggerControlType : uint8_t {
    PVTriggerControlTypeButton = 0,
    PVTriggerControlTypeAnimatedButton = 1,
    PVTriggerControlTypeVariable = 2,
};

inline constexpr const char* kPVTriggerAttributeChangedNotification = "PVTriggerAttributeChangedNotification";

// Longest title a record carries: each length field is 16 bits. Longer titles are cut at a
// code-point boundary.
inline constexpr size_t kPVTriggerTitleMaxBytes = 65535;

class PVTrigger : public fnd::Object {
  public:
    // The action: run with the trigger and this app's ports connected to the sending app.
    using Block = std::function<void(PVTrigger&, const std::vector<std::shared_ptr<PVPort>>&)>;

    // A record, play/pause, rewind or skip button with the built-in icons and localized
    // titles; another type logs "Warning: No such Pavirel trigger type" and gives nullptr.
    static std::shared_ptr<PVButtonTrigger> triggerWithSystemType(PVTriggerSystemType type, Block block);
    static std::shared_ptr<PVButtonTrigger> triggerWithTitle(std::string title, ui::ImagePtr icon,
                                                             Block block);

    ~PVTrigger() override = default;

    uint32_t numericIdentifier() const;
    void setNumericIdentifier(uint32_t id) { numericIdentifier_ = id; }
    PVTriggerState state() const { return state_; }
    void setState(PVTriggerState state);
    const Block& block() const { return block_; }
    void setBlock(Block block) { block_ = std::move(block); }
    PVTriggerSystemType systemType() const { return systemType_; }
    void setSystemType(PVTriggerSystemType t) { systemType_ = t; }
    bool isLocalOnlyTrigger() const { return localOnly_; }
    void setIsLocalOnlyTrigger(bool v) { localOnly_ = v; }
    bool isPVRemoteOnlyTrigger() const { return remoteOnly_; }
    void setIsPVRemoteOnlyTrigger(bool v) { remoteOnly_ = v; }
    uint32_t peerShowingThisTrigger() const { return peerShowing_; }
    void setPeerShowingThisTrigger(uint32_t id) { peerShowing_ = id; }

    // The trigger record. Each kind writes its own; the base class has none and throws the
    // runtime's unknown-selector exception. Images go through `host` (nullptr: ID 0).
    virtual std::vector<uint8_t> dataRepresentationWithResourceHost(PVPortResourceHost* host) const;

    bool isEqual(const PVTrigger& other) const {
        return isKindOfMyClass(other) && numericIdentifier() == other.numericIdentifier();
    }

  protected:
    PVTrigger() = default;
    // Whether `other` is of this object's class or a subclass of it.
    virtual bool isKindOfMyClass(const PVTrigger&) const { return true; }
    void postAttributeChanged();
    // The resource ID `host` keeps the image's PNG under; 0 without image, host or PNG.
    static uint32_t storeImage(PVPortResourceHost* host, const ui::ImagePtr& image);

    PVTriggerState state_ = PVTriggerStateNormal;

  private:
    uint32_t numericIdentifier_ = 0;
    Block block_;
    PVTriggerSystemType systemType_ = PVTriggerSystemTypeNone;
    bool localOnly_ = false;
    bool remoteOnly_ = false;
    uint32_t peerShowing_ = 0;
};
