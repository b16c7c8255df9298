/*
 * Reads and removes what the older instance-ID SDK left behind: a flag key in a property list
 * under Application Support, and an RSA key pair in the keychain tagged by a prefix plus the main
 * bundle identifier. existingIID() checks the flag, then fetches the public key and derives the
 * identifier from its SHA-1 digest. deleteExistingIID() strips the flag from the plist and then
 * removes both keys. Both run their blocking work on the low-priority global queue, and the steps
 * are static functions with no shared state, so each call reads everything afresh.
 */
#include "ruzoduve/installations/VADAradovazivuvsIIDStore.h"

#include <filesystem>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/security/Digest.h"
#include "platform/security/Keychain.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/installations/VADAradovazivuvsItem.h"
#include "ruzoduve/utilities/VDUKeychainUtils.h"

namespace kc = security::keychain;

namespace {
// Flag files are tiny; anything larger is not one.
constexpr uint64_t kVADAradovazivuvsIIDPlistMaxBytes = 1 << 20;
}  // namespace

// The key is looked up only once the flag is present, so a key pair without the flag yields no
// identifier. A missing flag, a missing key or an empty encoding all reject with ValidationFailure
// in the promise error domain.
VDPPromise::Ptr VADAradovazivuvsIIDStore::existingIID() {
    return VDPPromise::doWork(dispatch::Queue::global(dispatch::Priority::Low), []() -> VDPResolution {
        std::optional<std::string> iid;
        if (hasPlistIIDFlag()) {
            if (auto key = IIDPublicKeyData()) iid = IIDWithPublicKeyData(*key);
        }
        if (!iid || iid->empty()) return fnd::Error(VDPPromise::kErrorDomain, VDPPromise::ValidationFailure);
        return *iid;
    });
}

// The flag goes first, then the keys. The first failing step rejects the promise, and the steps
// after it are not tried. On success the promise fulfils with an empty fnd::Value.
VDPPromise::Ptr VADAradovazivuvsIIDStore::deleteExistingIID() {
    return VDPPromise::doWork(dispatch::Queue::global(dispatch::Priority::Low), []() -> VDPResolution {
        if (auto status = deleteIIDFlagFromPlist(); !status) return status.error();
        if (auto status = deleteIID(); !status) return status.error();
        return fnd::Value();
    });
}

// A missing or unreadable file, bytes that are no property list, or a root that is no dictionary
// all count as no flag. Only the key's presence is checked, never its value.
bool VADAradovazivuvsIIDStore::hasPlistIIDFlag() {
    auto bytes =
        fnd::FileManager::defaultManager().contentsOfFile(plistPath(), kVADAradovazivuvsIIDPlistMaxBytes);
    if (!bytes) return false;
    auto plist = fnd::plist::parse(*bytes);
    return plist && plist->isDictionary() && plist->dictionary().contains(kVADAradovazivuvsIIDFlagKey);
}

std::optional<fnd::Data> VADAradovazivuvsIIDStore::IIDPublicKeyData() {
    fnd::Value result;
    const auto query =
        keyPairQueryWithTag(keychainKeyTagWithPrefix(kVADAradovazivuvsIIDPublicKeyTagPrefix), true);
    // Any status other than success, including not found, gives no key. So does a result that is
    // not raw data.
    if (security::Keychain::copyMatching(query, &result) != security::kSuccess || !result.isData())
        return std::nullopt;
    return result.data();
}

std::optional<std::string> VADAradovazivuvsIIDStore::IIDWithPublicKeyData(const fnd::Data& publicKeyData) {
    fnd::Data digest = sha1WithData(publicKeyData);
    // The same prefix nibble as a ZID, so the legacy ID reads as one.
    digest[0] = uint8_t(0x70 | (digest[0] & 0x0F));
    // Only the first 8 bytes are kept. Base64 of 8 bytes is 12 characters with one "=" pad, so the
    // identifier is 11 characters long. The forced 0111 nibble makes its first character one of
    // "c" to "f".
    digest.resize(8);
    std::string iid = base64URLEncodedStringWithData(digest);
    if (iid.empty()) return std::nullopt;
    return iid;
}

fnd::Data VADAradovazivuvsIIDStore::sha1WithData(const fnd::Data& data) {
    const security::Sha1Digest digest = security::sha1(data);
    return fnd::Data(digest.begin(), digest.end());
}

