/*
 * Implements the control's target list, its state flags and the tracking of one touch at a time.
 * touchesBegan claims a touch and sends TouchDown; touchesMoved and touchesEnded test the point
 * against the bounds grown by kTrackingSlop and send drag or touch-up events; touchesCancelled
 * sends TouchCancel. The subclass hooks (beginTracking and the rest) run only while tracking_ is
 * true. Each state setter ignores a repeated value and otherwise calls stateDidChange, which marks
 * layout, display and compositing as needed.
 */
#include "platform/ui/Control.h"

#include <algorithm>

#include "platform/ui/Accessibility.h"
#include "platform/ui/TapGestureRecognizer.h"

namespace ui {

Control::Control() : Control(Rect{}) {}

// Every control starts as an accessibility element, so accessibility lookups can find it.
Control::Control(const Rect& frame) : View(frame) { setIsAccessibilityElement(true); }

size_t Control::addTarget(unsigned events, Action action) {
    // Ids start at 1 and are used up even when `action` is empty; such a call stores nothing, so
    // removeTarget with its id does nothing.
    size_t id = nextId_++;
    if (action) targets_.push_back({id, events, std::move(action)});
    return id;
}

void Control::removeTarget(size_t id) {
    targets_.erase(std::remove_if(targets_.begin(), targets_.end(), [id](auto& t) { return t.id == id; }),
                   targets_.end());
}

size_t Control::targetCount(unsigned events) const {
    // A target counts when its mask shares any bit with `events`, so the default AllEvents counts
    // every target.
    return static_cast<size_t>(
        std::count_if(targets_.begin(), targets_.end(), [events](auto& t) { return (t.events & events) != 0; }));
}

void Control::sendActions(unsigned events) {
    // Holds a reference for the whole loop, so an action that drops the last outside owner does
    // not destroy the control mid-call.
    auto keep = shared_from_this();
    // Because the loop walks a copy, a target added by an action is first called on the next send,
    // and one removed by an action is still called this time.
    auto targets = targets_;  // an action may add or remove targets
    for (auto& t : targets)
        if (t.events & events) t.action(*this);
}

void Control::setEnabled(bool on) {
    if (on == enabled_) return;
    enabled_ = on;
    stateDidChange();
}

void Control::setSelected(bool on) {
    if (on == selected_) return;
    selected_ = on;
    stateDidChange();
}

void Control::setHighlighted(bool on) {
    if (on == highlighted_) return;
    highlighted_ = on;
    stateDidChange();
}

unsigned Control::state() const {
    // Flags combine; for example, highlighted and disabled gives 1 | 2 = 3.
    unsigned s = StateNormal;
    if (highlighted_) s |= StateHighlighted;
    if (!enabled_) s |= StateDisabled;
    if (selected_) s |= StateSelected;
    return s;
}

void Control::stateDidChange() {
    setNeedsLayout();
    setNeedsDisplay();
    setNeedsComposite();
}

bool Control::insideForTracking(Point p) const {
    // A negative inset grows the rect; 80 x 40 bounds accept x from -70 to 150 and y from -70 to
    // 110.
    return bounds().insetBy(-kTrackingSlop, -kTrackingSlop).contains(p);
}

bool Control::beginTracking(const Touch&, const Event&) { return true; }
bool Control::continueTracking(const Touch&, const Event&) { return true; }
void Control::endTracking(const Touch&, const Event&) {}
void Control::cancelTracking(const Event&) {}

void Control::touchesBegan(const TouchSet& touches, const Event& event) {
    Touch* t = touches.anyObject();
    // A second finger is ignored while one is tracked, and a disabled control claims no touch at
    // all.
    if (!enabled_ || !t || trackedTouch_) return;
    trackedTouch_ = t;
    touchInside_ = true;
    tracking_ = beginTracking(*t, event);
    setHighlighted(true);
    unsigned events = TouchDown;
    // The second touch of a double tap sends TouchDown | TouchDownRepeat in a single sendActions
    // call.
    if (t->tapCount() > 1) events |= TouchDownRepeat;
    sendActions(events);
}

void Control::touchesMoved(const TouchSet& touches, const Event& event) {
    Touch* t = touches.anyObject();
    if (!t || t != trackedTouch_) return;
    bool inside = insideForTracking(t->locationInView(this));
    bool was = touchInside_;
    touchInside_ = inside;
    setHighlighted(inside);
    // Once continueTracking returns false, tracking stays off for this touch and endTracking is
    // skipped at the end.
    if (tracking_) tracking_ = continueTracking(*t, event);
    unsigned events = inside ? TouchDragInside : TouchDragOutside;
    // Leaving the slop area sends TouchDragOutside | TouchDragExit once, then plain
    // TouchDragOutside while the touch stays out.
    if (inside != was) events |= inside ? TouchDragEnter : TouchDragExit;
    sendActions(events);
}

void Control::touchesEnded(const TouchSet& touches, const Event& event) {
    Touch* t = touches.anyObject();
    if (!t || t != trackedTouch_) return;
    bool inside = insideForTracking(t->locationInView(this));
    // The tracked touch is cleared before the actions run, so the control can claim a new touch
    // straight away.
    trackedTouch_ = nullptr;
    touchInside_ = inside;
    if (tracking_) endTracking(*t, event);
    tracking_ = false;
    setHighlighted(false);
    sendActions(inside ? (TouchUpInside | PrimaryActionTriggered) : TouchUpOutside);
}

void Control::touchesCancelled(const TouchSet& touches, const Event& event) {
    Touch* t = touches.anyObject();
    if (!t || t != trackedTouch_) return;
    trackedTouch_ = nullptr;
    touchInside_ = false;
    if (tracking_) cancelTracking(event);
    tracking_ = false;
    setHighlighted(false);
    sendActions(TouchCancel);
}

bool Control::gestureRecognizerShouldBegin(GestureRecognizer& recognizer) {
    // Only recognizers on other views are checked; one attached to the control itself always
    // begins.
    if (recognizer.view() != this) {
        auto* tap = dynamic_cast<TapGestureRecognizer*>(&recognizer);
        // A single-tap, single-touch recognizer is refused only while some target listens for
        // TouchUpInside or PrimaryActionTriggered; without one, the recognizer may still begin.
        if (tap && tap->numberOfTapsRequired() == 1 && tap->numberOfTouchesRequired() == 1 &&
            targetCount(TouchUpInside | PrimaryActionTriggered) > 0)
            return false;
    }
    return true;
}

uint64_t Control::accessibilityTraits() const {
    uint64_t t = View::accessibilityTraits();
    if (!enabled_) t |= TraitNotEnabled;
    if (selected_) t |= TraitSelected;
    return t;
}

}  // namespace ui
