#include "ruzoduve/crash/capture/ZVZUserLogging.h"

#include <execinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/dispatch/Queue.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/capture/ZVZException.h"
#include "ruzoduve/crash/capture/ZVZFile.h"
#include "ruzoduve/crash/capture/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZInternalLog.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"

namespace {

std::mutex& ZVZUserLoggingPathLock() {
    static std::mutex lock;
    return lock;
}

// The text a value is stored as: strings as they are, the null object as "<null>", any
// other value by its description.
std::string ZVZUserLoggingDescribe(const fnd::Value* value) {
    if (!value || value->isNull()) return "<null>";
    if (value->isString()) return value->string();
    return value->description();
}

void ZVZUserLoggingWriteCustomException(uint32_t type, const std::string& name, const std::string& reason,
                                        const std::vector<RUZStackFrame>& frames) {
    auto& state = ZVZUserLoggingShared();
    ZVZUserLoggingWriteAndCheckABFiles(
        &state.customExceptionStorage, &state.activeCustomExceptions,
        [&](ZVZFile* file) { ZVZExceptionWrite(file, type, name, reason, frames); });
}

// Entries of one file's "kv" lines; hasNil is set for lines without key or value.
void ZVZUserLoggingApplyFile(const std::string& path, bool compacted, bool decodeHex,
                             ZVZUserLoggingEntries* entries, std::unordered_map<std::string, size_t>* index) {
    auto lines =
        ZVZFileReadSections(path.c_str(), true, [](const fnd::Value& line) -> std::optional<fnd::Value> {
            const fnd::Value* kv = line.dictionary().find("kv");
            if (!kv) return std::nullopt;
            return *kv;
        });
    if (!lines) return;
    for (const fnd::Value& kv : *lines) {
        const fnd::Value* key = kv.dictionary().find("key");
        const fnd::Value* value = kv.dictionary().find("value");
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
            keyText = ZVZFileHexDecodeString(keyText).value_or("");
            if (valueText) valueText = ZVZFileHexDecodeString(*valueText).value_or("");
        }
        // Recency order: a key set again moves to the end; a removed key leaves.
        auto found = index->find(keyText);
        if (found != index->end()) {
            entries->erase(entries->begin() + long(found->second));
            index->clear();
            for (size_t i = 0; i < entries->size(); ++i) (*index)[(*entries)[i].first] = i;
        }
        if (valueText) {
            (*index)[keyText] = entries->size();
            entries->emplace_back(keyText, valueText);
        }
    }
}

bool ZVZUserLoggingStoreDisabled(const ZVZUserLoggingABStorage& store) {
    return store.restrictBySize ? store.maxSize == 0 : store.maxEntries == 0;
}

}  // namespace

ZVZUserLoggingState& ZVZUserLoggingShared() {
    static ZVZUserLoggingState& state = *new ZVZUserLoggingState;
    return state;
}

void ZVZUserLoggingInit(const std::string& rootPath, bool errorsEnabled, uint32_t maxCustomExceptions,
                        uint32_t maxLogSize, uint32_t maxKeyValues) {
    auto path = [&](const char* name) { return rootPath + "/" + name; };
    std::lock_guard lock(ZVZUserLoggingPathLock());
    auto& state = ZVZUserLoggingShared();
    state.userKVStorage = {path(kZVZUserIncrementalKVFile), path(kZVZUserCompactedKVFile), 64, maxKeyValues};
    state.internalKVStorage = {path(kZVZInternalIncrementalKVFile), path(kZVZInternalCompactedKVFile), 64,
                               32};
    state.userKVCount = state.internalKVCount = state.errorsCount = state.customExceptionCount = 0;
    state.logStorage = {path(kZVZLogAFile), path(kZVZLogBFile), maxLogSize, 0, true, nullptr};
    state.errorStorage = {
        path(kZVZErrorsAFile), path(kZVZErrorsBFile), 0, errorsEnabled ? maxCustomExceptions : 0, false,
        &state.errorsCount};
    state.customExceptionStorage = {
        path(kZVZCustomExceptionAFile), path(kZVZCustomExceptionBFile), 0, maxCustomExceptions, false,
        &state.customExceptionCount};
    state.activeLog.path = state.logStorage.aPath;
    state.activeErrors.path = state.errorStorage.aPath;
    state.activeCustomExceptions.path = state.customExceptionStorage.aPath;
    ZVZExceptionSetCustomWriter(ZVZUserLoggingWriteCustomException);
}

