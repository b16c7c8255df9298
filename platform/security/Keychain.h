#pragma once
// security::Keychain — the device keychain: generic-password items (service, account,
// access group, generic attribute) and key items (key type, application tag), each with
// secret data and an accessibility class.
//
// Items live in one SQLite file, Library/Keychain/keychain.sqlite3 in the sandbox, mode
// 0600 in a 0700 directory. Every call is one transaction, so several processes may use
// the same keychain at once. The file is NOT encrypted: the keychain keeps secrets away
// from other users of the machine, not from this user. Accessibility is stored and
// returned, not enforced.
//
// Queries and attributes are dictionaries keyed by the constants below. A query matches
// the items whose attributes equal every attribute it names (an item added without an
// access group is in the default group "", and a query without a group matches any
// group). Calls answer a status: kSuccess, kItemNotFound, kDuplicateItem or kParam (a
// malformed query: no or unknown class, a wrongly typed attribute).

#include <cstdint>
#include <string>

#include "platform/foundation/Value.h"

namespace security {

using Status = int32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kItemNotFound = -25300;
inline constexpr Status kDuplicateItem = -25299;
inline constexpr Status kParam = -50;

namespace keychain {
// Attribute keys.
inline constexpr const char* kClass = "class";
inline constexpr const char* kService = "service";                // string
inline constexpr const char* kAccount = "account";                // string or data
inline constexpr const char* kAccessGroup = "accessGroup";        // string
inline constexpr const char* kGeneric = "generic";                // data or string
inline constexpr const char* kKeyType = "keyType";                // integer
inline constexpr const char* kApplicationTag = "applicationTag";  // data
inline constexpr const char* kAccessible = "accessible";          // string
inline constexpr const char* kValueData = "valueData";            // data
// Query-only keys.
inline constexpr const char* kReturnData = "returnData";              // bool
inline constexpr const char* kReturnAttributes = "returnAttributes";  // bool
inline constexpr const char* kMatchLimit = "matchLimit";              // kMatchLimitOne (the only limit)
inline constexpr const char* kMatchLimitOne = "one";
// Class values.
inline constexpr const char* kClassGenericPassword = "genericPassword";
inline constexpr const char* kClassKey = "key";
// Key type values.
inline constexpr int64_t kKeyTypeRSA = 42;
// Accessibility values.
inline constexpr const char* kAccessibleWhenUnlocked = "whenUnlocked";
inline constexpr const char* kAccessibleAfterFirstUnlock = "afterFirstUnlock";
inline constexpr const char* kAccessibleAfterFirstUnlockThisDeviceOnly = "afterFirstUnlockThisDeviceOnly";
inline constexpr const char* kAccessibleWhenUnlockedThisDeviceOnly = "whenUnlockedThisDeviceOnly";
inline constexpr const char* kAccessibleAlwaysThisDeviceOnly = "alwaysThisDeviceOnly";
}  // namespace keychain

class Keychain {
  public:
    // The first matching item. With kReturnData true, `result` gets its data (as a data
    // value); otherwise, when `result` is given, its attributes (a dictionary without the
    // data). With both kReturnData and kReturnAttributes true, the attributes with the data
    // under kValueData. kItemNotFound when nothing matches.
    //
    // The account and the generic attribute keep the type they were stored with (a string
    // reads back as a string, data as data); a query matches them by their bytes, whatever
    // the type on either side.
    static Status copyMatching(const fnd::Dictionary& query, fnd::Value* result = nullptr);
    // Adds one item; its class is required, accessibility defaults to after-first-unlock.
    static Status add(const fnd::Dictionary& attributes);
    // Applies `changes` (attributes and data, not the class) to every matching item.
    static Status update(const fnd::Dictionary& query, const fnd::Dictionary& changes);
    // Deletes every matching item.
    static Status remove(const fnd::Dictionary& query);

    // The file used now (follows the sandbox root).
    static std::string path();
};

}  // namespace security
