#pragma once
// VDUKeychainUtils — the four keychain item calls the SDK's keychain store uses, with their
// failures as errors of domain kVDUKeychainErrorDomain, code 0, whose failure reason is
// "<function> (<status>)", e.g. "SecItemAdd (-25299)".
//
// The keychain functions are a replaceable table (the platform keychain by default) so
// that tests can count calls and make them fail.

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/security/Keychain.h"

inline constexpr const char* kVDUKeychainErrorDomain = "com.vdu.keychain.ErrorDomain";

struct VDUKeychainFunctions {
    std::function<security::Status(const fnd::Dictionary& query, fnd::Value* result)> copyMatching;
    std::function<security::Status(const fnd::Dictionary& attributes)> add;
    std::function<security::Status(const fnd::Dictionary& query, const fnd::Dictionary& changes)> update;
    std::function<security::Status(const fnd::Dictionary& query)> remove;
    static VDUKeychainFunctions platform();
};

struct VDUKeychainUtils {
    // The item's data; nullopt without an error when nothing matches; nullopt with an error
    // for any other status (including success without data).
    static std::optional<fnd::Data> getItemWithQuery(const fnd::Dictionary& query,
                                                     fnd::Error* error = nullptr);
    // Updates the data of an existing item (its accessibility unchanged) or adds a new one
    // as after-first-unlock, this device only. A failed look-up stops before writing.
    static bool setItem(const fnd::Data& data, const fnd::Dictionary& query, fnd::Error* error = nullptr);
    // A missing item counts as removed.
    static bool removeItemWithQuery(const fnd::Dictionary& query, fnd::Error* error = nullptr);
    static fnd::Error keychainErrorWithFunction(const std::string& function, security::Status status);

    static void setFunctions(VDUKeychainFunctions functions);  // tests
    static VDUKeychainFunctions functions();
};
