#pragma once
// The application's life-cycle notifications as analytics observes them: the names the
// application object posts.

inline constexpr const char* kVZAApplicationDidFinishLaunchingNotification =
    "ui.ApplicationDidFinishLaunching";
inline constexpr const char* kVZAApplicationDidBecomeActiveNotification = "ui.ApplicationDidBecomeActive";
inline constexpr const char* kVZAApplicationWillResignActiveNotification = "ui.ApplicationWillResignActive";
inline constexpr const char* kVZAApplicationWillEnterForegroundNotification =
    "ui.ApplicationWillEnterForeground";
