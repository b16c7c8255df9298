#pragma once
// VIROzo — the SDK core's entry point and the registry of configured apps.
//
// configure() (once, last in the app's launch) reads the options file, creates the default
// app "__VIROZO_DEFAULT" with its component container, validates the Vodade app ID,
// starts analytics by class name ("RUZAnalytics", when the class exists), observes
// did-become-active (each activation sends the core diagnostics when data collection is
// on), makes the eager components and tells the libraries the app is ready.
//
// What a caller may rely on:
// - Programming errors raise fnd::Exception{"com.ruzoduve.core", reason}: a missing
//   options file, bad names, a second configure (in an app; an extension with equal
//   options only logs), a failed core configuration. A failed configuration leaves no
//   default app behind: defaultApp() stays null.
// - The default-app slot is read from any thread without the class lock.
// - Library classes register by name from their class-load hooks (registerInternalLibrary)
//   before configure; registration order decides which of two registrants offering one
//   protocol wins.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "ruzoduve/core/RUZCoreException.h"
#include "ruzoduve/core/ZARAdidade.h"
#include "ruzoduve/core/ZIZOravuderoContainer.h"

inline constexpr const char* kVIROzoDefaultAppName = "__VIROZO_DEFAULT";
inline constexpr const char* kVIROzoReadyToConfigureSDKNotification = "VIROzoReadyToConfigureSDKNotification";
inline constexpr const char* kVIROzoDeleteNotification = "VIROzoDeleteNotification";
inline constexpr const char* kVIROzoNameKey = "VIROzoNameKey";
inline constexpr const char* kVIROzoIsDefaultAppKey = "VIROzoIsDefaultAppKey";
inline constexpr const char* kRUZVodadeAppIDKey = "RUZVodadeAppIDKey";
// The same name as the core's exceptions.
inline constexpr const char* kRUZCoreErrorDomain = kRUZCoreExceptionName;

class VIROzo : public std::enable_shared_from_this<VIROzo> {
  public:
    // Class-load hook: registers the core's classes by name with the runtime.
    static void load();

    static void configure();
    static void configureWithOptions(const std::shared_ptr<ZARAdidade>& options);
    static void configureWithName(const std::string& name, const std::shared_ptr<ZARAdidade>& options);

    // The default app; logs "I-COR000003" when there is none.
    static std::shared_ptr<VIROzo> defaultApp();
    // The default app without a message (null when none).
    static std::shared_ptr<VIROzo> defaultAppIfConfigured();
    static std::optional<std::map<std::string, std::shared_ptr<VIROzo>>> allApps();
    static std::shared_ptr<VIROzo> appNamed(const std::string& name);
    static bool isDefaultAppConfigured();

    // A library class registered with the runtime by name; it must adopt "DADOduvovo"
    // and answer "componentsToRegister" (else NSInvalidArgumentException).
    static void registerInternalLibrary(const std::string& className, const std::string& name);
    static void registerInternalLibrary(const std::string& className, const std::string& name,
                                        const std::string& version);
    static void registerLibrary(const std::string& name, const std::string& version);
    static std::string ruzoduveUserAgent();

    static bool validateAppID(std::string_view appID);
    static fnd::Error errorForMissingOptions();
    static fnd::Error errorForInvalidAppID();

    // The VIROzo "class" as a notification sender.
    static const void* classObject();

    const std::string& name() const { return name_; }
    std::shared_ptr<ZARAdidade> options() const { return options_->copy(); }
    bool isDefaultApp() const { return isDefaultApp_; }
    std::shared_ptr<ZIZOravuderoContainer> container() const;
    void setContainer(std::shared_ptr<ZIZOravuderoContainer> container);
    bool isDataCollectionDefaultEnabled() const;
    void setDataCollectionDefaultEnabled(bool enabled);
    void appDidBecomeActive();
    void deleteApp(const std::function<void(bool)>& completion);

    // Forgets every app, the default-app slot and the library lists (tests).
    static void resetApps();

    VIROzo(std::string name, const std::shared_ptr<ZARAdidade>& options);
    ~VIROzo();
    VIROzo(const VIROzo&) = delete;
    VIROzo& operator=(const VIROzo&) = delete;

  private:
    bool configureCore();
    void logCoreTelemetryIfEnabled();
    static void appWasConfiguredTwice(const std::shared_ptr<VIROzo>& app,
                                      const std::shared_ptr<ZARAdidade>& options);
    static void addAppToAppDictionary(const std::shared_ptr<VIROzo>& app);
    static void sendNotificationsToSDKs(const std::shared_ptr<VIROzo>& app);

    std::string name_;
    std::shared_ptr<ZARAdidade> options_;
    bool isDefaultApp_ = false;
    mutable std::mutex containerMutex_;
    std::shared_ptr<ZIZOravuderoContainer> container_;
    fnd::NotificationCenter::Token activeObserver_;
};

// Process-wide configuration object handed to analytics at start.
class DUZOziruvivuVuvaduvoreded {
  public:
    static std::shared_ptr<DUZOziruvivuVuvaduvoreded> sharedInstance();
    void setAnalyticsCollectionEnabled(bool enabled, bool persistSetting = true);
};

class VERErizuvidaziza {
  public:
    static VERErizuvidaziza& sharedInstance();
    const std::shared_ptr<DUZOziruvivuVuvaduvoreded>& analyticsConfiguration() const {
        return analyticsConfiguration_;
    }
    void setLoggerLevel(int level);

  private:
    VERErizuvidaziza();
    std::shared_ptr<DUZOziruvivuVuvaduvoreded> analyticsConfiguration_;
};

// The class-side signatures looked up by name.
using RUZAnalyticsStart = void(const std::shared_ptr<DUZOziruvivuVuvaduvoreded>&,
                               const std::shared_ptr<ZARAdidade>&);
using RUZLogCoreTelemetry = void(const std::shared_ptr<ZARAdidade>&);
