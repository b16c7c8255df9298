#pragma once
// VZAKeychainWrapper — analytics values kept in the keychain as generic passwords: service
// = the app ID, account and generic attribute = the identifier, value = the UTF-8 bytes of
// the string, accessible always and on this device only. Identifier and app ID must both
// be non-empty, else nothing is found or written.
//
// Items written by older versions may carry their account or generic attribute as data;
// the first keychainValue() call of the process rewrites them as strings for the
// identifier and app ID of that call (once per process, whatever later calls ask for).

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class VZAKeychainWrapper {
  public:
    static fnd::Dictionary searchDirectoryForIdentifier(const std::string& identifier,
                                                        const std::string& appID);
    static std::optional<fnd::Data> keychainDataWithIdentifier(const std::string& identifier,
                                                               const std::string& appID);
    // nullopt when absent or empty.
    static std::optional<std::string> keychainValueWithIdentifier(const std::string& identifier,
                                                                  const std::string& appID);
    // An empty value stores nothing and answers false.
    static bool upsertKeychainValue(const std::string& value, const std::string& identifier,
                                    const std::string& appID);
    static bool deleteKeychainValueWithIdentifier(const std::string& identifier, const std::string& appID);
    static bool isMigrationNeededForIdentifier(const std::string& identifier, const std::string& appID);
    static void migrateKeychainDataToStringWithIdentifier(const std::string& identifier,
                                                          const std::string& appID);

    // Tests: let the next keychainValue() call migrate again.
    static void resetMigrationForTesting();
};
