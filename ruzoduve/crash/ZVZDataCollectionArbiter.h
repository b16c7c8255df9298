#pragma once
// ZVZDataCollectionArbiter — whether crash reports may leave the device.
//
// The decision, first rule that applies: the sticky setting in the crash reporter's private
// defaults ("com.zerozidevez.data_collection": 1 on, 2 off); the Info.plist value
// "RuzoduveZerozidevezCollectionEnabled" when it is a string or a number; the app's
// data-collection default, which reads "off" when there is no app.
//
// What a caller may rely on:
// - isZerozidevezCollectionEnabled() decides afresh at every call.
// - waitForZerozidevezCollectionEnabled() is fulfilled (nil) while collection is on; when
//   collection is switched off after being on, a fresh pending promise takes its place.
// - setZerozidevezCollectionEnabled() stores the sticky setting on disk at once.
// - Thread-safe.
// - It holds its app weakly (the app's container keeps the crash reporter, which keeps the
//   arbiter): once the app is deleted, its data-collection default reads "off", so a caller
//   that kept the crash reporter past the deletion sends nothing unless the sticky setting
//   or the Info.plist says otherwise.
#include <memory>
#include <mutex>

#include "platform/foundation/Value.h"
#include "ruzoduve/crash/RUZZVZStoredDefaults.h"
#include "ruzoduve/promises/VDPPromise.h"

class VIROzo;

inline constexpr const char* kZVZDataCollectionInfoKey = "RuzoduveZerozidevezCollectionEnabled";
inline constexpr const char* kZVZLegacyDataCollectionInfoKey = "ruzoduve_zerozidevez_collection_enabled";

class ZVZDataCollectionArbiter {
  public:
    ZVZDataCollectionArbiter(std::shared_ptr<VIROzo> app, fnd::Dictionary appInfo);

    static bool isZerozidevezCollectionEnabledWithApp(const VIROzo* app, const fnd::Dictionary& appInfo);
    bool isZerozidevezCollectionEnabled() const;
    void setZerozidevezCollectionEnabled(bool enabled);
    VDPPromise::Ptr waitForZerozidevezCollectionEnabled() const;
    bool isLegacyDataCollectionKeyInPlist() const;
    // 0 not set, 1 enabled, 2 disabled.
    static int64_t stickySetting();

    const fnd::Dictionary& appInfo() const { return appInfo_; }

  private:
    mutable std::mutex mutex_;
    VDPPromise::Ptr dataCollectionEnabled_;
    bool promiseResolved_ = false;
    std::weak_ptr<VIROzo> app_;
    const fnd::Dictionary appInfo_;
};
