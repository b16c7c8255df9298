/*
 * Holds the downloaded settings document in memory and checks it against a cache key on disk.
 * reloadFromCacheWithVodadeAppID reads both files on the shared serial file queue and parses the
 * document under lock_. It then either deletes both files or keeps the document, marking it
 * expired when its age, build instance or version no longer match. cacheSettingsWithVodadeAppID
 * writes a fresh key and reloads. The typed accessors and isAcceptableDocument share one range
 * table, so a value the reader would refuse also stops a download from replacing the cache.
 */
#include "ruzoduve/crash/settings/ZVZSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/foundation/Json.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"

namespace {

// Every number the reader serves, with its default and the largest value taken from a
// document. A value outside 0 … maximum (negative, non-finite, absurdly large) is not a
// setting: a download carrying one is refused, and a stored document carrying one (cached
// before the check existed) reads the default instead. Without the bound one answer of
// "cache_duration": -1 or 1e308 would keep its document, and whatever it switches off, for
// 136 years, since no later launch would ask again.
struct ZVZSettingsNumberRule {
    const char* section;  // nullptr: the top level
    const char* key;
    uint32_t fallback;
    uint32_t maximum;
};

// Each key appears only once, because ZVZSettingsRule looks entries up by key alone and ignores
// the section. 366 * 86400 is 31,622,400 seconds, and 1 << 20 is 1,048,576.
constexpr ZVZSettingsNumberRule kZVZSettingsNumbers[] = {
    {nullptr, "settings_version", 0, std::numeric_limits<uint32_t>::max()},
    {nullptr, "cache_duration", 3600, 366 * 86400},  // a year stays the service's choice
    {"session", "log_buffer_size", 64000, 1 << 20},
    {"session", "max_custom_exception_events", 8, 256},
    {"session", "max_custom_key_value_pairs", 64, 1024},
};

// Searches the five entries in order. A key that is not in the table aborts the process instead of
// yielding a default.
const ZVZSettingsNumberRule& ZVZSettingsRule(const char* key) {
    for (const auto& rule : kZVZSettingsNumbers)
        if (std::strcmp(rule.key, key) == 0) return rule;
    std::abort();  // every accessor names a key of the table
}

// A JSON number (or boolean) as the unsigned 32-bit integer it stands for, the fraction
// dropped; nothing when it lies outside 0 … maximum.
std::optional<uint32_t> ZVZSettingsUnsigned32(const fnd::Value& value, uint32_t maximum) {
    // A boolean that passes isNumber reads as 1 or 0. Sign and finiteness are checked before
    // truncation, so -0.5 and NaN give nothing while 12.9 gives 12. Truncation comes before the
    // maximum check, so 256.7 passes a maximum of 256 as 256.
    if (!value.isNumber()) return std::nullopt;
    double d = value.isBool() ? (value.boolValue() ? 1.0 : 0.0) : value.doubleValue();
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    d = std::trunc(d);
    if (d > double(maximum)) return std::nullopt;
    return uint32_t(d);
}

// A switch: a boolean, or the integers 0 and 1.
bool ZVZSettingsIsSwitch(const fnd::Value& value) {
    // A boolean of either value counts. A number counts only if isInteger holds and it equals 0 or
    // 1, so 2 and -1 are refused.
    if (value.isBool()) return true;
    if (!value.isInteger()) return false;
    double d = value.doubleValue();
    return d == 0 || d == 1;
}

// Returns null when the file cannot be opened. It reads 16 KB chunks until fread returns 0, then
// checks ferror so that a read error is not taken for the end of the file.
std::optional<std::string> ZVZSettingsReadFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    std::string bytes;
    char buffer[16384];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) return std::nullopt;
    return bytes;
}

}  // namespace

