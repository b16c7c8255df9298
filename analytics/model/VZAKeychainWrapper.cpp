/*
 * Stores strings in the keychain as generic passwords, keyed by identifier and app ID through the
 * query built by searchDirectoryForIdentifier. Reads go through keychainDataWithIdentifier. An
 * upsert first reads the value to choose between update and add. The first
 * keychainValueWithIdentifier call of the process runs the attribute migration under a
 * process-wide mutex and flag, so every later call skips it.
 */
#include "analytics/model/VZAKeychainWrapper.h"

#include <mutex>

#include "platform/security/Keychain.h"

namespace {

namespace kc = security::keychain;

// Allocated once and never deleted, so it outlives static destruction. Initialising a
// function-local static is thread-safe.
std::mutex& VZAKeychainWrapperMigrationMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// Read and written only while the mutex above is held.
bool& VZAKeychainWrapperMigrated() {
    static bool migrated = false;
    return migrated;
}

// Both strings must be non-empty for every keychain operation here.
bool VZAKeychainWrapperUsable(const std::string& identifier, const std::string& appID) {
    return !identifier.empty() && !appID.empty();
}

}  // namespace

fnd::Dictionary VZAKeychainWrapper::searchDirectoryForIdentifier(const std::string& identifier,
                                                                 const std::string& appID) {
    // The same dictionary serves for search, update and delete. Its service is the app ID; its
    // account and generic attribute are both the identifier.
    return fnd::Dictionary{{kc::kClass, kc::kClassGenericPassword},
                           {kc::kService, appID},
                           {kc::kGeneric, identifier},
                           {kc::kAccount, identifier}};
}

std::optional<fnd::Data> VZAKeychainWrapper::keychainDataWithIdentifier(const std::string& identifier,
                                                                        const std::string& appID) {
    if (!VZAKeychainWrapperUsable(identifier, appID)) return std::nullopt;
    fnd::Dictionary query = searchDirectoryForIdentifier(identifier, appID);
    // One match is asked for, returned as data.
    query.set(kc::kMatchLimit, kc::kMatchLimitOne);
    query.set(kc::kReturnData, true);
    fnd::Value result;
    // Any failure status, or a result that is not data, answers nullopt.
    if (security::Keychain::copyMatching(query, &result) != security::kSuccess || !result.isData())
        return std::nullopt;
    return result.data();
}

std::optional<std::string> VZAKeychainWrapper::keychainValueWithIdentifier(const std::string& identifier,
                                                                           const std::string& appID) {
    {
        std::lock_guard lock(VZAKeychainWrapperMigrationMutex());
        if (!VZAKeychainWrapperMigrated()) {
            // The flag is set before migrating, so a failed migration is not retried. Only this
            // first call's identifier and app ID are migrated.
            VZAKeychainWrapperMigrated() = true;
            migrateKeychainDataToStringWithIdentifier(identifier, appID);
        }
    }
    // Stored empty data is treated as absent.
    auto data = keychainDataWithIdentifier(identifier, appID);
    if (!data || data->empty()) return std::nullopt;
    // The bytes are copied into the string as they are.
    return std::string(data->begin(), data->end());
}

bool VZAKeychainWrapper::upsertKeychainValue(const std::string& value, const std::string& identifier,
                                             const std::string& appID) {
    if (value.empty() || !VZAKeychainWrapperUsable(identifier, appID)) return false;
    fnd::Dictionary query = searchDirectoryForIdentifier(identifier, appID);
    fnd::Data bytes(value.begin(), value.end());
    // Reading first may also run the one-time migration. A present value is updated; otherwise a
    // new item is added.
    if (keychainValueWithIdentifier(identifier, appID)) {
        // An update changes only the value data; accessibility is set only when an item is added.
        return security::Keychain::update(query, fnd::Dictionary{{kc::kValueData, fnd::Value(bytes)}}) ==
               security::kSuccess;
    }
    query.set(kc::kValueData, fnd::Value(bytes));
    query.set(kc::kAccessible, kc::kAccessibleAlwaysThisDeviceOnly);
    return security::Keychain::add(query) == security::kSuccess;
}

bool VZAKeychainWrapper::deleteKeychainValueWithIdentifier(const std::string& identifier,
                                                           const std::string& appID) {
    if (!VZAKeychainWrapperUsable(identifier, appID)) return false;
    return security::Keychain::remove(searchDirectoryForIdentifier(identifier, appID)) == security::kSuccess;
}

bool VZAKeychainWrapper::isMigrationNeededForIdentifier(const std::string& identifier,
                                                        const std::string& appID) {
    if (!VZAKeychainWrapperUsable(identifier, appID)) return false;
    fnd::Dictionary query = searchDirectoryForIdentifier(identifier, appID);
    query.set(kc::kMatchLimit, kc::kMatchLimitOne);
    query.set(kc::kReturnData, true);
    // Attributes are returned too, so the type of account and generic can be checked.
    query.set(kc::kReturnAttributes, true);
    fnd::Value item;
    if (security::Keychain::copyMatching(query, &item) != security::kSuccess) return false;
    // Migration is needed when either attribute is not a string. A missing item answers false
    // through the status check above.
    return !item[kc::kAccount].isString() || !item[kc::kGeneric].isString();
}

void VZAKeychainWrapper::migrateKeychainDataToStringWithIdentifier(const std::string& identifier,
                                                                   const std::string& appID) {
    if (!isMigrationNeededForIdentifier(identifier, appID)) return;
    auto data = keychainDataWithIdentifier(identifier, appID);
    // With no data there is nothing to keep. Otherwise account and generic are rewritten as
    // strings and the update's status is ignored.
    if (!data || data->empty()) return;
    (void)security::Keychain::update(searchDirectoryForIdentifier(identifier, appID),
                                     fnd::Dictionary{{kc::kAccount, identifier}, {kc::kGeneric, identifier}});
}

void VZAKeychainWrapper::resetMigrationForTesting() {
    std::lock_guard lock(VZAKeychainWrapperMigrationMutex());
    VZAKeychainWrapperMigrated() = false;
}
