/*
 * Puts a runtime-generated subclass behind the application's delegate so that selected callbacks
 * reach registered interceptors first and the delegate's own implementations after them.
 * proxyOriginalDelegate is once-guarded and leads to proxyAppDelegate, which checks conformance
 * and the Info.plist flags; createSubclassWithObject then builds the subclass from donor methods,
 * records the real implementations and class on the delegate, and swaps its class.
 * reassignAppDelegate re-sets the delegate, remembers it, and starts VDUAppDelegateObserver, which
 * forgets the delegate when the app replaces it. Interceptors live in a registry keyed by ID, and
 * ProxyState is shared under one mutex.
 */
#include "ruzoduve/utilities/VDUAppDelegateSwizzler.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/UUID.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace sel = ui::selectors;

namespace {

constexpr const char* kSwizzlerService = "[VodadeUtilities/AppDelegateSwizzler]";
constexpr const char* kSwizzlerClass = "VDUAppDelegateSwizzler";
constexpr const char* kFakeDescription = "fakeDescription";
constexpr const char* kRuzoduveProxyKey = "RuzoduveAppDelegateProxyEnabled";
constexpr const char* kUtilitiesProxyKey = "VodadeUtilitiesAppDelegateProxyEnabled";

// Zero-pads to six digits, so 1000 becomes "I-SWZ001000".
std::string swizzlerCode(long number) {
    return VDUFormat("I-SWZ%06ld", number);
}

// Associated-object keys on the proxied delegate.
const char kRealImplementationsKey = 0;
// Only the addresses of these constants serve as keys and their values are never read; being
// separate objects, the two keys never collide.
const char kRealClassKey = 0;

using RealImplementations = std::map<std::string, rt::Imp, std::less<>>;
// Wrapping the pointer lets it be stored as a shared associated object; fakeDescription reads it
// to report the delegate's original class rather than the generated subclass.
struct RealClass {
    rt::Class* cls = nullptr;
};

// Every read and write of these fields in this file happens with the mutex held.
struct ProxyState {
    std::mutex mutex;
    bool proxied = false;  // the once-guard
    bool includeRemoteNotifications = false;  // the subclass also takes the four push callbacks
    // Strong reference set by reassignAppDelegate; the observer clears it when the app replaces
    // this delegate with another object.
    std::shared_ptr<fnd::Object> rememberedDelegate;
    rt::Class* realClass = nullptr;
    rt::Class* subclass = nullptr;
};

ProxyState& proxyState() {
    static ProxyState* s = new ProxyState;  // callbacks may run during static teardown
    return *s;
}

// The delegate's own implementation of a proxied callback, when it has the signature.
template <typename Sig>
const std::function<Sig>* real(std::string_view selector, const fnd::Object& self, rt::Imp& holder) {
    // The returned pointer comes from holder's implementation, so each donor keeps holder in its
    // own scope for as long as it calls through it. The result is null when no implementation was
    // recorded or the signature does not match.
    holder = VDUAppDelegateSwizzler::originalImplementationForSelector(selector, self);
    return holder ? holder->template function<Sig>() : nullptr;
}

// --- The donor callbacks, running with the delegate as receiver.

bool donorOpenURLOptions(fnd::Object& self, fnd::Object& app, const std::string& url,
                         const fnd::Dictionary& options) {
    rt::Imp holder;
    auto* own = real<sel::OpenURLOptions>(sel::kOpenURLOptions, self, holder);
    bool result = false;
    // The callee runs before the || is evaluated, so every interceptor is called even after one
    // has returned true. For example, interceptors answering false and true, with the delegate
    // answering false, give true.
    VDUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(sel::kOpenURLOptions, [&](fnd::Object& i) {
        if (auto fn = rt::method<sel::OpenURLOptions>(i, sel::kOpenURLOptions))
            result = fn(i, app, url, options) || result;
    });
    // The delegate's own implementation always runs last, after every interceptor.
    if (own) result = (*own)(self, app, url, options) || result;
    return result;
}

// Same pattern as the options variant: interceptors first, then the delegate, with the answers
// ORed together.
bool donorOpenURLSourceApplication(fnd::Object& self, fnd::Object& app, const std::string& url,
                                   const std::string& source, const fnd::Value& annotation) {
    rt::Imp holder;
    auto* own = real<sel::OpenURLSourceApplication>(sel::kOpenURLSourceApplication, self, holder);
    bool result = false;
    VDUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
        sel::kOpenURLSourceApplication, [&](fnd::Object& i) {
            if (auto fn = rt::method<sel::OpenURLSourceApplication>(i, sel::kOpenURLSourceApplication))
                result = fn(i, app, url, source, annotation) || result;
        });
    if (own) result = (*own)(self, app, url, source, annotation) || result;
    return result;
}

