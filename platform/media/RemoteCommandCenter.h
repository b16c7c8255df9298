#pragma once
// media::RemoteCommandCenter — the app's transport commands as the desktop's media controls
// see them. The app enables commands and adds targets; whoever stands for the media
// controls (a desktop integration, a test) calls send().
//
//   auto& center = media::RemoteCommandCenter::shared();
//   center.skipForwardCommand().setPreferredIntervals({15});
//   center.skipForwardCommand().addTarget([](const media::RemoteCommandEvent& e) { ...e.interval...; });
//   center.send(media::RemoteCommandKind::SkipForward);   // interval: the first preferred one
//
// Media keys are delivered separately as remote-control events along the responder chain
// (ui::Application::sendKey). Main thread only.

#include <array>
#include <memory>

#include "platform/media/RemoteCommand.h"

namespace media {

class RemoteCommandCenter {
public:
    static RemoteCommandCenter& shared();

    RemoteCommand& command(RemoteCommandKind kind);
    RemoteCommand& playCommand() { return command(RemoteCommandKind::Play); }
    RemoteCommand& pauseCommand() { return command(RemoteCommandKind::Pause); }
    RemoteCommand& stopCommand() { return command(RemoteCommandKind::Stop); }
    RemoteCommand& togglePlayPauseCommand() { return command(RemoteCommandKind::TogglePlayPause); }
    RemoteCommand& nextTrackCommand() { return command(RemoteCommandKind::NextTrack); }
    RemoteCommand& previousTrackCommand() { return command(RemoteCommandKind::PreviousTrack); }
    RemoteCommand& skipForwardCommand() { return command(RemoteCommandKind::SkipForward); }
    RemoteCommand& skipBackwardCommand() { return command(RemoteCommandKind::SkipBackward); }
    RemoteCommand& seekForwardCommand() { return command(RemoteCommandKind::SeekForward); }
    RemoteCommand& seekBackwardCommand() { return command(RemoteCommandKind::SeekBackward); }
    RemoteCommand& changePlaybackPositionCommand() { return command(RemoteCommandKind::ChangePlaybackPosition); }
    RemoteCommand& changePlaybackRateCommand() { return command(RemoteCommandKind::ChangePlaybackRate); }

    // Delivers a command. The event's timestamp is filled from the dispatch clock; a skip
    // with interval 0 takes the command's first preferred interval.
    RemoteCommandStatus send(RemoteCommandEvent event);
    RemoteCommandStatus send(RemoteCommandKind kind) {
        RemoteCommandEvent e;
        e.command = kind;
        return send(e);
    }
    // Change position to `seconds`.
    RemoteCommandStatus sendChangePosition(double seconds);

    // Every command back to enabled without targets, default intervals (tests).
    void reset();

private:
    RemoteCommandCenter();
    std::array<std::unique_ptr<RemoteCommand>, 12> commands_;
};

}  // namespace media
