// The entry point: runs the application's main loop with LarkspanAppDelegate.
//
//   larkspan [file-or-url ...]
//
// Files and URLs on the command line are handed to the app to open. When Larkspan is
// already running, they are handed to that instance instead and this one exits.
//
// The player shows itself to the desktop's media controls (MPRIS on the session bus)
// from the main loop's first passes, and keeps the screen on through the desktop's
// screen-saver service and chooses files in the desktop's file chooser; without a session
// bus it runs as before.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/ApplicationRelays.h"
#include "app/player/EngineHost.h"
#include "app/LarkspanAppDelegate.h"
#include "app/player/PavirelWiring.h"
#include "app/player/PlayerScreenView.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "platform/audio/DeviceWatcher.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/BundleLocation.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/LaunchHeap.h"
#include "platform/foundation/LaunchTrace.h"
#include "platform/media/FileChooserPortal.h"
#include "platform/media/MprisService.h"
#include "platform/media/ScreenSaverInhibitor.h"
#include "platform/media/SessionBus.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/DocumentPicker.h"
#include "platform/ui/Image.h"
#include "platform/ui/TextLayout.h"
#include "analytics/api/RUZAnalytics.h"
#include "platform/dispatch/BackgroundTasks.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/WorkerThreads.h"
#include "ruzoduve/RuzoduveClassLoad.h"
#if defined(LK_TEST_CRASH)
#include "app/main/LarkspanTestCrash.h"
#include "app/main/LarkspanTestInput.h"
#include "app/main/LarkspanTestStore.h"
#endif

namespace {
// How long the quit waits for background tasks to end, then for worker items still running.
constexpr double kLarkspanExitTaskSeconds = 5.0;
constexpr double kLarkspanExitDrainSeconds = 2.0;

// The factor on those bounds: 1, or in the tests' build LARKSPAN_TEST_QUIT_PATIENCE (at
// least 1). A test that checks that the quit cuts nothing short while nothing hangs then
// does not fail because a starved machine ran the quit's own work slowly.
double quitPatience() {
#if defined(LK_TEST_CRASH)
    if (const char* factor = std::getenv("LARKSPAN_TEST_QUIT_PATIENCE"); factor && *factor)
        return std::max(1.0, std::atof(factor));
#endif
    return 1.0;
}
}  // namespace

int main(int argc, char** argv) {
    // While the process still has one thread: the player uses a session bus only when one
    // runs, and no library may fork a bus launcher for it (the display's set-up would).
    media::SessionBus::keepLibrariesFromLaunchingOne();
    fnd::LaunchTrace::mark("main");
    // Before the launch allocates: its window, views and surfaces then come from huge pages.
    fnd::LaunchHeap::prepare();
    // The fonts are loaded on a worker while the SDKs and the display come up; the player
    // screen's first label finds them ready.
    ui::TextLayout::prepareInBackground(PlayerScreenView::labelFonts());
    // The quit's stages are marked too (LARKSPAN_LAUNCH_TRACE). This one runs after the exit
    // handlers registered from here on: what follows it is the teardown of what was made
    // before main and, in a sanitized build, the leak check.
    std::atexit([] { fnd::LaunchTrace::mark("quit-exit-handlers-run"); });
    // The engine's FFT plans are searched for on a worker while the main thread starts the
    // SDKs and the display; the player screen's set-up then only looks them up.
    EngineHost::prepareInBackground();
    // The bundle shipped beside the program (the build's staged one, or the installed
    // prefix's share/larkspan), unless one is named.
    const char* named = std::getenv("LARKSPAN_RESOURCES");
    if (const std::string shipped = fnd::BundleLocation::besideRunningExecutable(); (!named || !*named) && !shipped.empty()) {
        fnd::Bundle::setMainResourcePath(shipped);
        if (const char* images = std::getenv("LARKSPAN_BUNDLE"); !images || !*images) ui::Image::setSearchPaths({shipped});
    }
    RuzoduveLoadClasses();
    fnd::LaunchTrace::mark("sdk-classes-loaded");
#if defined(LK_TEST_CRASH)
    installLarkspanTestCrash();
    installLarkspanTestStore();
    installLarkspanTestInput();
#endif
    // Analytics registers itself by name; the core's configure at the end of launch starts it.
    RUZAnalytics::load();
    fnd::LaunchTrace::mark("analytics-loaded");
    installApplicationRelays();
    media::MprisService::shared().start();
    // "Keep Screen On" asks the desktop's screen-saver service, else the display's switch.
    ui::Application::shared().setScreenKeeper(
        [](bool keepOn) { media::ScreenSaverInhibitor::shared().setKeepScreenOn(keepOn); });
    // Files are chosen in the desktop's own chooser where it has one (the portal).
    ui::DocumentPicker::setDesktopChooser(std::make_shared<media::FileChooserPortal>());
    // Once the app runs (not in a launch that hands its files over), audio devices plugged
    // in or removed become the session's route changes.
    fnd::NotificationCenter::defaultCenter().addObserver(ui::kApplicationDidFinishLaunchingNotification, nullptr,
                                                         [](const fnd::Notification&) { audio::DeviceWatcher::shared().start(); });
    fnd::LaunchTrace::mark("media-controls-started");
    const int status = ui::applicationMain(argc, argv, std::make_shared<LarkspanAppDelegate>());
    audio::DeviceWatcher::shared().stop();
    fnd::LaunchTrace::mark("quit-device-watcher-stopped");
    // Work begun as a background task at resign time (an upload really under way) gets a
    // bounded time to finish before the process ends; every task ends by itself once its
    // work has concluded, so with nothing in flight this returns at once. What is left
    // then is named and expired (its data stays queued on disk for the next launch).
    auto& tasks = dispatch::BackgroundTasks::shared();
    // The last task usually ends on a worker thread: the loop hears of it at once.
    tasks.setObserver([](size_t active) {
        if (active == 0) dispatch::RunLoop::main().wakeUp();
    });
    const double patience = quitPatience();
    dispatch::RunLoop::main().runUntil([&] { return tasks.activeCount() == 0; }, kLarkspanExitTaskSeconds * patience);
    tasks.setObserver({});
    for (const std::string& name : tasks.activeNames())
        fnd::log(fnd::LogLevel::Notice, "larkspan: background task still running at exit, expired: " + name);
    tasks.expireAll();
    fnd::LaunchTrace::mark("quit-background-tasks-ended");
    // Exit handlers must not destroy what a thread still uses: shared instances are never
    // destroyed, and here the work that reaches them ends. The sound stops (the device and
    // refill threads render from the engine); worker items in flight get a bounded time to
    // finish (an upload to a silent server does not hold up the quit), then no further item
    // starts.
    if (auto& engine = EngineState::shared(); engine.output) engine.output->stop();
    fnd::LaunchTrace::mark("quit-output-stopped");
    if (!dispatch::WorkerThreads::finishForExit(kLarkspanExitDrainSeconds * patience)) {
        std::string running;
        for (const std::string& label : dispatch::WorkerThreads::runningWork())
            running += (running.empty() ? "" : ", ") + label;
        fnd::log(fnd::LogLevel::Notice, "larkspan: work still running at exit, held after " +
                                            fnd::format("%g", kLarkspanExitDrainSeconds * patience) +
                                            " s: " + (running.empty() ? "(ended meanwhile)" : running));
    }
    fnd::LaunchTrace::mark("quit-workers-finished");
    // The bus may have asked for the end with a status of its own.
    return status != 0 ? status : PavirelWiring::requestedExitStatus();
}
