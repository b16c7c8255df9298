/*
 * Decides whether a URL can be opened and routes it. check() parses the text, lowercases the
 * scheme and looks it up first in the process-wide scheme table, then among http, https, mailto
 * and file; those four need a desktop opener, and a file URL also needs an existing path. open()
 * runs check() again, then either calls a registered handler at once and posts the completion to
 * the main queue, or hands the URL to Application::openURL, whose callback reports the result.
 * setOpener sets a flag so that hasDesktopOpener answers true for a test opener without searching
 * PATH for xdg-open.
 */
#include "platform/ui/URLLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"

namespace ui {

namespace {

std::map<std::string, URLLauncher::SchemeHandler>& schemes() {
    // The table is allocated on the heap and never destroyed, so lookups made during static
    // destruction still find a live map. registerScheme and unregisterScheme always store and
    // erase lowercased keys.
    static auto* table = new std::map<std::string, URLLauncher::SchemeHandler>();
    return *table;
}

// True while a non-empty opener set through setOpener is installed. It stands in for the PATH
// search for xdg-open.
bool gTestOpener = false;

std::string lowercased(std::string s) {
    // Passing each byte through unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

fnd::Error launcherError(int64_t code, const std::string& text) {
    return fnd::Error(kURLLauncherErrorDomain, code, text);
}

// A failure is logged even when there is no completion. The completion is posted to the main
// queue, so it never runs inside open() itself.
void complete(const URLLauncher::Completion& completion, fnd::Status status) {
    if (!status) fnd::logf(fnd::LogLevel::Info, "ui: %s", status.error().localizedDescription().c_str());
    if (completion) dispatch::Queue::main().async([completion, status] { completion(status); });
}

}  // namespace

bool URLLauncher::isProgramAvailable(const std::string& program) {
    if (program.empty()) return false;
    // A name that contains a slash is treated as a path and only checked for execute permission,
    // with no PATH search.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string dir;
    // PATH is split on ':' and empty entries are skipped, so "/usr/bin::/bin" tries /usr/bin, then
    // /bin. A directory that carries the program's name does not count, because the candidate must
    // be an executable regular file.
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

bool URLLauncher::hasDesktopOpener() { return gTestOpener || isProgramAvailable("xdg-open"); }

void URLLauncher::setOpener(std::function<bool(const std::string&)> opener) {
    gTestOpener = static_cast<bool>(opener);
    Application::shared().setURLOpener(std::move(opener));
}

void URLLauncher::registerScheme(const std::string& scheme, SchemeHandler handler) {
    schemes()[lowercased(scheme)] = std::move(handler);
}

void URLLauncher::unregisterScheme(const std::string& scheme) {
    schemes().erase(lowercased(scheme));
}

fnd::Status URLLauncher::check(const std::string& text) {
    auto url = fnd::URL::parse(text);
    // Text that does not parse and a URL without a scheme both give kNotAURL, and the message
    // quotes the raw text.
    if (!url || url->scheme().empty()) return launcherError(kNotAURL, "\"" + text + "\" is not a URL");
    std::string scheme = lowercased(url->scheme());
    // A registered scheme takes precedence over the built-in ones. Registering "https", for
    // example, keeps web links in the process and skips the opener check.
    if (schemes().count(scheme)) return {};
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "file") {
        if (scheme == "file") {
            std::string path = url->path();
            struct stat st;
            // Only whether the path can be stat'ed is checked, not its type or its permissions.
            if (path.empty() || ::stat(path.c_str(), &st) != 0)
                return launcherError(kFileMissing, "The file " + path + " does not exist");
        }
        if (!hasDesktopOpener())
            return launcherError(kNoOpener, "No program opens " + scheme + " URLs here (xdg-open is missing)");
        return {};
    }
    // The message shows the scheme as the caller wrote it, not lowercased.
    return launcherError(kUnsupportedScheme, "No application is registered for URL scheme '" + url->scheme() + "'");
}

bool URLLauncher::canOpen(const std::string& url) { return check(url).ok(); }

void URLLauncher::open(const std::string& text, Completion completion) {
    fnd::Status ok = check(text);
    if (!ok) return complete(completion, ok);
    // check() has just accepted this same text with a non-empty scheme, and the dereference below
    // relies on that.
    auto url = fnd::URL::parse(text);
    auto it = schemes().find(lowercased(url->scheme()));
    if (it != schemes().end()) {
        // The handler is copied out of the table before it is called.
        SchemeHandler handler = it->second;
        bool handled = handler && handler(text);
        return complete(completion, handled ? fnd::Status{} : launcherError(kFailed, "The app could not open " + text));
    }
    // The desktop route reports through Application's callback rather than complete(), so the
    // completion runs whenever that callback runs, and the failure is logged here instead.
    Application::shared().openURL(text, [completion, text](bool handed) {
        fnd::Status status;
        if (!handed) status = launcherError(kFailed, "The desktop could not open " + text);
        if (!status) fnd::logf(fnd::LogLevel::Info, "ui: %s", status.error().localizedDescription().c_str());
        if (completion) completion(status);
    });
}

}  // namespace ui
