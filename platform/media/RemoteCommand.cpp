/*
 * Holds one transport command: an enabled flag, an ordered list of id-tagged targets, and the skip
 * intervals and rates it offers. Each real change to the flag or the target list posts
 * kRemoteCommandsDidChangeNotification with the command as its object, while a change that alters
 * nothing posts nothing. perform first checks the flag, then checks for targets, then runs the
 * handlers over a snapshot of ids, so that handlers can edit the list during the run.
 */
#include "platform/media/RemoteCommand.h"

#include <algorithm>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

namespace media {

// Gives the names used in log lines and tests, and "?" for a value outside the enum.
const char* remoteCommandName(RemoteCommandKind kind) {
    switch (kind) {
        case RemoteCommandKind::Play: return "play";
        case RemoteCommandKind::Pause: return "pause";
        case RemoteCommandKind::Stop: return "stop";
        case RemoteCommandKind::TogglePlayPause: return "togglePlayPause";
        case RemoteCommandKind::NextTrack: return "nextTrack";
        case RemoteCommandKind::PreviousTrack: return "previousTrack";
        case RemoteCommandKind::SkipForward: return "skipForward";
        case RemoteCommandKind::SkipBackward: return "skipBackward";
        case RemoteCommandKind::SeekForward: return "seekForward";
        case RemoteCommandKind::SeekBackward: return "seekBackward";
        case RemoteCommandKind::ChangePlaybackPosition: return "changePlaybackPosition";
        case RemoteCommandKind::ChangePlaybackRate: return "changePlaybackRate";
    }
    return "?";
}

namespace {
// The command itself is the notification's object, so observers can tell which command changed.
void postCommandsChanged(const RemoteCommand* command) {
    fnd::NotificationCenter::defaultCenter().post(kRemoteCommandsDidChangeNotification, command);
}
}  // namespace

void RemoteCommand::setEnabled(bool on) {
    // Setting the current value again is a no-op and posts nothing.
    if (enabled_ == on) return;
    enabled_ = on;
    postCommandsChanged(this);
}

size_t RemoteCommand::addTarget(Handler handler) {
    // Ids start at 1 and only grow, so none is reused: three adds give 1, 2 and 3, and a later add
    // after removing 2 gives 4.
    size_t id = nextId_++;
    targets_.emplace_back(id, std::move(handler));
    postCommandsChanged(this);
    return id;
}

void RemoteCommand::removeTarget(size_t id) {
    // remove_if keeps the order of the remaining targets; an unknown or repeated id matches
    // nothing, so it returns here without posting.
    auto end = std::remove_if(targets_.begin(), targets_.end(), [id](auto& t) { return t.first == id; });
    if (end == targets_.end()) return;
    targets_.erase(end, targets_.end());
    postCommandsChanged(this);
}

void RemoteCommand::removeAllTargets() {
    // Clearing an already empty list posts nothing.
    if (targets_.empty()) return;
    targets_.clear();
    postCommandsChanged(this);
}

RemoteCommandStatus RemoteCommand::perform(const RemoteCommandEvent& event) {
    // A disabled command runs no handler, even when it has targets.
    if (!enabled_) {
        fnd::logf(fnd::LogLevel::Info, "media: remote command %s is disabled", remoteCommandName(kind_));
        return RemoteCommandStatus::CommandFailed;
    }
    if (targets_.empty()) return RemoteCommandStatus::NoActionableNowPlayingItem;
    // Work on the ids as they are now; a target may change the list while it runs.
    std::vector<size_t> ids;
    ids.reserve(targets_.size());
    for (auto& t : targets_) ids.push_back(t.first);
    // The first non-Success status sticks: Success, NoSuchContent and CommandFailed in turn give
    // NoSuchContent, and later failures do not overwrite it.
    RemoteCommandStatus result = RemoteCommandStatus::Success;
    for (size_t id : ids) {
        auto it = std::find_if(targets_.begin(), targets_.end(), [id](auto& t) { return t.first == id; });
        // A target removed by an earlier handler is skipped, and targets added during the run are
        // not in ids, so they wait for the next perform.
        if (it == targets_.end()) continue;
        Handler handler = it->second;  // a copy: the target may remove itself
        // An empty handler counts as CommandFailed but does not stop the remaining targets.
        RemoteCommandStatus s = handler ? handler(event) : RemoteCommandStatus::CommandFailed;
        if (s != RemoteCommandStatus::Success && result == RemoteCommandStatus::Success) result = s;
    }
    return result;
}

}  // namespace media
