/*
 * Keeps the on/off state in `on_` and derives both the thumb subview's frame and the track colour
 * from it. `setOn` changes both together, inside a 0.25 s animation when asked. Taps and
 * accessibility activation flip the state and then send ValueChanged.
 */
#include "platform/ui/Switch.h"

#include "platform/ui/Accessibility.h"
#include "platform/ui/Animation.h"

namespace ui {

namespace {
// At 31 points tall the thumb is 27 points across. It sits 2 points in from the left when off and
// at x = 51 − 2 − 27 = 22 when on.
constexpr double kThumbInset = 2;
const Color kOffTrack = Color::white(0.88);
}  // namespace

Switch::Switch() : Switch(Point{0, 0}) {}

Switch::Switch(Point origin) : Control(Rect{origin, kSize}) {
    // Half the height rounds the track into a pill.
    layer().setCornerRadius(kSize.height / 2);
    thumb_ = std::make_shared<View>(thumbFrame());
    thumb_->setBackgroundColor(Color::white());
    thumb_->layer().setCornerRadius((kSize.height - 2 * kThumbInset) / 2);
    thumb_->layer().setShadowOpacity(0.25);
    thumb_->layer().setShadowOffset({0, 2});
    thumb_->layer().setShadowRadius(3);
    // With interaction disabled on the thumb, touches on it are handled by the switch itself.
    thumb_->setUserInteractionEnabled(false);
    addSubview(thumb_);
    // Gives the track its off colour before first display.
    updateTrack();
    setAccessibilityTraits(TraitButton);
}

Rect Switch::thumbFrame() const {
    Rect b = bounds();
    double d = b.height() - 2 * kThumbInset;
    double x = on_ ? b.maxX() - kThumbInset - d : b.minX() + kThumbInset;
    return {x, b.minY() + kThumbInset, d, d};
}

void Switch::updateTrack() { setBackgroundColor(on_ ? onTint_ : kOffTrack); }

void Switch::setOn(bool on, bool animated) {
    // Setting the current state again does nothing, so no animation or layout runs.
    if (on == on_) return;
    on_ = on;
    auto apply = [this] {
        thumb_->setFrame(thumbFrame());
        updateTrack();
    };
    if (animated)
        Animation::animate(0.25, apply);
    else
        apply();
}

void Switch::setOnTintColor(Color c) {
    // The on tint applies right away when on; when off it only takes effect on the next switch to
    // on.
    onTint_ = c;
    updateTrack();
}

Size Switch::sizeThatFits(Size) const { return kSize; }

void Switch::layoutSubviews() { thumb_->setFrame(thumbFrame()); }

void Switch::endTracking(const Touch& touch, const Event&) {
    // A touch released outside the tracking area leaves the switch unchanged and sends nothing.
    if (!insideForTracking(touch.locationInView(this))) return;
    setOn(!on_, true);
    sendActions(ValueChanged);
}

uint64_t Switch::accessibilityTraits() const { return Control::accessibilityTraits() | TraitButton; }

bool Switch::accessibilityActivate() {
    // A disabled switch refuses activation and keeps its state.
    if (!isEnabled()) return false;
    setOn(!on_, true);
    sendActions(ValueChanged);
    return true;
}

}  // namespace ui
