#pragma once
// Transport — the play state (0 stop, 1 play, 2 rewind, 3 fast forward) and everything
// that changes it or moves the position: the play button, the seek buttons (a tap jumps
// to the previous or next snap point, a hold rewinds or fast-forwards), the song group's
// swipes, scrubbing and tapping on the waveform, jumps on the overview strip, the
// keyboard's held note, the time group's accessibility steps, remote-control events and
// the remote command centre's targets, audio route changes and interruptions.
//
// Snap points are the song's start, the loop points, the song's end and every marker.
// Positions are in 1/256 frame.
//
// The play state is the engine's alone; the engine may stop by itself at the song's end,
// and the screen timer brings the play button back in line through setPlayState(). Main
// thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/media/RemoteCommand.h"
#include "platform/ui/Image.h"

namespace fnd {
struct Notification;
}
namespace ui {
class GestureRecognizer;
class Touch;
}  // namespace ui
class AlertSink;
class PlayerScreenAccess;
struct PlayerState;

class Transport : public std::enable_shared_from_this<Transport> {
public:
    // Loads a music-library song by its ID (the song loader's; a function because the
    // loader itself stops playback through this transport); true when it loads.
    using LibrarySongLoader = std::function<bool(uint64_t persistentID)>;

    // `screen` holds the buttons and views that show the play state; `alerts` shows the
    // play button's tip.
    Transport(PlayerScreenAccess& screen, AlertSink& alerts, PlayerState& state, LibrarySongLoader loadLibrarySong)
        : screenAccess_(screen), alerts_(alerts), state_(state), loadLibrarySong_(std::move(loadLibrarySong)) {}
    ~Transport();

    // The next (or, with `reverse`, the previous) track of the current song's album; 0 when
    // there is none. Asked when a jump runs past the song's ends with track switching on.
    using NextMediaItemSource = std::function<uint64_t(std::optional<uint64_t> persistentID, bool reverse)>;

    // Seconds within which a second press of previous counts as a repeat.
    static constexpr double kRepeatPressInterval = 0.2;
    // How far one jump may go with "limitJumpTime" on: 15 s.
    static constexpr int64_t kJumpLimit = 169344000;

    // Loads the play and pause images and wires the play, seek and song-group controls.
    void installControls();
    // Adds the screen's targets to the remote command centre (removed on destruction).
    void installRemoteCommandTargets();

    // The play state is the engine's (EngineState::playState, the one every feature reads);
    // this sets it with what goes with a change: the play button, the output, the rate.
    // Nothing happens when the screen already shows `state` (the timer calls it each tick
    // to bring the button in line after the engine stopped at a song's end). Play where
    // the song has run out (at its end; at its start when the speed is negative) starts
    // over from the top (from the bottom backwards; the loop's ends while it is on).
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

    // The largest snap point below `pos` (0 when none), and the smallest above it (the
    // song's end when none).
    int64_t getPrevSnapPoint(int64_t pos) const;
    int64_t getNextSnapPoint(int64_t pos) const;
    void onPreviousTrack();
    void onNextTrack();
    void onSongGroupSwipe(ui::GestureRecognizer& recognizer);
    void onRewindTap();
    void onFastFwdTap();
    void onRewindLongPress(ui::GestureRecognizer& recognizer);
    void onFastFwdLongPress(ui::GestureRecognizer& recognizer);
    void setNextMediaItemSource(NextMediaItemSource source) { nextMediaItem_ = std::move(source); }

    // A touch on the waveform (any phase): scrubbing, and a quick tap plays or pauses.
    void updateWaveformTouch(const ui::Touch& touch);
    // The overview strip's touches: jump to the touched place.
    void larkspanNavigatorTouchesBegan();
    void larkspanNavigatorTouchesMoved();
    // The keyboard's held note (0: none) sounds as the reference tone.
    void setMaskNote(int note);

    void remoteControlReceivedWithNotification(const fnd::Notification& notification);
    media::RemoteCommandStatus skipBackwardEvent(const media::RemoteCommandEvent& event);
    media::RemoteCommandStatus skipForwardEvent(const media::RemoteCommandEvent& event);
    void audioSessionRouteChanged(const fnd::Dictionary& userInfo);
    void audioSessionInterruption(const fnd::Dictionary& userInfo);

private:
    void restartAtTheEnd();
    void updatePlayButtonImages();
    void switchTrack(bool reverse);
    void clearSpectrum();

    PlayerScreenAccess& screenAccess_;
    AlertSink& alerts_;
    PlayerState& state_;
    LibrarySongLoader loadLibrarySong_;
    ui::ImagePtr playImageNormal_, playImageHighlighted_;
    ui::ImagePtr pauseImageNormal_, pauseImageHighlighted_;
    // The state the play button shows (the engine may have moved on: a song's end).
    int shownPlayState_ = 0;
    int64_t playStartPos_ = 0;
    int numPlayPauseTaps_ = 0;
    bool tipShownPlayTapOnWaveform_ = false;
    // When previous was last pressed, on the monotonic clock (seconds); none after a
    // track switch and before the first press.
    std::optional<double> lastSkipBackClickTime_;
    // Where a scrub began: the touch's x in the waveform, the position, the rate and the
    // touch's time.
    double scrubStartX_ = 0;
    int64_t scrubStartPos_ = 0;
    double scrubStartTime_ = 0;
    float scrubStartRate_ = 0;
    NextMediaItemSource nextMediaItem_;
    std::vector<std::pair<media::RemoteCommandKind, size_t>> commandTargets_;
};
