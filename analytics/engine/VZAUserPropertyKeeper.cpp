/*
 * Keeps a measurement controller's user properties and default event parameters, maintains the
 * internal "_npa" and "_lair" properties, and wipes stored analytics data on reset. Most public
 * entry points reject a missing argument on the calling thread, then hand a lambda to the
 * controller's worker queue. The methods named OnWorkerQueue do the database and persisted-config
 * work there, and read results go back asynchronously on a global dispatch queue. The reset is the
 * only synchronous path: it blocks until the worker queue has wiped and rebuilt state. The
 * keeper's own state is just the ZAV app ID captured before the last wipe.
 */
#include "analytics/engine/VZAUserPropertyKeeper.h"

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAFacadeCalls.h"
#include "analytics/engine/VZALifecycleReporter.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/model/VZADataTypeValidator.h"
#include "analytics/model/VZADebugNames.h"
#include "analytics/model/VZAEventParameterRules.h"
#include "analytics/model/VZAFileUtil.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/Bundle.h"

namespace {

// An error counts as set only when its domain is non-empty. Store calls can return no result with
// a blank error (for example, when nothing matched), and callers use this test to tell that case
// apart from a real failure.
bool VZAUserPropertyKeeperHasError(const fnd::Error& error) {
    return !error.domain().empty();
}

}  // namespace

void VZAUserPropertyKeeper::setUserAttribute(std::optional<VZAUserAttribute> attribute) {
    if (!attribute) {
        VZAMonitor::shared()->logWithLevel(3, 23079, "Attempted to set nil user property");
        return;
    }
    // The attribute is moved into the lambda, so the worker-queue call sees a value that is
    // independent of the caller's. Nothing is reported back to the caller.
    measurement_.scheduleOnWorkerQueue("VZAMeasurement:2403",
                                       [attribute = std::move(*attribute)](VZAMeasurement& m) {
                                           m.setUserAttributeOnWorkerQueue(attribute);
                                       });
}

void VZAUserPropertyKeeper::removeUserAttribute(std::optional<VZAUserAttribute> attribute) {
    if (!attribute) {
        VZAMonitor::shared()->logWithLevel(3, 23074, "Attempted to remove nil user property");
        return;
    }
    // Only the name is captured, because deletion is by name; the attribute's value and origin
    // play no part in removal.
    measurement_.scheduleOnWorkerQueue("VZAMeasurement:2363", [name = attribute->name()](VZAMeasurement& m) {
        m.userProperties().removeUserAttributeOnWorkerQueue(name);
    });
}

bool VZAUserPropertyKeeper::setUserAttributeOnWorkerQueue(const VZAUserAttribute& attribute) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:");
    // This is the gate for every property write routed through here, including the internal "_npa"
    // and "_lair" writes. With collection off or no open database, it returns false and touches
    // nothing.
    if (!measurement_.isEnabled() || !measurement_.database()) {
        VZAMonitor::shared()->logWithLevel(7, 23081, "Analytics is disabled. User property not set");
        return false;
    }
    return setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

