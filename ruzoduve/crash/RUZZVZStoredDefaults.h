#pragma once
// RUZZVZStoredDefaults — the crash reporter's private key-value store: a dictionary in
// memory, written to Application Support/"com.zerozidevez"/ZVZStoredDefaults.plist (an
// XML property list, written atomically) when synchronize() finds changes.
//
// What a caller may rely on:
// - Any thread may call any method. The dictionaries change only on the serial queue
//   "com.zerozidevez.ZVZStoredDefaults.access"; file reads and writes run on
//   "com.zerozidevez.ZVZStoredDefaults.io"; both synchronously for the caller, and the
//   queues are never held at once except access -> io at creation.
// - synchronize() writes only when the contents differ from what the file holds. Only a
//   write that succeeded counts as persisted, and what counts is the snapshot that was
//   written: a failed write, or a change made while the write ran, leaves the store
//   dirty, so the next synchronize() writes again.
// - A directory where the file belongs is removed at creation and the store starts empty.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kRUZZVZDataCollectionKey = "com.zerozidevez.data_collection";
inline constexpr const char* kRUZZVZInstallUUIDKey = "com.zerozidevez.iuuid";
inline constexpr const char* kRUZZVZInstallIIDKey = "com.zerozidevez.install.iid";
inline constexpr const char* kRUZZVZInstallADIDKey = "com.zerozidevez.install.adid";

class RUZZVZStoredDefaults {
  public:
    // The process's store, made on first use.
    static RUZZVZStoredDefaults& standardUserDefaults();
    // A store over the current sandbox's file (tests make their own per sandbox).
    RUZZVZStoredDefaults();

    fnd::Value objectForKey(const std::string& key) const;
    std::optional<std::string> stringForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    int64_t integerForKey(const std::string& key) const;

    // A null value removes the key.
    void setObject(const fnd::Value& value, const std::string& key);
    void setString(const std::optional<std::string>& value, const std::string& key);
    void setBool(bool value, const std::string& key);
    void setInteger(int64_t value, const std::string& key);
    void removeObjectForKey(const std::string& key);
    void removeAllObjects();
    fnd::Dictionary dictionaryRepresentation() const;

    void synchronize();
    bool synchronizeWroteToDisk() const;
    void setSynchronizeWroteToDisk(bool wrote);

    // Moves values of the platform's standard user defaults into this store; the platform's
    // copies are removed only once this store has written them to disk.
    void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
    fnd::Value objectForKeyByMigratingFromNSUserDefaults(const std::string& key);

    const std::string& directoryPath() const { return directoryPath_; }
    const std::string& filePath() const { return filePath_; }

  private:
    std::optional<fnd::Dictionary> loadDefaults() const;
    // Whether the file holds what the store holds.
    bool isPersisted() const;

    dispatch::Queue accessQueue_;
    dispatch::Queue ioQueue_;
    std::string directoryPath_;
    std::string filePath_;
    // Guarded by accessQueue_.
    fnd::Dictionary persistedDataDictionary_;
    fnd::Dictionary dataDictionary_;
    bool synchronizeWroteToDisk_ = false;
};