// The same restoration handler is passed unchanged to every interceptor and to the delegate, and
// the answers are ORed together.
bool donorContinueUserActivity(fnd::Object& self, fnd::Object& app, const fnd::Dictionary& activity,
                               const sel::RestorationHandler& restorationHandler) {
    rt::Imp holder;
    auto* own = real<sel::ContinueUserActivity>(sel::kContinueUserActivity, self, holder);
    bool result = false;
    VDUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
        sel::kContinueUserActivity, [&](fnd::Object& i) {
            if (auto fn = rt::method<sel::ContinueUserActivity>(i, sel::kContinueUserActivity))
                result = fn(i, app, activity, restorationHandler) || result;
        });
    if (own) result = (*own)(self, app, activity, restorationHandler) || result;
    return result;
}

// Every callee receives the same completion handler unchanged; unlike the fetch variant, nothing
// here merges or counts the calls.
void donorHandleEventsForBackgroundURLSession(fnd::Object& self, fnd::Object& app,
                                              const std::string& identifier,
                                              const std::function<void()>& completionHandler) {
    rt::Imp holder;
    auto* own = real<sel::HandleEventsForBackgroundURLSession>(sel::kHandleEventsForBackgroundURLSession,
                                                               self, holder);
    VDUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
        sel::kHandleEventsForBackgroundURLSession, [&](fnd::Object& i) {
            if (auto fn = rt::method<sel::HandleEventsForBackgroundURLSession>(
                    i, sel::kHandleEventsForBackgroundURLSession))
                fn(i, app, identifier, completionHandler);
        });
    if (own) (*own)(self, app, identifier, completionHandler);
}

// The token goes to each responding interceptor and then to the delegate's recorded
// implementation, if there is one.
void donorDidRegisterForRemoteNotifications(fnd::Object& self, fnd::Object& app, const fnd::Data& token) {
    rt::Imp holder;
    auto* own = real<sel::DidRegisterForRemoteNotifications>(sel::kDidRegisterForRemoteNotifications, self, holder);
    VDUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
        sel::kDidRegisterForRemoteNotifications, [&](fnd::Object& i) {
            if (auto fn = rt::method<sel::DidRegisterForRemoteNotifications>(i, sel::kDidRegisterForRemoteNotifications))
                fn(i, app, token);
        });
    if (own) (*own)(self, app, token);
}

void donorDidFailToRegisterForRemoteNotifications(fnd::Object& self, fnd::Object& app, const fnd::Error& error) {
    rt::Imp holder;
    auto* own = real<sel::DidFailToRegisterForRemoteNotifications>(sel::kDidFailToRegisterForRemoteNotifications,
                                                                   self, holder);
    VDUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
        sel::kDidFailToRegisterForRemoteNotifications, [&](fnd::Object& i) {
            if (auto fn = rt::method<sel::DidFailToRegisterForRemoteNotifications>(
                    i, sel::kDidFailToRegisterForRemoteNotifications))
                fn(i, app, error);
        });
    if (own) (*own)(self, app, error);
}