void ZVZUserLoggingRecordUserKeyValue(const std::string& key, const fnd::Value* value) {
    auto& state = ZVZUserLoggingShared();
    ZVZUserLoggingRecordKeyValue(key, value, &state.userKVStorage, &state.userKVCount);
}

void ZVZUserLoggingRecordUserKeysAndValues(const fnd::Dictionary& dictionary) {
    auto& state = ZVZUserLoggingShared();
    ZVZUserLoggingRecordKeysAndValues(dictionary, &state.userKVStorage, &state.userKVCount);
}

void ZVZUserLoggingRecordInternalKeyValue(const std::string& key, const fnd::Value* value) {
    auto& state = ZVZUserLoggingShared();
    ZVZUserLoggingRecordKeyValue(key, value, &state.internalKVStorage, &state.internalKVCount);
}

void ZVZUserLoggingRecordKeyValue(const std::string& key, const fnd::Value* value,
                                  ZVZUserLoggingKVStorage* store, uint32_t* counter) {
    if (key.empty()) {
        ZVZSDKLOG_WARN("User provided bad key\n");
        return;
    }
    fnd::Dictionary one;
    one.set(key, value ? *value : fnd::Value());
    ZVZUserLoggingRecordKeysAndValues(one, store, counter);
}

void ZVZUserLoggingRecordKeysAndValues(const fnd::Dictionary& dictionary, ZVZUserLoggingKVStorage* store,
                                       uint32_t* counter) {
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
    ZVZContextLoggingQueue().sync([&] { ZVZUserLoggingWriteKeysAndValues(entries, store, counter); });
}

void ZVZUserLoggingWriteInternalKeyValue(const std::string& key, const std::optional<std::string>& value) {
    auto& state = ZVZUserLoggingShared();
    ZVZUserLoggingWriteKeysAndValues({{key, value}}, &state.internalKVStorage, &state.internalKVCount);
}

