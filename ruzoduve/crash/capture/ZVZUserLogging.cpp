/*
 * Records key-value pairs, log messages, errors and custom exceptions into files under a root
 * directory for the current crash-capture context, which is read from two global atomics; every
 * entry point returns early when either context is missing. ZVZUserLoggingInit must run first: it
 * fills each store's paths and limits, points each A/B pair's active path at its A file, and
 * registers the custom-exception writer. Key-value sets are appended hex-encoded to an incremental
 * file, and once a store's counter reaches its limit, a queued compaction merges the compacted and
 * incremental files into a new compacted file. Logs, errors and custom exceptions go to an A/B
 * pair of files, written in a sync block on the logging queue that then switches files once the
 * size or entry limit is passed.
 */
#include "ruzoduve/crash/capture/ZVZUserLogging.h"

#include <execinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/dispatch/Queue.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/capture/ZVZException.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"

namespace {

// The current context's logging parts, both or neither.
struct ZVZUserLoggingParts {
    const ZVZLoggingReadOnlyContext* readOnly = nullptr;
    ZVZLoggingWritableContext* writable = nullptr;
    explicit operator bool() const { return readOnly && writable; }
};

// Uses acquire loads of both globals and returns empty parts unless both are set, so callers test
// the result and return before touching either logging member.
ZVZUserLoggingParts ZVZUserLoggingCurrent() {
    ZVZReadOnlyContext* readOnly = gZVZContext.load(std::memory_order_acquire);
    ZVZReadWriteContext* writable = gZVZWritableContext.load(std::memory_order_acquire);
    if (!readOnly || !writable) return {};
    return {&readOnly->logging, &writable->logging};
}

// The text a value is stored as: strings as they are, the null object as "<null>", any
// other value by its description.
std::string ZVZUserLoggingDescribe(const fnd::Value* value) {
    // A null pointer and a null object are stored the same way, as the text "<null>".
    if (!value || value->isNull()) return "<null>";
    if (value->isString()) return value->string();
    return value->description();
}

// Registered as the custom-exception writer in ZVZUserLoggingInit; writes into the
// custom-exception A/B pair, and does nothing when no context is set.
void ZVZUserLoggingWriteCustomException(uint32_t type, const std::string& name, const std::string& reason,
                                        const std::vector<RUZStackFrame>& frames) {
    auto current = ZVZUserLoggingCurrent();
    if (!current) return;
    ZVZUserLoggingWriteAndCheckABFiles(
        &current.readOnly->customExceptionStorage, &current.writable->activeCustomExceptions,
        [&](ZVZFile* file) { ZVZExceptionWrite(file, type, name, reason, frames); });
}

// Entries of one file's "kv" lines; hasNil is set for lines without key or value.
void ZVZUserLoggingApplyFile(const char* path, bool compacted, bool decodeHex, ZVZUserLoggingEntries* entries,
                             std::unordered_map<std::string, size_t>* index) {
    // The compacted path may be null (see ZVZUserLoggingWriteKeysAndValues), and then only the
    // incremental file counts.
    if (!path) return;
    auto lines = ZVZFileReadSections(path, true, [](const fnd::Value& line) -> std::optional<fnd::Value> {
        const fnd::Value* kv = line.dictionary().find("kv");
        if (!kv) return std::nullopt;
        return *kv;
    });
    // A file that cannot be read leaves entries and index as they were.
    if (!lines) return;
    for (const fnd::Value& kv : *lines) {
        const fnd::Value* key = kv.dictionary().find("key");
        const fnd::Value* value = kv.dictionary().find("value");
        // In the incremental file a non-string value is a removal marker, but the compacted file
        // is only ever written with string values, so there a non-string value is a bad line.
        if (!key || !key->isString() || !value || (compacted && !value->isString())) {
            if (compacted)
                ZVZSDKLOG_ERROR("compacted key/value contains a nil and must be dropped\n");
            else
                ZVZSDKLOG_ERROR("incremental key/value contains a nil and must be dropped\n");
            continue;
        }
        std::string keyText = key->string();
        std::optional<std::string> valueText;
        if (value->isString()) valueText = value->string();
        if (decodeHex) {
            // A string that fails to hex-decode becomes empty rather than dropping the entry.
            keyText = ZVZFileHexDecodeString(keyText).value_or("");
            if (valueText) valueText = ZVZFileHexDecodeString(*valueText).value_or("");
        }
        // Recency order: a key set again moves to the end; a removed key leaves.
        auto found = index->find(keyText);
        // Erasing shifts every later position, so the index is rebuilt from scratch. Example:
        // [a,b,c] and a set again gives [b,c], index b:0 c:1, then a is appended at 2, giving
        // [b,c,a].
        if (found != index->end()) {
            entries->erase(entries->begin() + long(found->second));
            index->clear();
            for (size_t i = 0; i < entries->size(); ++i) (*index)[(*entries)[i].first] = i;
        }
        // Without a value (a removal marker) the key is only erased, never appended.
        if (valueText) {
            (*index)[keyText] = entries->size();
            entries->emplace_back(keyText, valueText);
        }
    }
}

// Example: errorStorage is entry-limited with maxEntries 0 when errors are disabled at init, so
// every error write is skipped.
bool ZVZUserLoggingStoreDisabled(const ZVZUserLoggingABStorage& store) {
    return store.restrictBySize ? store.maxSize == 0 : store.maxEntries == 0;
}

}  // namespace