void donorDidReceiveRemoteNotification(fnd::Object& self, fnd::Object& app, const fnd::Dictionary& userInfo) {
    rt::Imp holder;
    auto* own = real<sel::DidReceiveRemoteNotification>(sel::kDidReceiveRemoteNotification, self, holder);
    VDUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
        sel::kDidReceiveRemoteNotification, [&](fnd::Object& i) {
            if (auto fn = rt::method<sel::DidReceiveRemoteNotification>(i, sel::kDidReceiveRemoteNotification))
                fn(i, app, userInfo);
        });
    if (own) (*own)(self, app, userInfo);
}

// Every callee gets a handler of its own; the app's handler runs once, after the last of
// them answered, with the merged outcome: new data when any fetch brought some, no data
// when none did but one at least did not fail, failed only when all failed.
void donorDidReceiveRemoteNotificationWithFetch(fnd::Object& self, fnd::Object& app,
                                                const fnd::Dictionary& userInfo,
                                                const sel::FetchCompletionHandler& completionHandler) {
    // outstanding counts the callees that have not yet answered, plus one for the dispatch itself.
    // Because it starts at 1, callees that answer synchronously during dispatch cannot bring it to
    // zero before every handler has been handed out.
    struct Merge {
        std::mutex mutex;
        int outstanding = 1;  // the dispatching itself, released below
        bool anyNewData = false, anyNoData = false, anyCallee = false;
        sel::FetchCompletionHandler done;
        void leave() {
            sel::FetchCompletionHandler finish;
            sel::BackgroundFetchResult result;
            {
                std::lock_guard lock(mutex);
                if (--outstanding != 0) return;
                // The app's handler is moved out while locked and called after the lock is
                // released, so it runs without the mutex held.
                finish = std::move(done);
                // For example, two callees answering Failed and Failed give Failed, while NoData
                // and Failed give NoData. With no callees at all, anyCallee stays false and the
                // result is NoData.
                result = anyNewData ? sel::BackgroundFetchResult::NewData
                         : anyNoData || !anyCallee ? sel::BackgroundFetchResult::NoData
                                                   : sel::BackgroundFetchResult::Failed;
            }
            if (finish) finish(result);
        }
    };
    auto merge = std::make_shared<Merge>();
    merge->done = completionHandler;
    // The count is raised when the handler is created, before the callee can possibly answer, so
    // outstanding never drops early.
    auto handlerForOneCallee = [merge]() -> sel::FetchCompletionHandler {
        {
            std::lock_guard lock(merge->mutex);
            ++merge->outstanding;
            merge->anyCallee = true;
        }
        auto answered = std::make_shared<std::atomic<bool>>(false);
        return [merge, answered](sel::BackgroundFetchResult result) {
            // Without this guard, a second call would decrement outstanding again and release the
            // app's handler before the other callees had answered.
            if (answered->exchange(true)) return;  // a callee answers once
            {
                std::lock_guard lock(merge->mutex);
                merge->anyNewData = merge->anyNewData || result == sel::BackgroundFetchResult::NewData;
                merge->anyNoData = merge->anyNoData || result == sel::BackgroundFetchResult::NoData;
            }
            merge->leave();
        };
    };
    rt::Imp holder;
    auto* own = real<sel::DidReceiveRemoteNotificationWithFetch>(sel::kDidReceiveRemoteNotificationWithFetch, self,
                                                                 holder);
    VDUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
        sel::kDidReceiveRemoteNotificationWithFetch, [&](fnd::Object& i) {
            if (auto fn = rt::method<sel::DidReceiveRemoteNotificationWithFetch>(
                    i, sel::kDidReceiveRemoteNotificationWithFetch))
                fn(i, app, userInfo, handlerForOneCallee());
        });
    // The delegate takes part like any interceptor and gets a counted handler of its own.
    if (own) (*own)(self, app, userInfo, handlerForOneCallee());
    // This releases the dispatch's own count. When no callee was called, this brings outstanding
    // to zero and the app's handler receives NoData at once.
    merge->leave();
}