bool VZAUserPropertyKeeper::setUserPropertyInDatabaseOnWorkerQueue(const VZAUserAttribute& attribute) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue:");
    auto& monitor = *VZAMonitor::shared();
    auto& store = measurement_.database()->userProperties();
    const std::string displayName = VZADebugUserPropertyName(attribute.name());
    fnd::Error error;
    // The result is an optional bool. A missing result means the query failed, and the write is
    // abandoned. The boolean itself decides below whether the count limit applies.
    auto exists = store.containsUserAttributeWithName(attribute.name(), &error);
    if (!exists) {
        monitor.logWithLevel(1, 23082, "Unable to query existence of user property. Name, error", displayName,
                             error);
        return false;
    }
    auto config = VZARemoteConfig::running();
    // When the feature flag is on and "_id" is being replaced by a different string, "_lair" is
    // deleted. That lets setLastAdvertisingIDResetUserPropertyOnWorkerQueue, which writes "_lair"
    // only when it is absent, record the change again.
    if (config->lastAdvertisingIDResetFeatureEnabled() && attribute.name() == "_id" && *exists) {
        auto stored = store.userAttributeWithName("_id", nullptr);
        if (stored && stored->value().stringValue() != attribute.value().stringValue())
            (void)store.deleteUserAttributeWithName("_lair", nullptr);
    }
    // Limits apply only to names not yet stored, so overwriting an existing property is never
    // refused.
    if (!*exists) {
        std::optional<int64_t> count;
        int64_t limit = 0;
        fnd::Error countError;
        // Public properties are counted together against the remote-config limit. Other properties
        // are counted per origin against kMaxUserPropertiesPerOrigin (25).
        if (attribute.isPublic()) {
            count = store.publicUserAttributeCount(&countError);
            limit = config->maxPublicUserProperties();
        } else {
            count = store.userAttributeCountForOrigin(attribute.origin(), &countError);
            limit = kMaxUserPropertiesPerOrigin;
        }
        // A failed count (no value) is refused just like a full one. For example, with a limit of
        // 25 and 25 stored, a 26th new name is rejected. Only a failure that carries an error
        // takes the first log branch; a full store logs and raises error event 9.
        if (!count || *count >= limit) {
            if (VZAUserPropertyKeeperHasError(countError)) {
                monitor.logWithLevel(1, 23083, "Unable to query user property count. Origin, error",
                                     attribute.origin(), countError);
            } else {
                monitor.logWithLevel(3, 23084,
                                     "Unable to set user property. Reached limit on set user properties for "
                                     "origin. Origin, name, value",
                                     attribute.origin(), displayName, attribute.value().description());
                VZAFacadeCalls::shared().logErrorEvent(9);
            }
            return false;
        }
    }
    // A false return with a blank error is not treated as a failure. It falls through to the "set"
    // log and returns true.
    if (!store.updateUserAttribute(attribute, &error) && VZAUserPropertyKeeperHasError(error)) {
        monitor.logWithLevel(1, 23085, "Unable to set user property. Name, value, error", displayName,
                             attribute.value().description(), error);
        return false;
    }
    monitor.logWithLevel(7, 23087, "User property set. Name, value", displayName,
                         attribute.value().description());
    return true;
}

void VZAUserPropertyKeeper::removeUserAttributeOnWorkerQueue(const std::string& name) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue:");
    auto& monitor = *VZAMonitor::shared();
    if (!measurement_.isEnabled() || !measurement_.database()) {
        monitor.logWithLevel(7, 23076, "Analytics is disabled. User property not removed");
        return;
    }
    fnd::Error error;
    // Deleting a name that is not stored, with no error reported, still ends in the "removed" log.
    if (!measurement_.database()->userProperties().deleteUserAttributeWithName(name, &error) &&
        VZAUserPropertyKeeperHasError(error)) {
        monitor.logWithLevel(1, 23077, "Unable to remove user property. Name, error",
                             VZADebugUserPropertyName(name), error);
        return;
    }
    monitor.logWithLevel(7, 23078, "User property removed. Name", VZADebugUserPropertyName(name));
}

void VZAUserPropertyKeeper::userAttributeWithName(
    std::string name, std::function<void(std::optional<VZAUserAttribute>)> callback) {
    // Without a callback there is nobody to deliver to, so nothing is scheduled.
    if (!callback) {
        VZAMonitor::shared()->logWithLevel(0, 23088, "userAttributeWithName callback is nil");
        return;
    }
    measurement_.scheduleOnWorkerQueue(
        "VZAMeasurement:2531", [name = std::move(name), callback = std::move(callback)](VZAMeasurement& m) {
            std::optional<VZAUserAttribute> attribute;
            // With no database, or if the lookup finds nothing, the callback still runs, receiving
            // an empty optional.
            if (auto* database = m.database()) {
                fnd::Error error;
                attribute = database->userProperties().userAttributeWithName(name, &error);
                if (!attribute && VZAUserPropertyKeeperHasError(error))
                    VZAMonitor::shared()->logWithLevel(1, 23089, "Unable to get user attribute by name. Name",
                                                       name);
            }
            // Delivery is asynchronous on a background-priority global queue, so a slow callback
            // does not hold up the worker queue.
            dispatch::Queue::global(dispatch::Priority::Background).async([callback, attribute] {
                callback(attribute);
            });
        });
}