// Reads maxKeyValues, maxLogSize, maxCustomExceptions and errorsEnabled from readOnly, so those
// must be set before the call. Both key-value stores compact after 64 incremental entries; the
// user store keeps maxKeyValues keys and the internal store keeps 32.
void ZVZUserLoggingInit(const std::string& rootPath, ZVZLoggingReadOnlyContext* readOnly,
                        ZVZLoggingWritableContext* writable, uint32_t* customExceptionCount) {
    if (!readOnly || !writable) return;
    auto path = [&](const char* name) { return ZVZDupString((rootPath + "/" + name).c_str()); };
    readOnly->userKVStorage = {path(kZVZUserIncrementalKVFile), path(kZVZUserCompactedKVFile), 64,
                               readOnly->maxKeyValues};
    readOnly->internalKVStorage = {path(kZVZInternalIncrementalKVFile), path(kZVZInternalCompactedKVFile), 64,
                                   32};
    writable->userKVCount = writable->internalKVCount = writable->errorsCount = 0;
    if (customExceptionCount) *customExceptionCount = 0;
    // The log pair is limited by file size and needs no counter; the error and custom-exception
    // pairs are limited by entry count and count through the pointers given here.
    readOnly->logStorage = {path(kZVZLogAFile), path(kZVZLogBFile), readOnly->maxLogSize, 0, true, nullptr};
    readOnly->errorStorage = {path(kZVZErrorsAFile),
                              path(kZVZErrorsBFile),
                              0,
                              readOnly->errorsEnabled ? readOnly->maxCustomExceptions : 0,
                              false,
                              &writable->errorsCount};
    readOnly->customExceptionStorage = {path(kZVZCustomExceptionAFile),
                                        path(kZVZCustomExceptionBFile),
                                        0,
                                        readOnly->maxCustomExceptions,
                                        false,
                                        customExceptionCount};
    // Each pair starts on its A file; the swap check compares against these same pointers.
    writable->activeLog.path.store(readOnly->logStorage.aPath, std::memory_order_release);
    writable->activeErrors.path.store(readOnly->errorStorage.aPath, std::memory_order_release);
    writable->activeCustomExceptions.path.store(readOnly->customExceptionStorage.aPath,
                                                std::memory_order_release);
    // Registered last, after the custom-exception storage it writes to has been filled in.
    ZVZExceptionSetCustomWriter(ZVZUserLoggingWriteCustomException);
}

void ZVZUserLoggingRecordUserKeyValue(const std::string& key, const fnd::Value* value) {
    auto current = ZVZUserLoggingCurrent();
    if (!current) return;
    ZVZUserLoggingRecordKeyValue(key, value, &current.readOnly->userKVStorage,
                                 &current.writable->userKVCount);
}

void ZVZUserLoggingRecordUserKeysAndValues(const fnd::Dictionary& dictionary) {
    auto current = ZVZUserLoggingCurrent();
    if (!current) return;
    ZVZUserLoggingRecordKeysAndValues(dictionary, &current.readOnly->userKVStorage,
                                      &current.writable->userKVCount);
}

