/*
 * Caches objects and persists them as generic-password keychain items for one service.
 * VDUObjectCache is a mutex-guarded list, most recent first, that drops its oldest entries past a
 * limit. Each store call is a chain of promises: cache work and every access to the per-key
 * version counters run on the serial cache queue, keychain calls on the serial keychain queue. A
 * set or remove bumps the key's version before touching the keychain, and a get or a failed set
 * changes the cache only when the version it recorded is still current, so a slow step never
 * overwrites a newer one.
 */
#include "ruzoduve/utilities/VDUKeychainStorage.h"

#include "platform/foundation/SecureCoding.h"
#include "ruzoduve/utilities/VDUKeychainUtils.h"
#include "ruzoduve/utilities/VDUSecureCoding.h"

namespace {

namespace kc = security::keychain;

// Class names decoded as plain values rather than as objects of their own class.
bool isPlainValueClass(const std::string& name) {
    static const char* const names[] = {"NSString", "NSNumber",     "NSData", "NSDate",
                                        "NSArray",  "NSDictionary", "NSNull"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// A plain value is archived as it is; otherwise the object must implement fnd::SecureCoding, and
// anything else fails with a Cocoa-domain error.
fnd::Result<fnd::Data> archive(const VDPResolution& object) {
    if (object.isValue()) return VDUSecureCoding::archivedDataWithRootObject(object.value());
    if (auto coding = std::dynamic_pointer_cast<fnd::SecureCoding>(object.object()))
        return VDUSecureCoding::archivedDataWithRootObject(*coding);
    return fnd::Error(fnd::kCocoaErrorDomain, 4866, "The object does not support secure coding.");
}

VDPResolution unarchive(const fnd::Data& data, const std::string& objectClass) {
    if (isPlainValueClass(objectClass)) {
        // A collection holds plain values of any kind.
        fnd::ClassSet plain = {objectClass, "NSString", "NSNumber", "NSData", "NSDate", "NSNull"};
        // Collections may nest, so either collection class admits both.
        if (objectClass == "NSArray" || objectClass == "NSDictionary")
            plain.insert({"NSArray", "NSDictionary"});
        auto value = VDUSecureCoding::unarchivedValueOfClasses(plain, data);
        if (!value) return value.error();
        return VDPResolution(*value);
    }
    auto object = VDUSecureCoding::unarchivedObjectOfClass(objectClass, data);
    if (!object) return object.error();
    // A decoded result that is not an fnd::Object fails instead of being returned.
    auto asObject = std::dynamic_pointer_cast<fnd::Object>(*object);
    if (!asObject) return fnd::Error(fnd::kCocoaErrorDomain, 4864, "The unarchived class is not an object.");
    return VDPResolution(asObject);
}

}  // namespace

// --- the cache --------------------------------------------------------------------------------

std::optional<VDPResolution> VDUObjectCache::objectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first == key) {
            // A hit is moved to the front with splice, marking it most recently used without
            // copying the entry.
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().second;
        }
    return std::nullopt;
}

void VDUObjectCache::setObject(VDPResolution object, const std::string& key) {
    std::lock_guard lock(mutex_);
    // Any existing entry for the key is dropped first, so each key appears only once.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first == key) {
            entries_.erase(it);
            break;
        }
    // The newest entry goes in front and the back is trimmed: with the default limit of five, a
    // sixth key evicts the one least recently read or set.
    entries_.emplace_front(key, std::move(object));
    while (entries_.size() > limit_) entries_.pop_back();
}

void VDUObjectCache::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.remove_if([&](const auto& e) { return e.first == key; });
}

void VDUObjectCache::removeAllObjects() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

size_t VDUObjectCache::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// --- the store --------------------------------------------------------------------------------

VDUKeychainStorage::VDUKeychainStorage(std::string service)
    : VDUKeychainStorage(std::move(service), std::make_shared<VDUObjectCache>(5)) {}

// versions_ is shared so the promise steps can hold it by pointer.
VDUKeychainStorage::VDUKeychainStorage(std::string service, std::shared_ptr<VDUObjectCache> cache)
    : service_(std::move(service)),
      cache_(std::move(cache)),
      keychainQueue_(dispatch::Queue::serial("com.vdu.KeychainStorage.Keychain")),
      cacheQueue_(dispatch::Queue::serial("com.vdu.KeychainStorage.InMemoryCache")),
      versions_(std::make_shared<std::map<std::string, uint64_t>>()) {}

fnd::Dictionary VDUKeychainStorage::keychainQueryWithKey(
    const std::string& key, const std::optional<std::string>& accessGroup) const {
    fnd::Dictionary q{{kc::kClass, kc::kClassGenericPassword}, {kc::kService, service_}, {kc::kAccount, key}};
    if (accessGroup) q.set(kc::kAccessGroup, *accessGroup);
    return q;
}