// Writes to path plus ".tmp", retrying writes cut short by EINTR and stopping on any other failure
// or a zero-byte write. fsync runs before rename, and close runs even after a failed write. On any
// failure the temporary file is unlinked and the old file stays untouched. Both callers run this
// on the file queue, so two writes never share the temporary at once.
bool ZVZSettingsWriteFileAtomically(const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += size_t(n);
    }
    bool ok = written == bytes.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

std::shared_ptr<ZVZSettings> ZVZSettings::initWithFileManager(
    std::shared_ptr<ZVZFileManager> fileManager, std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel) {
    return std::make_shared<ZVZSettings>(Tag{}, std::move(fileManager), std::move(appIDModel));
}

ZVZSettings::ZVZSettings(Tag, std::shared_ptr<ZVZFileManager> fileManager,
                         std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel)
    : fileManager_(std::move(fileManager)), appIDModel_(std::move(appIDModel)) {}

// A function-local static is built once on the first call, even if several threads arrive
// together, so every caller in the process gets the same serial queue.
const dispatch::Queue& ZVZSettings::fileQueue() {
    static const dispatch::Queue queue = dispatch::Queue::serial("com.zerozidevez.settings.files");
    return queue;
}

void ZVZSettings::reloadFromCacheWithVodadeAppID(const std::string& vodadeAppID, double currentTimestamp) {
    std::string path = fileManager_->settingsFilePath();
    // The read runs on the file queue, so it waits behind any queued move or delete. Parsing
    // happens afterwards, under lock_ only.
    auto data = fileQueue().sync([&] { return ZVZSettingsReadFile(path); });
    if (!data) {
        ZVZDebugLog("[Zerozidevez:Settings] No settings were cached");
        return;
    }
    std::optional<fnd::Error> parseError;
    {
        std::lock_guard guard(lock_);
        auto parsed = fnd::json::parse(*data);
        // Both failure branches clear the in-memory document before the files are deleted, so
        // accessors return defaults at once.
        if (!parsed) {
            parseError = parsed.error();
            settingsDictionary_.reset();
        } else if (!parsed->isDictionary()) {
            // Only an object has settings in it; anything else would be read as one.
            parseError = fnd::Error("ZVZSettings", 1, "The settings document is not a JSON object.");
            settingsDictionary_.reset();
        } else {
            settingsDictionary_ = parsed->dictionary();
        }
    }
    if (parseError) {
        ZVZErrorLog("Could not load settings file data with error: %@", parseError->localizedDescription());
        deleteCachedSettings();
        return;
    }
    auto cacheKey = loadCacheKey();
    // A document without a readable key has no known age or owner, so both files are removed.
    if (!cacheKey) {
        ZVZErrorLog("Could not load settings cache key");
        deleteCachedSettings();
        return;
    }
    const fnd::Value& storedAppID = (*cacheKey)["vodade_app_id"];
    if (!storedAppID.isString() || storedAppID.string() != vodadeAppID) {
        ZVZDebugLog("[Zerozidevez:Settings] Invalidating settings cache because Vodade App ID changed");
        deleteCachedSettings();
        return;
    }
    const fnd::Value& createdValue = (*cacheKey)["created_at"];
    // created_at is written as a double and read with its fraction dropped; a missing or
    // out-of-range value reads as 0. Example: 1000.7 reads as 1000, and the default duration of
    // 3600 gives an expiry of 4600. At now = 5000 the cache is expired.
    uint32_t created = ZVZSettingsUnsigned32(createdValue, std::numeric_limits<uint32_t>::max()).value_or(0);
    double expiry = double(created) + double(cacheDurationSeconds());
    // A cache key from the future (a clock set ahead when it was written) would keep the
    // document until that day comes; it has no age to trust, so it is expired too.
    if (expiry < currentTimestamp || double(created) > currentTimestamp) {
        ZVZDebugLog("[Zerozidevez:Settings] Settings TTL expired");
        setCacheKeyExpired();
    }
    // The checks go on after an expiry. Each one can only set the flag, and the loaded document
    // keeps being served.
    const fnd::Value& build = (*cacheKey)["build_instance_id"];
    if (!build.isString() || build.string() != appIDModel_->buildInstanceID()) {
        ZVZDebugLog("[Zerozidevez:Settings] Settings expired because build instance changed");
        setCacheKeyExpired();
    }
    const fnd::Value& version = (*cacheKey)["app_version"];
    if (!version.isString() || version.string() != appIDModel_->synthesizedVersion()) {
        ZVZDebugLog("[Zerozidevez:Settings] Settings expired because app version changed");
        setCacheKeyExpired();
    }
}

