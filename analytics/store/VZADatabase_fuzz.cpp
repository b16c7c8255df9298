// Stored bytes read back by the measurement database: a whole database file (input
// starting with "SQLite"), or the bytes of one raw event's data and one queued bundle's
// data. Whatever the bytes, opening either succeeds over a sound file or fails cleanly,
// and the readers convert or skip the rows without crashing.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analytics/store/VZADatabase.h"
#include "platform/foundation/FileManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fnd::Data bytes(data, data + size);
    if (size >= 6 && std::memcmp(data, "SQLite", 6) == 0) {
        static const std::string path = "/tmp/vza-database-fuzz-" + std::to_string(::getpid()) + "/m.sql";
        auto& files = fnd::FileManager::defaultManager();
        (void)files.createDirectory(path.substr(0, path.rfind('/')));
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)files.removeItem(path + suffix);
        if (!files.writeFile(path, bytes, false)) return 0;
        auto db = VZADatabase::createAtPath(path, nullptr, nullptr);
        if (!db) return 0;
        // An opened file is sound: the readers work on it.
        if (!db->queryBundles(100, 65536, nullptr)) std::abort();
        if (auto fingerprint = db->nextMetadataFingerprintToProcess(nullptr)) {
            (void)db->rawEvents(*fingerprint, nullptr, {});
        }
        return 0;
    }
    static auto db = VZADatabase::createAtPath(":memory:", nullptr, nullptr);
    if (!db) std::abort();
    auto* store = db->store();
    if (!store->deleteAllRecords("raw_events", nullptr) || !store->deleteAllRecords("queue", nullptr))
        std::abort();
    if (!db->insertDataType({{"name", std::string("e")},
                             {"timestamp", 1.0},
                             {"metadata_fingerprint", int64_t(1)},
                             {"data", bytes}},
                            "raw_events", nullptr)) {
        std::abort();
    }
    if (!store->upsertRecord({{"data", bytes}, {"bundle_end_timestamp", 1.0}, {"retry_count", int64_t(3)}},
                             "queue", nullptr)) {
        std::abort();
    }
    auto events = db->rawEvents(1, nullptr, {});
    if (events) {
        for (const auto& event : *events) {
            if (!event || event->metadataFingerprint() != 1) std::abort();
        }
    }
    auto bundles = db->queryBundles(10, 1 << 20, nullptr);
    if (!bundles || bundles->size() > 1) std::abort();
    return 0;
}
