#pragma once
// ui::ApplicationDelegate — the app's answers to the application's life: launch, becoming
// active and inactive, background and foreground, termination, memory warnings, opened
// URLs. It is the last responder in the chain (remote-control commands end here). Each
// callback runs on the main thread before the matching notification is posted.

#include <string>

#include "platform/foundation/Value.h"
#include "platform/ui/Responder.h"

namespace ui {

class Application;

class ApplicationDelegate : public Responder {
public:
    virtual bool didFinishLaunching(Application&, const fnd::Dictionary& /*launchOptions*/) { return true; }
    virtual void didBecomeActive(Application&) {}
    virtual void willResignActive(Application&) {}
    virtual void didEnterBackground(Application&) {}
    virtual void willEnterForeground(Application&) {}
    virtual void willTerminate(Application&) {}
    virtual void didReceiveMemoryWarning(Application&) {}
    // A URL handed to the app (at launch or by a second launch); true when handled.
    virtual bool openURL(Application&, const std::string& /*url*/, const fnd::Dictionary& /*options*/) {
        return false;
    }
};

}  // namespace ui
