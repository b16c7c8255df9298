/*
 * Connects a port's handlers to the default notification center's background and foreground
 * notifications and to the shared audio session's interruption observer. It keeps the returned
 * tokens so that stop() can remove exactly those observers. start() calls stop() first, so calling
 * start twice leaves a single set of observers.
 */
#include "pavirel/ports/PVPortAppLife.h"

#include "platform/audio/Session.h"
#include "platform/ui/Application.h"

void PVPortAppLife::start(Handlers handlers) {
    stop();
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto background = handlers.background;
    auto foreground = handlers.willEnterForeground;
    tokens_.push_back(center.addObserver(ui::kApplicationDidEnterBackgroundNotification, nullptr,
                                         [background](const fnd::Notification&) {
                                             if (background) background(true);
                                         }));
    tokens_.push_back(center.addObserver(ui::kApplicationWillEnterForegroundNotification, nullptr,
                                         [background, foreground](const fnd::Notification&) {
                                             if (background) background(false);
                                             if (foreground) foreground();
                                         }));
    auto interruption = std::move(handlers.interruption);
    // The interruption's type and option entries are passed on as plain integers. With an empty
    // handler the observer does nothing.
    sessionToken_ = audio::Session::shared().addInterruptionObserver([interruption](const fnd::Dictionary& info) {
        if (!interruption) return;
        interruption(int(info[audio::Session::interruptionTypeKey].integerValue()),
                     unsigned(info[audio::Session::interruptionOptionKey].integerValue()));
    });
    // This flag guards stop(): sessionToken_ is handed back to the session only when start() set
    // it.
    observingSession_ = true;
}

void PVPortAppLife::stop() {
    for (const auto& t : tokens_) fnd::NotificationCenter::defaultCenter().removeObserver(t);
    tokens_.clear();
    if (observingSession_) audio::Session::shared().removeObserver(sessionToken_);
    observingSession_ = false;
}

bool PVPortAppLife::applicationInBackground() {
    return ui::Application::shared().state() == ui::Application::State::Background;
}
