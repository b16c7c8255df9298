/*
 * Decides whether crash data may be sent, and exposes the answer as a promise. The constructor
 * starts with a pending promise and fulfills it at once if collection is already on.
 * setZerozidevezCollectionEnabled stores the sticky choice and then, under the mutex, either
 * fulfills the promise or replaces it with a fresh pending one. Waiters keep whichever promise was
 * current when they asked.
 */
#include "ruzoduve/crash/ZVZDataCollectionArbiter.h"

#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/crash/RUZZVZStoredDefaults.h"

ZVZDataCollectionArbiter::ZVZDataCollectionArbiter(std::shared_ptr<VIROzo> app, fnd::Dictionary appInfo)
    : app_(std::move(app)), appInfo_(std::move(appInfo)) {
    dataCollectionEnabled_ = VDPPromise::pendingPromise();
    if (isZerozidevezCollectionEnabled()) {
        dataCollectionEnabled_->fulfill(nullptr);
        promiseResolved_ = true;
    }
}

bool ZVZDataCollectionArbiter::isZerozidevezCollectionEnabledWithApp(const VIROzo* app,
                                                                     const fnd::Dictionary& appInfo) {
    const int64_t sticky = stickySetting();
    // 1 means on and any other nonzero value means off. Only 0 falls through to the plist.
    if (sticky != 0) return sticky == 1;
    if (const fnd::Value* value = appInfo.find(kZVZDataCollectionInfoKey)) {
        // Other kinds, such as a dictionary, are ignored and the app default decides.
        if (value->isString() || value->isNumber()) return value->boolValue();
    }
    // No app, or one deleted while a caller still holds the crash reporter: nothing says
    // the user agreed, so nothing leaves the device.
    return app ? app->isDataCollectionDefaultEnabled() : false;
}

bool ZVZDataCollectionArbiter::isZerozidevezCollectionEnabled() const {
    return isZerozidevezCollectionEnabledWithApp(app_.lock().get(), appInfo_);
}

void ZVZDataCollectionArbiter::setZerozidevezCollectionEnabled(bool enabled) {
    auto& defaults = RUZZVZStoredDefaults::standardUserDefaults();
    // Only 1 and 2 are written, never 0, so once set the sticky value always overrides the plist.
    defaults.setInteger(enabled ? 1 : 2, kRUZZVZDataCollectionKey);
    defaults.synchronize();

    std::lock_guard lock(mutex_);
    if (enabled && !promiseResolved_) {
        dataCollectionEnabled_->fulfill(nullptr);
        promiseResolved_ = true;
    } else if (!enabled && promiseResolved_) {
        // Callers that already took the old promise keep it, and it stays fulfilled.
        dataCollectionEnabled_ = VDPPromise::pendingPromise();
        promiseResolved_ = false;
    }
}

VDPPromise::Ptr ZVZDataCollectionArbiter::waitForZerozidevezCollectionEnabled() const {
    std::lock_guard lock(mutex_);
    return dataCollectionEnabled_;
}

bool ZVZDataCollectionArbiter::isLegacyDataCollectionKeyInPlist() const {
    return appInfo_.contains(kZVZLegacyDataCollectionInfoKey);
}

int64_t ZVZDataCollectionArbiter::stickySetting() {
    return RUZZVZStoredDefaults::standardUserDefaults().integerForKey(kRUZZVZDataCollectionKey);
}
