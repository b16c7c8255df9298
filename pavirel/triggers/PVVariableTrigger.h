#pragma once
// PVVariableTrigger — a continuous value this app offers (minimum, maximum, value, display
// type, title, images for both ends). Every setter stores and posts
// "PVTriggerAttributeChangedNotification". Control type 2.
//
// Record (43 header bytes, little-endian unless marked): [0] header length 43 · [2] numeric
// identifier · [6] 2 · [7] state · [8] display type (low byte) · [9] value · [17] maximum ·
// [25] minimum (big-endian doubles) · [33] minimum image ID · [37] maximum image ID · [41]
// title length · title (cut to 65,535 bytes at a code-point boundary). Main thread only.

#include <optional>

#include "pavirel/triggers/PVTrigger.h"

class PVVariableTrigger : public PVTrigger {
  public:
    static std::shared_ptr<PVVariableTrigger> variableTriggerWithTitle(std::string title, Block block);
    PVVariableTrigger() = default;

    double minimumValue() const { return minimumValue_; }
    void setMinimumValue(double v);
    double maximumValue() const { return maximumValue_; }
    void setMaximumValue(double v);
    double value() const { return value_; }
    void setValue(double v);
    int32_t displayType() const { return displayType_; }
    void setDisplayType(int32_t v);
    const std::optional<std::string>& title() const { return title_; }
    void setTitle(std::optional<std::string> v);
    const ui::ImagePtr& minimumImage() const { return minimumImage_; }
    void setMinimumImage(ui::ImagePtr v);
    const ui::ImagePtr& maximumImage() const { return maximumImage_; }
    void setMaximumImage(ui::ImagePtr v);

    uint8_t controlType() const { return PVTriggerControlTypeVariable; }
    std::vector<uint8_t> dataRepresentationWithResourceHost(PVPortResourceHost* host) const override;

  protected:
    bool isKindOfMyClass(const PVTrigger& other) const override {
        return dynamic_cast<const PVVariableTrigger*>(&other) != nullptr;
    }

  private:
    double minimumValue_ = 0.0, maximumValue_ = 1.0, value_ = 0.0;
    int32_t displayType_ = 0;
    std::optional<std::string> title_;
    ui::ImagePtr minimumImage_, maximumImage_;
};
