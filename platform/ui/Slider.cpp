/*
 * Keeps a value clamped to a minimum and maximum, maps it linearly to the thumb's x position and
 * back, and draws the track and thumb from that mapping. Touch tracking starts only near the thumb
 * and writes the value directly, so ValueChanged goes out as the finger moves or once on release.
 * Changes made through the setters and range setters send no actions. Accessibility reads the
 * value as a percentage of the range and steps it by a tenth.
 */
#include "platform/ui/Slider.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/ui/Accessibility.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/GraphicsContext.h"

namespace ui {

Slider::Slider() : Slider(Rect{}) {}

Slider::Slider(const Rect& frame) : Control(frame) { setAccessibilityTraits(TraitAdjustable); }

// The animated flag is ignored. The value is clamped, and only a real change asks for a composite;
// no action is sent.
void Slider::setValue(double v, bool) {
    v = std::clamp(v, min_, max_);
    if (v == value_) return;
    value_ = v;
    setNeedsComposite();
}

// Raising the minimum past the maximum drags the maximum along, which keeps `std::clamp`'s lower
// bound at or below its upper bound. With range 0..1 and value 0.5, `setMinimumValue(2)` leaves
// range 2..2 and value 2.
void Slider::setMinimumValue(double v) {
    min_ = v;
    if (max_ < min_) max_ = min_;
    value_ = std::clamp(value_, min_, max_);
    setNeedsComposite();
}

void Slider::setMaximumValue(double v) {
    max_ = v;
    // The same rule in reverse: lowering the maximum below the minimum pulls the minimum down with
    // it.
    if (min_ > max_) min_ = max_;
    value_ = std::clamp(value_, min_, max_);
    setNeedsComposite();
}

void Slider::setMinimumTrackTintColor(Color c) {
    minTint_ = c;
    setNeedsComposite();
}

void Slider::setMaximumTrackTintColor(Color c) {
    maxTint_ = c;
    setNeedsComposite();
}

Rect Slider::thumbRect() const {
    Rect b = bounds();
    // The thumb centre travels the width minus one thumb. A 128-point-wide slider gives 100 points
    // of travel, so value 0.25 in 0..1 puts the thumb's left edge 25 points in. An empty range
    // pins the thumb at the left.
    double travel = std::max(b.width() - kThumbSize, 0.0);
    double f = max_ > min_ ? (value_ - min_) / (max_ - min_) : 0;
    return {b.minX() + travel * f, b.midY() - kThumbSize / 2, kThumbSize, kThumbSize};
}

double Slider::valueAt(double x) const {
    Rect b = bounds();
    // Inverse of `thumbRect`, where `x` is the thumb centre. The tiny floor avoids dividing by
    // zero when the slider is no wider than the thumb. On a 128-point slider, x = minX + 14 + 50
    // gives f = 0.5.
    double travel = std::max(b.width() - kThumbSize, 1e-9);
    double f = std::clamp((x - b.minX() - kThumbSize / 2) / travel, 0.0, 1.0);
    return min_ + f * (max_ - min_);
}

Size Slider::sizeThatFits(Size size) const { return {size.width > 0 ? size.width : 120, 31}; }

// The full track is drawn 2 points tall in the maximum tint, then the part left of the thumb
// centre in the minimum tint (tint colour by default, gray when disabled). The shadow is set
// inside save/restore so the thumb's outline stroke does not get one.
void Slider::renderContent(GraphicsContext& ctx) {
    Rect b = bounds();
    Rect thumb = thumbRect();
    double y = b.midY() - 1;
    ctx.setFillColor(maxTint_);
    ctx.fill(Path::roundedRect({b.minX() + 2, y, b.width() - 4, 2}, 1));
    ctx.setFillColor(isEnabled() ? minTint_.value_or(tintColor()) : Color::gray());
    ctx.fill(Path::roundedRect({b.minX() + 2, y, std::max(thumb.midX() - b.minX() - 2, 0.0), 2}, 1));
    ctx.save();
    ctx.setShadow({0, 2}, 4, Color::black().withAlpha(0.25));
    ctx.setFillColor(isHighlighted() ? Color::white(0.95) : Color::white());
    ctx.fillEllipse(thumb);
    ctx.restore();
    ctx.setStrokeColor(Color::black().withAlpha(0.06));
    ctx.setLineWidth(0.5);
    ctx.strokeEllipse(thumb.insetBy(0.25, 0.25));
}

bool Slider::beginTracking(const Touch& touch, const Event&) {
    Point p = touch.locationInView(this);
    // A touch counts if it lands within 10 points of the thumb on any side; otherwise tracking
    // never starts.
    Rect grab = thumbRect().insetBy(-10, -10);
    if (!grab.contains(p)) return false;
    // Remembering how far off-centre the finger landed keeps the thumb from jumping under it on
    // the first move.
    grabOffset_ = p.x - thumbRect().midX();
    return true;
}

bool Slider::continueTracking(const Touch& touch, const Event&) {
    // `valueAt` already clamps, so the value is written directly; continuous sliders send
    // ValueChanged on each change.
    double v = valueAt(touch.locationInView(this).x - grabOffset_);
    if (v != value_) {
        value_ = v;
        setNeedsComposite();
        if (continuous_) sendActions(ValueChanged);
    }
    return true;
}

void Slider::endTracking(const Touch& touch, const Event& event) {
    // Applies the release position first. A continuous slider may still send one last change
    // there, while a non-continuous one sends exactly once here.
    continueTracking(touch, event);
    if (!continuous_) sendActions(ValueChanged);
}

bool Slider::gestureRecognizerShouldBegin(GestureRecognizer& recognizer) {
    // While this slider is tracking, recognizers attached to other views are refused.
    if (recognizer.view() != this && isTracking()) return false;
    return Control::gestureRecognizerShouldBegin(recognizer);
}

std::string Slider::accessibilityValue() const {
    std::string own = Control::accessibilityValue();
    if (!own.empty()) return own;
    // Value 1/3 in range 0..1 rounds to "33%"; an empty range reads "0%".
    double f = max_ > min_ ? (value_ - min_) / (max_ - min_) : 0;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d%%", static_cast<int>(std::lround(f * 100)));
    return buf;
}

uint64_t Slider::accessibilityTraits() const { return Control::accessibilityTraits() | TraitAdjustable; }

void Slider::accessibilityIncrement() {
    // `setValue` clamps at the ends, but ValueChanged is sent even when the value could not move.
    setValue(value_ + (max_ - min_) / 10);
    sendActions(ValueChanged);
}

void Slider::accessibilityDecrement() {
    setValue(value_ - (max_ - min_) / 10);
    sendActions(ValueChanged);
}

}  // namespace ui