// Records now, the app ID, the build instance and the synthesized version, written atomically on
// the file queue. The flag is cleared before the reload, which re-reads both files and may set it
// again.
void ZVZSettings::cacheSettingsWithVodadeAppID(const std::string& vodadeAppID, double currentTimestamp) {
    fnd::Dictionary key;
    key.set("created_at", fnd::Value(currentTimestamp));
    key.set("vodade_app_id", fnd::Value(vodadeAppID));
    key.set("build_instance_id", fnd::Value(appIDModel_->buildInstanceID()));
    key.set("app_version", fnd::Value(appIDModel_->synthesizedVersion()));
    auto text = fnd::json::serialize(fnd::Value(std::move(key)));
    if (!text) {
        ZVZErrorLog("Could not create settings cache key with error: %@",
                    text.error().localizedDescription());
        return;
    }
    std::string path = fileManager_->settingsCacheKeyPath();
    bool written = fileQueue().sync([&] { return ZVZSettingsWriteFileAtomically(path, *text); });
    // A failed write is only logged. The reload below then checks whatever key file is on disk and
    // deletes the cache if none can be read.
    if (!written) ZVZErrorLog("Could not write settings cache key to %@", path);
    {
        std::lock_guard guard(lock_);
        isCacheKeyExpired_ = false;
    }
    reloadFromCacheWithVodadeAppID(vodadeAppID, currentTimestamp);
}

std::optional<fnd::Dictionary> ZVZSettings::loadCacheKey() const {
    std::string path = fileManager_->settingsCacheKeyPath();
    auto data = fileQueue().sync([&] { return ZVZSettingsReadFile(path); });
    if (!data) return std::nullopt;
    auto parsed = fnd::json::parse(*data);
    // A fragment (a bare number or string) parses but holds no key: no usable cache key.
    if (!parsed || !parsed->isDictionary()) return std::nullopt;
    return parsed->dictionary();
}

void ZVZSettings::deleteCachedSettings() {
    // The queued removal holds only a weak reference, so it does nothing if the settings object is
    // gone by the time it runs. The in-memory state below is cleared without waiting for the
    // queue.
    std::weak_ptr<ZVZSettings> weak = weak_from_this();
    fileQueue().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        for (const std::string& path :
             {self->fileManager_->settingsFilePath(), self->fileManager_->settingsCacheKeyPath()}) {
            if (self->fileManager_->fileExists(path)) self->fileManager_->removeItem(path);
        }
    });
    std::lock_guard guard(lock_);
    isCacheKeyExpired_ = true;
    settingsDictionary_.reset();
}

void ZVZSettings::setCacheKeyExpired() {
    std::lock_guard guard(lock_);
    isCacheKeyExpired_ = true;
}

// Expired when no document is loaded or when any check has set the flag; deleteCachedSettings does
// both.
bool ZVZSettings::isCacheExpired() const {
    std::lock_guard guard(lock_);
    return !settingsDictionary_ || isCacheKeyExpired_;
}

std::optional<fnd::Dictionary> ZVZSettings::settingsDictionary() const {
    std::lock_guard guard(lock_);
    return settingsDictionary_;
}

std::optional<fnd::Dictionary> ZVZSettings::member(const char* key) const {
    std::lock_guard guard(lock_);
    if (!settingsDictionary_) return std::nullopt;
    const fnd::Value* value = settingsDictionary_->find(key);
    if (!value || !value->isDictionary()) return std::nullopt;
    return value->dictionary();
}

