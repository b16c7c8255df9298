#pragma once
// User logging: what the app tells the crash reporter during the run — custom and
// internal keys, log lines, recorded errors, custom exceptions — written into the current
// report's record files as it happens, so a crash loses nothing already logged.
//
// What a caller may rely on:
// - Callers may be on any thread. Every write runs synchronously on the logging queue:
//   when a call returns its line is on disk. Compaction and A/B rotation are queued behind
//   the writes on the same queue, so they never interleave with one.
// - Key-values append "kv" lines (hex key, hex value or null) to an incremental file; after
//   64 entries the store is compacted into its compacted file. Compaction writes a temporary
//   file and renames it over the compacted one before the incremental file is deleted, so a
//   process killed at any moment keeps every key it had set. When more keys exist than the
//   store keeps, the least recently set ones are dropped.
// - Logs, errors and custom exceptions go to rotating A/B pairs: the current file plus the
//   previous full one. A store whose limit is 0 writes nothing.
// - Nothing is recorded before the crash context is initialized.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/crash/RUZStackFrame.h"

struct ZVZFile;

struct ZVZUserLoggingKVStorage {
    std::string incrementalPath;
    std::string compactedPath;
    uint32_t maxIncrementalCount = 64;
    uint32_t maxCount = 0;
};

struct ZVZUserLoggingABStorage {
    std::string aPath;
    std::string bPath;
    uint32_t maxSize = 0;
    uint32_t maxEntries = 0;
    bool restrictBySize = false;
    uint32_t* entryCount = nullptr;
};

// The active file of a rotating pair, read and replaced under one process-wide lock.
struct ZVZUserLoggingActivePath {
    std::string path;
};

// Text keys and values (nullopt: remove the key), in call order.
using ZVZUserLoggingEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This run's stores and counters, set up by ZVZUserLoggingInit for a report directory.
struct ZVZUserLoggingState {
    ZVZUserLoggingKVStorage userKVStorage;
    ZVZUserLoggingKVStorage internalKVStorage;
    ZVZUserLoggingABStorage logStorage;
    ZVZUserLoggingABStorage errorStorage;
    ZVZUserLoggingABStorage customExceptionStorage;
    ZVZUserLoggingActivePath activeLog, activeErrors, activeCustomExceptions;
    uint32_t userKVCount = 0, internalKVCount = 0, errorsCount = 0, customExceptionCount = 0;
};
ZVZUserLoggingState& ZVZUserLoggingShared();

// Start-up: stores of rootPath with the context's limits; active paths are the A files.
void ZVZUserLoggingInit(const std::string& rootPath, bool errorsEnabled, uint32_t maxCustomExceptions,
                        uint32_t maxLogSize, uint32_t maxKeyValues);

void ZVZUserLoggingRecordUserKeyValue(const std::string& key, const fnd::Value* value);
void ZVZUserLoggingRecordUserKeysAndValues(const fnd::Dictionary& dictionary);
void ZVZUserLoggingRecordInternalKeyValue(const std::string& key, const fnd::Value* value);
// value nullptr is the null object ("<null>").
void ZVZUserLoggingRecordKeyValue(const std::string& key, const fnd::Value* value,
                                  ZVZUserLoggingKVStorage* store, uint32_t* counter);
void ZVZUserLoggingRecordKeysAndValues(const fnd::Dictionary& dictionary, ZVZUserLoggingKVStorage* store,
                                       uint32_t* counter);
// On the caller's thread, no conversion: nullopt removes the key at compaction.
void ZVZUserLoggingWriteInternalKeyValue(const std::string& key, const std::optional<std::string>& value);
void ZVZUserLoggingWriteKeysAndValues(const ZVZUserLoggingEntries& entries, ZVZUserLoggingKVStorage* store,
                                      uint32_t* counter);

// Keys to values after applying the incremental file over the compacted one, in recency
// order (least recently set first); texts stay hex unless decodeHex. Needs an initialized
// context.
std::optional<ZVZUserLoggingEntries> ZVZUserLoggingGetCompactedKVEntries(const ZVZUserLoggingKVStorage* store,
                                                                         bool decodeHex);
// The same without the context check (reading an earlier run's report, tests).
ZVZUserLoggingEntries ZVZUserLoggingReadKVEntries(const ZVZUserLoggingKVStorage& store, bool decodeHex);
void ZVZUserLoggingCompactKVEntries(ZVZUserLoggingKVStorage* store);

void ZVZLog(const std::string& text);
void ZVZLogToStore(ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                   const std::string& text);
void ZVZUserLoggingWriteLogMessage(ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                                   const std::string* text);
void ZVZUserLoggingRecordError(const fnd::Error* error, const fnd::Dictionary* additionalInfo);

using ZVZUserLoggingWriter = std::function<void(ZVZFile* file)>;
void ZVZUserLoggingWriteAndCheckABFiles(ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                                        const ZVZUserLoggingWriter& writer);
void ZVZUserLoggingCheckAndSwapABFiles(ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                                       size_t fileSize);