VDPPromise::Ptr VDUKeychainStorage::getObjectForKey(const std::string& key, const std::string& objectClass,
                                                    const std::optional<std::string>& accessGroup) {
    auto cache = cache_;
    auto versions = versions_;
    auto version = std::make_shared<uint64_t>(0);
    // On a miss the key's current version is recorded and the step fails on purpose, which is how
    // the chain reaches the keychain read in recover.
    auto lookup = VDPPromise::doWork(cacheQueue_, [cache, versions, version, key]() -> VDPResolution {
        if (auto hit = cache->objectForKey(key)) return *hit;
        *version = (*versions)[key];
        // Only the way to the keychain read below.
        return fnd::Error(VDPPromise::kErrorDomain, VDPPromise::ValidationFailure, fnd::Dictionary{});
    });
    // Through the default queue, as callers of this store expect. The steps hold what
    // they use, not the store, which may go away first.
    auto query = keychainQueryWithKey(key, accessGroup);
    auto keychainQueue = keychainQueue_, cacheQueue = cacheQueue_;
    return lookup->recover([=](const fnd::Error&) {
        auto read = VDPPromise::doWork(keychainQueue, [query, objectClass]() -> VDPResolution {
            fnd::Error error;
            auto data = VDUKeychainUtils::getItemWithQuery(query, &error);
            // A non-empty domain marks a failed read; a missing item resolves to nil, which is
            // then not cached.
            if (!error.domain().empty()) return error;
            if (!data) return nullptr;
            return unarchive(*data, objectClass);
        });
        // Example: a get records version 0, then a set on the cache queue makes it 1, so the value
        // read from the keychain is returned but not cached over the newer one.
        return VDPResolution(
            read->then(cacheQueue, [cache, versions, key, version](const VDPResolution& object) {
                // A set or remove that began after this get knows better than what was read.
                if (!object.isNil() && (*versions)[key] == *version) cache->setObject(object, key);
                return object;
            }));
    });
}

VDPPromise::Ptr VDUKeychainStorage::setObject(VDPResolution object, const std::string& key,
                                              const std::optional<std::string>& accessGroup) {
    auto cache = cache_;
    auto versions = versions_;
    auto version = std::make_shared<uint64_t>(0);
    // Caching before the keychain write lets a get queued afterwards on the cache queue see the
    // new object at once.
    auto cached = VDPPromise::doWork(cacheQueue_, [cache, versions, version, object, key]() -> VDPResolution {
        *version = ++(*versions)[key];
        cache->setObject(object, key);
        return fnd::Value(nullptr);
    });
    auto query = keychainQueryWithKey(key, accessGroup);
    // Archiving and the keychain write run only after the cache step, on the keychain queue.
    auto written = cached->then(keychainQueue_, [query, object](const VDPResolution&) -> VDPResolution {
        auto data = archive(object);
        if (!data) return data.error();
        fnd::Error error;
        if (!VDUKeychainUtils::setItem(*data, query, &error)) return error;
        return fnd::Value(nullptr);
    });
    // A failed write leaves nothing in the cache that the keychain does not hold.
    return written->recover(cacheQueue_, [cache, versions, version, key](const fnd::Error& error) {
        // Example: set A records version 1 and fails after set B made it 2, so B's entry stays in
        // the cache.
        if ((*versions)[key] == *version) cache->removeObjectForKey(key);
        return VDPResolution(error);
    });
}

VDPPromise::Ptr VDUKeychainStorage::removeObjectForKey(const std::string& key,
                                                       const std::optional<std::string>& accessGroup) {
    auto cache = cache_;
    auto versions = versions_;
    // The version bump stops a get already reading the keychain from caching the old value
    // afterwards.
    auto removed = VDPPromise::doWork(cacheQueue_, [cache, versions, key]() -> VDPResolution {
        ++(*versions)[key];
        cache->removeObjectForKey(key);
        return fnd::Value(nullptr);
    });
    auto query = keychainQueryWithKey(key, accessGroup);
    // A failed keychain removal is returned as the error with the cache already emptied for the
    // key, so the next get reads the keychain again.
    return removed->then(keychainQueue_, [query](const VDPResolution&) -> VDPResolution {
        fnd::Error error;
        if (!VDUKeychainUtils::removeItemWithQuery(query, &error)) return error;
        return fnd::Value(nullptr);
    });
}

// Clears the cache directly under its own mutex, not through the cache queue, and leaves the
// versions as they are.
void VDUKeychainStorage::resetInMemoryCache() {
    cache_->removeAllObjects();
}
