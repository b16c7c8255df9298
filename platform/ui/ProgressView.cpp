/*
 * Draws a horizontal bar: the view itself is the track, rounded and clipped, and its one subview,
 * fill_, is resized to span progress_ of the bounds' width. setProgress, layoutSubviews and the
 * tint setters all act on that subview. Until setProgressTintColor is called, each layout repaints
 * the fill in the inherited tint colour.
 */
#include "platform/ui/ProgressView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/ui/Accessibility.h"
#include "platform/ui/Animation.h"

namespace ui {

ProgressView::ProgressView() : ProgressView(Rect{}) {}

ProgressView::ProgressView(const Rect& frame) : View(frame) {
    setBackgroundColor(Color::white(0.9));
    layer().setCornerRadius(2);
    setClipsToBounds(true);
    fill_ = std::make_shared<View>(fillFrame());
    fill_->setBackgroundColor(Color::systemBlue());
    addSubview(fill_);
    setUserInteractionEnabled(false);
    setIsAccessibilityElement(true);
    setAccessibilityTraits(TraitUpdatesFrequently);
}

Rect ProgressView::fillFrame() const {
    Rect b = bounds();
    return {b.minX(), b.minY(), b.width() * progress_, b.height()};
}

void ProgressView::setProgress(double p, bool animated) {
    p = std::clamp(p, 0.0, 1.0);
    // The value is clamped first, so 1.7 and 1.0 count as the same value, and a repeat call
    // returns without touching the frame.
    if (p == progress_) return;
    progress_ = p;
    if (animated)
        Animation::animate(0.25, [this] { fill_->setFrame(fillFrame()); }, {}, {0, AnimationCurve::Linear});
    else
        fill_->setFrame(fillFrame());
}

void ProgressView::setProgressTintColor(Color c) {
    progressTint_ = c;
    fill_->setBackgroundColor(c);
}

void ProgressView::setTrackTintColor(Color c) { setBackgroundColor(c); }

Size ProgressView::sizeThatFits(Size size) const { return {size.width, 4}; }

void ProgressView::layoutSubviews() {
    fill_->setFrame(fillFrame());
    if (!progressTint_) fill_->setBackgroundColor(tintColor());
}

std::string ProgressView::accessibilityValue() const {
    char buf[16];
    // Rounds to the nearest percent: 0.456 becomes 45.6, which is rounded to 46 and shown as
    // "46%".
    std::snprintf(buf, sizeof buf, "%d%%", static_cast<int>(std::lround(progress_ * 100)));
    return buf;
}

}  // namespace ui
