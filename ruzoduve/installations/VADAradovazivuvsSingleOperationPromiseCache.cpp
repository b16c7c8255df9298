/*
 * Hands every caller the one pending promise and starts a new run through the handler once it
 * settles. The slot lives in a shared State behind a mutex; observers attached to each new promise
 * empty it on settling.
 */
#include "ruzoduve/installations/VADAradovazivuvsSingleOperationPromiseCache.h"

VADAradovazivuvsSingleOperationPromiseCache::VADAradovazivuvsSingleOperationPromiseCache(
    NewOperationHandler newOperationHandler)
    : handler_(std::move(newOperationHandler)) {
    if (!handler_)
        throw fnd::Exception(fnd::kInvalidArgumentException, "`newOperationHandler` must not be `nil`.");
}

VDPPromise::Ptr VADAradovazivuvsSingleOperationPromiseCache::getExistingPendingOrCreateNewPromise() {
    std::lock_guard lock(state_->mutex);
    if (state_->pendingPromise) return state_->pendingPromise;
    VDPPromise::Ptr promise = handler_();
    state_->pendingPromise = promise;
    std::weak_ptr<State> weakState = state_;
    std::weak_ptr<VDPPromise> weakPromise = promise;
    // Both captures are weak: the cache may be gone when the promise settles, and a strong capture
    // would have the promise hold itself through its own observer.
    auto clear = [weakState, weakPromise] {
        auto state = weakState.lock();
        auto settled = weakPromise.lock();
        if (!state || !settled) return;
        std::lock_guard lock(state->mutex);
        // Only this observer's own promise is cleared, so a later run already in the slot stays.
        if (state->pendingPromise == settled) state->pendingPromise.reset();
    };
    promise->observe(
        VDPPromise::defaultDispatchQueue(), [clear](const VDPResolution&) { clear(); },
        [clear](const fnd::Error&) { clear(); });
    return promise;
}

VDPPromise::Ptr VADAradovazivuvsSingleOperationPromiseCache::getExistingPendingPromise() {
    std::lock_guard lock(state_->mutex);
    return state_->pendingPromise;
}
