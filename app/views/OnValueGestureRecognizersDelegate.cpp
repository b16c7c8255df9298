/*
 * Builds a value label's hold, reset and pan recognizers on one view, with the new object as
 * delegate of all three. It then answers the platform's simultaneity question: only the pan and
 * reset pair is refused.
 */
#include "app/views/OnValueGestureRecognizersDelegate.h"

#include "platform/ui/LongPressGestureRecognizer.h"
#include "platform/ui/PanGestureRecognizer.h"
#include "platform/ui/View.h"

std::shared_ptr<OnValueGestureRecognizersDelegate> OnValueGestureRecognizersDelegate::create(
    ui::View& attachedView, Action holdFinger, Action resetValue, Action changeValue) {
    // The object is made first so it can be handed to each recognizer as its delegate.
    auto self = std::make_shared<OnValueGestureRecognizersDelegate>();

    self->hold_ = std::make_shared<ui::LongPressGestureRecognizer>(std::move(holdFinger));
    // A zero minimum duration makes the hold begin at touch-down.
    self->hold_->setMinimumPressDuration(0);
    self->hold_->setDelegate(self);
    attachedView.addGestureRecognizer(self->hold_);

    self->reset_ = std::make_shared<ui::LongPressGestureRecognizer>(std::move(resetValue));
    self->reset_->setMinimumPressDuration(kResetPressDuration);
    self->reset_->setDelegate(self);
    attachedView.addGestureRecognizer(self->reset_);

    self->change_ = std::make_shared<ui::PanGestureRecognizer>(std::move(changeValue));
    self->change_->setDelegate(self);
    attachedView.addGestureRecognizer(self->change_);
    return self;
}

bool OnValueGestureRecognizersDelegate::shouldRecognizeSimultaneously(ui::GestureRecognizer& first,
                                                                      ui::GestureRecognizer& second) {
    // Recognizers on different views are never allowed to run together.
    if (first.view() != second.view()) return false;
    // Both orders are checked because the platform may ask with either recognizer first.
    bool changeAndReset = (&first == change_.get() && &second == reset_.get()) ||
                          (&first == reset_.get() && &second == change_.get());
    return !changeAndReset;
}
