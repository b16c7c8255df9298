/*
 * Keeps one process-wide ZVRCORApplication that turns the platform's application and scene
 * lifecycle notifications into the transport's own three notifications and a background flag, and
 * hands out background-task tokens. The constructor subscribes handlers that capture this; each
 * handler updates the flag where needed and then posts the matching transport notification.
 * Background tasks pass through to dispatch::BackgroundTasks, with 0 meaning none was begun. In an
 * app extension no task is begun at all.
 */
#include "ruzoduve/data_transport/ZVRCORApplication.h"

#include <cstdlib>

#include "platform/dispatch/BackgroundTasks.h"
#include "platform/foundation/Bundle.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"

ZVRCORApplication& ZVRCORApplication::sharedApplication() {
    // Heap-allocated and never deleted, so the shared instance and its observers last for the
    // whole process. The function-local static is initialised once, even when the first calls
    // race.
    static auto* shared = new ZVRCORApplication();
    return *shared;
}

void ZVRCORApplication::load() {
    ZVRCORLog(0, 1, "%@",
              "ZVR is initializing. Please note that if you quit the app via the debugger and not through a "
              "lifecycle event, event data will remain on disk but storage won't have a reference to them since "
              "the singleton wasn't saved to disk.");
    // Called only to create the instance, so its observers are in place before any lifecycle
    // notification arrives.
    sharedApplication();
}

ZVRCORApplication::ZVRCORApplication() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    // Each token is kept so the destructor can remove it; without that, a destroyed instance's
    // lambdas would still run with a dangling this.
    observers_[0] = center.addObserver(kZVRCORPlatformDidEnterBackgroundNotification, nullptr,
                                       [this](const fnd::Notification&) { iOSApplicationDidEnterBackground(); });
    observers_[1] = center.addObserver(kZVRCORPlatformWillEnterForegroundNotification, nullptr,
                                       [this](const fnd::Notification&) { iOSApplicationWillEnterForeground(); });
    observers_[2] = center.addObserver(kZVRCORPlatformWillTerminateNotification, nullptr,
                                       [this](const fnd::Notification&) { iOSApplicationWillTerminate(); });
    // Scenes map onto the same handlers: a scene entering the foreground counts as the app
    // foregrounding, and a scene deactivating counts as the app backgrounding.
    observers_[3] = center.addObserver(kZVRCORPlatformSceneWillEnterForegroundNotification, nullptr,
                                       [this](const fnd::Notification&) { iOSApplicationWillEnterForeground(); });
    observers_[4] = center.addObserver(kZVRCORPlatformSceneWillDeactivateNotification, nullptr,
                                       [this](const fnd::Notification&) { iOSApplicationDidEnterBackground(); });
}

ZVRCORApplication::~ZVRCORApplication() {
    for (auto& token : observers_) fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

bool ZVRCORApplication::isAppExtension() {
    // Only the exact value "1" counts; any other value falls through to the bundle path check.
    if (const char* e = std::getenv("LARKSPAN_APP_EXTENSION"); e && std::string(e) == "1") return true;
    const std::string& path = fnd::Bundle::main().resourcePath();
    const std::string suffix = ".appex";
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed.size() >= suffix.size() && trimmed.compare(trimmed.size() - suffix.size(), suffix.size(), suffix) == 0;
}

ZVRCORApplicationProtocol::TaskID ZVRCORApplication::beginBackgroundTaskWithName(const std::string& name,
                                                                               std::function<void()> expiration) {
    // In an extension no task is begun and the expiration handler is dropped. The caller gets 0,
    // which endBackgroundTask ignores.
    if (isAppExtension()) return 0;
    TaskID id = dispatch::BackgroundTasks::shared().begin(name, std::move(expiration));
    // Only a non-zero id is logged; a 0 from BackgroundTasks is passed back unchanged.
    if (id != 0) ZVRCORLog(0, 1, "Creating background task with name:%@ bgID:%ld", name, long(id));
    return id;
}

void ZVRCORApplication::endBackgroundTask(TaskID task) {
    if (task == 0) return;
    ZVRCORLog(0, 1, "Ending background task with ID:%ld was successful", long(task));
    dispatch::BackgroundTasks::shared().end(task);
}

void ZVRCORApplication::iOSApplicationDidEnterBackground() {
    // The flag is set before posting, so observers of the transport's notification already see the
    // new isRunningInBackground.
    runningInBackground_ = true;
    ZVRCORLog(0, 1, "%@", "ZVRCORPlatform is sending a notif that the app is backgrounding.");
    fnd::NotificationCenter::defaultCenter().post(kZVRCORApplicationDidEnterBackgroundNotification);
}

void ZVRCORApplication::iOSApplicationWillEnterForeground() {
    runningInBackground_ = false;
    ZVRCORLog(0, 1, "%@", "ZVRCORPlatform is sending a notif that the app is foregrounding.");
    fnd::NotificationCenter::defaultCenter().post(kZVRCORApplicationWillEnterForegroundNotification);
}

void ZVRCORApplication::iOSApplicationWillTerminate() {
    // Termination posts its notification without changing the background flag.
    ZVRCORLog(0, 1, "%@", "ZVRCORPlatform is sending a notif that the app is terminating.");
    fnd::NotificationCenter::defaultCenter().post(kZVRCORApplicationWillTerminateNotification);
}
