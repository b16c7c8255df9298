#pragma once
// User logging: what the app tells the crash reporter during the run — custom and
// internal keys, log lines, recorded errors, custom exceptions — written into the current
// report's record files as it happens, so a crash loses nothing already logged.
//
// What a caller may rely on:
// - Callers may be on any thread. Every write runs synchronously on the logging queue:
//   when a call returns its line is on disk. Compaction and A/B rotation run in the turn of
//   the write that calls for them, so they never interleave with another write, and no
//   work is left queued that could outlive the store it names (an earlier report's stores
//   go with the report).
// - Key-values append "kv" lines (hex key, hex value or null) to an incremental file; after
//   64 entries the store is compacted into its compacted file. Compaction writes a temporary
//   file and renames it over the compacted one before the incremental file is deleted, so a
//   process killed at any moment keeps every key it had set. When more keys exist than the
//   store keeps, the least recently set ones are dropped.
// - Logs, errors and custom exceptions go to rotating A/B pairs: the current file plus the
//   previous full one. A store whose limit is 0 writes nothing.
// - Nothing is recorded before the crash context is initialized.
// - This launch's stores live in the crash-time context (ZVZContext.h): paths and limits in
//   its read-only part, active files and counters in its writable part. Nothing of it is
//   kept elsewhere, so the context a caller finds is the whole state.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/crash/RUZStackFrame.h"

struct ZVZFile;

// A key-value store: where its files are and its limits. The paths are views: the store's
// owner (the crash-time context, an earlier report) keeps the texts alive as long as the
// store.
struct ZVZUserLoggingKVStorage {
    const char* incrementalPath = nullptr;
    const char* compactedPath = nullptr;
    uint32_t maxIncrementalCount = 64;
    uint32_t maxCount = 0;
};

// A rotating A/B pair: its files (views, as above), its limits and the counter of entries
// in the active file (none for a store restricted by size).
struct ZVZUserLoggingABStorage {
    const char* aPath = nullptr;
    const char* bPath = nullptr;
    uint32_t maxSize = 0;
    uint32_t maxEntries = 0;
    bool restrictBySize = false;
    uint32_t* entryCount = nullptr;
};

// The active file of a rotating pair: its store's aPath or bPath, replaced as a whole.
struct ZVZUserLoggingActivePath {
    std::atomic<const char*> path{nullptr};
};

// This launch's stores, in the read-only crash-time context (written once at start-up).
struct ZVZLoggingReadOnlyContext {
    bool errorsEnabled;
    uint32_t maxCustomExceptions;
    uint32_t maxLogSize;
    uint32_t maxKeyValues;
    ZVZUserLoggingKVStorage userKVStorage;
    ZVZUserLoggingKVStorage internalKVStorage;
    ZVZUserLoggingABStorage logStorage;
    ZVZUserLoggingABStorage errorStorage;
    ZVZUserLoggingABStorage customExceptionStorage;
};

// This launch's active files and counters, in the writable crash-time context. The
// counters are touched only on the logging queue.
struct ZVZLoggingWritableContext {
    ZVZUserLoggingActivePath activeLog;
    ZVZUserLoggingActivePath activeErrors;
    ZVZUserLoggingActivePath activeCustomExceptions;
    uint32_t userKVCount;
    uint32_t internalKVCount;
    uint32_t errorsCount;
};

// Text keys and values (nullopt: remove the key), in call order.
using ZVZUserLoggingEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Start-up: the stores of rootPath with the limits already in readOnly (errorsEnabled,
// maxCustomExceptions, maxLogSize, maxKeyValues), their paths copied into the read-only
// context's storage; active paths are the A files, the counters 0. customExceptionCount is
// the custom-exception store's counter (the exception part of the writable context).
void ZVZUserLoggingInit(const std::string& rootPath, ZVZLoggingReadOnlyContext* readOnly,
                        ZVZLoggingWritableContext* writable, uint32_t* customExceptionCount);

// The entry points below that name no store use the current crash-time context's, looked
// up at each call: a context that has none (or no context) records nothing.
void ZVZUserLoggingRecordUserKeyValue(const std::string& key, const fnd::Value* value);
void ZVZUserLoggingRecordUserKeysAndValues(const fnd::Dictionary& dictionary);
void ZVZUserLoggingRecordInternalKeyValue(const std::string& key, const fnd::Value* value);
// value nullptr is the null object ("<null>").
void ZVZUserLoggingRecordKeyValue(const std::string& key, const fnd::Value* value,
                                  const ZVZUserLoggingKVStorage* store, uint32_t* counter);
void ZVZUserLoggingRecordKeysAndValues(const fnd::Dictionary& dictionary,
                                       const ZVZUserLoggingKVStorage* store, uint32_t* counter);
// On the caller's thread, no conversion: nullopt removes the key at compaction.
void ZVZUserLoggingWriteInternalKeyValue(const std::string& key, const std::optional<std::string>& value);
// Once the counter reaches the store's maxIncrementalCount the counter is reset and a
// compaction of the store is queued behind the write on the logging queue; it works on its
// own copy of the store's paths, so the caller's store and counter need only live for the
// call.
void ZVZUserLoggingWriteKeysAndValues(const ZVZUserLoggingEntries& entries,
                                      const ZVZUserLoggingKVStorage* store, uint32_t* counter);

// Keys to values after applying the incremental file over the compacted one, in recency
// order (least recently set first); texts stay hex unless decodeHex. Needs an initialized
// context.
std::optional<ZVZUserLoggingEntries> ZVZUserLoggingGetCompactedKVEntries(const ZVZUserLoggingKVStorage* store,
                                                                         bool decodeHex);
// The same without the context check (reading an earlier run's report, tests).
ZVZUserLoggingEntries ZVZUserLoggingReadKVEntries(const ZVZUserLoggingKVStorage& store, bool decodeHex);
void ZVZUserLoggingCompactKVEntries(const ZVZUserLoggingKVStorage* store);

void ZVZLog(const std::string& text);
void ZVZLogToStore(const ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                   const std::string& text);
void ZVZUserLoggingWriteLogMessage(const ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                                   const std::string* text);
void ZVZUserLoggingRecordError(const fnd::Error* error, const fnd::Dictionary* additionalInfo);

// Writes one entry into the active file of a pair on the logging queue, then (in the same
// turn, for the reason given at ZVZUserLoggingWriteKeysAndValues) swaps the pair when the
// entry filled the active file.
using ZVZUserLoggingWriter = std::function<void(ZVZFile* file)>;
void ZVZUserLoggingWriteAndCheckABFiles(const ZVZUserLoggingABStorage* store,
                                        ZVZUserLoggingActivePath* activePath,
                                        const ZVZUserLoggingWriter& writer);
void ZVZUserLoggingCheckAndSwapABFiles(const ZVZUserLoggingABStorage* store,
                                       ZVZUserLoggingActivePath* activePath, size_t fileSize);
