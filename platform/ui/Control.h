#pragma once
// ui::Control — a view that turns touches into control events (touch down, drag inside
// and outside, touch up inside and outside, cancel, value changed) and sends them to its
// targets. While a touch is tracked the control is highlighted when the finger is inside
// its bounds enlarged by 70 points. A disabled control ignores touches. A single-tap
// recognizer of an ancestor does not begin on a control (the control's own action wins).

#include <functional>
#include <vector>

#include "platform/ui/View.h"

namespace ui {

// The platform's bit values (touch up inside is 64).
enum ControlEvent : unsigned {
    TouchDown = 1u << 0,
    TouchDownRepeat = 1u << 1,
    TouchDragInside = 1u << 2,
    TouchDragOutside = 1u << 3,
    TouchDragEnter = 1u << 4,
    TouchDragExit = 1u << 5,
    TouchUpInside = 1u << 6,
    TouchUpOutside = 1u << 7,
    TouchCancel = 1u << 8,
    ValueChanged = 1u << 12,
    PrimaryActionTriggered = 1u << 13,
    AllTouchEvents = 0x0fffu,
    AllEvents = 0xffffffffu,
};

enum ControlState : unsigned { StateNormal = 0, StateHighlighted = 1, StateDisabled = 2, StateSelected = 4 };

class Control : public View {
public:
    using Action = std::function<void(Control& sender)>;
    static constexpr double kTrackingSlop = 70;

    Control();
    explicit Control(const Rect& frame);

    // Calls `action` for any of `events`; returns an id for removeTarget.
    size_t addTarget(unsigned events, Action action);
    void removeTarget(size_t id);
    void removeAllTargets() { targets_.clear(); }
    // Calls the targets registered for any of `events`, in the order added.
    void sendActions(unsigned events);
    size_t targetCount(unsigned events = AllEvents) const;

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);
    bool isSelected() const { return selected_; }
    void setSelected(bool on);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool on);
    unsigned state() const;
    // Called after enabled, selected or highlighted changed.
    virtual void stateDidChange();

    bool isTracking() const { return tracking_; }
    bool isTouchInside() const { return touchInside_; }
    virtual bool beginTracking(const Touch& touch, const Event& event);
    virtual bool continueTracking(const Touch& touch, const Event& event);
    virtual void endTracking(const Touch& touch, const Event& event);
    virtual void cancelTracking(const Event& event);

    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;
    bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) override;
    uint64_t accessibilityTraits() const override;

protected:
    // Whether a touch at `p` (own coordinates) counts as inside for tracking.
    bool insideForTracking(Point p) const;

private:
    struct Target {
        size_t id;
        unsigned events;
        Action action;
    };
    std::vector<Target> targets_;
    size_t nextId_ = 1;
    bool enabled_ = true, selected_ = false, highlighted_ = false;
    bool tracking_ = false, touchInside_ = false;
    const Touch* trackedTouch_ = nullptr;
};

}  // namespace ui
