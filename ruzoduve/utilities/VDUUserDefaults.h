#pragma once
// VDUUserDefaults — the SDK's user defaults for one preferences suite ("" or none = the
// app's standard store).
//
// What a caller may rely on:
// - Keys must be non-empty; values must be property-list values (a null value removes
//   the key). A refused key or value is logged ("I-VDU000001" … "I-VDU000003") and
//   changes nothing.
// - A burst of writes reaches the disk once, one second after its last write, on a shared
//   timer of the dispatch clock (whatever thread wrote); synchronize() flushes at once.
//   Every suite with a flush still pending is flushed at orderly exit.
// - Thread-safe.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Value.h"

class VDUUserDefaults : public std::enable_shared_from_this<VDUUserDefaults> {
  public:
    static std::shared_ptr<VDUUserDefaults> standardUserDefaults();
    // Use make(): the delayed flush refers to the object weakly.
    static std::shared_ptr<VDUUserDefaults> make(std::optional<std::string> suiteName = std::nullopt);
    ~VDUUserDefaults();
    VDUUserDefaults(const VDUUserDefaults&) = delete;
    VDUUserDefaults& operator=(const VDUUserDefaults&) = delete;

    // The suite's name; "" for the app's own store.
    const std::string& appNameRef() const { return suite_; }
    bool isPreferenceFileExcluded() const { return excluded_; }
    void setPreferenceFileExcluded(bool v) { excluded_ = v; }

    fnd::Value objectForKey(std::string_view key) const;
    void setObject(const fnd::Value& value, std::string_view key);
    void removeObjectForKey(std::string_view key) { setObject(fnd::Value(), key); }

    int64_t integerForKey(std::string_view key) const { return objectForKey(key).integerValue(); }
    float floatForKey(std::string_view key) const { return float(objectForKey(key).doubleValue()); }
    double doubleForKey(std::string_view key) const { return objectForKey(key).doubleValue(); }
    bool boolForKey(std::string_view key) const { return objectForKey(key).boolValue(); }
    fnd::Value stringForKey(std::string_view key) const { return objectForKey(key); }
    fnd::Value arrayForKey(std::string_view key) const { return objectForKey(key); }
    fnd::Value dictionaryForKey(std::string_view key) const { return objectForKey(key); }

    void setInteger(int64_t v, std::string_view key) { setObject(fnd::Value(v), key); }
    void setFloat(float v, std::string_view key) { setObject(fnd::Value(v), key); }
    void setDouble(double v, std::string_view key) { setObject(fnd::Value(v), key); }
    void setBool(bool v, std::string_view key) { setObject(fnd::Value(v), key); }

    bool synchronize();
    // How many flushes ran (tests).
    int synchronizeCount() const { return synchronizeCount_.load(); }
    // How many suites the flush at exit keeps (tests: suites that are gone drop out).
    static size_t exitFlushListSize();

  private:
    explicit VDUUserDefaults(std::string suite);
    void scheduleSynchronize();
    fnd::UserDefaults& store() const;

    std::string suite_;
    std::shared_ptr<fnd::UserDefaults> suiteStore_;  // null for the standard store
    std::atomic<bool> excluded_{false};
    std::mutex flushMutex_;
    dispatch::Cancellable pendingFlush_;
    std::atomic<int> synchronizeCount_{0};
};
