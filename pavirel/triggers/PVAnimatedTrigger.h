#pragma once
// PVAnimatedTrigger — a button whose normal icon steps through registered frames: setting
// the current frame identifier makes that frame the icon through setIcon(…, normal), so the
// change is announced and republished. An identifier without a frame logs (level 1) and
// keeps the icon. Control type 1. Main thread only.

#include <map>

#include "pavirel/triggers/PVButtonTrigger.h"

class PVAnimatedTrigger : public PVButtonTrigger {
  public:
    static std::shared_ptr<PVAnimatedTrigger> animatedTriggerWithTitle(std::string title,
                                                                       ui::ImagePtr initialIcon, Block block);

    // Stores the frame under the identifier, replacing an earlier one.
    void registerNewFrame(ui::ImagePtr frame, uint32_t identifier) { frames_[identifier] = std::move(frame); }
    ui::ImagePtr frameForIdentifier(uint32_t identifier) const;
    const std::map<uint32_t, ui::ImagePtr>& frames() const { return frames_; }
    uint32_t currentFrameIdentifier() const { return currentFrameIdentifier_; }
    void setCurrentFrameIdentifier(uint32_t identifier);

    uint8_t controlType() const override { return PVTriggerControlTypeAnimatedButton; }

  protected:
    bool isKindOfMyClass(const PVTrigger& other) const override {
        return dynamic_cast<const PVAnimatedTrigger*>(&other) != nullptr;
    }

  private:
    std::map<uint32_t, ui::ImagePtr> frames_;
    uint32_t currentFrameIdentifier_ = 0;
};