void VZAUserPropertyKeeper::userPropertiesIncludingInternal(bool includeInternal,
                                                            std::function<void(fnd::Dictionary)> callback) {
    if (!callback) {
        VZAMonitor::shared()->logWithLevel(0, 23090, "Unable to retrieve user properties. Callback is nil");
        return;
    }
    measurement_.scheduleOnWorkerQueue(
        "VZAMeasurement:2586", [includeInternal, callback = std::move(callback)](VZAMeasurement& m) {
            fnd::Dictionary result;
            std::vector<VZAUserAttribute> attributes;
            if (auto* database = m.database()) {
                fnd::Error error;
                auto all =
                    database->userProperties().userAttributesIncludingInternal(includeInternal, &error);
                // On failure, the attributes stay empty and the callback receives an empty
                // dictionary instead of nothing.
                if (all)
                    attributes = std::move(*all);
                else
                    VZAMonitor::shared()->logWithLevel(1, 23091, "Unable to retrieve user properties. Error",
                                                       error);
            }
            for (const auto& attribute : attributes) {
                const VZAValue& value = attribute.value();
                if (attribute.name().empty()) {
                    VZAMonitor::shared()->logWithLevel(
                        3, 23092, "Cannot add invalid public user property name or value.");
                    continue;
                }
                // Only string, double and int64 values are copied. Attributes holding any other
                // kind of value are dropped without a log.
                if (value.isString())
                    result.set(attribute.name(), fnd::Value(value.stringValue()));
                else if (value.isDouble())
                    result.set(attribute.name(), fnd::Value(value.doubleValue()));
                else if (value.isInt64())
                    result.set(attribute.name(), fnd::Value(value.int64Value()));
            }
            dispatch::Queue::global(dispatch::Priority::Background).async([callback, result] {
                callback(result);
            });
        });
}

void VZAUserPropertyKeeper::maxUserPropertiesForOrigin(const std::string& origin,
                                                       std::function<void(int64_t)> callback) {
    auto& monitor = *VZAMonitor::shared();
    if (origin.empty()) {
        monitor.logWithLevel(0, 23093, "Origin for querying MaxUserProperties cannot be nil");
        return;
    }
    if (!callback) {
        monitor.logWithLevel(0, 23094, "MaxUserProperties callback cannot be nil. Origin", origin);
        return;
    }
    // The callback runs synchronously on the caller's thread and receives the fixed per-origin
    // limit of 25, whatever the origin. The worker queue is not involved.
    callback(kMaxUserPropertiesPerOrigin);
}

void VZAUserPropertyKeeper::setDefaultEventParameters(std::optional<fnd::Dictionary> parameters) {
    // An empty optional is passed through as is. The handler then saves an empty dictionary, which
    // clears all default parameters.
    measurement_.scheduleOnWorkerQueue(
        "VZAMeasurement:2221", [parameters = std::move(parameters)](VZAMeasurement& m) {
            m.userProperties().handleSetDefaultEventParametersOnWorkerQueue(parameters);
        });
}

void VZAUserPropertyKeeper::handleSetDefaultEventParametersOnWorkerQueue(
    const std::optional<fnd::Dictionary>& parameters) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("handleSetDefaultEventParametersOnWorkerQueue:");
    auto& monitor = *VZAMonitor::shared();
    // When collection is off, the previously saved defaults are left untouched rather than
    // cleared.
    if (!measurement_.isEnabled()) {
        monitor.logWithLevel(7, 23211, "Analytics is disabled. Default event parameters not updated");
        return;
    }
    auto& persisted = *measurement_.persistedConfig();
    VZAParameters result;
    // New entries are merged onto the saved defaults. For example, saved {a:1} with new {a:null,
    // b:"x"} becomes {b:"x"}: a null value removes its key and other values add or replace.
    if (parameters) {
        fnd::Value stored = persisted.defaultEventParameters();
        if (stored.isDictionary()) result = VZAParameters::fromDictionary(stored.dictionary());
        for (const auto& [key, value] : *parameters) {
            // Only null, number and string values are accepted. Arrays and dictionaries are
            // skipped; arrays additionally raise error event 26's neighbour, error event 27.
            if (!(value.isNull() || value.isNumber() || value.isString())) {
                monitor.logWithLevel(4, 23213, "Invalid key in default event parameters. Parameter ignored.");
                if (value.isArray()) VZAFacadeCalls::shared().logErrorEvent(27);
                continue;
            }
            int failure = 0;
            if (!VZADataTypeValidator::isValidPublicEventParameterName(key, &failure)) {
                monitor.logWithLevel(4, 23214, "Invalid default event parameter name. Name", key);
                continue;
            }
            if (value.isNull()) {
                result.remove(key);
                continue;
            }
            auto converted = VZAValue::valueFromObject(value);
            // Values that fail conversion or public value validation are dropped without a log.
            if (!converted) continue;
            VZAObject object(*converted);
            if (VZADataTypeValidator::isValidPublicEventParameterValue(&object, &failure))
                result.set(key, VZAObject(VZAObjectPlain(object)));
        }
    }
    const auto maxParams = static_cast<size_t>(VZARemoteConfig::running()->maxPublicEventParams());
    // Trimming happens after the merge, so the limit covers saved and new parameters together, and
    // the stored set never exceeds maxPublicEventParams.
    if (result.size() > maxParams) {
        VZATrimParametersToLimit(result, maxParams);
        VZAFacadeCalls::shared().logErrorEvent(26);
        monitor.logWithLevel(
            4, 23215, "Too many default event parameters set. Discarding beyond event parameter limit");
    }
    monitor.logWithLevel(7, 23216, "Updating default event parameters. Parameters",
                         VZADebugParameters(result));
    persisted.setDefaultEventParameters(result.toDictionary());
}