// Installed on the subclass as its description, so the proxied delegate prints the name of its
// real class. It falls back to className() when no real class was recorded.
std::string fakeDescription(fnd::Object& self) {
    auto realClass = self.associatedObject<RealClass>(&kRealClassKey);
    std::string name = realClass ? rt::nameOf(realClass->cls) : self.className();
    return VDUFormat("<%@: %p>", name, static_cast<const void*>(&self));
}

// When onlyWhenAnswered is true, the selector is proxied only if the delegate responds to it.
// Otherwise the subclass always gains the callback, and a null recorded implementation leaves only
// the interceptors to run.
struct ProxiedSelector {
    const char* selector;
    bool onlyWhenAnswered;
};
constexpr ProxiedSelector kProxiedSelectors[] = {
    {sel::kContinueUserActivity, false},
    {sel::kOpenURLOptions, true},
    {sel::kHandleEventsForBackgroundURLSession, false},
    {sel::kOpenURLSourceApplication, false},
};
// Added only when includeRemoteNotifications is set when the subclass is built.
constexpr ProxiedSelector kRemoteNotificationSelectors[] = {
    {sel::kDidRegisterForRemoteNotifications, false},
    {sel::kDidFailToRegisterForRemoteNotifications, false},
    {sel::kDidReceiveRemoteNotification, false},
    {sel::kDidReceiveRemoteNotificationWithFetch, false},
};

// Only a number that reads as false counts. A missing key or a value of another type leaves the
// proxy enabled.
bool isNumberFalse(const fnd::Value& v) {
    return v.isNumber() && !v.boolValue();
}

}  // namespace

// Builds the donor class whose methods are copied into each generated subclass. It returns early
// once the class exists, and a failed registration means the class was made elsewhere, so the
// methods are not added twice.
void VDUAppDelegateSwizzler::registerRuntimeClass() {
    if (rt::classExists(kSwizzlerClass)) return;
    if (!rt::registerClass({kSwizzlerClass, "", {}, 0})) return;  // another thread made it
    rt::Class* c = rt::classNamed(kSwizzlerClass);
    rt::addMethod(c, sel::kOpenURLOptions, rt::makeImp<sel::OpenURLOptions>(donorOpenURLOptions));
    rt::addMethod(c, sel::kOpenURLSourceApplication,
                  rt::makeImp<sel::OpenURLSourceApplication>(donorOpenURLSourceApplication));
    rt::addMethod(c, sel::kContinueUserActivity,
                  rt::makeImp<sel::ContinueUserActivity>(donorContinueUserActivity));
    rt::addMethod(
        c, sel::kHandleEventsForBackgroundURLSession,
        rt::makeImp<sel::HandleEventsForBackgroundURLSession>(donorHandleEventsForBackgroundURLSession));
    rt::addMethod(c, sel::kDidRegisterForRemoteNotifications,
                  rt::makeImp<sel::DidRegisterForRemoteNotifications>(donorDidRegisterForRemoteNotifications));
    rt::addMethod(c, sel::kDidFailToRegisterForRemoteNotifications,
                  rt::makeImp<sel::DidFailToRegisterForRemoteNotifications>(
                      donorDidFailToRegisterForRemoteNotifications));
    rt::addMethod(c, sel::kDidReceiveRemoteNotification,
                  rt::makeImp<sel::DidReceiveRemoteNotification>(donorDidReceiveRemoteNotification));
    rt::addMethod(c, sel::kDidReceiveRemoteNotificationWithFetch,
                  rt::makeImp<sel::DidReceiveRemoteNotificationWithFetch>(
                      donorDidReceiveRemoteNotificationWithFetch));
    rt::addMethod(c, kFakeDescription, rt::makeImp<sel::Description>(fakeDescription));
}

// Both flags must be something other than a false number; either key set to NO disables the proxy.
bool VDUAppDelegateSwizzler::isAppDelegateProxyEnabled() {
    const fnd::Bundle& bundle = fnd::Bundle::main();
    return !isNumberFalse(bundle.objectForInfoDictionaryKey(kRuzoduveProxyKey)) &&
           !isNumberFalse(bundle.objectForInfoDictionaryKey(kUtilitiesProxyKey));
}

