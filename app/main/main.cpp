// The entry point: runs the application's main loop with LarkspanAppDelegate.
//
//   larkspan [file-or-url ...]
//
// Files and URLs on the command line are handed to the app to open. When Larkspan is
// already running, they are handed to that instance instead and this one exits.

#include <memory>

#include "app/LarkspanAppDelegate.h"
#include "platform/ui/ApplicationMain.h"

int main(int argc, char** argv) { return ui::applicationMain(argc, argv, std::make_shared<LarkspanAppDelegate>()); }