VZAParameters VZAUserPropertyKeeper::parametersWithAddedDefaultEventParameters(
    const VZAParameters& parameters) {
    fnd::Value stored = measurement_.persistedConfig()->defaultEventParameters();
    // With no saved defaults, the event's parameters are returned unchanged.
    if (!stored.isDictionary() || stored.dictionary().empty()) return parameters;
    VZAParameters merged = VZAParameters::fromDictionary(stored.dictionary());
    // Event parameters are set after the defaults, so they win on a name clash. For example,
    // defaults {currency:"EUR"} plus event {currency:"USD", value:3} gives {currency:"USD",
    // value:3}. No limit is applied here.
    for (const auto& [name, value] : parameters) merged.set(name, value);
    return merged;
}

// Returns 1 to disable personalisation, 0 to allow it, or null when neither source says anything.
// The persisted setting overrides the Info.plist default; for example, allowPersonalizedAds false
// yields 1.
fnd::Value VZAUserPropertyKeeper::shouldDisableAdPersonalization() const {
    fnd::Value allow = measurement_.persistedConfig()->allowPersonalizedAds();
    if (!allow.isNull()) return fnd::Value(int64_t(allow.boolValue() ? 0 : 1));
    fnd::Value plist = fnd::Bundle::main().objectForInfoDictionaryKey(
        "VODADE_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS");
    if (plist.isNull()) return {};
    if (plist.isNumber()) return fnd::Value(int64_t(plist.boolValue() ? 0 : 1));
    return fnd::Value(false);
}

bool VZAUserPropertyKeeper::shouldAllowAdNetworkRegistration() const {
    fnd::Value plist = fnd::Bundle::main().objectForInfoDictionaryKey(
        "VODADE_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED");
    // Registration is allowed unless the Info.plist key holds a number. A missing key or a
    // non-numeric value leaves it enabled.
    return plist.isNumber() ? plist.boolValue() : true;
}

void VZAUserPropertyKeeper::setPersonalizedAdsUserPropertyOnWorkerQueue() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("setPersonalizedAdsUserPropertyOnWorkerQueue");
    auto* database = measurement_.database();
    if (!database) return;
    auto& monitor = *VZAMonitor::shared();
    fnd::Error error;
    auto stored = database->userProperties().userAttributeWithName("_npa", &error);
    if (!stored && VZAUserPropertyKeeperHasError(error)) {
        monitor.logWithLevel(1, 23172, "Unable to read personalized ads user property. Error", error);
        return;
    }
    fnd::Value wanted = shouldDisableAdPersonalization();
    // With no stored property and no wanted value, there is nothing to do. With a stored property
    // but no wanted value, the property is deleted so it no longer reports a stale choice.
    if (!stored && wanted.isNull()) return;
    if (stored && wanted.isNull()) {
        fnd::Error deleteError;
        if (!database->userProperties().deleteUserAttributeWithName("_npa", &deleteError) &&
            VZAUserPropertyKeeperHasError(deleteError))
            monitor.logWithLevel(1, 23173,
                                 "Unable to remove personalized ads user property in the database. Error",
                                 deleteError);
        else
            monitor.logWithLevel(4, 23180, "No value set for personalized ads. Removing user property.");
        return;
    }
    const int64_t value = wanted.integerValue();
    // The property is rewritten when it is missing, holds a different number, or holds a non-int64
    // value. The write goes through setUserAttributeOnWorkerQueue, so it is still subject to the
    // enabled check and the count limits.
    if (!stored || stored->value().int64Value() != value || !stored->value().isInt64()) {
        if (auto npa = VZAUserAttribute::make("auto", "_npa", VZAValue(value), VZADatabase::now()))
            setUserAttributeOnWorkerQueue(*npa);
    }
}

