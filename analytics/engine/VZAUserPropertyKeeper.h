#pragma once
// VZAUserPropertyKeeper — the measurement controller's user properties and default event
// parameters, the two properties it keeps itself ("_npa" ad personalisation, "_lair" last
// advertising-ID reset), the reset that wipes all stored analytics data, and the small
// services the upload and the purchase observer call.
//
// What a caller may rely on:
// - User properties and defaults change only while collection is on, on the worker queue.
// - A new public property is refused (23084 and error event 9) once the configured number
//   (25 by default) exist; replacing one is never limited.
// - Read callbacks run on the background-priority global queue, the purchase filter's on
//   the default-priority one; neither runs once the controller is gone.
// - The reset blocks its caller until the worker queue has wiped everything.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/engine/VZAMeasurement.h"

class VZAUserPropertyKeeper {
  public:
    explicit VZAUserPropertyKeeper(VZAMeasurement& measurement) : measurement_(measurement) {}

    void setUserAttribute(std::optional<VZAUserAttribute> attribute);
    void removeUserAttribute(std::optional<VZAUserAttribute> attribute);
    void userAttributeWithName(std::string name,
                               std::function<void(std::optional<VZAUserAttribute>)> callback);
    void userPropertiesIncludingInternal(bool includeInternal, std::function<void(fnd::Dictionary)> callback);
    void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback);
    void setDefaultEventParameters(std::optional<fnd::Dictionary> parameters);
    void filterPurchaseTransactions(std::vector<VZAPurchaseTransaction> transactions,
                                    std::function<void(std::vector<VZAPurchaseTransaction>)> callback);
    bool resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID);

    bool setUserAttributeOnWorkerQueue(const VZAUserAttribute& attribute);
    void removeUserAttributeOnWorkerQueue(const std::string& name);
    bool setUserPropertyInDatabaseOnWorkerQueue(const VZAUserAttribute& attribute);
    void handleSetDefaultEventParametersOnWorkerQueue(const std::optional<fnd::Dictionary>& parameters);
    void setPersonalizedAdsUserPropertyOnWorkerQueue();
    void setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
    bool wipeoutAnalyticsDataAndResetComponents();
    VZAParameters parametersWithAddedDefaultEventParameters(const VZAParameters& parameters);
    std::vector<VZAPurchaseTransaction> filterPurchaseTransactionsOnWorkerQueue(
        const std::vector<VZAPurchaseTransaction>& transactions);

    bool removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& rowIDs);
    fnd::Value shouldDisableAdPersonalization() const;
    bool shouldAllowAdNetworkRegistration() const;
    void networkLogWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                             const std::vector<VZALogContext>& contexts);

    static constexpr int64_t kMaxUserPropertiesPerOrigin = 25;

    // The ZAV app ID in force before the last wipe; worker queue.
    const std::optional<std::string>& previousZAVAppID() const { return previousZAVAppID_; }

  private:
    VZAMeasurement& measurement_;
    std::optional<std::string> previousZAVAppID_;
};
