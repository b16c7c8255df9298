/*
 * Registers, once per process, a runtime class that conforms to the application-delegate protocol
 * and gives it four callbacks, then keeps one shared instance of that class. Both open-URL
 * callbacks parse the URL string and forward a parsed URL to VZAAnalytics::handleOpenURL. The
 * continue-activity callback first turns the activity dictionary into a deep link. Each URL
 * callback returns false and none of them keeps state, so the object only forwards. The
 * constructor registers the class before retyping itself, so constructing an instance is enough to
 * make the callbacks reachable.
 */
#include "analytics/api/VZAAppDelegateInterceptor.h"

#include <mutex>

#include "analytics/api/VZAAnalytics.h"
#include "analytics/identity/VZACampaignTracker.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "platform/ui/UserActivity.h"

namespace sel = ui::selectors;

namespace {

// When parsing yields nothing, the URL is dropped and analytics hears nothing of it.
void VZAAppDelegateInterceptorOpen(const std::string& url) {
    if (auto parsed = fnd::URL::parse(url)) VZAAnalytics::handleOpenURL(*parsed);
}

}  // namespace

void VZAAppDelegateInterceptor::registerRuntimeClass() {
    // call_once makes registration run a single time even if several constructors race on
    // different threads; later calls return at once without adding the methods again.
    static std::once_flag once;
    std::call_once(once, [] {
        // An existing class with this name is reused rather than registered again; the methods
        // below are added to it either way.
        if (!rt::classExists(kRuntimeClassName))
            rt::registerClass({kRuntimeClassName,
                               "",
                               {sel::kApplicationDelegateProtocol},
                               sizeof(VZAAppDelegateInterceptor)});
        // The lookup by name covers both cases: a class registered just now and one that already
        // existed.
        rt::Class* cls = rt::classNamed(kRuntimeClassName);
        rt::addMethod(cls, sel::kOpenURLOptions,
                      rt::makeImp<sel::OpenURLOptions>(
                          [](fnd::Object&, fnd::Object&, const std::string& url, const fnd::Dictionary&) {
                              VZAAppDelegateInterceptorOpen(url);
                              // Returning false leaves the delegate's answer to the app, so the
                              // app still handles the URL itself.
                              return false;
                          }));
        rt::addMethod(
            cls, sel::kOpenURLSourceApplication,
            rt::makeImp<sel::OpenURLSourceApplication>([](fnd::Object&, fnd::Object&, const std::string& url,
                                                          const std::string&, const fnd::Value&) {
                VZAAppDelegateInterceptorOpen(url);
                return false;
            }));
        // The completion handler is passed on and not called here; it runs only when the session's
        // events are over.
        rt::addMethod(cls, sel::kHandleEventsForBackgroundURLSession,
                      rt::makeImp<sel::HandleEventsForBackgroundURLSession>(
                          [](fnd::Object&, fnd::Object&, const std::string& identifier,
                             const std::function<void()>& completionHandler) {
                              VZAAnalytics::handleEventsForBackgroundURLSession(identifier,
                                                                                completionHandler);
                          }));
        rt::addMethod(cls, sel::kContinueUserActivity,
                      rt::makeImp<sel::ContinueUserActivity>([](fnd::Object&, fnd::Object&,
                                                                const fnd::Dictionary& dictionary,
                                                                const sel::RestorationHandler&) {
                          // A dictionary that does not form an activity becomes a null pointer for
                          // the deep-link lookup rather than an early return.
                          auto activity = ui::UserActivity::fromDictionary(dictionary);
                          auto url =
                              VZACampaignTracker::deepLinkFromUserActivity(activity ? &*activity : nullptr);
                          // A missing link, or one whose absolute string is empty, reports
                          // nothing. The restoration handler is never invoked.
                          if (url && !url->absoluteString().empty()) VZAAnalytics::handleOpenURL(*url);
                          return false;
                      }));
    });
}

VZAAppDelegateInterceptor::VZAAppDelegateInterceptor() {
    // Registration must come first, because classNamed below needs the class to exist before the
    // object is retyped.
    registerRuntimeClass();
    rt::setClass(*this, rt::classNamed(kRuntimeClassName));
}

// The shared_ptr is made with new and never deleted, so it survives static destruction; each call
// returns a copy that shares ownership of the same object.
std::shared_ptr<VZAAppDelegateInterceptor> VZAAppDelegateInterceptor::sharedInstance() {
    // Lives for the process: the proxy keeps interceptors weakly and never unregisters it.
    static auto* shared =
        new std::shared_ptr<VZAAppDelegateInterceptor>(std::make_shared<VZAAppDelegateInterceptor>());
    return *shared;
}
