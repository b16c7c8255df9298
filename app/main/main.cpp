// The entry point: runs the application's main loop with LarkspanAppDelegate.
//
//   larkspan [file-or-url]
//
// A file or URL on the command line is handed to the app to open.

#include <memory>
#include <string>

#include "app/LarkspanAppDelegate.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/ui/Application.h"

int main(int argc, char** argv) {
    fnd::ProcessInfo::setArguments(argc, argv);
    fnd::Dictionary launchOptions;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!arg.empty() && arg[0] != '-') {
            launchOptions.set(LarkspanAppDelegate::kLaunchOptionsURLKey, arg);
            break;
        }
    }
    return ui::Application::shared().run(std::make_shared<LarkspanAppDelegate>(), std::move(launchOptions));
}
