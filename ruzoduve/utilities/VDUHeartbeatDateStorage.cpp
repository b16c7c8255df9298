/*
 * Keeps a tag-to-date dictionary in one file: filePath finds the directory anew and creates it
 * when missing, readDictionary loads at most 1 MiB and decodes it allowing only dictionary and
 * date classes, and writeDictionary archives the whole dictionary and writes it back. Each public
 * call runs inside a coordinated read or write of the file, and a set reads and writes in the same
 * block, so tags added by others are kept.
 */
#include "ruzoduve/utilities/VDUHeartbeatDateStorage.h"

#include <filesystem>

#include "platform/foundation/FileManager.h"
#include "ruzoduve/utilities/VDUSecureCoding.h"

namespace {
constexpr uint64_t kMaxFileBytes = 1 << 20;
}

VDUHeartbeatDateStorage::VDUHeartbeatDateStorage(std::string fileName) : fileName_(std::move(fileName)) {}

std::string VDUHeartbeatDateStorage::filePath() {
    // Found again on each use: the sandbox root may change (a test per root).
    auto& fm = fnd::FileManager::defaultManager();
    std::string dir =
        (std::filesystem::path(fm.applicationSupportDirectory()) / "Vodade" / "VIROzo").string();
    (void)coordinator_.coordinateWriting(dir, [&](const std::string& p) {
        std::error_code ec;
        // Only a missing directory is created, and a failure to create it is not reported from
        // here.
        if (!std::filesystem::is_directory(p, ec)) (void)fm.createDirectory(p, true);
    });
    return (std::filesystem::path(dir) / fileName_).string();
}

fnd::Dictionary VDUHeartbeatDateStorage::readDictionary(const std::string& path) {
    auto bytes = fnd::FileManager::defaultManager().contentsOfFile(path, kMaxFileBytes);
    if (!bytes || bytes->empty()) return {};
    auto value = VDUSecureCoding::unarchivedValueOfClasses({"NSDictionary", "NSDate"}, *bytes);
    // A file that decodes to anything but a dictionary reads as no dates.
    if (!value || !value->isDictionary()) return {};
    return value->dictionary();
}

bool VDUHeartbeatDateStorage::writeDictionary(const fnd::Dictionary& d, const std::string& path) {
    auto data = VDUSecureCoding::archivedDataWithRootObject(fnd::Value(d));
    if (!data || data->empty()) return false;
    return fnd::FileManager::defaultManager().writeFile(path, *data, true).ok();
}

std::optional<fnd::Date> VDUHeartbeatDateStorage::heartbeatDateForTag(const std::string& tag) {
    std::optional<fnd::Date> date;
    std::string path = filePath();
    (void)coordinator_.coordinateReading(path, [&](const std::string& p) {
        const fnd::Dictionary stored = readDictionary(p);
        if (const fnd::Value* v = stored.find(tag); v && v->isDate()) date = v->date();
    });
    return date;
}

bool VDUHeartbeatDateStorage::setHearbeatDate(fnd::Date date, const std::string& tag) {
    bool ok = false;
    std::string path = filePath();
    auto status = coordinator_.coordinateWriting(path, [&](const std::string& p) {
        fnd::Dictionary d = readDictionary(p);
        d.set(tag, date);
        ok = writeDictionary(d, p);
    });
    // True only when the coordination succeeded and the write inside it did too.
    return status.ok() && ok;
}