void ZVZUserLoggingRecordInternalKeyValue(const std::string& key, const fnd::Value* value) {
    auto current = ZVZUserLoggingCurrent();
    if (!current) return;
    ZVZUserLoggingRecordKeyValue(key, value, &current.readOnly->internalKVStorage,
                                 &current.writable->internalKVCount);
}

// A null value pointer becomes the null object, which is stored as the text "<null>", so this path
// records a value and never a removal.
void ZVZUserLoggingRecordKeyValue(const std::string& key, const fnd::Value* value,
                                  const ZVZUserLoggingKVStorage* store, uint32_t* counter) {
    if (key.empty()) {
        ZVZSDKLOG_WARN("User provided bad key\n");
        return;
    }
    fnd::Dictionary one;
    one.set(key, value ? *value : fnd::Value());
    ZVZUserLoggingRecordKeysAndValues(one, store, counter);
}

// Nothing is written before the context is initialized. One empty key anywhere rejects the whole
// dictionary, and no entry from it is written.
void ZVZUserLoggingRecordKeysAndValues(const fnd::Dictionary& dictionary,
                                       const ZVZUserLoggingKVStorage* store, uint32_t* counter) {
    if (!ZVZContextIsInitialized()) return;
    if (dictionary.empty()) {
        ZVZSDKLOG_WARN("User provided empty key/value dictionary\n");
        return;
    }
    ZVZUserLoggingEntries entries;
    for (const auto& [key, value] : dictionary) {
        if (key.empty()) {
            ZVZSDKLOG_WARN("User provided bad key\n");
            return;
        }
        entries.emplace_back(key, ZVZUserLoggingDescribe(&value));
    }
    // Values become text on the caller's thread; the append runs synchronously on the logging
    // queue, so it is on file when this returns.
    ZVZContextLoggingQueue().sync([&] { ZVZUserLoggingWriteKeysAndValues(entries, store, counter); });
}

// Unlike the Record functions, this skips the initialized check and the queue, writing on the
// caller's thread; a nullopt value records a removal of the key.
void ZVZUserLoggingWriteInternalKeyValue(const std::string& key, const std::optional<std::string>& value) {
    auto current = ZVZUserLoggingCurrent();
    if (!current) return;
    ZVZUserLoggingWriteKeysAndValues({{key, value}}, &current.readOnly->internalKVStorage,
                                     &current.writable->internalKVCount);
}

// Appends one "kv" section per entry, with key and value hex-encoded, or a null value for a
// removal; the compacted file is not touched here.
void ZVZUserLoggingWriteKeysAndValues(const ZVZUserLoggingEntries& entries,
                                      const ZVZUserLoggingKVStorage* store, uint32_t* counter) {
    if (!store || !counter) {
        ZVZSDKLOG_ERROR("Bad parameters\n");
        return;
    }
    ZVZFile file;
    if (!store->incrementalPath || !ZVZFileInitWithPathMode(&file, store->incrementalPath, true, true)) {
        ZVZSDKLOG_ERROR("Unable to open k-v file\n");
        return;
    }
    for (const auto& [key, value] : entries) {
        ZVZFileWriteSectionStart(&file, "kv");
        ZVZFileWriteHashStart(&file);
        ZVZFileWriteHashEntryHexEncodedBytes(&file, "key", key.data(), key.size());
        if (value)
            ZVZFileWriteHashEntryHexEncodedBytes(&file, "value", value->data(), value->size());
        else
            ZVZFileWriteHashEntryString(&file, "value", nullptr);
        ZVZFileWriteHashEnd(&file);
        ZVZFileWriteSectionEnd(&file);
    }
    ZVZFileClose(&file);
    *counter += uint32_t(entries.size());
    // Example: with maxIncrementalCount 64, a counter at 60 plus a batch of 5 reaches 65, so it is
    // reset and one compaction is queued.
    if (*counter >= store->maxIncrementalCount) {
        // Queued behind this write, so the writer does not wait for the rewrite and its
        // fsync. The store is the caller's (an earlier report's goes with the report): the
        // block keeps its own copy of the paths, never the caller's addresses, and the
        // counter starts again now, in the write's turn.
        *counter = 0;
        ZVZContextLoggingQueue().async(
            [incremental = std::string(store->incrementalPath),
             compacted = std::string(store->compactedPath ? store->compactedPath : ""),
             maxIncrementalCount = store->maxIncrementalCount, maxCount = store->maxCount] {
                // A null compacted path travels as an empty string and comes back as null, so the
                // compaction's own check still rejects it.
                const ZVZUserLoggingKVStorage own{incremental.c_str(),
                                                  compacted.empty() ? nullptr : compacted.c_str(),
                                                  maxIncrementalCount, maxCount};
                ZVZUserLoggingCompactKVEntries(&own);
            });
    }
}

