/*
 * Forwards the application wrapper's background, foreground and terminate notifications to three
 * shared components in a fixed order. The constructor registers one observer per notification, and
 * each observer calls the matching member. That member hands signal() a pointer to the protocol
 * method and a word for the log. signal() then calls the method on the shared transformer, upload
 * coordinator and registrar in turn, passing them the shared application.
 */
#include "ruzoduve/data_transport/ZVRCORLifecycle.h"

#include "ruzoduve/data_transport/ZVRCORApplication.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"
#include "ruzoduve/data_transport/ZVRCORTransformer.h"
#include "ruzoduve/data_transport/ZVRCORUploadCoordinator.h"

namespace {

// targets and names are parallel arrays of three, so adding a component means growing both arrays
// and the loop bound.
void signal(void (ZVRCORLifecycleProtocol::*call)(ZVRCORApplicationProtocol&), const char* how) {
    auto& app = ZVRCORApplication::sharedApplication();
    ZVRCORLifecycleProtocol* targets[] = {ZVRCORTransformer::sharedInstance().get(),
                                          ZVRCORUploadCoordinator::sharedInstance().get(),
                                          ZVRCORRegistrar::sharedInstance().get()};
    const char* names[] = {"ZVRCORTransformer", "ZVRCORUploadCoordinator", "ZVRCORRegistrar"};
    for (int i = 0; i < 3; ++i) {
        // Level 1 is below the console level of 4, so this line prints nothing.
        ZVRCORLog(0, 1, "Signaling %@ that the app is %@", names[i], how);
        (targets[i]->*call)(app);
    }
}

}  // namespace

ZVRCORLifecycle& ZVRCORLifecycle::sharedInstance() {
    // Allocated once and never deleted, so its observers stay registered for the whole process.
    static auto* shared = new ZVRCORLifecycle();
    return *shared;
}

ZVRCORLifecycle::ZVRCORLifecycle() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    observers_[0] = center.addObserver(kZVRCORApplicationDidEnterBackgroundNotification, nullptr,
                                       [this](const fnd::Notification&) { applicationDidEnterBackground(); });
    observers_[1] = center.addObserver(kZVRCORApplicationWillEnterForegroundNotification, nullptr,
                                       [this](const fnd::Notification&) { applicationWillEnterForeground(); });
    observers_[2] = center.addObserver(kZVRCORApplicationWillTerminateNotification, nullptr,
                                       [this](const fnd::Notification&) { applicationWillTerminate(); });
}

ZVRCORLifecycle::~ZVRCORLifecycle() {
    for (auto& token : observers_) fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

void ZVRCORLifecycle::applicationDidEnterBackground() {
    signal(&ZVRCORLifecycleProtocol::appWillBackground, "backgrounding.");
}
void ZVRCORLifecycle::applicationWillEnterForeground() {
    signal(&ZVRCORLifecycleProtocol::appWillForeground, "foregrounding.");
}
void ZVRCORLifecycle::applicationWillTerminate() { signal(&ZVRCORLifecycleProtocol::appWillTerminate, "terminating."); }
