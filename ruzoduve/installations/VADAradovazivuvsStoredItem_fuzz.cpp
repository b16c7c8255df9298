// Decodes arbitrary bytes as a stored installation record from the keychain: never crashes;
// what decodes archives again and decodes to the same record.
#include <cstdlib>

#include "ruzoduve/installations/VADAradovazivuvsItem.h"
#include "ruzoduve/utilities/VDUSecureCoding.h"

namespace {
bool StoredItemFuzzSame(const VADAradovazivuvsStoredItem& a, const VADAradovazivuvsStoredItem& b) {
    if (a.ruzoduveInstallationID != b.ruzoduveInstallationID || a.refreshToken != b.refreshToken ||
        a.registrationStatus != b.registrationStatus || a.IIDDefaultToken != b.IIDDefaultToken)
        return false;
    if (!a.authToken || !b.authToken) return !a.authToken && !b.authToken;
    return a.authToken->status() == b.authToken->status() && a.authToken->token() == b.authToken->token() &&
           a.authToken->expirationDate() == b.authToken->expirationDate();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VADAradovazivuvsStoredItem::registerCodingClasses();
    auto decoded = VDUSecureCoding::unarchivedObjectOfClass<VADAradovazivuvsStoredItem>(
        VADAradovazivuvsStoredItem::kClassName, fnd::Data(data, data + size));
    if (!decoded) return 0;
    VADAradovazivuvsItem item("1:1:ios:1", "app");
    item.updateWithStoredItem(**decoded);
    (void)item.isValid();
    auto again = VDUSecureCoding::archivedDataWithRootObject(*item.storedItem());
    if (!again) abort();
    auto back = VDUSecureCoding::unarchivedObjectOfClass<VADAradovazivuvsStoredItem>(
        VADAradovazivuvsStoredItem::kClassName, *again);
    if (!back || !StoredItemFuzzSame(**decoded, **back)) abort();
    return 0;
}
