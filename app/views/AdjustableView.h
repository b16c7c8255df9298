#pragma once
// AdjustableView — a group that assistive technology treats as one adjustable value
// (speed, pitch, time). Swiping up or down on it posts "accessibilityIncrement" or
// "accessibilityDecrement" on the default notification centre with the view as object;
// the player screen observes both and steps the value the group stands for.

#include "platform/ui/View.h"

inline constexpr const char* kAccessibilityIncrementNotification = "accessibilityIncrement";
inline constexpr const char* kAccessibilityDecrementNotification = "accessibilityDecrement";

class AdjustableView : public ui::View {
public:
    using ui::View::View;

    uint64_t accessibilityTraits() const override;
    void accessibilityIncrement() override;
    void accessibilityDecrement() override;
};