// The compacted file goes first, so the incremental file's later sets and removals override it;
// the result runs from least to most recently set.
ZVZUserLoggingEntries ZVZUserLoggingReadKVEntries(const ZVZUserLoggingKVStorage& store, bool decodeHex) {
    ZVZUserLoggingEntries entries;
    std::unordered_map<std::string, size_t> index;
    ZVZUserLoggingApplyFile(store.compactedPath, true, decodeHex, &entries, &index);
    ZVZUserLoggingApplyFile(store.incrementalPath, false, decodeHex, &entries, &index);
    return entries;
}

// nullopt only for a null store; before initialization the result is an empty list, not an error.
std::optional<ZVZUserLoggingEntries> ZVZUserLoggingGetCompactedKVEntries(const ZVZUserLoggingKVStorage* store,
                                                                         bool decodeHex) {
    if (!store) {
        ZVZSDKLOG_ERROR("storage invalid\n");
        return std::nullopt;
    }
    // Reading needs no queue here, so a compaction running at the same time may be seen half done.
    if (!ZVZContextIsInitialized()) return ZVZUserLoggingEntries{};
    return ZVZUserLoggingReadKVEntries(*store, decodeHex);
}

// Both paths are required, since the result replaces one file and deletes the other.
void ZVZUserLoggingCompactKVEntries(const ZVZUserLoggingKVStorage* store) {
    if (!store || !store->incrementalPath || !store->compactedPath) {
        ZVZSDKLOG_ERROR("Error: storage invalid\n");
        return;
    }
    // Read without decoding: the values stay in their hex text, which is written into the
    // compacted file as is, and a later read with decodeHex decodes both files alike.
    ZVZUserLoggingEntries entries = ZVZUserLoggingReadKVEntries(*store, false);
    // Example: 70 keys and maxCount 64 drop the first 6, which are the least recently set.
    if (entries.size() > store->maxCount) {
        ZVZSDKLOG_INFO("Truncating %d keys from KV set, which is above max %d\n",
                       int(entries.size() - store->maxCount), int(store->maxCount));
        // The least recently set keys go.
        entries.erase(entries.begin(), entries.end() - long(store->maxCount));
    }
    // A new compacted file replaces the old one only once it is complete, and the
    // incremental file goes only after that: a kill at any point keeps every key.
    std::string temporary = std::string(store->compactedPath) + ".tmp";
    ::unlink(temporary.c_str());
    ZVZFile file;
    // The temporary file was unlinked just above, so it starts empty whatever the mode.
    if (!ZVZFileInitWithPathMode(&file, temporary.c_str(), false, true)) {
        ZVZSDKLOG_WARN("Error: Unable to open compacted k-v file\n");
        return;
    }
    for (const auto& [key, value] : entries) {
        ZVZFileWriteSectionStart(&file, "kv");
        ZVZFileWriteHashStart(&file);
        ZVZFileWriteHashEntryString(&file, "key", key.c_str());
        ZVZFileWriteHashEntryString(&file, "value", value ? value->c_str() : "");
        ZVZFileWriteHashEnd(&file);
        ZVZFileWriteSectionEnd(&file);
    }
    ZVZFileFlushWriteBuffer(&file);
    // The data is synced before the rename, so the new name never points at a file whose contents
    // are not yet on disk.
    bool synced = ::fsync(file.fd) == 0;
    ZVZFileClose(&file);
    // On failure the temporary file is removed and both old files stay, so every key survives,
    // though the counter was already reset.
    if (!synced || ::rename(temporary.c_str(), store->compactedPath) != 0) {
        ZVZSDKLOG_WARN("Error: Unable to remove compacted KV store before compaction %s\n", strerror(errno));
        ::unlink(temporary.c_str());
        return;
    }
    // If this unlink fails, the incremental entries are already in the compacted file, and a later
    // read merges them again to the same values.
    if (::unlink(store->incrementalPath) != 0)
        ZVZSDKLOG_WARN("Error: Unable to remove incremental KV store after compaction %s\n", strerror(errno));
}

