#pragma once
// The application's runtime-visible names: its class, the protocol an application
// delegate adopts, and the optional delegate callbacks as runtime selectors with the
// signatures they are registered and called with (receiver first). SDK code that sees the
// delegate's callbacks through the runtime uses these without linking the toolkit.
//
// A delegate class registers the callbacks it implements; the application calls each one
// only when the delegate answered it at setDelegate().

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace ui::selectors {

// The application class and the protocol of its delegates.
inline constexpr const char* kApplicationClass = "Application";
inline constexpr const char* kApplicationDelegateProtocol = "ApplicationDelegate";

// Application, class side: the shared application.
inline constexpr const char* kSharedApplication = "sharedApplication";
using SharedApplication = std::shared_ptr<fnd::Object>();
// Application, instance side: its delegate, observable under the key "delegate".
inline constexpr const char* kDelegate = "delegate";
using Delegate = std::shared_ptr<fnd::Object>(fnd::Object& application);
inline constexpr const char* kSetDelegate = "setDelegate:";
using SetDelegate = void(fnd::Object& application, const std::shared_ptr<fnd::Object>& delegate);
inline constexpr const char* kDelegateKey = "delegate";

// Any object: its description ("<Class: 0x…>").
inline constexpr const char* kDescription = "description";
using Description = std::string(fnd::Object& self);

// Delegate callbacks.
inline constexpr const char* kOpenURLOptions = "application:openURL:options:";
using OpenURLOptions = bool(fnd::Object& self, fnd::Object& application, const std::string& url,
                            const fnd::Dictionary& options);

inline constexpr const char* kOpenURLSourceApplication = "application:openURL:sourceApplication:annotation:";
using OpenURLSourceApplication = bool(fnd::Object& self, fnd::Object& application, const std::string& url,
                                      const std::string& sourceApplication, const fnd::Value& annotation);

// A user activity is described by a dictionary ("activityType", "webpageURL", "userInfo");
// the restoration handler takes the objects that should restore the activity.
inline constexpr const char* kContinueUserActivity = "application:continueUserActivity:restorationHandler:";
using RestorationHandler = std::function<void(const std::vector<std::shared_ptr<fnd::Object>>&)>;
using ContinueUserActivity = bool(fnd::Object& self, fnd::Object& application,
                                  const fnd::Dictionary& activity,
                                  const RestorationHandler& restorationHandler);

inline constexpr const char* kHandleEventsForBackgroundURLSession =
    "application:handleEventsForBackgroundURLSession:completionHandler:";
using HandleEventsForBackgroundURLSession = void(fnd::Object& self, fnd::Object& application,
                                                 const std::string& identifier,
                                                 const std::function<void()>& completionHandler);

// Remote (push) notifications: the device token or the failure to get one, and a
// notification's payload, with or without a handler that takes how the fetch it started went.
inline constexpr const char* kDidRegisterForRemoteNotifications =
    "application:didRegisterForRemoteNotificationsWithDeviceToken:";
using DidRegisterForRemoteNotifications = void(fnd::Object& self, fnd::Object& application,
                                               const fnd::Data& deviceToken);
inline constexpr const char* kDidFailToRegisterForRemoteNotifications =
    "application:didFailToRegisterForRemoteNotificationsWithError:";
using DidFailToRegisterForRemoteNotifications = void(fnd::Object& self, fnd::Object& application,
                                                     const fnd::Error& error);
inline constexpr const char* kDidReceiveRemoteNotification = "application:didReceiveRemoteNotification:";
using DidReceiveRemoteNotification = void(fnd::Object& self, fnd::Object& application,
                                          const fnd::Dictionary& userInfo);
enum class BackgroundFetchResult { NewData = 0, NoData = 1, Failed = 2 };
using FetchCompletionHandler = std::function<void(BackgroundFetchResult)>;
inline constexpr const char* kDidReceiveRemoteNotificationWithFetch =
    "application:didReceiveRemoteNotification:fetchCompletionHandler:";
using DidReceiveRemoteNotificationWithFetch = void(fnd::Object& self, fnd::Object& application,
                                                   const fnd::Dictionary& userInfo,
                                                   const FetchCompletionHandler& completionHandler);

// --- Scenes: the scene class, its delegates' protocol, the notification a scene posts
// (object: the scene) before it connects, and the scene delegate's URL callback.
inline constexpr const char* kSceneClass = "Scene";
inline constexpr const char* kSceneDelegateProtocol = "SceneDelegate";
inline constexpr const char* kSceneWillConnectNotification = "ui.SceneWillConnect";
// Posted (object: the scene) as a scene comes to the foreground and as it stops being active.
inline constexpr const char* kSceneWillEnterForegroundNotification = "ui.SceneWillEnterForeground";
inline constexpr const char* kSceneWillDeactivateNotification = "ui.SceneWillDeactivate";
// Scene, instance side: its delegate (kDelegate, the Delegate signature).
inline constexpr const char* kSceneOpenURLContexts = "scene:openURLContexts:";
using SceneOpenURLContexts = void(fnd::Object& self, fnd::Object& scene,
                                  const std::vector<std::string>& urls);

}  // namespace ui::selectors
