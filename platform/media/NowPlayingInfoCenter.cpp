/*
 * Holds one process-wide now-playing record behind a mutex, stamped with the dispatch-clock time
 * it was set. Readers copy the record out under the lock, and currentElapsedTime projects the
 * position forward from that stamp.
 */
#include "platform/media/NowPlayingInfoCenter.h"

#include <algorithm>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayHost.h"

namespace media {

NowPlayingInfoCenter& NowPlayingInfoCenter::shared() {
    // Created on first use and never destroyed.
    static NowPlayingInfoCenter* center = new NowPlayingInfoCenter();
    return *center;
}

std::optional<NowPlayingInfo> NowPlayingInfoCenter::nowPlayingInfo() const {
    std::lock_guard lock(mutex_);
    return info_;
}

std::pair<std::optional<NowPlayingInfo>, double> NowPlayingInfoCenter::nowPlayingInfoWithTime() const {
    std::lock_guard lock(mutex_);
    return {info_, setAt_};
}

std::string NowPlayingInfoCenter::windowTitle(const std::optional<NowPlayingInfo>& info) {
    if (!info || !info->title || info->title->empty()) return "Larkspan";
    if (info->artist && !info->artist->empty()) return *info->title + " \u2014 " + *info->artist;
    return *info->title;
}

void NowPlayingInfoCenter::setNowPlayingInfo(std::optional<NowPlayingInfo> info) {
    {
        std::lock_guard lock(mutex_);
        info_ = info;
        setAt_ = dispatch::Clock::now();
    }
    if (dispatch::isMainThread()) {
        if (ui::DisplayHost* host = ui::Application::shared().displayHost()) host->setTitle(windowTitle(info));
    }
    // The lock is already released here, so observers of the notification may call back into the
    // center without deadlocking on the non-recursive mutex.
    fnd::NotificationCenter::defaultCenter().post(kNowPlayingInfoDidChangeNotification, this);
}

double NowPlayingInfoCenter::currentElapsedTime() const {
    std::lock_guard lock(mutex_);
    if (!info_ || !info_->elapsedPlaybackTime) return 0;
    double rate = info_->playbackRate.value_or(0);
    // For example, an elapsed time of 10 s at rate 0.5, read 2 s after setting, gives 10 + 0.5 * 2
    // = 11; a missing rate counts as paused.
    double t = *info_->elapsedPlaybackTime + rate * (dispatch::Clock::now() - setAt_);
    t = std::max(t, 0.0);
    // A missing or non-positive duration leaves no upper bound.
    if (info_->playbackDuration && *info_->playbackDuration > 0) t = std::min(t, *info_->playbackDuration);
    return t;
}

}  // namespace media