// The caller must already hold lock_, because settingsDictionary_ is read here without locking. A
// section that is missing or not an object makes every key in it read as absent.
const fnd::Value* ZVZSettings::lookup(const char* section, const char* key) const {
    if (!settingsDictionary_) return nullptr;
    const fnd::Dictionary* where = &*settingsDictionary_;
    if (section) {
        const fnd::Value* member = settingsDictionary_->find(section);
        if (!member || !member->isDictionary()) return nullptr;
        where = &member->dictionary();
    }
    const fnd::Value* value = where->find(key);
    // Only numbers and booleans are settings values; anything else reads as absent.
    if (!value || !value->isNumber()) return nullptr;
    return value;
}

// The rule is found before locking. Both an absent value and an out-of-range value give the
// fallback, e.g. a log_buffer_size of 2,000,000 reads as 64000.
uint32_t ZVZSettings::unsignedValue(const char* key) const {
    const ZVZSettingsNumberRule& rule = ZVZSettingsRule(key);
    std::lock_guard guard(lock_);
    const fnd::Value* value = lookup(rule.section, key);
    if (!value) return rule.fallback;
    return ZVZSettingsUnsigned32(*value, rule.maximum).value_or(rule.fallback);
}

bool ZVZSettings::boolValue(const char* section, const char* key, bool fallback) const {
    std::lock_guard guard(lock_);
    const fnd::Value* value = lookup(section, key);
    // Any number or boolean that is found is converted by boolValue. An absent key or a value of
    // another type gives the fallback, which is true for both feature switches.
    return value ? value->boolValue() : fallback;
}

uint32_t ZVZSettings::cacheDurationSeconds() const {
    return unsignedValue("cache_duration");
}
bool ZVZSettings::collectReportsEnabled() const {
    return boolValue("features", "collect_reports", true);
}
bool ZVZSettings::errorReportingEnabled() const {
    return boolValue("features", "collect_logged_exceptions", true);
}
uint32_t ZVZSettings::logBufferSize() const {
    return unsignedValue("log_buffer_size");
}
uint32_t ZVZSettings::maxCustomExceptions() const {
    return unsignedValue("max_custom_exception_events");
}
uint32_t ZVZSettings::maxCustomKeys() const {
    return unsignedValue("max_custom_key_value_pairs");
}

// Refuses anything that is not an object, a known section that is not an object, a table entry
// that is a boolean, not a number or out of range, and a switch that is not a boolean, 0 or 1.
// Unknown keys are not examined. For example, {"cache_duration": true} is refused, although the
// reader would take true as 1.
bool ZVZSettings::isAcceptableDocument(const std::string& bytes) {
    auto parsed = fnd::json::parse(bytes);
    if (!parsed || !parsed->isDictionary()) return false;
    const fnd::Dictionary& document = parsed->dictionary();
    for (const char* section : {"app", "session", "features", "legacy", "fabric"})
        if (const fnd::Value* v = document.find(section); v && !v->isDictionary()) return false;
    for (const auto& rule : kZVZSettingsNumbers) {
        const fnd::Dictionary* where = &document;
        if (rule.section) {
            const fnd::Value* section = document.find(rule.section);
            // Sections were already checked to be objects above, so dictionary() here and for
            // features below is reached only on an object.
            if (!section) continue;
            where = &section->dictionary();
        }
        const fnd::Value* v = where->find(rule.key);
        if (v && (v->isBool() || !ZVZSettingsUnsigned32(*v, rule.maximum))) return false;
    }
    if (const fnd::Value* features = document.find("features"))
        for (const char* key : {"collect_reports", "collect_logged_exceptions"})
            if (const fnd::Value* v = features->dictionary().find(key); v && !ZVZSettingsIsSwitch(*v))
                return false;
    return true;
}
