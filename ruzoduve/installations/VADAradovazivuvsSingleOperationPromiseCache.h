#pragma once
// VADAradovazivuvsSingleOperationPromiseCache — runs one asynchronous operation at a time:
// while its promise is pending every caller gets that same promise; once it settles the
// next caller starts a new run. Thread-safe.

#include <functional>
#include <memory>
#include <mutex>

#include "ruzoduve/promises/VDPPromise.h"

class VADAradovazivuvsSingleOperationPromiseCache {
  public:
    using NewOperationHandler = std::function<VDPPromise::Ptr()>;

    // An empty handler raises NSInvalidArgumentException.
    explicit VADAradovazivuvsSingleOperationPromiseCache(NewOperationHandler newOperationHandler);

    VDPPromise::Ptr getExistingPendingOrCreateNewPromise();
    // Null when nothing runs.
    VDPPromise::Ptr getExistingPendingPromise();

    const NewOperationHandler& newOperationHandler() const { return handler_; }

  private:
    // Shared with the observers that clear it, which may run after the cache is gone.
    struct State {
        std::mutex mutex;
        VDPPromise::Ptr pendingPromise;
    };
    NewOperationHandler handler_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
