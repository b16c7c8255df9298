#pragma once
// ui::applicationMain — the app's entry point on the desktop: hands the command line to
// the process info, makes this the one running instance (a second launch hands its files
// and URLs to the first and exits), and runs the application with the delegate.
//
// Command-line arguments that are not options become URLs: "scheme:..." text with a
// scheme as is, anything else a path (relative to the working directory) turned into a
// file URL. Options ("-name", "--name") are skipped, "--" ends them.
//
// URLs given at launch: the first is in the launch options under kLaunchOptionsURLKey, and
// every one then reaches the delegate's openURL() (options: kOpenURLSourceKey = "launch")
// in the main loop's first pass, after didFinishLaunching. URLs handed over by a later launch reach openURL()
// with kOpenURLSourceKey = "second launch".

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ApplicationDelegate.h"

namespace ui {

inline constexpr const char* kLaunchOptionsURLKey = "url";
inline constexpr const char* kOpenURLSourceKey = "source";

struct ApplicationMainOptions {
    // Name of the single-instance socket ("" runs without one: every launch is separate).
    std::string instanceName = "larkspan";
};

int applicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate,
                    const ApplicationMainOptions& options = {});

// The URLs the arguments name (argv[0] excluded), resolving paths against `cwd`.
std::vector<std::string> urlsFromArguments(const std::vector<std::string>& arguments, const std::string& cwd);

// Hands each URL to the application's delegate, as launch and hand-over do.
void deliverOpenedURLs(const std::vector<std::string>& urls, const std::string& source);

// What the running instance does with URLs a later launch handed over: raises its window,
// becomes active and delivers them (source "second launch").
void receiveHandedOverURLs(const std::vector<std::string>& urls);

}  // namespace ui
