/*
 * Holds a dictionary in memory plus a copy of what was last written to disk. Reads and edits go
 * through the access queue and touch only the in-memory dictionary. synchronize compares the two
 * copies, snapshots the in-memory one, writes it through the io queue, and only after a successful
 * write records the snapshot as persisted. Migration copies values out of the platform's standard
 * user defaults, synchronizes, and deletes the platform's copies only when the store then matches
 * its file.
 */
#include "ruzoduve/crash/RUZZVZStoredDefaults.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "ruzoduve/crash/ZVZLogging.h"

RUZZVZStoredDefaults& RUZZVZStoredDefaults::standardUserDefaults() {
    // Allocated once and never destroyed, so the store stays usable during static destruction.
    static RUZZVZStoredDefaults& shared = *new RUZZVZStoredDefaults;
    return shared;
}

RUZZVZStoredDefaults::RUZZVZStoredDefaults()
    : accessQueue_(dispatch::Queue::serial("com.zerozidevez.ZVZStoredDefaults.access")),
      ioQueue_(dispatch::Queue::serial("com.zerozidevez.ZVZStoredDefaults.io")) {
    // Paths are set before loadDefaults runs, because it reads filePath_. Its io-queue call nests
    // inside this access-queue block.
    accessQueue_.sync([this] {
        directoryPath_ =
            fnd::FileManager::defaultManager().applicationSupportDirectory() + "/com.zerozidevez";
        filePath_ = directoryPath_ + "/ZVZStoredDefaults.plist";
        // A missing or unreadable file gives an empty dictionary. Both copies start equal, so a
        // fresh store is not dirty.
        persistedDataDictionary_ = loadDefaults().value_or(fnd::Dictionary{});
        dataDictionary_ = persistedDataDictionary_;
    });
}

std::optional<fnd::Dictionary> RUZZVZStoredDefaults::loadDefaults() const {
    return ioQueue_.sync([this]() -> std::optional<fnd::Dictionary> {
        auto& files = fnd::FileManager::defaultManager();
        bool isDirectory = false;
        if (!files.fileExists(filePath_, isDirectory)) return std::nullopt;
        if (isDirectory) {
            ZVZErrorLog("Found directory where file expected. Removing conflicting directory");
            // The store then starts empty, and the next synchronize that finds changes writes a
            // file at this path.
            auto removed = files.removeItem(filePath_);
            if (!removed.ok())
                ZVZErrorLog("Error removing conflicting directory: %@", removed.error().description());
            return std::nullopt;
        }
        auto bytes = files.contentsOfFile(filePath_);
        // A read failure is carried into a failed parse result, so one check below covers
        // unreadable and malformed files.
        auto parsed = bytes ? fnd::plist::parse(*bytes) : fnd::Result<fnd::Value>(bytes.error());
        if (!parsed || !parsed->isDictionary()) {
            ZVZErrorLog("Failed to read existing UserDefaults file");
            return std::nullopt;
        }
        return parsed->dictionary();
    });
}

fnd::Value RUZZVZStoredDefaults::objectForKey(const std::string& key) const {
    // An absent key reads as a null Value.
    return accessQueue_.sync([&] { return dataDictionary_[key]; });
}

std::optional<std::string> RUZZVZStoredDefaults::stringForKey(const std::string& key) const {
    auto value = objectForKey(key);
    if (!value.isString()) return std::nullopt;
    return value.string();
}

bool RUZZVZStoredDefaults::boolForKey(const std::string& key) const {
    auto value = objectForKey(key);
    // Any non-number, a string included, reads as false; likewise integerForKey gives 0.
    return value.isNumber() ? value.boolValue() : false;
}

int64_t RUZZVZStoredDefaults::integerForKey(const std::string& key) const {
    auto value = objectForKey(key);
    return value.isNumber() ? value.integerValue() : 0;
}

void RUZZVZStoredDefaults::setObject(const fnd::Value& value, const std::string& key) {
    accessQueue_.sync([&] {
        if (value.isNull())
            dataDictionary_.remove(key);
        else
            dataDictionary_.set(key, value);
    });
}

void RUZZVZStoredDefaults::setString(const std::optional<std::string>& value, const std::string& key) {
    // nullopt becomes a null Value, which setObject turns into a removal.
    setObject(value ? fnd::Value(*value) : fnd::Value(), key);
}

void RUZZVZStoredDefaults::setBool(bool value, const std::string& key) {
    setObject(fnd::Value(value), key);
}

