// The entry point: runs the application's main loop with LarkspanAppDelegate.
//
//   larkspan [file-or-url ...]
//
// Files and URLs on the command line are handed to the app to open. When Larkspan is
// already running, they are handed to that instance instead and this one exits.
//
// The player shows itself to the desktop's media controls (MPRIS on the session bus)
// from the main loop's first passes; without a session bus it runs as before.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/ApplicationRelays.h"
#include "app/LarkspanAppDelegate.h"
#include "app/player/PavirelWiring.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/LaunchTrace.h"
#include "platform/media/MprisService.h"
#include "platform/ui/ApplicationMain.h"
#include "analytics/api/RUZAnalytics.h"
#include "platform/dispatch/BackgroundTasks.h"
#include "platform/dispatch/RunLoop.h"
#include "ruzoduve/RuzoduveClassLoad.h"
#if defined(LK_TEST_CRASH)
#include "app/main/LarkspanTestCrash.h"
#include "app/main/LarkspanTestStore.h"
#endif

int main(int argc, char** argv) {
    fnd::LaunchTrace::mark("main");
    // The build's staged bundle (resources plus build tokens), unless one is named.
    const char* named = std::getenv("LARKSPAN_RESOURCES");
    const std::string staged = std::string(LK_BINARY_DIR) + "/app/bundle";
    if ((!named || !*named) && std::filesystem::exists(staged + "/Info.plist"))
        fnd::Bundle::setMainResourcePath(staged);
    RuzoduveLoadClasses();
    fnd::LaunchTrace::mark("sdk-classes-loaded");
#if defined(LK_TEST_CRASH)
    installLarkspanTestCrash();
    installLarkspanTestStore();
#endif
    // Analytics registers itself by name; the core's configure at the end of launch starts it.
    RUZAnalytics::load();
    fnd::LaunchTrace::mark("analytics-loaded");
    installApplicationRelays();
    media::MprisService::shared().start();
    fnd::LaunchTrace::mark("media-controls-started");
    const int status = ui::applicationMain(argc, argv, std::make_shared<LarkspanAppDelegate>());
    // Work begun as a background task at resign time (the analytics upload among it) gets a
    // bounded time to finish before the process ends; what is left then is expired.
    auto& tasks = dispatch::BackgroundTasks::shared();
    dispatch::RunLoop::main().runUntil([&] { return tasks.activeCount() == 0; }, 5.0);
    tasks.expireAll();
    // The bus may have asked for the end with a status of its own.
    return status != 0 ? status : PavirelWiring::requestedExitStatus();
}
