/*
 * Reads and writes the trusted hub keys in a folder: keysIn parses up to kMaximumKeys ".der" files
 * there as PKCS#1 DER RSA keys and logs each file it rejects, and addKey writes one key file.
 */
#include "pavirel/util/PVHubTrustStore.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

std::string PVHubTrustStore::directory() {
    return fnd::FileManager::defaultManager().preferencesDirectory() + "/" + kDirectoryName;
}

std::vector<security::RsaPublicKey> PVHubTrustStore::keysIn(const std::string& dir) {
    std::vector<security::RsaPublicKey> keys;
    auto& fm = fnd::FileManager::defaultManager();
    auto names = fm.contentsOfDirectory(dir);
    // A folder that cannot be listed, including one that does not exist, yields no keys.
    if (!names) return keys;
    const std::string extension = kKeyExtension;
    for (const std::string& name : *names) {
        // The cap is checked before each name, so the scan stops as soon as kMaximumKeys keys are
        // parsed.
        if (keys.size() == kMaximumKeys) {
            fnd::logf(fnd::LogLevel::Warning, "Hub trust store: more than %zu keys in %s, the rest are ignored",
                      kMaximumKeys, dir.c_str());
            break;
        }
        // The name must be longer than the extension, so a file named just ".der" is skipped
        // without a log line.
        if (name.size() <= extension.size() || name.compare(name.size() - extension.size(), extension.size(),
                                                            extension) != 0)
            continue;
        const std::string path = dir + "/" + name;
        auto bytes = fm.contentsOfFile(path, kMaximumKeyFileBytes);
        // A file that cannot be read or does not parse takes the warning branch below.
        auto key = bytes ? security::RsaPublicKey::fromPkcs1Der(*bytes) : std::nullopt;
        if (!key) {
            fnd::logf(fnd::LogLevel::Warning, "Hub trust store: %s is not an RSA public key in PKCS#1 DER form",
                      path.c_str());
            continue;
        }
        keys.push_back(std::move(*key));
    }
    return keys;
}

fnd::Status PVHubTrustStore::addKey(std::span<const uint8_t> der, const std::string& name,
                                    const std::string& directory) {
    const std::string dir = directory.empty() ? PVHubTrustStore::directory() : directory;
    auto& fm = fnd::FileManager::defaultManager();
    // A failed folder creation is returned as it is; otherwise the result is the write's status.
    if (auto made = fm.createDirectory(dir, true, 0700); !made) return made;
    return fm.writeFile(dir + "/" + name + kKeyExtension, fnd::Data(der.begin(), der.end()), true, 0600);
}
