#pragma once
// ui::Switch — an on/off control, 51 × 31 points. A tap (touch up inside) flips it and
// sends ValueChanged; setOn() changes it without sending anything. The track takes the
// on-tint colour when on; the thumb slides (animated when asked).

#include <memory>

#include "platform/ui/Control.h"

namespace ui {

class Switch : public Control {
public:
    static constexpr Size kSize{51, 31};

    Switch();
    explicit Switch(Point origin);

    bool isOn() const { return on_; }
    void setOn(bool on, bool animated = false);
    Color onTintColor() const { return onTint_; }
    void setOnTintColor(Color c);

    Size sizeThatFits(Size size) const override;
    void layoutSubviews() override;
    void endTracking(const Touch& touch, const Event& event) override;
    std::string accessibilityValue() const override { return on_ ? "1" : "0"; }
    uint64_t accessibilityTraits() const override;
    bool accessibilityActivate() override;

private:
    Rect thumbFrame() const;
    void updateTrack();
    bool on_ = false;
    Color onTint_ = Color::rgb255(52, 199, 89);
    std::shared_ptr<View> thumb_;
};

}  // namespace ui