void VZAUserPropertyKeeper::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("setLastAdvertisingIDResetUserPropertyOnWorkerQueue");
    auto& store = measurement_.database()->userProperties();
    fnd::Error error;
    auto hasID = store.containsUserAttributeWithName("_id", &error);
    // "_lair" is written only when "_id" exists. A failed query counts as "not present" and stops
    // here.
    if (!hasID || !*hasID) return;
    auto hasLair = store.containsUserAttributeWithName("_lair", &error);
    // An existing "_lair" is left alone. It is removed only when "_id" changes (see
    // setUserPropertyInDatabaseOnWorkerQueue), which re-arms this path.
    if (!hasLair || *hasLair) return;
    if (auto lair = VZAUserAttribute::make("auto", "_lair", VZAValue(int64_t(1)), VZADatabase::now()))
        setUserAttributeOnWorkerQueue(*lair);
    // The identity's flag is cleared even if the make or set call above produced nothing.
    if (auto& identity = measurement_.identity())
        identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
}

bool VZAUserPropertyKeeper::resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
    auto& monitor = *VZAMonitor::shared();
    // An empty ID is accepted only while analytics storage is denied. In that case the stored app
    // instance ID is cleared rather than set to an empty string.
    if (appInstanceID.empty()) {
        if (!VZAConsentSettingsUtil::isAnalyticsStorageDenied()) {
            monitor.logWithLevel(1, 23167, "Cannot reset with an empty app instance ID");
            return false;
        }
        monitor.logWithLevel(7, 23218, "Resetting with an empty app instance ID");
    }
    // The load timestamp is read before the reset, so the new init timestamp matches the facade's
    // original load time and not the reset time.
    const double loadTimestamp = VZAFacadeCalls::shared().loadTimestamp();
    bool result = false;
    std::weak_ptr<VZAMeasurement> weak = measurement_.weak_from_this();
    // The lambda captures locals by reference, including result and appInstanceID. That works
    // because the dispatch is synchronous and returns before they go out of scope.
    measurement_.scheduler()->dispatchSyncOnWorkerQueue("VZAMeasurement:2701", [&] {
        auto m = weak.lock();
        // If the controller is gone, or the wipe fails, nothing further happens and false is
        // returned.
        if (!m || !m->wipeoutAnalyticsDataAndResetComponents()) return;
        m->persistedConfig()->setAppInstanceID(
            appInstanceID.empty() ? std::nullopt : std::optional<std::string>(appInstanceID));
        monitor.logWithLevel(6, 23168, "Analytics data has been reset");
        // Deferred collection is recorded only when it is still unset and collection is not
        // deactivated: 0 when enabled, 1 otherwise.
        if (!m->isAnalyticsCollectionDeactivated() &&
            VZAFacadeCalls::shared().deferredAnalyticsCollection().isNull())
            VZAFacadeCalls::shared().setDeferredAnalyticsCollection(
                fnd::Value(int64_t(m->isEnabled() ? 0 : 1)));
        m->setInitTimestamp(loadTimestamp);
        m->persistedConfig()->setLoadTimestampValue(fnd::Value(loadTimestamp));
        // First open is reported again only when collection is enabled after the reset.
        if (m->isEnabled()) m->reportFirstOpenOnWorkerQueue();
        result = true;
    });
    return result;
}

bool VZAUserPropertyKeeper::wipeoutAnalyticsDataAndResetComponents() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("wipeoutAnalyticsDataAndResetComponents");
    auto& monitor = *VZAMonitor::shared();
    auto& persisted = *measurement_.persistedConfig();
    monitor.logWithLevel(6, 23171, "Resetting Vez Uzizadirare data");
    fnd::Value zav = persisted.appIDFromZAV();
    // The ZAV app ID is saved before clearValues, because clearing the persisted config erases it.
    // A non-string value leaves an empty optional.
    previousZAVAppID_ = zav.isString() ? std::optional<std::string>(zav.string()) : std::nullopt;
    persisted.clearValues();
    monitor.clearMonitoringData();
    if (auto* database = measurement_.database()) {
        fnd::Error error;
        // If the database reset fails, the method returns early. The remote config reset, session
        // reporter renewal and identifier update are all skipped, even though persisted values and
        // monitoring data are already cleared.
        if (!database->reset(&error)) {
            monitor.logWithLevel(1, 23209, "Failed to reset database", error);
            return false;
        }
        if (const auto& config = measurement_.remoteConfigInstance()) config->reset();
        measurement_.startup().renewSessionReporter();
    } else {
        fnd::Error error;
        // With no open database, the file on disk is removed by path instead. An empty path or a
        // removal that reports no error is not logged.
        const std::string path = VZAMeasurementFilePath(measurement_.databaseName());
        if (!path.empty() && !VZARemoveFile(path, &error) && VZAUserPropertyKeeperHasError(error))
            monitor.logWithLevel(1, 23014, "Failed to delete old database file. Error", error);
    }
    // Identifiers are refreshed last, after both storage branches, so they are rebuilt against the
    // emptied state.
    if (auto& identity = measurement_.identity()) identity->updateIdentifiers();
    return true;
}