void ZVZUserLoggingWriteKeysAndValues(const ZVZUserLoggingEntries& entries, ZVZUserLoggingKVStorage* store,
                                      uint32_t* counter) {
    if (!store || !counter) {
        ZVZSDKLOG_ERROR("Bad parameters\n");
        return;
    }
    ZVZFile file;
    if (!ZVZFileInitWithPathMode(&file, store->incrementalPath.c_str(), true, true)) {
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
    if (*counter >= store->maxIncrementalCount) {
        ZVZContextLoggingQueue().async([store, counter] {
            ZVZUserLoggingCompactKVEntries(store);
            *counter = 0;
        });
    }
}

ZVZUserLoggingEntries ZVZUserLoggingReadKVEntries(const ZVZUserLoggingKVStorage& store, bool decodeHex) {
    ZVZUserLoggingEntries entries;
    std::unordered_map<std::string, size_t> index;
    ZVZUserLoggingApplyFile(store.compactedPath, true, decodeHex, &entries, &index);
    ZVZUserLoggingApplyFile(store.incrementalPath, false, decodeHex, &entries, &index);
    return entries;
}

std::optional<ZVZUserLoggingEntries> ZVZUserLoggingGetCompactedKVEntries(const ZVZUserLoggingKVStorage* store,
                                                                         bool decodeHex) {
    if (!store) {
        ZVZSDKLOG_ERROR("storage invalid\n");
        return std::nullopt;
    }
    if (!ZVZContextIsInitialized()) return ZVZUserLoggingEntries{};
    return ZVZUserLoggingReadKVEntries(*store, decodeHex);
}

void ZVZUserLoggingCompactKVEntries(ZVZUserLoggingKVStorage* store) {
    if (!store) {
        ZVZSDKLOG_ERROR("Error: storage invalid\n");
        return;
    }
    ZVZUserLoggingEntries entries = ZVZUserLoggingReadKVEntries(*store, false);
    if (entries.size() > store->maxCount) {
        ZVZSDKLOG_INFO("Truncating %d keys from KV set, which is above max %d\n",
                       int(entries.size() - store->maxCount), int(store->maxCount));
        // The least recently set keys go.
        entries.erase(entries.begin(), entries.end() - long(store->maxCount));
    }
    // A new compacted file replaces the old one only once it is complete, and the
    // incremental file goes only after that: a kill at any point keeps every key.
    std::string temporary = store->compactedPath + ".tmp";
    ::unlink(temporary.c_str());
    ZVZFile file;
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
    bool synced = ::fsync(file.fd) == 0;
    ZVZFileClose(&file);
    if (!synced || ::rename(temporary.c_str(), store->compactedPath.c_str()) != 0) {
        ZVZSDKLOG_WARN("Error: Unable to remove compacted KV store before compaction %s\n", strerror(errno));
        ::unlink(temporary.c_str());
        return;
    }
    if (::unlink(store->incrementalPath.c_str()) != 0)
        ZVZSDKLOG_WARN("Error: Unable to remove incremental KV store after compaction %s\n", strerror(errno));
}

void ZVZLog(const std::string& text) {
    auto& state = ZVZUserLoggingShared();
    ZVZLogToStore(&state.logStorage, &state.activeLog, text);
}

void ZVZLogToStore(ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                   const std::string& text) {
    ZVZUserLoggingWriteLogMessage(store, activePath, &text);
}

void ZVZUserLoggingWriteLogMessage(ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                                   const std::string* text) {
    if (!text || !store) return;
    if (!ZVZContextIsInitialized()) {
        ZVZWarningLog(
            "WARNING: ZVZLog has been used before (or concurrently with) Zerozidevez initialization and "
            "cannot be recorded. The message was: \n%@",
            *text);
        return;
    }
    std::string message = *text;
    // Characters, not bytes: a cut never splits a UTF-8 sequence.
    size_t characters = 0, cut = message.size();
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
    if (gettimeofday(&now, nullptr) != 0) return;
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

void ZVZUserLoggingRecordError(const fnd::Error* error, const fnd::Dictionary* additionalInfo) {
    if (!error || !ZVZContextIsInitialized()) return;
    void* frames[128];
    int frameCount = backtrace(frames, 128);
    uint64_t seconds = uint64_t(time(nullptr));
    fnd::Dictionary extra = additionalInfo ? *additionalInfo : fnd::Dictionary();
    auto& state = ZVZUserLoggingShared();
    ZVZUserLoggingWriteAndCheckABFiles(&state.errorStorage, &state.activeErrors, [&](ZVZFile* file) {
        ZVZFileWriteSectionStart(file, "error");
        ZVZFileWriteHashStart(file);
        ZVZFileWriteHashEntryHexEncodedBytes(file, "domain", error->domain().data(), error->domain().size());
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

void ZVZUserLoggingWriteAndCheckABFiles(ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                                        const ZVZUserLoggingWriter& writer) {
    if (!store || !activePath || !writer || ZVZUserLoggingStoreDisabled(*store)) return;
    ZVZContextLoggingQueue().sync([&] {
        // The active file is read in the queue's turn: a swap queued by the previous write
        // has run by then, so this line never lands in the file that swap deletes.
        std::string path;
        {
            std::lock_guard lock(ZVZUserLoggingPathLock());
            path = activePath->path;
        }
        if (path.empty()) return;
        ZVZFile file;
        if (!ZVZFileInitWithPathMode(&file, path.c_str(), true, true)) {
            ZVZSDKLOG_WARN("Unable to open log file\n");
            return;
        }
        writer(&file);
        size_t size = 0;
        ZVZFileCloseWithOffset(&file, &size);
        if (!store->restrictBySize && store->entryCount) *store->entryCount += 1;
        ZVZContextLoggingQueue().async(
            [store, activePath, size] { ZVZUserLoggingCheckAndSwapABFiles(store, activePath, size); });
    });
}

void ZVZUserLoggingCheckAndSwapABFiles(ZVZUserLoggingABStorage* store, ZVZUserLoggingActivePath* activePath,
                                       size_t fileSize) {
    if (!store || !activePath) return;
    std::string active;
    {
        std::lock_guard lock(ZVZUserLoggingPathLock());
        active = activePath->path;
    }
    if (active.empty()) return;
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
    const std::string& next = active == store->aPath ? store->bPath : store->aPath;
    if (!next.empty()) ::unlink(next.c_str());
    std::lock_guard lock(ZVZUserLoggingPathLock());
    activePath->path = next;
}
