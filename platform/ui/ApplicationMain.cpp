/*
 * Turns the command line into absolute URL strings, settles which process owns the single-instance
 * socket, then runs the shared Application. Arguments are parsed first because a launch that hands
 * over to a running instance must pass its URLs on and exit with status 0 before any UI starts.
 * Otherwise receiveHandedOverURLs becomes the instance's handler, and a main-queue task delivers
 * the launch URLs. Both routes end in deliverOpenedURLs, which gives the delegate one URL at a
 * time.
 */
#include "platform/ui/ApplicationMain.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/SingleInstance.h"

namespace ui {

namespace {

// "scheme:" per the URL grammar: a letter, then letters, digits, '+', '-', '.'. A single
// letter is taken for a path ("C:" is not a scheme here).
bool hasScheme(const std::string& s) {
    // At least two characters must precede the colon, so "a:b" and "C:\x" are paths while "ab:x"
    // may be a scheme; text with no colon is never a scheme.
    size_t colon = s.find(':');
    if (colon == std::string::npos || colon < 2) return false;
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    // The characters after the first must be letters, digits, '+', '-' or '.': "git+ssh:x" passes,
    // while "my_app:x" fails on '_' and is treated as a path.
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> urlsFromArguments(const std::vector<std::string>& arguments, const std::string& cwd) {
    std::vector<std::string> out;
    // Options are only recognised until the first "--"; after it, "-x" is an ordinary path.
    bool options = true;
    for (const std::string& arg : arguments) {
        // Empty arguments are dropped before any test, which also keeps arg[0] in range below.
        if (arg.empty()) continue;
        if (options && arg == "--") {
            options = false;
            continue;
        }
        if (options && arg[0] == '-') continue;
        if (hasScheme(arg)) {
            // An argument that looks like a URL but that URL::parse rejects is logged and dropped,
            // never retried as a path.
            if (auto url = fnd::URL::parse(arg)) {
                out.push_back(url->absoluteString());
                continue;
            }
            fnd::logf(fnd::LogLevel::Error, "ui: ignoring argument that is not a URL: %s", arg.c_str());
            continue;
        }
        std::filesystem::path p(arg);
        // Paths are joined to cwd and lexically normalised, with no filesystem lookup: "../a/./b"
        // with cwd "/home/u/x" becomes "/home/u/a/b". With an empty cwd the path stays relative.
        if (p.is_relative()) p = std::filesystem::path(cwd) / p;
        out.push_back(fnd::URL::fileURL(p.lexically_normal().string()).absoluteString());
    }
    return out;
}

void deliverOpenedURLs(const std::vector<std::string>& urls, const std::string& source) {
    Application& app = Application::shared();
    for (const std::string& url : urls) {
        // This is checked before each URL, so with no delegate nothing is delivered, and if a
        // delivery clears the delegate the rest are dropped.
        if (!app.delegate()) return;
        bool handled = app.deliverOpenURL(url, fnd::Dictionary{{kOpenURLSourceKey, source}});
        if (!handled) fnd::logf(fnd::LogLevel::Info, "ui: the app did not open %s", url.c_str());
    }
}

void receiveHandedOverURLs(const std::vector<std::string>& urls) {
    // The app is raised before the loop, so it comes forward even when the handed-over list is
    // empty.
    Application::shared().raise();
    deliverOpenedURLs(urls, "second launch");
}

int applicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate,
                    const ApplicationMainOptions& options) {
    fnd::ProcessInfo::setArguments(argc, argv);
    std::vector<std::string> args;
    // argv[0] goes to ProcessInfo above but is never treated as a URL.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::error_code ec;
    // The error_code overload keeps a failing current_path from throwing; cwd is then empty.
    std::string cwd = std::filesystem::current_path(ec).string();
    std::vector<std::string> urls = urlsFromArguments(args, cwd);

    std::unique_ptr<SingleInstance> instance;
    if (!options.instanceName.empty()) {
        // A failure to acquire is only logged and the app runs alone. instance stays null unless
        // acquire filled it, which is why the handler below is installed only when it exists.
        auto role = SingleInstance::acquire(options.instanceName, urls, &instance);
        if (role && *role == SingleInstance::Role::HandedOver) {
            fnd::log(fnd::LogLevel::Info, "ui: handed the launch over to the running instance");
            return 0;
        }
        if (!role)
            fnd::logf(fnd::LogLevel::Error, "ui: running without the single-instance socket: %s",
                      role.error().localizedDescription().c_str());
    }
    if (instance)
        instance->setHandler(receiveHandedOverURLs);

    fnd::Dictionary launchOptions;
    // Only the first URL goes into the launch options; every URL, that one included, is still
    // delivered through openURL.
    if (!urls.empty()) launchOptions.set(kLaunchOptionsURLKey, urls.front());
    // Runs in the first pass of the main loop, after didFinishLaunching.
    dispatch::Queue::main().async([urls] { deliverOpenedURLs(urls, "launch"); });
    int status = Application::shared().run(std::move(delegate), std::move(launchOptions));
    instance.reset();
    return status;
}

}  // namespace ui
