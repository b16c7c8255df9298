/*
 * Marks the view adjustable for assistive technology and turns increment and decrement into
 * default-centre notifications carrying the view.
 */
#include "app/views/AdjustableView.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Accessibility.h"

uint64_t AdjustableView::accessibilityTraits() const {
    // Adds the adjustable trait to the base view's traits.
    return ui::View::accessibilityTraits() | ui::TraitAdjustable;
}

void AdjustableView::accessibilityIncrement() {
    fnd::NotificationCenter::defaultCenter().post(kAccessibilityIncrementNotification, shared_from_this());
}

void AdjustableView::accessibilityDecrement() {
    fnd::NotificationCenter::defaultCenter().post(kAccessibilityDecrementNotification, shared_from_this());
}