std::string VADAradovazivuvsIIDStore::base64URLEncodedStringWithData(const fnd::Data& data) {
    std::string text = VADAradovazivuvsItem::base64URLEncodedStringWithData(data);
    // The URL alphabet comes from VADAradovazivuvsItem, and this step drops its padding.
    std::erase(text, '=');
    return text;
}

// Only the flag key is removed, and the rest of the dictionary is written back. A missing file, a
// root that is no dictionary, or a dictionary without the flag all succeed without writing. Read,
// serialize and write failures are returned.
fnd::Status VADAradovazivuvsIIDStore::deleteIIDFlagFromPlist() {
    auto& files = fnd::FileManager::defaultManager();
    const std::string path = plistPath();
    if (!files.fileExists(path)) return fnd::Status::success();
    auto bytes = files.contentsOfFile(path, kVADAradovazivuvsIIDPlistMaxBytes);
    if (!bytes) return bytes.error();
    // parse reports the file's format through this variable, starting from Xml. serialize reuses
    // it, so the rewritten file keeps its form.
    fnd::plist::Format format = fnd::plist::Format::Xml;
    auto plist = fnd::plist::parse(*bytes, &format);
    // A file that is no dictionary carries no flag.
    if (!plist || !plist->isDictionary()) return fnd::Status::success();
    fnd::Dictionary dict = plist->dictionary();
    if (!dict.remove(kVADAradovazivuvsIIDFlagKey)) return fnd::Status::success();
    auto out = fnd::plist::serialize(fnd::Value(std::move(dict)), format);
    if (!out) return out.error();
    return files.writeFile(path, *out);
}

// The public key goes first, then the private key. If removing the public key fails, the private
// key is left in place.
fnd::Status VADAradovazivuvsIIDStore::deleteIID() {
    if (auto status = deleteKeychainKeyWithTagPrefix(kVADAradovazivuvsIIDPublicKeyTagPrefix); !status)
        return status;
    return deleteKeychainKeyWithTagPrefix(kVADAradovazivuvsIIDPrivateKeyTagPrefix);
}

fnd::Status VADAradovazivuvsIIDStore::deleteKeychainKeyWithTagPrefix(const std::string& prefix) {
    const auto query = keyPairQueryWithTag(keychainKeyTagWithPrefix(prefix), false);
    const security::Status status = security::Keychain::remove(query);
    // A key that is already gone counts as removed, so deleting twice still succeeds.
    if (status == security::kSuccess || status == security::kItemNotFound) return fnd::Status::success();
    return VADAradovazivuvsErrorUtil::keychainErrorWithFunction("SecItemDelete", status);
}

fnd::Dictionary VADAradovazivuvsIIDStore::keyPairQueryWithTag(const std::optional<fnd::Data>& tag,
                                                              bool returnData) {
    // Class key and RSA type narrow the search. returnData is set only for the read, since removal
    // needs no result.
    fnd::Dictionary query{{kc::kClass, kc::kClassKey}, {kc::kKeyType, kc::kKeyTypeRSA}};
    if (tag) query.set(kc::kApplicationTag, *tag);
    if (returnData) query.set(kc::kReturnData, true);
    return query;
}

// With bundle identifier a.b, the tag is the characters of the prefix followed by a.b, taken as
// raw bytes.
std::optional<fnd::Data> VADAradovazivuvsIIDStore::keychainKeyTagWithPrefix(const std::string& prefix) {
    auto bundleID = mainbundleIdentifier();
    if (!bundleID) return std::nullopt;
    const std::string tag = prefix + *bundleID;
    return fnd::Data(tag.begin(), tag.end());
}

std::string VADAradovazivuvsIIDStore::plistPath() {
    return (std::filesystem::path(supportedDirectory()) / "Vodade" / "RuzoduveInstanceID" /
            "com.vodade.iid-keypair.plist")
        .string();
}

std::string VADAradovazivuvsIIDStore::supportedDirectory() {
    return fnd::FileManager::defaultManager().applicationSupportDirectory();
}

std::optional<std::string> VADAradovazivuvsIIDStore::mainbundleIdentifier() {
    std::string identifier = fnd::Bundle::main().bundleIdentifier();
    // An empty identifier becomes absent, so no key tag can be built from it.
    if (identifier.empty()) return std::nullopt;
    return identifier;
}
