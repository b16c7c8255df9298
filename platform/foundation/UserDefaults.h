#pragma once
// fnd::UserDefaults — persistent key-value settings, one property list per suite.
//
// Storage: <sandbox>/Library/Preferences/<suite>.plist, a binary property list holding one
// dictionary, written atomically. The standard suite is named after the main bundle's
// identifier (the program's name when the bundle has none).
//
// What a caller may rely on:
// - Reads answer, in order: the value stored in this suite, else the value registered with
//   registerDefaults() (process-wide, never stored), else nothing.
// - Writes are visible to readers in this process at once. They reach the file one second
//   after the last write of a burst (on the dispatch clock, so a test advancing a
//   VirtualClock by 1 s sees the file written), at synchronize(), or when the instance
//   is destroyed. synchronize() also takes in what other processes stored meanwhile:
//   it re-reads the file under a cross-process file lock and keeps their keys except those
//   this instance changed since its last synchronize.
// - A value that changes (set, removed, or taken in from the file) posts
//   kUserDefaultsDidChangeNotification on the default NotificationCenter with this object
//   as sender, after the change and without any lock held.
// - Only property-list values can be stored (no null inside arrays or dictionaries); an
//   empty key or another value is refused with a log line and changes nothing.
// - A preferences file that cannot be read as a dictionary reads as empty (with a log
//   line) and is left as it is until this suite is written to.
// - Thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace fnd {

inline constexpr const char* kUserDefaultsDidChangeNotification = "UserDefaultsDidChangeNotification";

class UserDefaults {
public:
    // An instance of its own over the suite's file ("" = the standard suite). Two instances
    // of one suite share nothing but the file, like two processes.
    explicit UserDefaults(std::string suiteName = {});
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The process's shared instances, one per preferences file (the sandbox root in force
    // decides the file).
    static UserDefaults& standard();
    static std::shared_ptr<UserDefaults> suite(const std::string& name);

    // The suite's name ("" for the standard suite) and its file.
    const std::string& suiteName() const;
    const std::string& filePath() const;

    // The volatile registration domain shared by every suite of the process. A later
    // registration of a key replaces the earlier one.
    static void registerDefaults(const Dictionary& defaults);
    static Dictionary registeredDefaults();
    static void clearRegisteredDefaults();  // for tests

    Value objectForKey(std::string_view key) const;
    // A string, or a number's decimal text; nullopt for anything else.
    std::optional<std::string> stringForKey(std::string_view key) const;
    int64_t integerForKey(std::string_view key) const;  // Value::integerValue; 0 when absent
    double doubleForKey(std::string_view key) const;
    float floatForKey(std::string_view key) const;
    bool boolForKey(std::string_view key) const;
    std::optional<Data> dataForKey(std::string_view key) const;
    std::optional<Array> arrayForKey(std::string_view key) const;
    std::optional<Dictionary> dictionaryForKey(std::string_view key) const;

    // A null value removes the key.
    void setObject(std::string_view key, const Value& value);
    void setString(std::string_view key, std::string value) { setObject(key, Value(std::move(value))); }
    void setInteger(std::string_view key, int64_t value) { setObject(key, Value(value)); }
    void setDouble(std::string_view key, double value) { setObject(key, Value(value)); }
    void setFloat(std::string_view key, float value) { setObject(key, Value(value)); }
    void setBool(std::string_view key, bool value) { setObject(key, Value(value)); }
    void removeObject(std::string_view key) { setObject(key, Value()); }
    // Sets and removes several keys as one change.
    void setValues(const Dictionary& values, const std::vector<std::string>& keysToRemove = {});

    // The stored keys and values of this suite (without registered defaults).
    Dictionary persistentDomain() const;
    std::vector<std::string> keys() const;
    // Stored values merged over the registered defaults.
    Dictionary dictionaryRepresentation() const;

    // Writes pending changes now and takes in changes from the file. False (with a log
    // line) when the file could not be written.
    bool synchronize();

    // Whether a flush is waiting for its second (for tests and diagnostics).
    bool hasPendingFlush() const;

    struct Store;

private:
    std::shared_ptr<Store> store_;
};

}  // namespace fnd
