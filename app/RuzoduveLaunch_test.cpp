// The app configures the Ruzoduve SDK last at launch, and each activation sends one core
// diagnostics event.

#include <mutex>

#include "app/testing/AppFixture.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/Window.h"
#include "ruzoduve/RuzoduveClassLoad.h"
#include "ruzoduve/core/RUZCoreDiagnostics.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/data_transport/ZVRCOREvent.h"
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"
#include "ruzoduve/data_transport/ZVRCORTransformer.h"
#include "ruzoduve/data_transport/testing/RecordingTransformer.h"
#include "ruzoduve/installations/VADAradovazivuvs.h"

namespace {

// Both tests share this fixture. The recorder and class loading are set up once for the whole
// suite, so events add up across tests and every count below is a difference from a value read
// before launch.
class RuzoduveLaunch : public apptest::AppFixture {
  protected:
    static void SetUpTestSuite() {
        // The recording transformer becomes the shared instance before RuzoduveLoadClasses runs,
        // so any event sent from then on is recorded by it.
        ZVRCORTransformer::setSharedInstance(events());
        RuzoduveLoadClasses();
    }
    static std::shared_ptr<rztest::RecordingTransformer> events() {
        // A function-local static: one recorder for the whole process, made on the first call and
        // returned by every later call.
        static auto e = std::make_shared<rztest::RecordingTransformer>();
        return e;
    }
    size_t eventsAfterActivation() {
        // Drains the clock, waits for diagnostics to go idle, then drains again, so work that the
        // diagnostics wait queued on the clock also runs before the events are counted.
        clock.runUntilIdle();
        RUZCoreDiagnostics::waitForIdle();
        clock.runUntilIdle();
        return events()->count();
    }
};

TEST_F(RuzoduveLaunch, ConfigureRunsLastAndEachActivationSendsOneEvent) {
    bool screenWasUp = false;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kVIROzoReadyToConfigureSDKNotification, VIROzo::classObject(), [&](const fnd::Notification&) {
            screenWasUp = delegate && delegate->window() && delegate->window()->isKeyWindow() &&
                          delegate->viewController() && delegate->viewController()->isViewLoaded();
        });
    // Read before launch because the recorder may already hold events from earlier tests in the
    // suite.
    const size_t before = events()->count();
    launch();
    // Removed before the test returns, because the observer's closure holds a reference to the
    // local screenWasUp.
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_TRUE(screenWasUp) << "configure comes after the window and the player screen";
    EXPECT_TRUE(VIROzo::isDefaultAppConfigured());
    EXPECT_TRUE(rt::classExists("VERErizuvidaziza"));
    // The app's options pass the installations checks: the component was made at configure.
    auto installations = VADAradovazivuvs::installations();
    ASSERT_TRUE(installations);
    EXPECT_EQ(installations->appName(), "__VIROZO_DEFAULT");

    EXPECT_EQ(eventsAfterActivation() - before, 1u) << "the launch's activation";
    // Going inactive and then active again is a second activation, which should add exactly one
    // event, giving a total of 2 since the launch.
    ui::Application::shared().setState(ui::Application::State::Inactive);
    ui::Application::shared().setState(ui::Application::State::Active);
    EXPECT_EQ(eventsAfterActivation() - before, 2u);
    auto last = events()->take().back();
    EXPECT_EQ(last->mappingID(), "137");
    EXPECT_EQ(last->target(), 1001);
}

TEST_F(RuzoduveLaunch, ClassLoadRegistersTheStorageForEveryTarget) {
    auto storages = ZVRCORRegistrar::sharedInstance()->targetToStorage();
    // Every one of these targets must map to the single shared flat-file storage, compared by
    // pointer after casting to the storage protocol.
    for (int64_t target : {999, 1000, 1001, 1002, 1003}) {
        ASSERT_TRUE(storages.count(target)) << target;
        EXPECT_EQ(storages.at(target), std::static_pointer_cast<ZVRCORStorageProtocol>(
                                           ZVRCORFlatFileStorage::sharedInstance()))
            << target;
    }
}

}  // namespace
