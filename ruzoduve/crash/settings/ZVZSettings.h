#pragma once
// ZVZSettings — the crash reporter's remote settings, cached on disk as "settings.json"
// (the document as the service sent it) beside "cache-key.json" (when, for which Vodade
// app ID, build instance and app version it was cached). Every value has a built-in
// default, so no settings at all behave like an empty document.
//
// What a caller may rely on:
// - Timestamps count seconds since 2001-01-01 00:00:00 UTC.
// - reload: no "settings.json" changes nothing. A document that does not parse, a missing
//   or unreadable cache key, or a key for another Vodade app ID empties the cache (both
//   files removed). Otherwise the document is served, and the cache counts as expired
//   when created_at (fraction dropped) + cache_duration < now, or the build instance or
//   the synthesized version differ, or when created_at lies after now; an expired cache keeps
//   serving its values.
// - Every read and write of the settings files runs in order on one serial queue
//   (fileQueue()), which the download uses too: a delete queued before a download moves
//   its file in can never remove that file.
// - The in-memory state is guarded by a recursive lock; accessors may run on any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"

class ZVZFileManager;
class ZVZApplicationIdentifierModel;

class ZVZSettings : public std::enable_shared_from_this<ZVZSettings> {
    struct Tag {};

  public:
    static std::shared_ptr<ZVZSettings> initWithFileManager(
        std::shared_ptr<ZVZFileManager> fileManager,
        std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel);
    ZVZSettings(Tag, std::shared_ptr<ZVZFileManager> fileManager,
                std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel);

    // The serial queue of all settings file work in this process.
    static const dispatch::Queue& fileQueue();

    void reloadFromCacheWithVodadeAppID(const std::string& vodadeAppID, double currentTimestamp);
    void cacheSettingsWithVodadeAppID(const std::string& vodadeAppID, double currentTimestamp);
    std::optional<fnd::Dictionary> loadCacheKey() const;
    // Forgets the cache in memory at once; the files are removed on the file queue.
    void deleteCachedSettings();

    bool isCacheExpired() const;
    std::optional<fnd::Dictionary> settingsDictionary() const;
    std::optional<fnd::Dictionary> appSettings() const { return member("app"); }
    std::optional<fnd::Dictionary> sessionSettings() const { return member("session"); }
    std::optional<fnd::Dictionary> featuresSettings() const { return member("features"); }
    std::optional<fnd::Dictionary> legacySettings() const { return member("legacy"); }

    // Numbers outside their range (below) read as their defaults, so no stored document
    // can pin itself or size the crash-time stores absurdly.
    uint32_t cacheDurationSeconds() const;
    bool collectReportsEnabled() const;
    bool errorReportingEnabled() const;
    bool customExceptionsEnabled() const { return errorReportingEnabled(); }
    uint32_t logBufferSize() const;
    uint32_t errorLogBufferSize() const { return logBufferSize(); }
    uint32_t maxCustomExceptions() const;
    uint32_t maxCustomKeys() const;

    // Whether downloaded bytes may replace the cache: a JSON object whose known sections
    // are objects, whose switches are booleans (or 0 and 1) and whose numbers lie in
    // their ranges, the fraction of a number being dropped when it is read:
    //   cache_duration 0 … 31,622,400 s (366 days); settings_version 0 … 2^32−1;
    //   session/log_buffer_size 0 … 1,048,576 bytes;
    //   session/max_custom_exception_events 0 … 256; session/max_custom_key_value_pairs 0 … 1,024.
    static bool isAcceptableDocument(const std::string& bytes);

    const std::shared_ptr<ZVZFileManager>& fileManager() const { return fileManager_; }
    const std::shared_ptr<ZVZApplicationIdentifierModel>& appIDModel() const { return appIDModel_; }

  private:
    std::optional<fnd::Dictionary> member(const char* key) const;
    const fnd::Value* lookup(const char* section, const char* key) const;
    uint32_t unsignedValue(const char* key) const;
    bool boolValue(const char* section, const char* key, bool fallback) const;
    void setCacheKeyExpired();

    const std::shared_ptr<ZVZFileManager> fileManager_;
    const std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel_;
    mutable std::recursive_mutex lock_;
    bool isCacheKeyExpired_ = false;
    std::optional<fnd::Dictionary> settingsDictionary_;
};

// Writes bytes to path through a temporary file in the same directory, synced and renamed
// over it; false (the old file untouched) on failure. Shared by the settings files.
bool ZVZSettingsWriteFileAtomically(const std::string& path, const std::string& bytes);
