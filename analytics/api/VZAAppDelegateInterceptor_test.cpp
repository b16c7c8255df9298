/*
 * Tests the interceptor's runtime methods by looking them up by selector and calling them as the
 * app-delegate proxy would. SetUp installs an open-URL listener that records every URL the facade
 * reports. heard() settles pending work and then drains that record, so each check sees only the
 * URLs reported since the previous call. The cases cover both open-URL callbacks, a table of
 * continued activities, the hand-off of background-session events, and the proxy registering the
 * shared interceptor a single time.
 */
#include "analytics/api/VZAAppDelegateInterceptor.h"

#include <gtest/gtest.h>

#include "analytics/api/VZAAnalyticsEventListeners.h"
#include "analytics/api/VZAAnalyticsStartup.h"
#include "analytics/engine/MeasurementTestSupport.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "ruzoduve/utilities/VDUAppDelegateSwizzler.h"
#include "ruzoduve/utilities/VDUNetworkURLSession.h"

namespace {

namespace sel = ui::selectors;

// The interceptor called as the app-delegate proxy calls it, before analytics starts: opened
// URLs reach the facade (the open-URL listener hears them), and the app's answer is left
// to the app.
class VZAAppDelegateInterceptorTest : public VZAMeasurementTestBase {
  protected:
    // Startup and measurement are reset before the listener is installed, so each test starts from
    // the state before analytics starts.
    void SetUp() override {
        VZAMeasurementTestBase::SetUp();
        VZAAnalyticsStartup::resetForTesting();
        VZAMeasurement::resetSharedInstanceForTesting();
        VZAAnalyticsEventListeners::shared().setOpenURLListener([this](const fnd::URL& url) {
            // The listener may run off the test thread, so the record is guarded by the mutex.
            std::lock_guard lock(mutex_);
            heard_.push_back(url.absoluteString());
        });
        // Settling here drains work queued by the resets before the test body runs.
        settle();
    }
    void TearDown() override {
        // The listener is removed before base teardown, so later work cannot write into a
        // destroyed fixture.
        VZAAnalyticsEventListeners::shared().setOpenURLListener(nullptr);
        settle();
        VZAMeasurementTestBase::TearDown();
    }
    std::vector<std::string> heard() {
        settle();
        std::lock_guard lock(mutex_);
        // exchange returns the collected URLs and leaves the record empty for the next check.
        return std::exchange(heard_, {});
    }

    // This is the same process-wide instance the proxy registers; the last test compares against
    // it by address.
    std::shared_ptr<VZAAppDelegateInterceptor> interceptor_ = VZAAppDelegateInterceptor::sharedInstance();
    // A plain object passed as the application argument; the interceptor ignores it.
    fnd::Object application_;
    std::mutex mutex_;
    std::vector<std::string> heard_;
};

TEST_F(VZAAppDelegateInterceptorTest, OpenedURLsReachTheFacadeAndTheAppKeepsItsAnswer) {
    auto& self = *interceptor_;
    // The class must conform to the delegate protocol, or the proxy would not treat the object as
    // a delegate.
    ASSERT_TRUE(rt::conformsTo(rt::classOf(self), sel::kApplicationDelegateProtocol));
    const std::string song = "file:///home/player/Music/Nocturne.wav";
    auto options = rt::method<sel::OpenURLOptions>(self, sel::kOpenURLOptions);
    auto older = rt::method<sel::OpenURLSourceApplication>(self, sel::kOpenURLSourceApplication);
    ASSERT_TRUE(options && older);
    // The options dictionary is empty; the answer is false whatever the options hold.
    EXPECT_FALSE(options(self, application_, song, {}));
    EXPECT_FALSE(older(self, application_, "larkspan://open?utm_source=mail", "second launch", {}));
    // An empty URL still answers false but reports nothing, so only two URLs are expected below.
    EXPECT_FALSE(older(self, application_, "", "second launch", {})) << "no URL: nothing";
    // The URLs arrive in call order: the song first, then the second launch's link.
    EXPECT_EQ((std::vector<std::string>{song, "larkspan://open?utm_source=mail"}), heard());
}

TEST_F(VZAAppDelegateInterceptorTest, AContinuedWebActivityIsAnOpenedURL) {
    auto& self = *interceptor_;
    auto cont = rt::method<sel::ContinueUserActivity>(self, sel::kContinueUserActivity);
    ASSERT_TRUE(cont);
    bool restored = false;
    // The restoration handler only sets a flag, and the final check shows it is never called.
    auto restoration = [&](const std::vector<std::shared_ptr<fnd::Object>>&) { restored = true; };
    struct Row {
        const char* name;
        fnd::Dictionary activity;
        std::vector<std::string> heard;
    };
    // Only the first row, a web-browsing activity with a page URL, yields a URL. Another activity
    // type, a web activity without a page, and an activity with no type all yield nothing.
    const Row rows[] = {
        {"a web page",
         {{"activityType", fnd::Value(ui::UserActivity::kTypeBrowsingWeb)},
          {"webpageURL", fnd::Value("https://larkspan.invalid/song?utm_campaign=spring")}},
         {"https://larkspan.invalid/song?utm_campaign=spring"}},
        {"another kind of activity",
         {{"activityType", fnd::Value("com.larkspan.practice")},
          {"webpageURL", fnd::Value("https://larkspan.invalid/x")}},
         {}},
        {"a web activity without a page",
         {{"activityType", fnd::Value(ui::UserActivity::kTypeBrowsingWeb)}},
         {}},
        {"no activity type", {{"webpageURL", fnd::Value("https://larkspan.invalid/x")}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(cont(self, application_, row.activity, restoration));
        // heard() drains after each row, so one row's URL cannot show up under the next row.
        EXPECT_EQ(row.heard, heard());
    }
    EXPECT_FALSE(restored);
}

TEST_F(VZAAppDelegateInterceptorTest, BackgroundSessionEventsAreHandedToTheSessionsClient) {
    // The identifier carries the background-session prefix and is put in the fetcher map, so the
    // interceptor's hand-off finds this session.
    const std::string identifier = std::string(kVDUNetworkBackgroundSessionPrefix) + "-interceptor";
    auto session = VDUNetworkURLSession::make();
    VDUNetworkURLSession::setSessionInFetcherMap(session, identifier);
    auto& self = *interceptor_;
    auto events =
        rt::method<sel::HandleEventsForBackgroundURLSession>(self, sel::kHandleEventsForBackgroundURLSession);
    ASSERT_TRUE(events);
    int calls = 0;
    events(self, application_, identifier, [&] { ++calls; });
    settle();
    // The handler must wait until callSystemCompletionHandler below runs for this identifier.
    EXPECT_EQ(0, calls) << "called when the session's events are over, not before";
    session->callSystemCompletionHandler(identifier);
    settle();
    EXPECT_EQ(1, calls);
    // Removing the session from the map keeps it out of later tests.
    VDUNetworkURLSession::setSessionInFetcherMap(nullptr, identifier);
}

TEST_F(VZAAppDelegateInterceptorTest, TheProxyCallsTheFacadesInterceptor) {
    // Making the proxy twice checks that repeated creation still leaves the shared interceptor
    // registered once; the notification counts how many registered interceptors are that object.
    VZAAnalytics::createAppDelegateProxy();
    VZAAnalytics::createAppDelegateProxy();
    int seen = 0;
    VDUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(sel::kOpenURLSourceApplication,
                                                                 [&](fnd::Object& object) {
                                                                     if (&object == interceptor_.get())
                                                                         ++seen;
                                                                 });
    EXPECT_EQ(1, seen) << "registered once";
}

}  // namespace
