#pragma once
// VDUKeychainStorage — an object store on the keychain: one store per service name,
// objects under string keys (optionally in an access group), archived with secure coding,
// answered as promises, with an in-memory cache of the 5 most recently used objects.
//
// What a caller may rely on:
//  - get fulfils with the object (from the cache, else the keychain, then cached) or nil
//    when there is no item; set fulfils with the null value once the item is stored;
//    remove fulfils with the null value once the item is gone (also when there was none).
//    Failures reject with the keychain's error (kVDUKeychainErrorDomain) or the
//    archiver's.
//  - The cache never holds what the keychain lacks: a failed write takes the object out
//    again (unless a newer set of the key replaced it), and a get's keychain result is
//    not cached when a set or remove of the key began after the get.
//  - Cache work runs on "com.vdu.KeychainStorage.InMemoryCache", keychain calls on
//    "com.vdu.KeychainStorage.Keychain"; a get that misses the cache passes through the
//    default promise queue (the main queue) on its way, so the main thread must not
//    block while waiting for one.
//
// Values: plain values (strings, numbers, data, dates, arrays, dictionaries) and objects
// that are both fnd::Object and fnd::SecureCoding. The expected class of a get is a
// class name: a plain value's platform name ("NSString", "NSDictionary", …) or a
// registered secure-coding class.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "ruzoduve/promises/VDPPromise.h"

// A count-limited cache that drops the least recently used entry first.
class VDUObjectCache {
  public:
    explicit VDUObjectCache(size_t countLimit = 5) : limit_(countLimit) {}
    std::optional<VDPResolution> objectForKey(const std::string& key);
    void setObject(VDPResolution object, const std::string& key);
    void removeObjectForKey(const std::string& key);
    void removeAllObjects();
    size_t count() const;

  private:
    mutable std::mutex mutex_;
    size_t limit_;
    std::list<std::pair<std::string, VDPResolution>> entries_;  // most recent first
};

class VDUKeychainStorage {
  public:
    explicit VDUKeychainStorage(std::string service);
    VDUKeychainStorage(std::string service, std::shared_ptr<VDUObjectCache> cache);

    const std::string& service() const { return service_; }
    const std::shared_ptr<VDUObjectCache>& inMemoryCache() const { return cache_; }
    const dispatch::Queue& keychainQueue() const { return keychainQueue_; }
    const dispatch::Queue& inMemoryCacheQueue() const { return cacheQueue_; }

    VDPPromise::Ptr getObjectForKey(const std::string& key, const std::string& objectClass,
                                    const std::optional<std::string>& accessGroup);
    VDPPromise::Ptr setObject(VDPResolution object, const std::string& key,
                              const std::optional<std::string>& accessGroup);
    VDPPromise::Ptr removeObjectForKey(const std::string& key, const std::optional<std::string>& accessGroup);
    void resetInMemoryCache();

    // The generic-password query of one key (service, account, access group when given).
    fnd::Dictionary keychainQueryWithKey(const std::string& key,
                                         const std::optional<std::string>& accessGroup) const;

  private:
    std::string service_;
    std::shared_ptr<VDUObjectCache> cache_;
    dispatch::Queue keychainQueue_;
    dispatch::Queue cacheQueue_;
    // Per key, how many sets and removes have begun (cache queue only).
    std::shared_ptr<std::map<std::string, uint64_t>> versions_;
};
