#pragma once
// PVTerminationManager — ends this app when the hub asks a backgrounded app to go away:
// "PVWillTerminatePeer" carries the reason ({"message": text}), "PVDoTerminatePeer" asks
// for the end (status 0).
//
// What a caller may rely on:
// - Only an app in the background is ended: the request posts
//   "PVApplicationWillTerminateNotification" and, 0.1 s later, when the app is still in the
//   background and standard error is not a terminal, logs "Exiting: <message>" and calls the
//   exit handler with (status, message). With a terminal attached (a debugger) it only logs
//   "Pavirel requested a termination (<message>), but the app is running in the debugger,
//   so not terminating". In the foreground nothing happens at all.
// - The SDK never calls exit() itself: the exit handler the host app installs quits in its
//   own order (stop output, join workers, invalidate the controller, flush defaults) and then
//   exits with the status. Without one, the platform application's normal termination runs.
// - The first manager made is the shared one; later ones listen too.
// Main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pavirel/util/PVRequestListener.h"

class PVRequestResponseManager;

class PVTerminationManager : public PVRequestListenerDelegate,
                             public std::enable_shared_from_this<PVTerminationManager> {
  public:
    using ExitHandler = std::function<void(int status, const std::optional<std::string>& message)>;
    static constexpr double kExitDelay = 0.1;

    // `isPavirel`: the SDK runs inside the hub (which is never ended this way).
    static std::shared_ptr<PVTerminationManager> make(
        const std::shared_ptr<PVRequestResponseManager>& requests, std::function<bool()> isPavirel);
    static std::shared_ptr<PVTerminationManager> defaultManager();

    // The host app's exit path (process-wide).
    static void setExitHandler(ExitHandler handler);
    // Whether standard error is a terminal; isatty(2) unless a test replaces it (process-wide).
    static void setStandardErrorIsTerminal(std::function<bool()> probe);

    void terminate(int status);
    const std::optional<std::string>& terminationMessage() const { return message_; }

    std::optional<fnd::Value> didReceiveRequest(const std::string& name,
                                                const std::optional<std::string>& subName,
                                                const fnd::Value& data) override;

  private:
    PVTerminationManager() = default;
    void exitIfStillInBackground(int status);

    std::function<bool()> isPavirel_;
    std::optional<std::string> message_;
};
