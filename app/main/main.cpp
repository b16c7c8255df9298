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
#include "platform/foundation/Log.h"
#include "platform/media/MprisService.h"
#include "platform/ui/ApplicationMain.h"
#include "analytics/api/RUZAnalytics.h"
#include "platform/dispatch/BackgroundTasks.h"
#include "platform/dispatch/RunLoop.h"
#include "ruzoduve/RuzoduveClassLoad.h"
#if defined(LK_TEST_CRASH)
#include "app/main/LarkspanTestCrash.h"
#include "app/main/LarkspanTestInput.h"
#include "app/main/LarkspanTestStore.h"
#endif

int main(int argc, char** argv) {
    // The build's staged bundle (resources plus build tokens), unless one is named.
    const char* named = std::getenv("LARKSPAN_RESOURCES");
    const std::string staged = std::string(LK_BINARY_DIR) + "/app/bundle";
    if ((!named || !*named) && std::filesystem::exists(staged + "/Info.plist"))
        fnd::Bundle::setMainResourcePath(staged);
    RuzoduveLoadClasses();
#if defined(LK_TEST_CRASH)
    installLarkspanTestCrash();
    installLarkspanTestStore();
    installLarkspanTestInput();
#endif
    // Analytics registers itself by name; the core's configure at the end of launch starts it.
    RUZAnalytics::load();
    installApplicationRelays();
    media::MprisService::shared().start();
    const int status = ui::applicationMain(argc, argv, std::make_shared<LarkspanAppDelegate>());
    // Work begun as a background task at resign time (an upload really under way) gets a
    // bounded time to finish before the process ends; every task ends by itself once its
    // work has concluded, so with nothing in flight this returns at once. What is left
    // then is named and expired (its data stays queued on disk for the next launch).
    auto& tasks = dispatch::BackgroundTasks::shared();
    // The last task usually ends on a worker thread: the loop hears of it at once.
    tasks.setObserver([](size_t active) {
        if (active == 0) dispatch::RunLoop::main().wakeUp();
    });
    dispatch::RunLoop::main().runUntil([&] { return tasks.activeCount() == 0; }, 5.0);
    tasks.setObserver({});
    for (const std::string& name : tasks.activeNames())
        fnd::log(fnd::LogLevel::Notice, "larkspan: background task still running at exit, expired: " + name);
    tasks.expireAll();
    // The bus may have asked for the end with a status of its own.
    return status != 0 ? status : PavirelWiring::requestedExitStatus();
}
