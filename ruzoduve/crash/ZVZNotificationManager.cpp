/*
 * Mirrors app state into the current report's internal keys: registration first writes the
 * foreground flag and both orientations straight to the store, then subscribes to background,
 * foreground and orientation notifications whose handlers record the new value. The observer
 * tokens kept in tokens_ let the destructor unsubscribe, which matters because each handler calls
 * back into this object.
 */
#include "ruzoduve/crash/ZVZNotificationManager.h"

#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/DeviceOrientation.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"

namespace {

void ZVZNotificationManagerRecord(const char* key, const fnd::Value& value) {
    ZVZUserLoggingRecordInternalKeyValue(key, &value);
}

}  // namespace

// Without removing the observers, a later notification would run a handler on a destroyed manager.
ZVZNotificationManager::~ZVZNotificationManager() {
    for (const auto& token : tokens_) fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

void ZVZNotificationManager::registerNotificationListener() {
    captureInitialNotificationStates();
    auto& center = fnd::NotificationCenter::defaultCenter();
    tokens_.push_back(center.addObserver(kZVZApplicationWillEnterForegroundNotification, nullptr,
                                         [this](const fnd::Notification& n) { willBecomeActive(n); }));
    tokens_.push_back(center.addObserver(kZVZApplicationDidEnterBackgroundNotification, nullptr,
                                         [this](const fnd::Notification& n) { didBecomeInactive(n); }));
    tokens_.push_back(center.addObserver(fnd::kDeviceOrientationDidChangeNotification, nullptr,
                                         [this](const fnd::Notification& n) { didChangeOrientation(n); }));
    tokens_.push_back(center.addObserver(fnd::kApplicationDidChangeStatusBarOrientationNotification, nullptr,
                                         [this](const fnd::Notification& n) { didChangeUIOrientation(n); }));
}

void ZVZNotificationManager::captureInitialNotificationStates() {
    auto& orientation = fnd::DeviceOrientation::shared();
    int64_t device = orientation.deviceOrientation();
    int64_t interface = orientation.interfaceOrientation();
    // With no initialized context nothing is written, so the initial states are simply skipped.
    if (!ZVZContextIsInitialized()) return;
    // Written straight to the store, in order with every other key write on the logging queue.
    ZVZContextLoggingQueue().sync([&] {
        // The app is taken to be in the foreground at registration; orientations go in as decimal
        // text, so an orientation value of 1 is written as "1".
        ZVZUserLoggingWriteInternalKeyValue(kZVZInBackgroundKey, std::string("0"));
        ZVZUserLoggingWriteInternalKeyValue(kZVZDeviceOrientationKey, std::to_string(device));
        ZVZUserLoggingWriteInternalKeyValue(kZVZUIOrientationKey, std::to_string(interface));
    });
}

void ZVZNotificationManager::willBecomeActive(const fnd::Notification&) {
    ZVZNotificationManagerRecord(kZVZInBackgroundKey, fnd::Value(int64_t(0)));
}

void ZVZNotificationManager::didBecomeInactive(const fnd::Notification&) {
    ZVZNotificationManagerRecord(kZVZInBackgroundKey, fnd::Value(int64_t(1)));
}

// The orientation is read from the shared DeviceOrientation when the notification arrives, not
// taken from the notification itself.
void ZVZNotificationManager::didChangeOrientation(const fnd::Notification&) {
    ZVZNotificationManagerRecord(kZVZDeviceOrientationKey,
                                 fnd::Value(fnd::DeviceOrientation::shared().deviceOrientation()));
}

void ZVZNotificationManager::didChangeUIOrientation(const fnd::Notification&) {
    ZVZNotificationManagerRecord(kZVZUIOrientationKey,
                                 fnd::Value(fnd::DeviceOrientation::shared().interfaceOrientation()));
}
