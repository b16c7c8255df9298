#pragma once
// VZAAnalyticsEventListeners — the facade's log-event listeners, its interceptor and its
// open-URL listener.
//
// What a caller may rely on:
// - Tokens are increasing integers, never reused in the life of the process, so a token
//   kept after its removal can never remove a later listener.
// - The table is guarded by a mutex; delivery calls a snapshot taken under it, outside the
//   lock, so a listener may add or remove listeners (its own included) while it runs. A
//   listener added while a delivery runs does not hear that event.
// - Calls made on the facade's serial queue take effect at once; others are queued behind
//   the calls made before them.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "analytics/engine/VZAMeasurement.h"
#include "analytics/model/VZAEvent.h"
#include "platform/foundation/URL.h"

using VZALogEventListener = std::function<void(const VZAEvent&)>;
using VZAOpenURLListener = std::function<void(const fnd::URL&)>;
using VZALogEventListenerToken = int64_t;

class VZAAnalyticsEventListeners {
  public:
    static VZAAnalyticsEventListeners& shared();

    // nullopt (25012) for an empty listener.
    std::optional<VZALogEventListenerToken> addLogEventListener(VZALogEventListener listener);
    // 25013 for no token; on the serial queue: 25014 with no table yet, 25015 for a token
    // not in the table.
    void removeLogEventListener(std::optional<VZALogEventListenerToken> token);
    void notifyEventListeners(const VZAEvent& event);
    void notifyEventListenersOnSerialQueue(const VZAEvent& event);

    void setLogEventInterceptor(VZALogEventInterceptor interceptor);
    VZALogEventInterceptor logEventInterceptor();
    void setOpenURLListener(VZAOpenURLListener listener);
    VZAOpenURLListener openURLListener();

    size_t listenerCountForTesting();
    void resetForTesting();

  private:
    void addNow(VZALogEventListenerToken token, VZALogEventListener listener);
    void removeNow(VZALogEventListenerToken token);

    std::mutex mutex_;
    bool hasTable_ = false;
    VZALogEventListenerToken nextToken_ = 1;
    std::map<VZALogEventListenerToken, std::shared_ptr<VZALogEventListener>> listeners_;
    VZALogEventInterceptor interceptor_;
    VZAOpenURLListener openURLListener_;
};