void RUZZVZStoredDefaults::setInteger(int64_t value, const std::string& key) {
    setObject(fnd::Value(value), key);
}

void RUZZVZStoredDefaults::removeObjectForKey(const std::string& key) {
    accessQueue_.sync([&] { dataDictionary_.remove(key); });
}

void RUZZVZStoredDefaults::removeAllObjects() {
    accessQueue_.sync([&] { dataDictionary_.clear(); });
}

fnd::Dictionary RUZZVZStoredDefaults::dictionaryRepresentation() const {
    return accessQueue_.sync([&] { return dataDictionary_; });
}

bool RUZZVZStoredDefaults::synchronizeWroteToDisk() const {
    return accessQueue_.sync([&] { return synchronizeWroteToDisk_; });
}

void RUZZVZStoredDefaults::setSynchronizeWroteToDisk(bool wrote) {
    accessQueue_.sync([&] { synchronizeWroteToDisk_ = wrote; });
}

void RUZZVZStoredDefaults::synchronize() {
    // The snapshot is taken with the dirty check, so what is marked persisted afterwards is
    // exactly what was written.
    std::optional<fnd::Dictionary> snapshot = accessQueue_.sync([&]() -> std::optional<fnd::Dictionary> {
        // Example: after setInteger(1, key) on a fresh store the copies differ, so the snapshot is
        // taken; a second call with no edits returns here with nothing to write.
        bool dirty = !(dataDictionary_ == persistedDataDictionary_);
        // Records that there were changes to write, not that writing succeeded: a failed write
        // still leaves it true.
        synchronizeWroteToDisk_ = dirty;
        if (!dirty) return std::nullopt;
        return dataDictionary_;
    });
    if (!snapshot) return;
    bool written = ioQueue_.sync([&] {
        auto& files = fnd::FileManager::defaultManager();
        if (!files.isDirectory(directoryPath_)) {
            // A failure to create the directory is only logged; the write below then fails and is
            // reported too.
            auto created = files.createDirectory(directoryPath_, true);
            if (!created.ok())
                ZVZErrorLog("Failed to create directory with error: %@", created.error().description());
        }
        auto bytes = fnd::plist::serialize(fnd::Value(*snapshot), fnd::plist::Format::Xml);
        bool ok = bytes && files.writeFile(filePath_, *bytes, true).ok();
        // Files here have no protection classes: the store stays readable while the device
        // is locked, as it must.
        if (!ok) ZVZErrorLog("Unable to open file for writing at path %@", filePath_);
        return ok;
    });
    // On failure persistedDataDictionary_ is untouched, so the store stays dirty and the next call
    // writes again.
    if (!written) return;
    // The written snapshot, not the current dictionary, becomes persisted, so an edit made during
    // the write keeps the store dirty.
    accessQueue_.sync([&] { persistedDataDictionary_ = std::move(*snapshot); });
}

void RUZZVZStoredDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
    auto& platform = fnd::UserDefaults::standard();
    bool copied = false;
    for (const auto& key : keys) {
        auto value = platform.objectForKey(key);
        // Keys absent from the platform are skipped and never written here.
        if (value.isNull()) continue;
        setObject(value, key);
        copied = true;
    }
    // With nothing copied there is no write and the platform's defaults are left as they were.
    if (!copied) return;
    synchronize();
    // The platform's copies go only once this store holds the values on disk: a failed
    // write keeps them there for the next attempt rather than losing them.
    if (!isPersisted()) return;
    // Every listed key is removed, including ones that were absent or already held here.
    for (const auto& key : keys) platform.removeObject(key);
    platform.synchronize();
}

bool RUZZVZStoredDefaults::isPersisted() const {
    return accessQueue_.sync([&] { return dataDictionary_ == persistedDataDictionary_; });
}

fnd::Value RUZZVZStoredDefaults::objectForKeyByMigratingFromNSUserDefaults(const std::string& key) {
    // An empty key answers null without touching either store.
    if (key.empty()) return fnd::Value();
    auto value = objectForKey(key);
    // This store's value wins and the platform's copy is left alone.
    if (!value.isNull()) return value;
    auto& platform = fnd::UserDefaults::standard();
    value = platform.objectForKey(key);
    if (value.isNull()) return value;
    setObject(value, key);
    synchronize();
    // A failed write, or an edit from another thread during it, leaves the store dirty; the value
    // is still returned but the platform keeps its copy.
    if (!isPersisted()) return value;
    platform.removeObject(key);
    platform.synchronize();
    return value;
}
