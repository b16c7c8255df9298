#include "ruzoduve/utilities/VDUHeartbeatDateStorageUserDefaults.h"

#include <map>
#include <utility>

namespace {

// One lock per suite and key for the whole process, so that objects over the same store
// take turns. Never destroyed: a store may be written until the process ends.
std::mutex& VDUHeartbeatDateStorageUserDefaultsLock(const std::string& suite, const std::string& key) {
    static std::mutex& registryMutex = *new std::mutex;
    static auto& locks = *new std::map<std::pair<std::string, std::string>, std::mutex>;
    std::lock_guard lock(registryMutex);
    return locks[{suite, key}];
}

}  // namespace

VDUHeartbeatDateStorageUserDefaults::VDUHeartbeatDateStorageUserDefaults(std::shared_ptr<VDUUserDefaults> defaults,
                                                                         std::string key)
    : defaults_(std::move(defaults)),
      key_(std::move(key)),
      mutex_(VDUHeartbeatDateStorageUserDefaultsLock(defaults_->appNameRef(), key_)) {}

fnd::Dictionary VDUHeartbeatDateStorageUserDefaults::dictionary() const {
    fnd::Value stored = defaults_->dictionaryForKey(key_);
    return stored.isDictionary() ? stored.dictionary() : fnd::Dictionary();
}

std::optional<fnd::Date> VDUHeartbeatDateStorageUserDefaults::heartbeatDateForTag(const std::string& tag) {
    std::lock_guard lock(mutex_);
    const fnd::Dictionary dates = dictionary();
    const fnd::Value* date = dates.find(tag);
    if (!date || !date->isDate()) return std::nullopt;
    return date->date();
}

bool VDUHeartbeatDateStorageUserDefaults::setHearbeatDate(fnd::Date date, const std::string& tag) {
    std::lock_guard lock(mutex_);
    const fnd::Value before = defaults_->objectForKey(key_);
    fnd::Dictionary dates = dictionary();
    dates.set(tag, fnd::Value(date));
    defaults_->setObject(fnd::Value(std::move(dates)), key_);
    if (defaults_->synchronize()) return true;
    // Not on disk: the store goes back to what the disk holds.
    defaults_->setObject(before, key_);
    return false;
}
