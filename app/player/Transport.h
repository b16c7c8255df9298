#pragma once
// Transport — the play state (0 stop, 1 play, 2 rewind, 3 fast forward) and everything
// that changes it: the play button, the seek buttons, the time group's accessibility
// steps, remote-control events and the remote command centre's targets, audio route
// changes and interruptions.
//
// The screen keeps a mirror of the engine's play state (PlayerState::playState); the
// engine may stop by itself at the song's end, and the screen timer brings the mirror
// back in line through setPlayState(). Main thread only.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/media/RemoteCommand.h"
#include "platform/ui/Image.h"

namespace fnd {
struct Notification;
}
class LarkspanViewController;

class Transport : public std::enable_shared_from_this<Transport> {
public:
    explicit Transport(LarkspanViewController& vc) : vc_(vc) {}
    ~Transport();

    // Loads the play and pause images and wires the play button.
    void installControls();
    // Adds the screen's targets to the remote command centre (removed on destruction).
    void installRemoteCommandTargets();

    void setPlayState(int state);
    void onPlayPause(const void* sender);
    void onPlay();
    void onPause();
    void onStop();
    void onTogglePlayPause();
    void onBeginSeekingBackward();
    void onBeginSeekingForward();
    void onEndSeekingBackward();
    void onEndSeekingForward();
    void onEndSeekingBackwardOrForward();
    // A tenth of the song forwards or backwards (VoiceOver's increment on the time).
    void onTimeUp();
    void onTimeDown();

    void remoteControlReceivedWithNotification(const fnd::Notification& notification);
    media::RemoteCommandStatus skipBackwardEvent(const media::RemoteCommandEvent& event);
    media::RemoteCommandStatus skipForwardEvent(const media::RemoteCommandEvent& event);
    void audioSessionRouteChanged(const fnd::Dictionary& userInfo);
    void audioSessionInterruption(const fnd::Dictionary& userInfo);

private:
    void updatePlayButtonImages();

    LarkspanViewController& vc_;
    ui::ImagePtr playImageNormal_, playImageHighlighted_;
    ui::ImagePtr pauseImageNormal_, pauseImageHighlighted_;
    int64_t playStartPos_ = 0;
    int numPlayPauseTaps_ = 0;
    bool tipShownPlayTapOnWaveform_ = false;
    std::vector<std::pair<media::RemoteCommandKind, size_t>> commandTargets_;
};