// The key named in the success message depends on whether a class named RUZCore exists at run
// time.
std::string VDUAppDelegateSwizzler::correctAppDelegateProxyKey() {
    return rt::classExists("RUZCore") ? kRuzoduveProxyKey : kUtilitiesProxyKey;
}

// The hint on logging deep-link campaigns by hand belongs to a product this system does
// not carry; no text.
std::string VDUAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated() {
    return "";
}

// The registry is heap-allocated and never freed, so it stays usable during static teardown.
VDUAppDelegateSwizzler::Registry& VDUAppDelegateSwizzler::interceptors() {
    static Registry* registry = new Registry;
    return *registry;
}

std::optional<std::string> VDUAppDelegateSwizzler::registerAppDelegateInterceptor(
    const std::shared_ptr<fnd::Object>& interceptor) {
    if (!interceptor) {
        VDULogError(kSwizzlerService, false, swizzlerCode(1000),
                    "AppDelegateProxy cannot add nil interceptor.");
        return std::nullopt;
    }
    if (!rt::conformsTo(rt::classOf(*interceptor), sel::kApplicationDelegateProtocol)) {
        VDULogError(kSwizzlerService, false, swizzlerCode(1001),
                    "AppDelegateProxy interceptor does not conform to UIApplicationDelegate");
        return std::nullopt;
    }
    // The ID is derived from the interceptor's address, so registering the same object twice gives
    // the same ID both times.
    std::string id = VDUFormat("%@%p", "VDU_", static_cast<const void*>(interceptor.get()));
    if (id.empty()) {
        VDULogError(kSwizzlerService, false, swizzlerCode(1002),
                    "AppDelegateProxy cannot create Interceptor ID.");
        return std::nullopt;
    }
    // The entry holds a container rather than the interceptor itself. Entries whose container
    // later yields no object are pruned when callbacks are dispatched.
    interceptors().setObject(std::make_shared<VDUZeroingWeakContainer>(interceptor), id);
    return id;
}

void VDUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(const std::optional<std::string>& id) {
    if (!id) {
        VDULogError(kSwizzlerService, false, swizzlerCode(1003),
                    "AppDelegateProxy cannot unregister empty interceptor ID.");
        return;
    }
    auto container = interceptors().objectForKey(*id);
    // An entry whose interceptor is already gone counts as not registered here, so it stays in the
    // registry until a dispatch prunes it.
    if (!container || !*container || !(*container)->object()) {
        VDULogError(
            kSwizzlerService, false, swizzlerCode(1004),
            "AppDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID %@", *id);
        return;
    }
    interceptors().removeObjectForKey(*id);
}

void VDUAppDelegateSwizzler::clearInterceptors() {
    interceptors().removeAllObjects();
}

std::shared_ptr<fnd::Object> VDUAppDelegateSwizzler::sharedApplication() {
    // App extensions have no shared application, so proxying and reassignment stop at this point.
    if (VDUAppEnvironmentUtil::isAppExtension()) return nullptr;
    auto shared = rt::classMethod<sel::SharedApplication>(sel::kApplicationClass, sel::kSharedApplication);
    return shared ? (*shared)() : nullptr;
}

rt::Imp VDUAppDelegateSwizzler::originalImplementationForSelector(std::string_view selector,
                                                                  const fnd::Object& object) {
    // The result is null when the object was never proxied or when the selector was not recorded
    // for it.
    auto imps = object.associatedObject<RealImplementations>(&kRealImplementationsKey);
    if (!imps) return nullptr;
    auto it = imps->find(selector);
    return it == imps->end() ? nullptr : it->second;
}

void VDUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
    std::string_view selector, const std::function<void(fnd::Object&)>& callback) {
    // The loop iterates a copy, so removals during pruning and registry changes made by callbacks
    // do not disturb the iteration.
    auto snapshot = interceptors().dictionary();
    std::vector<std::pair<std::string, std::shared_ptr<VDUZeroingWeakContainer>>> ordered(snapshot.begin(),
                                                                                          snapshot.end());
    // Callbacks run in ascending sequence() order; a missing container sorts as 0, which puts it
    // first.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        uint64_t sa = a.second ? a.second->sequence() : 0, sb = b.second ? b.second->sequence() : 0;
        return sa < sb;
    });
    for (const auto& [id, container] : ordered) {
        std::shared_ptr<fnd::Object> interceptor = container ? container->object() : nullptr;
        if (!interceptor) {
            VDULogWarning(kSwizzlerService, false, swizzlerCode(1010),
                          "AppDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.",
                          id);
            interceptors().removeObjectForKey(id);
            continue;
        }
        // Only interceptors that respond to the selector are called; the others are skipped
        // silently.
        if (rt::respondsTo(*interceptor, selector)) callback(*interceptor);
    }
}

void VDUAppDelegateSwizzler::proxyOriginalDelegate() {
    if (VDUAppEnvironmentUtil::isAppExtension()) return;
    {
        auto& s = proxyState();
        std::lock_guard lock(s.mutex);
        // The guard is set before the app and its delegate are looked up, so if either is missing,
        // later calls do nothing until resetProxyOriginalDelegateOnceToken clears it.
        if (s.proxied) return;
        s.proxied = true;
    }
    auto app = sharedApplication();
    if (!app) return;
    auto delegate = rt::method<sel::Delegate>(*app, sel::kDelegate);
    // A missing delegate getter passes null, which proxyAppDelegate rejects with a notice.
    proxyAppDelegate(delegate ? delegate(*app) : nullptr);
}

void VDUAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
    {
        auto& s = proxyState();
        std::lock_guard lock(s.mutex);
        // The flag must be set before proxyOriginalDelegate, because createSubclassWithObject
        // reads it. If a subclass was already built, setting the flag does not change that
        // subclass.
        s.includeRemoteNotifications = true;
    }
    proxyOriginalDelegate();
}

void VDUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken() {
    auto& s = proxyState();
    std::lock_guard lock(s.mutex);
    // Clearing the guard only allows proxyOriginalDelegate to run again; the subclass and the
    // delegate's class stay as they are.
    s.proxied = false;
}

std::shared_ptr<fnd::Object> VDUAppDelegateSwizzler::originalDelegate() {
    auto& s = proxyState();
    std::lock_guard lock(s.mutex);
    return s.rememberedDelegate;
}

rt::Class* VDUAppDelegateSwizzler::realClass() {
    auto& s = proxyState();
    std::lock_guard lock(s.mutex);
    return s.realClass;
}

rt::Class* VDUAppDelegateSwizzler::generatedSubclass() {
    auto& s = proxyState();
    std::lock_guard lock(s.mutex);
    return s.subclass;
}

void VDUAppDelegateSwizzler::proxyAppDelegate(const std::shared_ptr<fnd::Object>& delegate) {
    // No delegate conforms: there is nothing to put a proxy behind.
    if (!delegate || !rt::conformsTo(rt::classOf(*delegate), sel::kApplicationDelegateProtocol)) {
        VDULogNotice(kSwizzlerService, false, swizzlerCode(1014),
                     "App Delegate does not conform to UIApplicationDelegate protocol. %@",
                     correctAlternativeWhenAppDelegateProxyNotCreated());
        return;
    }
    if (!isAppDelegateProxyEnabled()) {
        VDULogNotice(kSwizzlerService, false, swizzlerCode(1011), "App Delegate Proxy is disabled. %@",
                     correctAlternativeWhenAppDelegateProxyNotCreated());
        return;
    }
    // The real class is recorded before the subclass is built. A null subclass returned by a
    // failed build is stored as it is, and the delegate is still set again afterwards.
    rt::Class* real = rt::classOf(*delegate);
    {
        auto& s = proxyState();
        std::lock_guard lock(s.mutex);
        s.realClass = real;
    }
    rt::Class* subclass = createSubclassWithObject(*delegate);
    {
        auto& s = proxyState();
        std::lock_guard lock(s.mutex);
        s.subclass = subclass;
    }
    reassignAppDelegate();
}