// Without a context the store is null, so the message is either warned about as uninitialized or
// dropped.
void ZVZLog(const std::string& text) {
    auto current = ZVZUserLoggingCurrent();
    if (!current) {
        // Reported as for a context not yet initialized.
        ZVZUserLoggingWriteLogMessage(nullptr, nullptr, &text);
        return;
    }
    ZVZLogToStore(&current.readOnly->logStorage, &current.writable->activeLog, text);
}

void ZVZLogToStore(const ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                   const std::string& text) {
    ZVZUserLoggingWriteLogMessage(store, activePath, &text);
}

// A null text does nothing; before initialization the message goes only to the warning log.
void ZVZUserLoggingWriteLogMessage(const ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                                   const std::string* text) {
    if (!text) return;
    if (!ZVZContextIsInitialized()) {
        ZVZWarningLog(
            "WARNING: ZVZLog has been used before (or concurrently with) Zerozidevez initialization and "
            "cannot be recorded. The message was: \n%@",
            *text);
        return;
    }
    if (!store) return;
    std::string message = *text;
    // Characters, not bytes: a cut never splits a UTF-8 sequence.
    size_t characters = 0, cut = message.size();
    // Continuation bytes (10xxxxxx) are skipped, so only lead bytes count. Example: maxSize 2 and
    // "aéb" (61 C3 A9 62): 'a' counts 1, C3 counts 2, A9 is skipped, and at 'b' the count equals
    // 2, so the cut falls at byte 3, keeping "aé".
    for (size_t i = 0; i < message.size(); ++i) {
        if ((static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) continue;
        if (characters == store->maxSize) {
            cut = i;
            break;
        }
        ++characters;
    }
    if (cut < message.size()) {
        ZVZWarningLog(
            "WARNING: Attempted to write %zd bytes, but %d is the maximum size of the log. Truncating to "
            "%d bytes.\n",
            ssize_t(message.size()), int(store->maxSize), int(store->maxSize));
        message.resize(cut);
    }
    timeval now{};
    // When the clock cannot be read the message is dropped, not written with a made-up time.
    if (gettimeofday(&now, nullptr) != 0) return;
    // Log times are in milliseconds; error times below are in whole seconds.
    uint64_t milliseconds = uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_usec) / 1000;
    ZVZUserLoggingWriteAndCheckABFiles(store, activePath, [&](ZVZFile* file) {
        ZVZFileWriteSectionStart(file, "log");
        ZVZFileWriteHashStart(file);
        ZVZFileWriteHashEntryHexEncodedBytes(file, "msg", message.data(), message.size());
        ZVZFileWriteHashEntryUint64(file, "time", milliseconds);
        ZVZFileWriteHashEnd(file);
        ZVZFileWriteSectionEnd(file);
    });
}

namespace {

// Writes key then an array of [name, description] pairs, both hex-encoded; an empty dictionary
// writes neither the key nor an empty array.
void ZVZUserLoggingWritePairs(ZVZFile* file, const char* key, const fnd::Dictionary& dictionary) {
    if (dictionary.empty()) return;
    ZVZFileWriteHashKey(file, key);
    ZVZFileWriteArrayStart(file);
    for (const auto& [name, value] : dictionary) {
        std::string description = ZVZUserLoggingDescribe(&value);
        ZVZFileWriteArrayStart(file);
        ZVZFileWriteArrayEntryHexEncodedString(file, name.c_str());
        ZVZFileWriteArrayEntryHexEncodedString(file, description.c_str());
        ZVZFileWriteArrayEnd(file);
    }
    ZVZFileWriteArrayEnd(file);
}

}  // namespace

