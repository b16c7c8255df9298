/*
 * exchange lets only the first cancel on shared state run onCancel; later calls and empty handles
 * return at once.
 */
#include "platform/dispatch/Cancellable.h"

namespace dispatch {

void Cancellable::cancel() const {
    if (!state_ || state_->cancelled.exchange(true)) return;
    if (state_->onCancel) state_->onCancel();
}

}  // namespace dispatch
