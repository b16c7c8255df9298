/*
 * Installs one relay on net::Session: each identifier it delivers is copied into a main-queue task
 * that calls the application's background-session handler, whose completion only logs it.
 */
#include "app/ApplicationRelays.h"

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/net/Session.h"
#include "platform/ui/Application.h"

void installApplicationRelays() {
    net::Session::setBackgroundEventsRelay([](const std::string& identifier) {
        dispatch::Queue::main().async([identifier] {
            ui::Application::shared().handleEventsForBackgroundURLSession(identifier, [identifier] {
                fnd::logf(fnd::LogLevel::Debug, "ui: background events of %s handled", identifier.c_str());
            });
        });
    });
}
