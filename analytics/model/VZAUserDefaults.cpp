/*
 * A process-wide switch read lazily from Info.plist under a mutex chooses each instance's route at
 * construction; reads and writes validate the key and value, log refusals, then go to the store of
 * the route in force; synchronize writes the store and then marks the suite's file excluded from
 * backup.
 */
#include "analytics/model/VZAUserDefaults.h"

#include "analytics/engine/VZAASLLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

std::mutex& VZAUserDefaultsSwitchMutex() {
    // Heap-allocated and never freed, so the mutex and switch outlive static destruction.
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::optional<bool>& VZAUserDefaultsSwitch() {
    static auto* value = new std::optional<bool>();
    return *value;
}

void VZAUserDefaultsLog(VDULoggerLevel level, int64_t code, const std::string& message) {
    // Checks the level first, so a filtered-out line costs no formatting.
    if (!VDULoggerAdmits(level, false)) return;
    VDULoggerWriteLine(level, "<VezUzizadirare>", VZAASLLogger::messageCodeText(code), message);
}

// Recursive: a null anywhere inside nested arrays or dictionaries refuses the whole value; every
// other kind is accepted.
bool VZAUserDefaultsIsStorable(const fnd::Value& value) {
    using Kind = fnd::Value::Kind;
    switch (value.kind()) {
        case Kind::Null:
            return false;
        case Kind::Array:
            for (const auto& element : value.array())
                if (!VZAUserDefaultsIsStorable(element)) return false;
            return true;
        case Kind::Dictionary:
            for (const auto& [key, element] : value.dictionary())
                if (!VZAUserDefaultsIsStorable(element)) return false;
            return true;
        default:
            return true;
    }
}

}  // namespace

bool VZAUserDefaults::userPreferenceEnabled() {
    std::lock_guard lock(VZAUserDefaultsSwitchMutex());
    auto& value = VZAUserDefaultsSwitch();
    if (!value) {
        fnd::Value setting = fnd::Bundle::main().objectForInfoDictionaryKey("UseCFPreferencesLibrary");
        // A missing or non-number setting (a string, say) means the library route.
        value = setting.isNumber() ? setting.boolValue() : true;
    }
    return *value;
}

void VZAUserDefaults::resetUserPreferenceForTesting() {
    std::lock_guard lock(VZAUserDefaultsSwitchMutex());
    VZAUserDefaultsSwitch().reset();
}

VZAUserDefaults::VZAUserDefaults(std::string suiteName) : VZAUserDefaults(std::move(suiteName), false) {}

VZAUserDefaults::VZAUserDefaults(std::string suiteName, bool preferenceFileExcluded)
    : suiteName_(std::move(suiteName)),
      useCFPreferencesLibrary_(userPreferenceEnabled()),
      preferenceFileExcluded_(preferenceFileExcluded) {
    if (!useCFPreferencesLibrary_) userDefaults_ = makeDefaultsObject();
}

VZAUserDefaults& VZAUserDefaults::standardUserDefaults() {
    // Empty suite means the application's domain; passing true as already-excluded keeps
    // synchronize from ever marking its file.
    static auto* shared = new VZAUserDefaults("", true);
    return *shared;
}

void VZAUserDefaults::setUseCFPreferencesLibrary(bool use) {
    std::shared_ptr<fnd::UserDefaults> dropped;
    dispatch::Queue::global(dispatch::Priority::Default).sync([&] {
        std::lock_guard lock(routeMutex_);
        // Switching to the route already in force changes nothing.
        if (useCFPreferencesLibrary_ == use) return;
        useCFPreferencesLibrary_ = use;
        if (use)
            dropped = std::move(userDefaults_);
        else if (!userDefaults_)
            userDefaults_ = makeDefaultsObject();
    });
    // A dropped object writes what it still holds to the file as it goes, outside the lock.
}

std::shared_ptr<fnd::UserDefaults> VZAUserDefaults::libraryStore() const {
    if (suiteName_.empty())
        return std::shared_ptr<fnd::UserDefaults>(&fnd::UserDefaults::standard(), [](fnd::UserDefaults*) {});
    return fnd::UserDefaults::suite(suiteName_);
}

std::shared_ptr<fnd::UserDefaults> VZAUserDefaults::makeDefaultsObject() const {
    // The application's domain uses the standard object on both routes.
    if (suiteName_.empty()) return libraryStore();
    return std::make_shared<fnd::UserDefaults>(suiteName_);
}

std::shared_ptr<fnd::UserDefaults> VZAUserDefaults::store() const {
    {
        std::lock_guard lock(routeMutex_);
        if (userDefaults_) return userDefaults_;
    }
    return libraryStore();
}

fnd::Value VZAUserDefaults::objectForKey(std::string_view key) const {
    if (key.empty()) {
        VZAUserDefaultsLog(VDULoggerLevelWarning, 41001, "Cannot get object for invalid user default key.");
        return {};
    }
    return store()->objectForKey(key);
}

void VZAUserDefaults::setObject(const fnd::Value& value, std::string_view key) {
    if (key.empty()) {
        VZAUserDefaultsLog(VDULoggerLevelWarning, 41002, "Cannot set object for invalid user default key.");
        return;
    }
    // A null value skips the storable check and reaches the store as a removal.
    if (!value.isNull() && !VZAUserDefaultsIsStorable(value)) {
        VZAUserDefaultsLog(
            VDULoggerLevelWarning, 41003,
            "Cannot set invalid object to user defaults. Must be a string or number or an array. Value " +
                value.description());
        return;
    }
    store()->setObject(key, value);
}

void VZAUserDefaults::removeObjectForKey(std::string_view key) {
    setObject(fnd::Value(), key);
}

void VZAUserDefaults::clearAllData() {
    // The library route removes the keys it lists; the defaults-object route removes the
    // whole persistent domain through its object.
    auto domain = store();
    std::vector<std::string> keys =
        useCFPreferencesLibrary_ ? domain->keys() : domain->persistentDomain().keys();
    // With no keys the store is not called at all.
    if (!keys.empty()) domain->setValues({}, keys);
}

void VZAUserDefaults::synchronize() {
    // A failed write is logged, but the backup exclusion below is still tried.
    if (!store()->synchronize())
        VZAUserDefaultsLog(VDULoggerLevelError, 41004, "Cannot synchronize user defaults to disk");
    // The suite's file (Library/Preferences/<suite>.plist); none for the application's own.
    const std::string path = suiteName_.empty() ? std::string() : store()->filePath();
    // Serialises marking, so two concurrent synchronize calls cannot both mark the file.
    std::lock_guard lock(synchronizeMutex_);
    // Returns when already marked, for the application's domain, or before the file exists; the
    // next synchronize tries again.
    if (preferenceFileExcluded_.load() || path.empty() ||
        !fnd::FileManager::defaultManager().fileExists(path))
        return;
    fnd::Error error;
    if (VZAExcludePathFromBackup(path, &error)) {
        // Set only on success, so a failed exclusion is retried next time.
        preferenceFileExcluded_.store(true);
    } else {
        VZAUserDefaultsLog(
            VDULoggerLevelWarning, 41000,
            "Failed to exclude preferences file from backup. Error code " + error.description());
    }
}
