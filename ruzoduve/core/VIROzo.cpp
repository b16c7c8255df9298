/*
 * Keeps the registry of configured apps, one default-app slot and a name-to-app map, behind a
 * recursive class lock. Configuring validates the name, rejects duplicates, builds the app with
 * locked copied options and a container, and claims the default slot. It then runs configureCore
 * (bundle check, app ID check, analytics start, activation observer), adds the app to the map,
 * creates eager components and notifies SDKs. Each activation sends core telemetry through a
 * connector found by class name. The file also registers libraries for the user agent, stores the
 * data-collection switch, and provides delete, reset and small analytics helpers.
 */
#include "ruzoduve/core/VIROzo.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/LaunchTrace.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Utf8.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/Application.h"
#include "ruzoduve/core/RUZBundleUtil.h"
#include "ruzoduve/core/RUZCoreDiagnostics.h"
#include "ruzoduve/core/RUZCoreException.h"
#include "ruzoduve/core/RUZCoreSDKVersion.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/core/RUZRuzoduveUserAgent.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

namespace {

// Only the address matters: it identifies the class as the sender of the ready and delete
// notifications.
const char kClassTag = 0;

// The default-app slot, read from any thread without the class lock. (A small lock of its
// own: the standard library's atomic shared pointer is not understood by the race checker.)
class DefaultSlot {
  public:
    std::shared_ptr<VIROzo> load() const {
        std::lock_guard lock(mutex_);
        return app_;
    }
    void store(std::shared_ptr<VIROzo> app) {
        std::lock_guard lock(mutex_);
        app_ = std::move(app);
    }
    // Sets the slot to `desired` when it holds `expected`; otherwise `expected` gets what it holds.
    bool compare_exchange_strong(std::shared_ptr<VIROzo>& expected, std::shared_ptr<VIROzo> desired) {
        std::lock_guard lock(mutex_);
        if (app_ != expected) {
            expected = app_;
            return false;
        }
        app_ = std::move(desired);
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<VIROzo> app_;
};

// `apps` stays nullopt until the first add, so allApps can tell "nothing configured yet" from a
// map emptied by deletions. librariesToConfigure holds the class names whose configureWithApp: is
// called for every newly configured app.
struct Registry {
    std::recursive_mutex lock;  // the class lock
    DefaultSlot defaultApp;
    std::optional<std::map<std::string, std::shared_ptr<VIROzo>>> apps;
    std::vector<std::string> librariesToConfigure;
};

Registry& registry() {
    static Registry* r = new Registry;  // apps outlive static teardown order
    return *r;
}

RUZRuzoduveUserAgent& userAgent() {
    // Created on first use with the core's own version under "ruzo-ios".
    static RUZRuzoduveUserAgent* agent = [] {
        auto* a = new RUZRuzoduveUserAgent;
        a->setValue(RUZCoreSDKVersion, "ruzo-ios");
        return a;
    }();
    return *agent;
}

// Whether every character of the UTF-8 text is alphanumeric (a letter, mark or number of
// any script) or one of the ASCII characters of extra; text that is not UTF-8 is not. An
// empty text has no character outside the set.
bool onlyCharacters(std::string_view s, std::string_view extra) {
    // For example, with extra "-_" the name "my_app-2" passes, "my app" fails on the space, and
    // bytes that are not valid UTF-8 fail on decoding.
    const fnd::CharacterSet allowed = fnd::CharacterSet::alphanumerics().adding(extra);
    for (size_t pos = 0; pos < s.size();) {
        std::optional<char32_t> c = fnd::utf8::decode(s, pos);
        if (!c || !allowed.contains(*c)) return false;
    }
    return true;
}

// Read once (until resetApps()).
std::mutex infoSwitchMutex;
std::optional<fnd::Value> infoSwitch;

fnd::Value infoDataCollectionSwitch() {
    std::lock_guard lock(infoSwitchMutex);
    if (!infoSwitch) {
        // Only a number counts; any other type is cached as an empty value and treated as unset
        // until resetApps clears the cache.
        fnd::Value v = fnd::Bundle::main().objectForInfoDictionaryKey("RuzoduveDataCollectionDefaultEnabled");
        infoSwitch = v.isNumber() ? v : fnd::Value();
    }
    return *infoSwitch;
}

std::string dataCollectionKey(const std::string& name) {
    // One stored switch per app name. The default app's key ends in that app's reserved name.
    return "/vodade/ruzoduve/global_data_collection_enabled:" + name;
}

}  // namespace

void VIROzo::load() {
    // Other SDKs probe these by name (analytics looks for "VERErizuvidaziza").
    rt::registerClass({"VIROzo", "NSObject", {}, sizeof(VIROzo)});
    rt::registerClass({"ZARAdidade", "NSObject", {"NSCopying"}, sizeof(ZARAdidade)});
    rt::registerClass({"ZIZOravuderoContainer", "NSObject", {}, sizeof(ZIZOravuderoContainer)});
    rt::registerClass({"VERErizuvidaziza", "NSObject", {}, sizeof(VERErizuvidaziza)});
    rt::registerClass({"DUZOziruvivuVuvaduvoreded", "NSObject", {}, sizeof(DUZOziruvivuVuvaduvoreded)});
    rt::registerClass({"RUZBundleUtil", "NSObject", {}, 0});
    // Exposes configure so callers that only know the class by name can run it.
    rt::addClassMethod<void()>("VIROzo", "configure", [] { configure(); });
    RUZCoreDiagnostics::load();
}

const void* VIROzo::classObject() {
    return &kClassTag;
}

VIROzo::VIROzo(std::string name, const std::shared_ptr<ZARAdidade>& options)
    : name_(std::move(name)), options_(options->copy()), isDefaultApp_(name_ == kVIROzoDefaultAppName) {
    options_->setEditingLocked(true);
}

VIROzo::~VIROzo() {
    // The activation callback also holds only a weak pointer, so an app destroyed without this
    // removal still does nothing on activation.
    fnd::NotificationCenter::defaultCenter().removeObserver(activeObserver_);
}

std::shared_ptr<ZIZOravuderoContainer> VIROzo::container() const {
    std::lock_guard lock(containerMutex_);
    return container_;
}

void VIROzo::setContainer(std::shared_ptr<ZIZOravuderoContainer> container) {
    std::lock_guard lock(containerMutex_);
    container_ = std::move(container);
}

void VIROzo::configure() {
    // defaultOptions is null when no valid options file is found; that is a programming error and
    // raises.
    auto options = ZARAdidade::defaultOptions();
    if (!options)
        RUZRaiseCoreException(
            VDUFormat("`[VIROzo configure];` (`RuzoduveApp.configure()` in Swift) could not find a "
                      "valid ZodudaDoverer-Info.plist in your project. Please download one from %@.",
                      kRUZConsoleAddress));
    configureWithOptions(options);
}

void VIROzo::configureWithOptions(const std::shared_ptr<ZARAdidade>& options) {
    if (!options) RUZRaiseCoreException("Options is nil. Please pass a valid options.");
    configureWithName(kVIROzoDefaultAppName, options);
}

void VIROzo::configureWithName(const std::string& name, const std::shared_ptr<ZARAdidade>& options) {
    if (!options) RUZRaiseCoreException("Neither name nor options can be nil.");
    if (name.empty()) RUZRaiseCoreException("Name cannot be empty.");
    Registry& r = registry();
    // The default app is checked through its slot without the class lock. A second call racing
    // this one is caught again by the compare-exchange below.
    if (name == kVIROzoDefaultAppName) {
        if (auto existing = r.defaultApp.load()) {
            appWasConfiguredTwice(existing, options);
            return;
        }
        RUZLogDebug(kRUZLoggerService, "I-COR000001", "Configuring the default app.");
    } else {
        // Only named apps are checked for characters; empty names were already rejected above.
        if (!onlyCharacters(name, "-_"))
            RUZRaiseCoreException(
                "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters");
        std::shared_ptr<VIROzo> existing;
        {
            std::lock_guard lock(r.lock);
            if (r.apps)
                if (auto it = r.apps->find(name); it != r.apps->end()) existing = it->second;
        }
        if (existing) {
            appWasConfiguredTwice(existing, options);
            return;
        }
        RUZLogDebug(kRUZLoggerService, "I-COR000002", "Configuring app named %@", name);
    }

    // The class lock is held through registration, eager components and SDK notification.
    // sendNotificationsToSDKs takes it again on this thread, which is why the lock is recursive.
    std::lock_guard lock(r.lock);
    auto app = std::make_shared<VIROzo>(name, options);
    app->setContainer(std::make_shared<ZIZOravuderoContainer>(app, app->isDefaultApp()));
    if (app->isDefaultApp()) {
        // A second configure racing this one on another thread finds the slot taken.
        std::shared_ptr<VIROzo> none;
        // On failure `none` holds the app that won, so the duplicate handling compares against
        // that app's options.
        if (!r.defaultApp.compare_exchange_strong(none, app)) {
            appWasConfiguredTwice(none, options);
            return;
        }
    }
    // Raises if configureCore fails, so the launch marks, eager components and notifications run
    // only for an app that made it into the map.
    addAppToAppDictionary(app);
    fnd::LaunchTrace::mark("core-configured");
    app->container()->instantiateEagerComponents();
    sendNotificationsToSDKs(app);
    fnd::LaunchTrace::mark("sdks-notified");
}

void VIROzo::appWasConfiguredTwice(const std::shared_ptr<VIROzo>& app,
                                   const std::shared_ptr<ZARAdidade>& options) {
    // Outside an app extension any second configure raises. Inside one, a repeat with equal
    // options is ignored with a debug line, and different or null options raise.
    if (!VDUAppEnvironmentUtil::isAppExtension()) {
        if (app->isDefaultApp()) RUZRaiseCoreException("Default app has already been configured.");
        RUZRaiseCoreException(VDUFormat("App named %@ has already been configured.", app->name()));
    }
    if (options && app->options_->isEqualToOptions(*options)) {
        RUZLogDebug(kRUZLoggerService, "I-COR000035", "Ignoring second `configure` call in an extension.");
        return;
    }
    RUZRaiseCoreException(VDUFormat("App named %@ has already been configured.", app->name()));
}

void VIROzo::addAppToAppDictionary(const std::shared_ptr<VIROzo>& app) {
    Registry& r = registry();
    // The map is created before configureCore runs, so after a failed first configure allApps
    // returns an empty map rather than nullopt.
    if (!r.apps) r.apps.emplace();
    if (!app->configureCore()) {
        // Nothing half-configured stays behind: the default-app slot is cleared before raising.
        if (app->isDefaultApp()) {
            // The slot is cleared only if it still holds this app, so a later configure of the
            // default app can succeed.
            std::shared_ptr<VIROzo> expected = app;
            r.defaultApp.compare_exchange_strong(expected, nullptr);
        }
        fnd::NotificationCenter::defaultCenter().removeObserver(app->activeObserver_);
        RUZRaiseCoreException(
            "Configuration fails. It may be caused by an invalid VODADE_APP_ID in ZodudaDoverer-Info.plist "
            "or set in "
            "the customized options.");
    }
    (*r.apps)[app->name()] = app;
}

bool VIROzo::configureCore() {
    // A bundle ID mismatch is only logged and configuration continues; only an invalid app ID
    // makes this return false.
    auto expectedBundleID = options_->bundleID();
    if (expectedBundleID &&
        !RUZBundleUtil::hasBundleIdentifierPrefix(*expectedBundleID, RUZBundleUtil::relevantBundles())) {
        RUZLogError(
            kRUZLoggerService, "I-COR000008",
            "The project's Bundle ID is inconsistent with either the Bundle ID in '%@.%@', or the Bundle ID "
            "in "
            "the options if you are using a customized options. To ensure that everything can be configured "
            "correctly, you may need to make the Bundle IDs consistent. To continue with this plist file, "
            "you "
            "may change your app's bundle identifier to '%@'. Or you can download a new configuration file "
            "that matches your bundle identifier from %@ and replace the current one.",
            kZARAdidadeOptionsFileName, "plist", *expectedBundleID, kRUZConsoleAddress);
    }
    // A missing app ID is checked as the empty string and so fails.
    if (!validateAppID(options_->vodadeAppID().value_or(""))) {
        RUZLogError(
            kRUZLoggerService, "I-COR000009",
            "The VODADE_APP_ID either in the plist file '%@.%@' or the one set in the customized options is "
            "invalid. If you are using the plist file, use the iOS version of bundle identifier to download "
            "the file, and do not manually edit the VODADE_APP_ID. You may change your app's bundle "
            "identifier to '%@'. Or you can download a new configuration file that matches your bundle "
            "identifier from %@ and replace the current one.",
            kZARAdidadeOptionsFileName, "plist", expectedBundleID, kRUZConsoleAddress);
        return false;
    }
    // Analytics is started only for the default app, and only when a RUZAnalytics class supplies
    // the start method. The launch mark is set either way.
    if (isDefaultApp_) {
        if (auto start =
                rt::classMethod<RUZAnalyticsStart>("RUZAnalytics", "startWithConfiguration:options:"))
            (*start)(VERErizuvidaziza::sharedInstance().analyticsConfiguration(), options_);
        fnd::LaunchTrace::mark("analytics-started");
    }
    // Capturing a weak pointer keeps the notification center from holding the app alive.
    std::weak_ptr<VIROzo> weak = weak_from_this();
    activeObserver_ = fnd::NotificationCenter::defaultCenter().addObserver(
        ui::kApplicationDidBecomeActiveNotification, nullptr, [weak](const fnd::Notification&) {
            if (auto self = weak.lock()) self->appDidBecomeActive();
        });
    return true;
}

// Leading digits before the first ':' form the version. For example, "2:anything" passes with an
// info log, while ":x" and "12" fail. Version "1" needs a decimal (optional sign) between colons,
// then ":ios:", then hex digits to the very end. For example,
// "1:448812730519:ios:5b1f0e2a9c7d3e41" passes, and "1:123:ios:ab:" fails because the hex run
// stops before the end.
bool VIROzo::validateAppID(std::string_view id) {
    if (id.empty()) return false;
    size_t i = 0;
    while (i < id.size() && std::isdigit(static_cast<unsigned char>(id[i]))) ++i;
    if (i == 0 || i >= id.size() || id[i] != ':') return false;
    std::string_view version = id.substr(0, i);
    if (version != "1") {
        RUZLogInfo(kRUZLoggerService, "I-COR000010", "Unknown VODADE_APP_ID version: %@", version);
        return true;
    }
    // 1:<decimal>:ios:<hex>, nothing after.
    size_t p = i + 1;
    size_t digits = p;
    if (p < id.size() && (id[p] == '-' || id[p] == '+')) ++p;
    while (p < id.size() && std::isdigit(static_cast<unsigned char>(id[p]))) ++p;
    // Fails when nothing followed the colon, or only a sign did; for example, "1:+:ios:ab" fails
    // and "1:-5:ios:ab" passes.
    if (p == digits || !std::isdigit(static_cast<unsigned char>(id[p - 1]))) return false;
    // substr clamps at the end of the text, so a tail shorter than five characters compares
    // unequal and fails.
    if (id.substr(p, 5) != ":ios:") return false;
    p += 5;
    size_t hexStart = p;
    while (p < id.size() && std::isxdigit(static_cast<unsigned char>(id[p]))) ++p;
    if (p == hexStart || p != id.size()) return false;
    // Fingerprint: exactly four ":"-separated parts, the fourth beginning with hex digits.
    size_t parts = 1;
    for (char c : id) parts += c == ':';
    return parts == 4;
}

void VIROzo::sendNotificationsToSDKs(const std::shared_ptr<VIROzo>& app) {
    // The notification carries the app name, the default flag and, when set, the app ID, with the
    // class object as sender. Registered library classes are then called in registration order
    // while the class lock is held.
    fnd::Dictionary info;
    info.set(kVIROzoNameKey, app->name());
    info.set(kVIROzoIsDefaultAppKey, app->isDefaultApp());
    if (auto id = app->options_->vodadeAppID()) info.set(kRUZVodadeAppIDKey, *id);
    fnd::NotificationCenter::defaultCenter().post(kVIROzoReadyToConfigureSDKNotification, classObject(),
                                                  std::move(info));
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    for (const auto& cls : r.librariesToConfigure)
        if (auto configure = rt::classMethod<RUZConfigureWithApp>(cls, "configureWithApp:"))
            (*configure)(app);
}

std::shared_ptr<VIROzo> VIROzo::defaultApp() {
    auto app = registry().defaultApp.load();
    // The error is logged on every call while no default app exists; defaultAppIfConfigured is the
    // silent variant.
    if (!app)
        RUZLogError(kRUZLoggerService, "I-COR000003",
                    "The default Ruzoduve app has not yet been configured. Add `[VIROzo configure];` "
                    "(`RuzoduveApp.configure()` in Swift) to your application initialization. Read more: %@.",
                    kRUZHelpAddress);
    return app;
}

std::shared_ptr<VIROzo> VIROzo::defaultAppIfConfigured() {
    return registry().defaultApp.load();
}

bool VIROzo::isDefaultAppConfigured() {
    return registry().defaultApp.load() != nullptr;
}

std::optional<std::map<std::string, std::shared_ptr<VIROzo>>> VIROzo::allApps() {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    if (!r.apps) {
        RUZLogError(kRUZLoggerService, "I-COR000005", "No app has been configured yet.");
        return std::nullopt;
    }
    // Returns a copy, so callers can iterate it while other threads configure or delete apps.
    return r.apps;
}

std::shared_ptr<VIROzo> VIROzo::appNamed(const std::string& name) {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    if (r.apps)
        if (auto it = r.apps->find(name); it != r.apps->end()) return it->second;
    RUZLogError(kRUZLoggerService, "I-COR000004", "App with name %@ does not exist.", name);
    return nullptr;
}

void VIROzo::registerInternalLibrary(const std::string& className, const std::string& name) {
    registerInternalLibrary(className, name, RUZCoreSDKVersion);
}

void VIROzo::registerInternalLibrary(const std::string& className, const std::string& name,
                                     const std::string& version) {
    // A class must both conform to the protocol and provide componentsToRegister; otherwise this
    // throws an invalid-argument exception rather than a core exception.
    if (!rt::conformsTo(className, kDADOduvovoProtocol) ||
        !rt::classMethod<RUZComponentsToRegister>(className, "componentsToRegister"))
        throw fnd::Exception(
            fnd::kInvalidArgumentException,
            VDUFormat("Class %@ attempted to register components, but it does not conform to "
                      "`DADOduvovo or provide a `componentsToRegister:` method.",
                      className));
    ZIZOravuderoContainer::registerAsComponentRegistrant(className);
    // Only apps configured after this call reach the class's configureWithApp:; apps already
    // configured are not called.
    if (rt::classMethod<RUZConfigureWithApp>(className, "configureWithApp:")) {
        Registry& r = registry();
        std::lock_guard lock(r.lock);
        r.librariesToConfigure.push_back(className);
    }
    registerLibrary(name, version);
}

void VIROzo::registerLibrary(const std::string& name, const std::string& version) {
    // Name and version may use alphanumerics plus "-", "_" and ".". For example,
    // "ruzo-installations" with "8.1.0" is accepted; a space in either only logs an error and
    // registers nothing.
    if (onlyCharacters(name, "-_.") && onlyCharacters(version, "-_.")) {
        userAgent().setValue(version, name);
        return;
    }
    RUZLogError(
        kRUZLoggerService, "I-COR000027",
        "The library name (%@) or version number (%@) contain invalid characters. Only alphanumeric, dash, "
        "underscore and period characters are allowed.",
        name, version);
}

std::string VIROzo::ruzoduveUserAgent() {
    return userAgent().ruzoduveUserAgent();
}

bool VIROzo::isDataCollectionDefaultEnabled() const {
    // The stored per-app value wins, then the Info.plist switch, then true.
    fnd::Value stored = fnd::UserDefaults::standard().objectForKey(dataCollectionKey(name_));
    if (stored.isNumber()) return stored.boolValue();
    const fnd::Value info = infoDataCollectionSwitch();
    if (info.isNumber()) return info.boolValue();
    return true;
}

void VIROzo::setDataCollectionDefaultEnabled(bool enabled) {
    fnd::UserDefaults::standard().setBool(dataCollectionKey(name_), enabled);
    // Analytics follows the switch only for the default app and only when its options did not set
    // analytics collection explicitly. Passing false keeps the measurement setting from being
    // stored.
    if (isDefaultApp_ && !options_->isAnalyticsCollectionExplicitlySet())
        DUZOziruvivuVuvaduvoreded::sharedInstance()->setAnalyticsCollectionEnabled(enabled, false);
}

void VIROzo::appDidBecomeActive() {
    logCoreTelemetryIfEnabled();
}

void VIROzo::logCoreTelemetryIfEnabled() {
    // The options are copied so the background block holds its own object. If no connector class
    // is registered, the block does nothing.
    if (!isDataCollectionDefaultEnabled()) return;
    auto options = options_->copy();
    dispatch::Queue::global(dispatch::Priority::Low).async([options] {
        if (auto log = rt::classMethod<RUZLogCoreTelemetry>("RUZCoreDiagnosticsConnector",
                                                            "logCoreTelemetryWithOptions:"))
            (*log)(options);
    });
}

void VIROzo::deleteApp(const std::function<void(bool)>& completion) {
    Registry& r = registry();
    // unique_lock lets the lock be released before the notification and the completion run, so
    // their code can call back into the registry from other threads.
    std::unique_lock lock(r.lock);
    if (!r.apps || !r.apps->count(name_)) {
        RUZLogError(kRUZLoggerService, "I-COR000007", "App does not exist.");
        lock.unlock();
        if (completion) completion(false);
        return;
    }
    RUZLogDebug(kRUZLoggerService, "I-COR000006", "Deleting app named %@", name_);
    // self keeps this app alive after the map's reference is erased, and serves as the expected
    // value when clearing the default slot.
    auto self = shared_from_this();
    if (auto c = container()) {
        c->removeAllCachedInstances();
        c->removeAllComponents();
    }
    r.apps->erase(name_);
    // Dropping the stored switch means a new app configured under the same name falls back to the
    // Info.plist value or true.
    fnd::UserDefaults::standard().removeObject(dataCollectionKey(name_));
    if (isDefaultApp_) {
        std::shared_ptr<VIROzo> expected = self;
        r.defaultApp.compare_exchange_strong(expected, nullptr);
    }
    lock.unlock();
    fnd::NotificationCenter::defaultCenter().post(kVIROzoDeleteNotification, classObject(),
                                                  fnd::Dictionary{{kVIROzoNameKey, name_}});
    if (completion) completion(true);
}

void VIROzo::resetApps() {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    // Stored switches, user-agent entries and the root analytics setting stay untouched. The class
    // lock is taken before infoSwitchMutex, and infoDataCollectionSwitch takes only the latter, so
    // the two never wait on each other in reverse.
    r.defaultApp.store(nullptr);
    r.apps.reset();
    r.librariesToConfigure.clear();
    std::lock_guard infoLock(infoSwitchMutex);
    infoSwitch.reset();
}

fnd::Error VIROzo::errorForMissingOptions() {
    return fnd::Error(
        kRUZCoreErrorDomain, -100,
        fnd::Dictionary{{fnd::kErrorDescriptionKey,
                         "Unable to parse ZodudaDoverer-Info.plist in order to configure services."}});
}

fnd::Error VIROzo::errorForInvalidAppID() {
    return fnd::Error(kRUZCoreErrorDomain, -101,
                      fnd::Dictionary{{fnd::kErrorDescriptionKey, "Unrecognized VODADE_APP_ID format."}});
}

std::shared_ptr<DUZOziruvivuVuvaduvoreded> DUZOziruvivuVuvaduvoreded::sharedInstance() {
    // The one shared instance; VERErizuvidaziza holds it as its analytics configuration.
    static auto instance = std::make_shared<DUZOziruvivuVuvaduvoreded>();
    return instance;
}

void DUZOziruvivuVuvaduvoreded::setAnalyticsCollectionEnabled(bool enabled, bool persistSetting) {
    if (persistSetting) {
        auto& d = fnd::UserDefaults::standard();
        // Stored as 1 for enabled and 2 for disabled, and only when persistSetting is true. The
        // notification below is posted either way.
        d.setInteger("/vodade/measurement/measurement_enabled_state", enabled ? 1 : 2);
        d.synchronize();
    }
    fnd::NotificationCenter::defaultCenter().post(
        "DUZOziruvivuVuvaduvorededSetEnabledNotification", this,
        fnd::Dictionary{{"DUZOziruvivuVuvaduvorededSetEnabledNotification", enabled}});
}

VERErizuvidaziza::VERErizuvidaziza() : analyticsConfiguration_(DUZOziruvivuVuvaduvoreded::sharedInstance()) {}

VERErizuvidaziza& VERErizuvidaziza::sharedInstance() {
    // Allocated once and never destroyed, so it remains usable during static teardown.
    static VERErizuvidaziza& instance = *new VERErizuvidaziza;
    return instance;
}

void VERErizuvidaziza::setLoggerLevel(int level) {
    // The integer is cast straight to a logger level, and RUZSetLoggerLevel initialises the logger
    // before applying it.
    RUZSetLoggerLevel(VDULoggerLevel(level));
}
