#pragma once
// VDUAppDelegateSwizzler — lets SDK components see the app delegate's callbacks (opened
// URLs, continued user activities, background URL-session events) before the app's own
// code, without the app forwarding them.
//
// proxyOriginalDelegate() changes the class of the shared application's delegate, in
// place, to a generated subclass "VDU_<Class>-<UUID>" whose added callbacks call every
// registered interceptor (in registration order) and then the delegate's own
// implementation, inherited ones included. The callbacks answering a bool answer the OR
// of all. The delegate keeps describing itself as its own class.
//
// What a caller may rely on:
// - Interceptors are held weakly and must adopt the application-delegate protocol; one
//   destroyed without unregistering is dropped at the next callback. Registering the same
//   object again yields the same ID.
// - Proxying happens at most once per process, never in an app extension, and only while
//   both Info.plist switches ("VodadeUtilitiesAppDelegateProxyEnabled",
//   "RuzoduveAppDelegateProxyEnabled") are not a number with the value false. Every
//   failure leaves the delegate working unchanged; nothing is thrown.
// - After the app sets another delegate, callbacks reach only the new one.
// - Registration from any thread; callbacks run where the application calls its
//   delegate, each on a snapshot of the registry.
// The class side is the interface; the donor callbacks are the runtime class
// "VDUAppDelegateSwizzler"'s instance methods.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/Runtime.h"
#include "ruzoduve/utilities/VDUMutableDictionary.h"
#include "ruzoduve/utilities/VDUZeroingWeakContainer.h"

class VDUAppDelegateSwizzler {
  public:
    using Registry = VDUMutableDictionary<std::string, std::shared_ptr<VDUZeroingWeakContainer>>;

    static bool isAppDelegateProxyEnabled();
    static void proxyOriginalDelegate();
    // The same, the subclass also taking the four remote-notification callbacks (device
    // token, registration failure, a notification with and without a fetch handler). For
    // the fetch callback every callee gets a handler of its own and the app's handler runs
    // once, after the last answered: new data when any callee had some, failed only when
    // every one failed, else no data. Call it instead of proxyOriginalDelegate(): once the
    // delegate is proxied, neither form changes it again.
    static void proxyOriginalDelegateIncludingAPNSMethods();
    // The new interceptor's ID, or nullopt (logged) for a null or non-conforming one.
    static std::optional<std::string> registerAppDelegateInterceptor(
        const std::shared_ptr<fnd::Object>& interceptor);
    static void unregisterAppDelegateInterceptorWithID(const std::optional<std::string>& interceptorID);
    // The shared application, found by its class's registered name; null in an extension.
    static std::shared_ptr<fnd::Object> sharedApplication();
    // The delegate's own implementation recorded for the selector when it was proxied.
    static rt::Imp originalImplementationForSelector(std::string_view selector, const fnd::Object& object);
    // Calls `callback` with every live interceptor that answers the selector, in
    // registration order; drops (with a warning) the ones that are gone.
    static void notifyInterceptorsWithMethodSelector(std::string_view selector,
                                                     const std::function<void(fnd::Object&)>& callback);
    static std::string correctAppDelegateProxyKey();
    static std::string correctAlternativeWhenAppDelegateProxyNotCreated();
    static Registry& interceptors();

    // Not used by the SDKs; kept for completeness and tests.
    static void clearInterceptors();
    static void resetProxyOriginalDelegateOnceToken();
    static std::shared_ptr<fnd::Object> originalDelegate();

    // The steps of proxying, callable on their own.
    static void proxyAppDelegate(const std::shared_ptr<fnd::Object>& delegate);
    static rt::Class* createSubclassWithObject(fnd::Object& delegate);
    static void reassignAppDelegate();

    // Registers the runtime class carrying the donor callbacks (idempotent).
    static void registerRuntimeClass();

    // The real class and generated subclass of the proxied delegate (null before).
    static rt::Class* realClass();
    static rt::Class* generatedSubclass();
    // Forgets the remembered delegate, real class and subclass (tests).
    static void resetForTesting();
};

// Watches the shared application's "delegate": when the app replaces the proxied delegate,
// the proxy forgets it and stops watching.
class VDUAppDelegateObserver {
  public:
    static VDUAppDelegateObserver& sharedInstance();
    void observeUIApplication();
    bool isObserving() const;
    void stopForTesting();

  private:
    void delegateChanged(const fnd::KeyValueChange& change);
    mutable std::mutex mutex_;
    bool isObserving_ = false;
    fnd::ObservationToken token_;
};
