#pragma once
// VZAFacadeCalls — what the measurement controller, its feature classes and the reporters
// ask of the analytics facade: its stamped event path, its error events, its call queue,
// its event listeners and its preferences suite. The facade installs its own when the
// library loads, so the engine never names the facade.
//
// What a caller may rely on:
// - shared() is the installed calls from the first moment the facade is in the program;
//   in a program without the facade (a controller driven on its own) it is this base,
//   which logs nothing, queues nothing, keeps nothing and answers empty values.
// - Each call behaves as the facade's entry of the same name (threads, queues, order).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "analytics/model/VZAValue.h"
#include "platform/foundation/Value.h"

class VZAEvent;

class VZAFacadeCalls {
  public:
    virtual ~VZAFacadeCalls() = default;

    // The installed calls (kept for the process; install once, never deleted).
    static VZAFacadeCalls& shared();
    static void install(VZAFacadeCalls* calls);

    // --- the stamped event path and the library's own events
    virtual void logInternalEvent(const std::string& origin, const std::string& name,
                                  const VZAParameters& parameters);
    virtual void logInternalEventAt(const std::string& origin, const std::string& name, double timestamp,
                                    const VZAParameters& parameters);
    // A non-public event through the public rules for its name.
    virtual void logNonPublicEvent(const std::string& origin, const std::string& name,
                                   const VZAParameters& parameters);
    virtual void setInternalUserProperty(const fnd::Value& value, const std::string& name,
                                         const std::string& origin);
    virtual void logErrorEvent(int64_t code);
    virtual void logErrorEventWithValue(int64_t code, const fnd::Value& value, size_t maxLength,
                                        const fnd::Value* lengthSource);

    // --- the call queue and the listeners
    // False when the block was dropped.
    virtual bool queueOperationWithBlock(std::function<void()> block);
    virtual void notifyEventListeners(const VZAEvent& event);
    virtual double loadTimestamp();

    // --- consent
    virtual void persistConsentSettings(const fnd::Dictionary& settings, int64_t source);
    virtual void clearConsent();
    // Switches off an older measurement class of the advertising SDK; whether there was one.
    virtual bool disableZMRMeasurement();

    // --- the facade's preferences suite
    virtual fnd::Value deferredAnalyticsCollection();
    virtual void setDeferredAnalyticsCollection(const fnd::Value& value);
    virtual bool needFirstOpenAfterReset();
    virtual void removeNeedFirstOpenAfterReset();
    virtual fnd::Value deferredResetOnDeniedConsent();
    virtual void removeDeferredResetOnDeniedConsent();
    virtual void removeStartUpConsentSettings();
    virtual fnd::Value appInstanceIDAfterReset();
    // nullopt removes the key.
    virtual void setAppInstanceIDAfterReset(std::optional<std::string> identifier);
    virtual int64_t resetRetryCount();
    // A count of 0 or less removes the key.
    virtual void setResetRetryCount(int64_t count);
    virtual fnd::Value consentSettings1PStart();
    virtual fnd::Value consentSettings3P();
};
