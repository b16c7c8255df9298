/*
 * Ends a backgrounded app when the request layer delivers the hub's two termination requests: the
 * first stores the reason, the second starts terminate(0). terminate() posts the will-terminate
 * notification and schedules a second background check after kExitDelay. That check either logs
 * and stops when standard error is a terminal, or logs and hands over to the installed exit
 * handler or the platform's termination. The shared manager, the exit handler and the terminal
 * probe are process-wide.
 */
#include "pavirel/controller/PVTerminationManager.h"

#include <unistd.h>

#include "pavirel/databus/DBRegistry.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"

namespace {
std::shared_ptr<PVTerminationManager>& sharedManager() {
    // The reference is bound to a heap object that is never deleted, so it stays valid during
    // static destruction at exit.
    static std::shared_ptr<PVTerminationManager>& shared = *new std::shared_ptr<PVTerminationManager>;
    return shared;
}
PVTerminationManager::ExitHandler& exitHandler() {
    static PVTerminationManager::ExitHandler& handler = *new PVTerminationManager::ExitHandler;
    return handler;
}
std::function<bool()>& terminalProbe() {
    static std::function<bool()> probe;
    return probe;
}
// Only the Background state counts, so Active and Inactive both block the exit.
bool inBackground() {
    return ui::Application::shared().state() == ui::Application::State::Background;
}
}  // namespace

std::shared_ptr<PVTerminationManager> PVTerminationManager::make(
    const std::shared_ptr<PVRequestResponseManager>& requests, std::function<bool()> isPavirel) {
    auto m = std::shared_ptr<PVTerminationManager>(new PVTerminationManager);
    m->isPavirel_ = std::move(isPavirel);
    // Only the first manager becomes the shared one; later ones still register as listeners below.
    if (!sharedManager()) sharedManager() = m;
    // Without a request manager the instance receives no requests and acts only through direct
    // terminate() calls.
    if (requests) {
        requests->addListener(m, "PVWillTerminatePeer", std::nullopt);
        requests->addListener(m, "PVDoTerminatePeer", std::nullopt);
    }
    return m;
}

std::shared_ptr<PVTerminationManager> PVTerminationManager::defaultManager() {
    return sharedManager();
}

void PVTerminationManager::setExitHandler(ExitHandler handler) {
    exitHandler() = std::move(handler);
}

void PVTerminationManager::setStandardErrorIsTerminal(std::function<bool()> probe) {
    terminalProbe() = std::move(probe);
}

std::optional<fnd::Value> PVTerminationManager::didReceiveRequest(const std::string& name,
                                                                  const std::optional<std::string>&,
                                                                  const fnd::Value& data) {
    if (name == "PVWillTerminatePeer") {
        // The old message is cleared first, so a will-terminate request without a string "message"
        // leaves none behind.
        message_.reset();
        if (data.isDictionary())
            if (const fnd::Value* m = data.dictionary().find("message"); m && m->isString())
                message_ = m->string();
    } else if (name == "PVDoTerminatePeer") {
        terminate(0);
    }
    return std::nullopt;
}

void PVTerminationManager::terminate(int status) {
    // Inside the hub nothing is ended; the check comes before the background test and before any
    // notification is posted.
    if (isPavirel_ && isPavirel_()) return;
    if (!inBackground()) return;
    fnd::NotificationCenter::defaultCenter().post(kPVApplicationWillTerminateNotification);
    std::weak_ptr<PVTerminationManager> weak = weak_from_this();
    // The capture is weak, so a manager destroyed during the delay simply skips the exit.
    dispatch::Queue::main().after(kExitDelay, [weak, status] {
        if (auto s = weak.lock()) s->exitIfStillInBackground(status);
    });
}

void PVTerminationManager::exitIfStillInBackground(int status) {
    // Checked again because the app may have returned to the foreground during the delay; in that
    // case nothing happens, although the notification was already posted.
    if (!inBackground()) return;
    // A missing message is logged as "(null)", but the handler still receives std::nullopt.
    const std::string text = message_ ? *message_ : std::string("(null)");
    // A probe installed by a test replaces isatty on standard error (descriptor 2).
    const bool terminal = terminalProbe() ? terminalProbe()() : ::isatty(2) != 0;
    if (terminal) {
        fnd::log(
            fnd::format("Pavirel requested a termination (%s), but the app is running in the debugger, so "
                        "not terminating",
                        text.c_str()));
        return;
    }
    fnd::log(fnd::format("Exiting: %s", text.c_str()));
    // An installed handler takes over the whole exit; the platform's termination runs only when no
    // handler is set.
    if (exitHandler()) {
        exitHandler()(status, message_);
    } else {
        ui::Application::shared().terminate();
    }
}
