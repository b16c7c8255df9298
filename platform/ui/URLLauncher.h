#pragma once
// ui::URLLauncher — asks whether a URL can be opened outside the app and opens it: web
// pages and mail addresses (http, https, mailto) and files (file) go to the desktop's
// opener (xdg-open); schemes the app registers itself (registerScheme) stay in the process.
//
// What a caller may rely on:
// - canOpen() is true for a registered scheme; for http, https and mailto when a desktop
//   opener exists (xdg-open on PATH, or a test opener); for a file URL whose file exists
//   and a desktop opener exists. Anything else — no URL, an unknown scheme — is false.
// - open() never throws and never blocks: its completion runs on the main queue with an
//   error (domain kURLLauncherErrorDomain, codes below, with a sentence saying what went
//   wrong) or success. Without a completion a failure is logged.
// - setOpener() replaces xdg-open (tests: nothing is launched); it goes through
//   Application::setURLOpener so every opened URL takes the same road.
// Main thread only.

#include <functional>
#include <string>

#include "platform/foundation/Error.h"

namespace ui {

inline constexpr const char* kURLLauncherErrorDomain = "ui.URLLauncher";

class URLLauncher {
public:
    enum ErrorCode : int64_t { kNotAURL = 1, kUnsupportedScheme = 2, kFileMissing = 3, kNoOpener = 4, kFailed = 5 };
    using SchemeHandler = std::function<bool(const std::string& url)>;
    using Completion = std::function<void(fnd::Status)>;

    static bool canOpen(const std::string& url);
    static void open(const std::string& url, Completion completion = {});
    // Why open() would refuse the URL (success when it would try).
    static fnd::Status check(const std::string& url);

    // URLs of `scheme` (compared without case) are handled in the process.
    static void registerScheme(const std::string& scheme, SchemeHandler handler);
    static void unregisterScheme(const std::string& scheme);

    // Replaces the desktop opener; an empty function restores xdg-open.
    static void setOpener(std::function<bool(const std::string&)> opener);
    static bool hasDesktopOpener();
    // Whether `program` is an executable file in a directory of $PATH.
    static bool isProgramAvailable(const std::string& program);
};

}  // namespace ui
