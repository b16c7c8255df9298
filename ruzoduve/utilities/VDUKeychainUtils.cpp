/*
 * Wraps a replaceable table of four keychain functions in get, set and remove helpers; the table
 * sits behind a mutex and starts as the platform keychain on first use. Each helper turns a
 * non-success status into a keychainErrorWithFunction error and resets the caller's error on
 * success. setItem first runs getItemWithQuery to choose between update and add.
 */
#include "ruzoduve/utilities/VDUKeychainUtils.h"

#include <mutex>

namespace {

namespace kc = security::keychain;

// Function-local statics are built on first use, so the table is ready even when called during
// static initialisation elsewhere.
std::mutex& functionsLock() {
    static std::mutex m;
    return m;
}
VDUKeychainFunctions& current() {
    static VDUKeychainFunctions f = VDUKeychainFunctions::platform();
    return f;
}

// A default error has an empty domain, which setItem reads as no error.
void clear(fnd::Error* error) {
    if (error) *error = fnd::Error();
}

}  // namespace

VDUKeychainFunctions VDUKeychainFunctions::platform() {
    return {&security::Keychain::copyMatching, &security::Keychain::add, &security::Keychain::update,
            &security::Keychain::remove};
}

void VDUKeychainUtils::setFunctions(VDUKeychainFunctions functions) {
    std::lock_guard lock(functionsLock());
    current() = std::move(functions);
}

// Returns a copy, so a call keeps the table it fetched even if setFunctions runs meanwhile.
VDUKeychainFunctions VDUKeychainUtils::functions() {
    std::lock_guard lock(functionsLock());
    return current();
}

fnd::Error VDUKeychainUtils::keychainErrorWithFunction(const std::string& function, security::Status status) {
    fnd::Dictionary info;
    info.set(fnd::kErrorFailureReasonKey, function + " (" + std::to_string(status) + ")");
    return fnd::Error(kVDUKeychainErrorDomain, 0, std::move(info));
}

std::optional<fnd::Data> VDUKeychainUtils::getItemWithQuery(const fnd::Dictionary& query, fnd::Error* error) {
    fnd::Dictionary q = query;
    // Ask for the data of at most one item.
    q.set(kc::kReturnData, true);
    q.set(kc::kMatchLimit, kc::kMatchLimitOne);
    fnd::Value result;
    const security::Status status = functions().copyMatching(q, &result);
    // Success without data falls through to the error branch.
    if (status == security::kSuccess && result.isData()) {
        clear(error);
        return result.data();
    }
    if (status == security::kItemNotFound) {
        clear(error);
        return std::nullopt;
    }
    if (error) *error = keychainErrorWithFunction("SecItemCopyMatching", status);
    return std::nullopt;
}

bool VDUKeychainUtils::setItem(const fnd::Data& data, const fnd::Dictionary& query, fnd::Error* error) {
    fnd::Error lookupError;
    auto existing = getItemWithQuery(query, &lookupError);
    // A look-up that failed says nothing about the item: writing then could add a
    // duplicate or overwrite blindly, so nothing is written (whether or not the caller
    // asked for the error).
    if (!lookupError.domain().empty()) {
        if (error) *error = lookupError;
        return false;
    }
    security::Status status;
    const char* function;
    // An existing item gets only its value data replaced; the query alone selects it.
    if (existing) {
        function = "SecItemUpdate";
        status = functions().update(query, fnd::Dictionary{{kc::kValueData, data}});
    } else {
        function = "SecItemAdd";
        fnd::Dictionary attributes = query;
        attributes.set(kc::kAccessible, kc::kAccessibleAfterFirstUnlockThisDeviceOnly);
        attributes.set(kc::kValueData, data);
        status = functions().add(attributes);
    }
    if (status != security::kSuccess) {
        if (error) *error = keychainErrorWithFunction(function, status);
        return false;
    }
    clear(error);
    return true;
}

bool VDUKeychainUtils::removeItemWithQuery(const fnd::Dictionary& query, fnd::Error* error) {
    const security::Status status = functions().remove(query);
    // Not-found counts as success, so removing twice fulfils both times.
    if (status == security::kSuccess || status == security::kItemNotFound) {
        clear(error);
        return true;
    }
    if (error) *error = keychainErrorWithFunction("SecItemDelete", status);
    return false;
}
