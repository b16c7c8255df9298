#pragma once
// VZAUserDefaults — the analytics library's one door to the platform's preferences: one
// instance per domain, a named suite or the application's own ("" suite).
//
// What a caller may rely on:
// - Two routes to the domain's preferences file. The preferences-library route (the
//   default) addresses the domain by its application ID through the process's one shared
//   store of that file, so every library-route instance of a domain sees a write at once,
//   and clears the domain key by key. The defaults-object route holds a defaults object of
//   its own over the file (the standard object for the application's domain), whose
//   writes others see once it has synchronised, and clears the whole persistent domain.
//   The route is chosen once per process from the main bundle's Info.plist key
//   "UseCFPreferencesLibrary" (a number's truth value; anything else means the library
//   route) and may be switched per instance: to the library route drops the object (its
//   writes reach the file as it goes), to the defaults-object route makes one.
// - A key must be non-empty (41001 on reads, 41002 on writes); a value must be a string,
//   number, array, dictionary, date or data (41003). Refused reads answer null or 0;
//   refused writes change nothing. These lines go to the foundation logger under
//   "<VezUzizadirare>" with the code "I-VZA0410xx".
// - synchronize() writes the domain to disk and then, once per instance, marks the suite's
//   file excluded from backup (41000 and a retry on the next synchronize when that fails).
//   The shared standard instance never marks a file.
// - No queue of its own: callers serialise their use; synchronize() is safe alongside.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Value.h"

class VZAUserDefaults {
  public:
    explicit VZAUserDefaults(std::string suiteName = {});
    static VZAUserDefaults& standardUserDefaults();
    // The Info.plist switch, read once per process.
    static bool userPreferenceEnabled();
    // Tests: read the switch again on its next use.
    static void resetUserPreferenceForTesting();

    const std::string& suiteName() const { return suiteName_; }
    bool useCFPreferencesLibrary() const { return useCFPreferencesLibrary_.load(); }
    void setUseCFPreferencesLibrary(bool use);
    bool isPreferenceFileExcluded() const { return preferenceFileExcluded_.load(); }

    fnd::Value objectForKey(std::string_view key) const;
    // A null value removes the key.
    void setObject(const fnd::Value& value, std::string_view key);
    void removeObjectForKey(std::string_view key);

    int64_t integerForKey(std::string_view key) const { return objectForKey(key).integerValue(); }
    float floatForKey(std::string_view key) const {
        return static_cast<float>(objectForKey(key).doubleValue());
    }
    double doubleForKey(std::string_view key) const { return objectForKey(key).doubleValue(); }
    bool boolForKey(std::string_view key) const { return objectForKey(key).boolValue(); }
    // The stored object as it is, without a type check.
    fnd::Value stringForKey(std::string_view key) const { return objectForKey(key); }
    fnd::Value arrayForKey(std::string_view key) const { return objectForKey(key); }
    fnd::Value dictionaryForKey(std::string_view key) const { return objectForKey(key); }
    void setInteger(int64_t value, std::string_view key) { setObject(fnd::Value(value), key); }
    void setFloat(float value, std::string_view key) { setObject(fnd::Value(value), key); }
    void setDouble(double value, std::string_view key) { setObject(fnd::Value(value), key); }
    void setBool(bool value, std::string_view key) { setObject(fnd::Value(value), key); }

    void clearAllData();
    void synchronize();

  private:
    VZAUserDefaults(std::string suiteName, bool preferenceFileExcluded);
    // The library route's store: the process's shared one of the domain's file under the
    // sandbox root in force.
    std::shared_ptr<fnd::UserDefaults> libraryStore() const;
    // A defaults object for the domain: the standard object for the application's own, a
    // new one over the suite's file otherwise.
    std::shared_ptr<fnd::UserDefaults> makeDefaultsObject() const;
    // The store of the route in force.
    std::shared_ptr<fnd::UserDefaults> store() const;

    const std::string suiteName_;
    std::atomic<bool> useCFPreferencesLibrary_;
    // The defaults-object route's object; null on the library route.
    mutable std::mutex routeMutex_;
    std::shared_ptr<fnd::UserDefaults> userDefaults_;
    std::atomic<bool> preferenceFileExcluded_{false};
    std::mutex synchronizeMutex_;
};
