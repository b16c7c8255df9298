#pragma once
// ZVZNotificationManager — records, as internal keys of the current report, whether the
// app is in the background and how the device and its interface are turned:
// "com.zerozidevez.in-background" ("0"/"1"), "com.zerozidevez.device-orientation" and
// "com.zerozidevez.ui-orientation" (the platform's numbers as decimal text).
//
// What a caller may rely on:
// - registerNotificationListener() writes the three keys at once (in-background "0"),
//   then follows the application's background/foreground notifications and the
//   orientation change notifications for the life of the manager.
// - The handlers write on the thread that posts (the main thread in the app).

#include <memory>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

inline constexpr const char* kZVZInBackgroundKey = "com.zerozidevez.in-background";
inline constexpr const char* kZVZDeviceOrientationKey = "com.zerozidevez.device-orientation";
inline constexpr const char* kZVZUIOrientationKey = "com.zerozidevez.ui-orientation";
// The application's life notifications (ui::Application posts them).
inline constexpr const char* kZVZApplicationWillEnterForegroundNotification =
    "ui.ApplicationWillEnterForeground";
inline constexpr const char* kZVZApplicationDidEnterBackgroundNotification =
    "ui.ApplicationDidEnterBackground";

class ZVZNotificationManager {
  public:
    ZVZNotificationManager() = default;
    ~ZVZNotificationManager();
    ZVZNotificationManager(const ZVZNotificationManager&) = delete;
    ZVZNotificationManager& operator=(const ZVZNotificationManager&) = delete;

    void registerNotificationListener();
    void captureInitialNotificationStates();

    void willBecomeActive(const fnd::Notification&);
    void didBecomeInactive(const fnd::Notification&);
    void didChangeOrientation(const fnd::Notification&);
    void didChangeUIOrientation(const fnd::Notification&);

  private:
    std::vector<fnd::NotificationCenter::Token> tokens_;
};