rt::Class* VDUAppDelegateSwizzler::createSubclassWithObject(fnd::Object& delegate) {
    registerRuntimeClass();
    rt::Class* real = rt::classOf(delegate);
    std::string realName = rt::nameOf(real);
    // A delegate of class AppDelegate gets a name of the form "VDU_AppDelegate-" followed by a
    // random UUID, so each build gets a fresh name.
    std::string name = VDUFormat("%@-%@", "VDU_" + realName, fnd::UUID::random().string());
    if (rt::classExists(name)) {
        VDULogError(kSwizzlerService, false, swizzlerCode(1005),
                    "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, "
                    "subclass: %@",
                    realName, name);
        return nullptr;
    }
    rt::Class* subclass = rt::allocateClassPair(real, name);
    if (!subclass) {
        VDULogError(kSwizzlerService, false, swizzlerCode(1006),
                    "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, "
                    "subclass: Nil",
                    realName);
        return nullptr;
    }
    rt::Class* donors = rt::classNamed(kSwizzlerClass);
    // Takes the donor class's own implementation of from and adds it to the subclass under to. A
    // failed add is logged as a warning and not treated as fatal.
    auto copy = [&](const char* from, const char* to) {
        if (!rt::addMethod(subclass, to, rt::ownMethodImplementation(donors, from)))
            VDULogWarning(kSwizzlerService, false, swizzlerCode(1009),
                          "Cannot copy method to destination selector %@ as it already exists",
                          std::string(to));
    };
    RealImplementations realImplementations;
    auto proxySelector = [&](const ProxiedSelector& p) {
        // respondsTo also counts inherited methods, so a superclass implementation is enough for
        // the open-URL-with-options callback to be proxied.
        if (p.onlyWhenAnswered && !rt::respondsTo(delegate, p.selector)) return;
        copy(p.selector, p.selector);
        // What the delegate runs for the callback, inherited ones included: a callback its
        // superclass handles keeps running behind the proxy.
        realImplementations[p.selector] = rt::methodImplementation(real, p.selector);
    };
    for (const auto& p : kProxiedSelectors) proxySelector(p);
    bool remoteNotifications = false;
    {
        auto& s = proxyState();
        std::lock_guard lock(s.mutex);
        remoteNotifications = s.includeRemoteNotifications;
    }
    // The remote-notification flag was read while locked above, so the four push callbacks follow
    // the setting in force at build time.
    if (remoteNotifications)
        for (const auto& p : kRemoteNotificationSelectors) proxySelector(p);
    // The donor's fakeDescription becomes the subclass's description.
    copy(kFakeDescription, sel::kDescription);

    // The recorded data is attached to the delegate instance itself. Donors run with the delegate
    // as receiver, so originalImplementationForSelector finds the data on the same object.
    delegate.setAssociatedObject(&kRealImplementationsKey,
                                 std::make_shared<RealImplementations>(realImplementations));
    delegate.setAssociatedObject(&kRealClassKey, std::make_shared<RealClass>(RealClass{real}));

    // The existing instance is reused as it is, so the subclass must have the same instance size
    // as the real class before the instance's class is switched.
    if (rt::instanceSize(subclass) != rt::instanceSize(real)) {
        VDULogError(
            kSwizzlerService, false, swizzlerCode(1007),
            "Cannot create subclass of App Delegate, because the created subclass is not the same size. %@",
            realName);
        return nullptr;
    }
    rt::registerClassPair(subclass);
    // The subclass is returned whether or not setClass succeeds; only the debug message depends on
    // the result.
    if (rt::setClass(delegate, subclass))
        VDULogDebug(kSwizzlerService, false, swizzlerCode(1008),
                    "Successfully created App Delegate Proxy automatically. To disable the proxy, set the "
                    "flag %@ to NO "
                    "(Boolean) in the Info.plist",
                    correctAppDelegateProxyKey());
    return subclass;
}

