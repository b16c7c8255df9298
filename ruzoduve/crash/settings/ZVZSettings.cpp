#include "ruzoduve/crash/settings/ZVZSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/foundation/Json.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"

namespace {

constexpr uint32_t kZVZSettingsDefaultCacheDuration = 3600;
constexpr uint32_t kZVZSettingsDefaultLogBufferSize = 64000;
constexpr uint32_t kZVZSettingsDefaultMaxCustomExceptions = 8;
constexpr uint32_t kZVZSettingsDefaultMaxCustomKeys = 64;

// A JSON number as the unsigned 32-bit integer the platform's conversion gives: the
// fraction dropped, negative integers wrapped; out-of-range doubles clamp.
uint32_t ZVZSettingsUnsigned32(const fnd::Value& value) {
    if (value.kind() == fnd::Value::Kind::Double) {
        double d = value.doubleValue();
        if (!std::isfinite(d) || d <= 0) return 0;
        if (d >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
        return uint32_t(d);
    }
    return uint32_t(uint64_t(value.integerValue()));
}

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

const dispatch::Queue& ZVZSettings::fileQueue() {
    static const dispatch::Queue queue = dispatch::Queue::serial("com.zerozidevez.settings.files");
    return queue;
}

void ZVZSettings::reloadFromCacheWithVodadeAppID(const std::string& vodadeAppID, double currentTimestamp) {
    std::string path = fileManager_->settingsFilePath();
    auto data = fileQueue().sync([&] { return ZVZSettingsReadFile(path); });
    if (!data) {
        ZVZDebugLog("[Zerozidevez:Settings] No settings were cached");
        return;
    }
    std::optional<fnd::Error> parseError;
    {
        std::lock_guard guard(lock_);
        auto parsed = fnd::json::parse(*data);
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
    uint32_t created = createdValue.isNumber() ? ZVZSettingsUnsigned32(createdValue) : 0;
    double expiry = double(created) + double(cacheDurationSeconds());
    if (expiry < currentTimestamp) {
        ZVZDebugLog("[Zerozidevez:Settings] Settings TTL expired");
        setCacheKeyExpired();
    }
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

uint32_t ZVZSettings::unsignedValue(const char* section, const char* key, uint32_t fallback) const {
    std::lock_guard guard(lock_);
    const fnd::Value* value = lookup(section, key);
    return value ? ZVZSettingsUnsigned32(*value) : fallback;
}

bool ZVZSettings::boolValue(const char* section, const char* key, bool fallback) const {
    std::lock_guard guard(lock_);
    const fnd::Value* value = lookup(section, key);
    return value ? value->boolValue() : fallback;
}

uint32_t ZVZSettings::cacheDurationSeconds() const {
    return unsignedValue(nullptr, "cache_duration", kZVZSettingsDefaultCacheDuration);
}
bool ZVZSettings::collectReportsEnabled() const {
    return boolValue("features", "collect_reports", true);
}
bool ZVZSettings::errorReportingEnabled() const {
    return boolValue("features", "collect_logged_exceptions", true);
}
uint32_t ZVZSettings::logBufferSize() const {
    return unsignedValue("session", "log_buffer_size", kZVZSettingsDefaultLogBufferSize);
}
uint32_t ZVZSettings::maxCustomExceptions() const {
    return unsignedValue("session", "max_custom_exception_events", kZVZSettingsDefaultMaxCustomExceptions);
}
uint32_t ZVZSettings::maxCustomKeys() const {
    return unsignedValue("session", "max_custom_key_value_pairs", kZVZSettingsDefaultMaxCustomKeys);
}
