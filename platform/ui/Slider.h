#pragma once
// ui::Slider — a value between a minimum and a maximum chosen by dragging a thumb along a
// track. Only a touch that begins on the thumb (or within 10 points of it) moves it; the
// value follows the finger, sending ValueChanged as it moves when continuous (the default),
// else once on release. While the thumb is tracked, gesture recognizers of other views do
// not begin. For accessibility it is adjustable: increment/decrement step a tenth of the
// range.

#include "platform/ui/Control.h"

namespace ui {

class Slider : public Control {
public:
    static constexpr double kThumbSize = 28;

    Slider();
    explicit Slider(const Rect& frame);

    double value() const { return value_; }
    void setValue(double v, bool animated = false);
    double minimumValue() const { return min_; }
    void setMinimumValue(double v);
    double maximumValue() const { return max_; }
    void setMaximumValue(double v);
    bool isContinuous() const { return continuous_; }
    void setContinuous(bool on) { continuous_ = on; }
    void setMinimumTrackTintColor(Color c);
    void setMaximumTrackTintColor(Color c);

    // The thumb's rectangle for the current value.
    Rect thumbRect() const;

    Size sizeThatFits(Size size) const override;
    void renderContent(GraphicsContext& ctx) override;
    bool beginTracking(const Touch& touch, const Event& event) override;
    bool continueTracking(const Touch& touch, const Event& event) override;
    void endTracking(const Touch& touch, const Event& event) override;
    bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) override;
    std::string accessibilityValue() const override;
    uint64_t accessibilityTraits() const override;
    void accessibilityIncrement() override;
    void accessibilityDecrement() override;

private:
    double valueAt(double x) const;
    double value_ = 0, min_ = 0, max_ = 1;
    bool continuous_ = true;
    double grabOffset_ = 0;
    std::optional<Color> minTint_;
    Color maxTint_ = Color::white(0.85);
};

}  // namespace ui