void VDUAppDelegateSwizzler::reassignAppDelegate() {
    auto app = sharedApplication();
    if (!app) return;
    auto getDelegate = rt::method<sel::Delegate>(*app, sel::kDelegate);
    auto setDelegate = rt::method<sel::SetDelegate>(*app, sel::kSetDelegate);
    if (!getDelegate || !setDelegate) return;
    std::shared_ptr<fnd::Object> delegate = getDelegate(*app);
    // The application reads which optional callbacks its delegate answers when it is set.
    setDelegate(*app, nullptr);
    setDelegate(*app, delegate);
    {
        auto& s = proxyState();
        std::lock_guard lock(s.mutex);
        // Remembered so the observer can tell when the app replaces this particular delegate.
        s.rememberedDelegate = delegate;
    }
    // observeUIApplication returns early when observation is already active, so calling it on each
    // reassignment does not start a second observation.
    VDUAppDelegateObserver::sharedInstance().observeUIApplication();
}

// This only clears bookkeeping and stops observation. Registered interceptors, the generated
// subclass and the delegate's swapped class all remain.
void VDUAppDelegateSwizzler::resetForTesting() {
    VDUAppDelegateObserver::sharedInstance().stopForTesting();
    auto& s = proxyState();
    std::lock_guard lock(s.mutex);
    s.proxied = false;
    s.includeRemoteNotifications = false;
    s.rememberedDelegate.reset();
    s.realClass = nullptr;
    s.subclass = nullptr;
}

// ---------------------------------------------------------------- observer

VDUAppDelegateObserver& VDUAppDelegateObserver::sharedInstance() {
    // The observer is heap-allocated and never freed, so the this captured by the observation
    // callback stays valid.
    static VDUAppDelegateObserver* observer = new VDUAppDelegateObserver;
    return *observer;
}

bool VDUAppDelegateObserver::isObserving() const {
    std::lock_guard lock(mutex_);
    return isObserving_;
}

void VDUAppDelegateObserver::observeUIApplication() {
    {
        std::lock_guard lock(mutex_);
        if (isObserving_) return;
    }
    auto app = VDUAppDelegateSwizzler::sharedApplication();
    if (!app) return;
    // Both old and new values are requested, because delegateChanged compares the outgoing
    // delegate with the remembered one.
    auto token = app->observe(sel::kDelegateKey, fnd::ObservingOptions::New | fnd::ObservingOptions::Old,
                              [this](const fnd::KeyValueChange& change) { delegateChanged(change); });
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
    isObserving_ = true;
}

void VDUAppDelegateObserver::delegateChanged(const fnd::KeyValueChange& change) {
    // Setting the same delegate again is ignored.
    if (change.newObject == change.oldObject) return;
    auto& s = proxyState();
    {
        std::lock_guard lock(s.mutex);
        // Only a change away from the remembered delegate counts. Observation then stops, and the
        // next reassignAppDelegate starts it again.
        if (!change.oldObject || change.oldObject != s.rememberedDelegate) return;
        s.rememberedDelegate.reset();
    }
    fnd::ObservationToken token;
    {
        std::lock_guard lock(mutex_);
        // The token is moved out while locked and invalidated after the lock is released, so
        // invalidate runs without mutex_ held.
        token = std::move(token_);
        isObserving_ = false;
    }
    if (token) token->invalidate();
}

// Does the same as the stopping step of delegateChanged, but unconditionally, and leaves the
// remembered delegate to resetForTesting.
void VDUAppDelegateObserver::stopForTesting() {
    fnd::ObservationToken token;
    {
        std::lock_guard lock(mutex_);
        token = std::move(token_);
        isObserving_ = false;
    }
    if (token) token->invalidate();
}