// Does nothing for a null error or before initialization.
void ZVZUserLoggingRecordError(const fnd::Error* error, const fnd::Dictionary* additionalInfo) {
    if (!error || !ZVZContextIsInitialized()) return;
    void* frames[128];
    // Up to 128 return addresses are taken on the caller's thread before the queue hop, so the
    // trace shows the caller and not the logging queue.
    int frameCount = backtrace(frames, 128);
    uint64_t seconds = uint64_t(time(nullptr));
    fnd::Dictionary extra = additionalInfo ? *additionalInfo : fnd::Dictionary();
    auto current = ZVZUserLoggingCurrent();
    if (!current) return;
    ZVZUserLoggingWriteAndCheckABFiles(
        &current.readOnly->errorStorage, &current.writable->activeErrors, [&](ZVZFile* file) {
            ZVZFileWriteSectionStart(file, "error");
            ZVZFileWriteHashStart(file);
            ZVZFileWriteHashEntryHexEncodedBytes(file, "domain", error->domain().data(),
                                                 error->domain().size());
            ZVZFileWriteHashEntryInt64(file, "code", error->code());
            ZVZFileWriteHashEntryUint64(file, "time", seconds);
            ZVZFileWriteHashKey(file, "stacktrace");
            ZVZFileWriteArrayStart(file);
            for (int i = 0; i < frameCount; ++i)
                ZVZFileWriteArrayEntryUint64(file, reinterpret_cast<uintptr_t>(frames[i]));
            ZVZFileWriteArrayEnd(file);
            ZVZUserLoggingWritePairs(file, "info", error->userInfo());
            ZVZUserLoggingWritePairs(file, "extra_info", extra);
            ZVZFileWriteHashEnd(file);
            ZVZFileWriteSectionEnd(file);
        });
}

// A disabled store returns before the queue is entered. Open, write, close, count and swap all run
// in one sync block, so concurrent writers never interleave in one file or miss a swap.
void ZVZUserLoggingWriteAndCheckABFiles(const ZVZUserLoggingABStorage* store,
                                        ZVZUserLoggingActivePath* activePath,
                                        const ZVZUserLoggingWriter& writer) {
    if (!store || !activePath || !writer || ZVZUserLoggingStoreDisabled(*store)) return;
    ZVZContextLoggingQueue().sync([&] {
        // The active file is read in the queue's turn, after any swap an earlier write made.
        const char* path = activePath->path.load(std::memory_order_acquire);
        // A null or empty active path writes nothing and counts nothing.
        if (!path || !*path) return;
        ZVZFile file;
        if (!ZVZFileInitWithPathMode(&file, path, true, true)) {
            ZVZSDKLOG_WARN("Unable to open log file\n");
            return;
        }
        writer(&file);
        size_t size = 0;
        // The closing offset gives the file's size, which drives the size limit.
        ZVZFileCloseWithOffset(&file, &size);
        // Only entry-limited stores count writes; size-limited stores go by the offset alone.
        if (!store->restrictBySize && store->entryCount) *store->entryCount += 1;
        // In this turn, for the reason given in ZVZUserLoggingWriteKeysAndValues.
        ZVZUserLoggingCheckAndSwapABFiles(store, activePath, size);
    });
}

// An entry-limited store switches files when its count reaches maxEntries, resetting the count; a
// size-limited store switches once the file exceeds maxSize. Example: maxEntries 2: the first
// write leaves the count at 1, the second makes it 2, so it drops to 0 and the B file becomes
// active.
void ZVZUserLoggingCheckAndSwapABFiles(const ZVZUserLoggingABStorage* store,
                                       ZVZUserLoggingActivePath* activePath, size_t fileSize) {
    if (!store || !activePath) return;
    const char* active = activePath->path.load(std::memory_order_acquire);
    if (!active) return;
    if (!store->restrictBySize) {
        if (!store->entryCount) {
            ZVZSDKLOG_ERROR("Error: storage has invalid pointer, but is restricted by entry count\n");
            return;
        }
        if (*store->entryCount < store->maxEntries) return;
        *store->entryCount = 0;
    } else if (fileSize <= store->maxSize) {
        return;
    }
    // Addresses are compared, not text: the active path always holds one of the store's own two
    // pointers, set at init or by an earlier swap.
    const char* next = active == store->aPath ? store->bPath : store->aPath;
    // The file about to become active is emptied first, so the pair holds at most the current file
    // plus one full earlier one.
    if (next && *next) ::unlink(next);
    activePath->path.store(next, std::memory_order_release);
}