bool VZAUserPropertyKeeper::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& rowIDs) {
    auto* database = measurement_.database();
    // Returns false when there is no database, the same as a failed delete, so callers cannot tell
    // the two apart.
    if (!database) return false;
    fnd::Error error;
    if (!database->deleteBundles(rowIDs, &error)) {
        VZAMonitor::shared()->logWithLevel(1, 23122, "Failed to delete bundles from database. Error", error);
        return false;
    }
    return true;
}

void VZAUserPropertyKeeper::filterPurchaseTransactions(
    std::vector<VZAPurchaseTransaction> transactions,
    std::function<void(std::vector<VZAPurchaseTransaction>)> callback) {
    measurement_.scheduleOnWorkerQueue("VZAMeasurement:3098", [transactions = std::move(transactions),
                                                               callback =
                                                                   std::move(callback)](VZAMeasurement& m) {
        auto kept = m.userProperties().filterPurchaseTransactionsOnWorkerQueue(transactions);
        // Without a callback, the filter still runs and its fingerprints are still recorded; only
        // delivery is skipped. Results go to the default-priority global queue.
        if (callback)
            dispatch::Queue::global(dispatch::Priority::Default).async([callback, kept] { callback(kept); });
    });
}

std::vector<VZAPurchaseTransaction> VZAUserPropertyKeeper::filterPurchaseTransactionsOnWorkerQueue(
    const std::vector<VZAPurchaseTransaction>& transactions) {
    auto& monitor = *VZAMonitor::shared();
    std::vector<VZAPurchaseTransaction> kept;
    for (const auto& transaction : transactions) {
        // Only purchased transactions are considered. All others are dropped without a log.
        if (transaction.transactionState != VZAPurchaseTransaction::kStatePurchased) continue;
        auto fingerprint = VZAInAppPurchaseTransactionReporter::transactionFingerprint(transaction);
        // Without a usable fingerprint or a database, the purchase cannot be deduplicated, so it
        // is kept rather than lost.
        if (!fingerprint || fingerprint->empty() || !measurement_.database()) {
            monitor.logWithLevel(2, 23139,
                                 "Purchase has nil or empty fingerprint. Purchase will not be checked for "
                                 "duplicates. Product ID",
                                 transaction.productIdentifier);
            kept.push_back(transaction);
            continue;
        }
        fnd::Error error;
        auto inserted = measurement_.database()->purchases().insertIfNotDuplicatePurchaseFingerprint(
            *fingerprint, &error);
        // An insert returns an empty result on failure (kept, unchecked), true for a first-seen
        // fingerprint (kept), or false for a duplicate (dropped). Each fingerprint is therefore
        // reported once.
        if (!inserted) {
            monitor.logWithLevel(1, 23140,
                                 "Failed to save purchase fingerprint. Purchase will not be checked for "
                                 "duplicates. Product ID, error",
                                 transaction.productIdentifier, error);
            kept.push_back(transaction);
        } else if (*inserted) {
            kept.push_back(transaction);
        } else {
            monitor.logWithLevel(4, 23141, "Purchase is a duplicate and will not be reported. Product ID",
                                 transaction.productIdentifier);
        }
    }
    return kept;
}

void VZAUserPropertyKeeper::networkLogWithLevel(int64_t level, int64_t messageCode,
                                                const std::string& message,
                                                const std::vector<VZALogContext>& contexts) {
    // Maps network log levels onto monitor levels: 3 becomes 1; 4, 6 and 7 stay the same; 5 and
    // any other level become 3. For example, level 3 is logged at 1 and level 9 at 3.
    int64_t mapped = 3;
    switch (level) {
        case 3:
            mapped = 1;
            break;
        case 4:
            mapped = 4;
            break;
        case 5:
            mapped = 3;
            break;
        case 6:
            mapped = 6;
            break;
        case 7:
            mapped = 7;
            break;
        default:
            mapped = 3;
            break;
    }
    VZAMonitor::shared()->logWithLevel(mapped, messageCode, message, contexts);
}
