#pragma once
// LarkspanViewController — the player screen and the owner of the application's state.
//
// Loading its view builds the screen, registers the settings' defaults, creates the
// engine objects (once per process: a second controller finds and keeps them), sets up
// the audio session and the output, wires observers, remote commands and gestures,
// schedules the 1/30-second timer and starts the output. The timer keeps the screen in
// step with the engine (time, held step buttons, playhead, loop, spectrum) and stops
// the output once the engine has been idle for more than four blocks.
//
// The settings and the per-song record live in the standard user defaults (see
// SettingsKeys.h): saveSongInfo() writes the current song's record, restoreSongInfo()
// brings back what the "persist" switches allow.
//
// Main thread only. The engine's fields are written here and read by the render path.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/views/VideoView.h"
#include "engine/AudioEngineEventListener.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Error.h"
#include "platform/media/RemoteCommand.h"
#include "platform/ui/Image.h"
#include "platform/ui/ViewController.h"

namespace dispatch {
class Timer;
}
namespace media {
class VolumeView;
}
namespace ui {
class Button;
class Control;
class GestureRecognizer;
class Label;
class Switch;
class View;
}  // namespace ui
class AdjustableView;
class KeyboardView;
class LarkspanNavigator;
class OnValueGestureRecognizersDelegate;
class PlayerScreenView;
class ValueOverviewView;
class WaveformView;

// Posted by the application delegate for each remote-control event, with the event's
// subtype (100 play ... 109 end seeking forward) under kEventSubtypeKey.
inline constexpr const char* kRemoteControlReceivedNotification = "remoteControlReceived";
inline constexpr const char* kEventSubtypeKey = "eventSubtype";

class LarkspanViewController : public ui::ViewController,
                               public AudioEngineEventListener,
                               public VideoViewDelegate {
public:
    static constexpr double kTimerInterval = 1.0 / 30.0;
    // Below this many free bytes the screen warns at launch.
    static constexpr uint64_t kDiskSpaceWarningThreshold = 105643520;
    // The output stops once the engine reports more idle blocks than this.
    static constexpr int32_t kIdleBlocksBeforeStop = 4;

    LarkspanViewController();
    ~LarkspanViewController() override;

    // --- view life
    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void reloadLastSongOnLaunch(bool reload);
    void applicationWillResignActive();
    void applicationWillTerminate();
    void didReceiveMemoryWarning();
    void audioEngineEventListener(int32_t eventId) override;

    // --- the timer
    void onTimer();
    int64_t getSmoothedPlayPos();
    static std::string getTimeStringFromSamplePosition(int64_t pos, bool highPrecision);
    bool timerScheduled() const { return timer_ != nullptr; }

    // --- screen state
    void updateNowPlayingInfoCenter();
    void resetControls();
    void showZerocase();
    void hideZerocase();
    void centerTitleLabel(bool centred);
    bool isZerocaseShown() const;
    void setAlbumImage(ui::ImagePtr image);
    bool getLoopState() const;
    void setLoopState(bool on);

    // --- settings and per-song memory
    void registerDefaultSettings();
    void saveSongInfo();
    void restoreSongInfo();
    void remoteControlReceivedWithNotification(const fnd::Notification& notification);
    media::RemoteCommandStatus skipBackwardEvent(const media::RemoteCommandEvent& event);
    media::RemoteCommandStatus skipForwardEvent(const media::RemoteCommandEvent& event);
    void showKeyboard(bool show);
    void showVolumeControl(bool show);
    void showBPM(bool show);
    void showTrackNumber(bool show);
    void onTransientLockChange(ui::Switch& sender);
    void onAutoBypassChange(ui::Switch& sender);
    // The current song's persistent ID (nullopt: none loaded yet). The song loader sets it.
    std::optional<uint64_t> persistentID() const { return m_persistentID; }
    void setPersistentID(std::optional<uint64_t> id) { m_persistentID = id; }
    // The markers, positions in 1/256 frame in the order they were added (shared with
    // the waveform view).
    const std::shared_ptr<std::vector<int64_t>>& markers() const { return m_markers; }

    // --- play state
    void setPlayState(int state);
    int playState() const { return m_playState; }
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
    void audioSessionRouteChanged(const fnd::Dictionary& userInfo);
    void audioSessionInterruption(const fnd::Dictionary& userInfo);

    // --- speed, pitch and audio mode
    void setSpeed(int percent);
    void setPitchShift(int cents);
    int speed() const { return m_speed; }
    int pitchShift() const { return m_pitchShift; }
    void setAudioMode(int mode);
    int getAudioMode() const;
    std::string getSpeedString(int percent) const;
    std::string getPitchString(int cents) const;
    std::string getVOSpeedString(int percent, bool verbose) const;
    std::string getVOPitchString(int cents, bool verbose) const;
    std::string getVOTimeString(double position, bool verbose) const;
    void updateBPMLabel();
    void updateTrackNumber(int64_t track, int64_t trackCount, int64_t disc, int64_t discCount);
    void setOriginalBPM(int64_t bpm) { m_originalBPM = bpm; }
    void onSpeedUp();
    void onSpeedDown();
    void onPitchUp();
    void onPitchDown();
    void onSpeedUpLongPress(ui::GestureRecognizer& recognizer);
    void onSpeedDownLongPress(ui::GestureRecognizer& recognizer);
    void onPitchUpLongPress(ui::GestureRecognizer& recognizer);
    void onPitchDownLongPress(ui::GestureRecognizer& recognizer);
    int autoRepeatCount() const { return m_autoRepeatCount; }
    void onTimeUp();
    void onTimeDown();
    void onSpeedDoubleTap(ui::GestureRecognizer& recognizer);
    void onPitchDoubleTap(ui::GestureRecognizer& recognizer);
    void onToggleZeroSpeed();
    void onToggleZeroPitch();
    void onSpeedHoldFinger(ui::GestureRecognizer& recognizer);
    void onPitchHoldFinger(ui::GestureRecognizer& recognizer);
    void onSpeedResetValue(ui::GestureRecognizer& recognizer);
    void onPitchResetValue(ui::GestureRecognizer& recognizer);
    void onSpeedChangeValue(ui::GestureRecognizer& recognizer);
    void onPitchChangeValue(ui::GestureRecognizer& recognizer);
    void receiveAccessibilityIncrement(const fnd::Notification& notification);
    void receiveAccessibilityDecrement(const fnd::Notification& notification);

    // --- the value overlay (0 speed, any other type pitch)
    void showValueOverviewWithType(unsigned type, bool autohide);
    void hideValueOverview();
    std::string valueOverviewTitleWithType(unsigned type) const;
    std::string valueOverviewValueWithType(unsigned type) const;
    void scheduleHideOverviewValueTimer();
    void invalidateHideOverviewValueTimer();
    const std::shared_ptr<ValueOverviewView>& valueOverview() const { return valueOverview_; }

    // --- alerts: the title and message as given, one "OK" button
    void showAlertWithTitle(const std::string& title, const std::string& message,
                            std::function<void()> completion = {});
    bool diskSpaceWarningShown() const { return diskSpaceWarningShown_; }

    // --- files
    uint64_t getFreeDiskspace();
    // Where every screen reads the free space from (an empty function: the file system);
    // tests stand in for a full disk.
    static void setFreeSpaceSource(std::function<fnd::Result<uint64_t>()> source);
    std::string getImportDirectory();
    std::string getExportDirectory();
    void clearExportDirectory();
    void deleteLegacyFiles();

    // VideoViewDelegate
    void videoViewChangeSizeMode(bool fullMode) override;

    // --- the screen's views (loads the view when needed)
    PlayerScreenView& screen();

private:
    void initializeTransportButtons();
    void initializeUIAccessibility();
    void installObservers();
    void installRemoteCommandTargets();
    void createEngineObjects();
    void applyFirstLaunch();
    void reloadLastSong();
    bool busKeepsOutputRunning() const;
    void autoRepeatHeldStep();
    void stepLongPress(ui::GestureRecognizer& recognizer, bool& held, void (LarkspanViewController::*step)(),
                       unsigned overlayType);
    void updatePlayButtonImages();
    std::weak_ptr<LarkspanViewController> weakSelf();

    std::shared_ptr<PlayerScreenView> screen_;

    // Outlets.
    std::shared_ptr<ui::View> m_headerView, m_songInfoGroup, m_loopGroup;
    std::shared_ptr<ui::Label> m_titleLabel, m_artistLabel, m_trackNumberLabel, m_bpmLabel, m_timeLabel;
    std::shared_ptr<ui::Label> m_speedLabel, m_pitchLabel;
    std::shared_ptr<AdjustableView> m_timeGroup, m_speedGroup, m_pitchGroup;
    std::shared_ptr<ui::Button> m_songsButton, m_toolsButton, m_exportButton, m_helpButton;
    std::shared_ptr<ui::Button> m_playButton, m_rewindButton, m_fastFwdButton;
    std::shared_ptr<ui::Button> m_speedDownButton, m_speedUpButton, m_pitchDownButton, m_pitchUpButton;
    std::shared_ptr<ui::Button> m_loopButton, m_loopAButton, m_loopBButton, m_markButton;
    std::shared_ptr<WaveformView> m_waveformView;
    std::shared_ptr<LarkspanNavigator> m_navigator;
    std::shared_ptr<KeyboardView> m_keyboardView;
    std::shared_ptr<VideoView> m_videoView;
    std::shared_ptr<ui::View> zerocaseView;
    std::shared_ptr<media::VolumeView> volumeControl;

    // State.
    int m_playState = 0;
    int m_prevPlayState = 0;
    bool m_hasVideo = false;
    bool m_reloadLastSongOnLaunch = false;
    std::shared_ptr<std::vector<int64_t>> m_markers = std::make_shared<std::vector<int64_t>>();
    std::optional<uint64_t> m_persistentID;
    std::string m_title, m_artist, m_album;
    ui::ImagePtr m_artwork;
    int64_t m_originalBPM = 0;
    int m_speed = 100;
    int m_pitchShift = 0;
    int m_oldSpeed = 100;
    int m_oldPitchShift = 0;
    ui::ImagePtr m_playButtonImageNormal, m_playButtonImageHighlighted;
    ui::ImagePtr m_pauseButtonImageNormal, m_pauseButtonImageHighlighted;
    bool m_speedDownLongPress = false, m_speedUpLongPress = false;
    bool m_pitchDownLongPress = false, m_pitchUpLongPress = false;
    int m_autoRepeatCount = 0;
    int64_t playStartPos_ = 0;
    int m_speedOnBeginPan = 0;
    int m_pitchOnBeginPan = 0;
    int toggledFromStop = 0;
    int numPlayPauseTaps = 0;
    bool tipShownPlayTapOnWaveform = false;
    bool diskSpaceWarningShown_ = false;
    int numMusicLibraryImportsWithoutLongPress = 0;
    bool tipShownLongPressMusicLibraryShortcut = false;
    int numPickedFromSameAlbum = 0;
    bool tipShownSwipeTrackChange = false;
    int64_t lastSmoothedPos = 0;

    std::shared_ptr<OnValueGestureRecognizersDelegate> onSpeedRecognizersDelegate, onPitchRecognizersDelegate;
    std::shared_ptr<ValueOverviewView> valueOverview_;
    std::shared_ptr<dispatch::Timer> hideValueOverviewTimer_;
    std::shared_ptr<dispatch::Timer> timer_;

    // Scratch copies of the vocoder's spectrum for the keyboard (sized once).
    std::vector<float> spectrumMags_, spectrumPhaseRates_;

    std::vector<fnd::NotificationCenter::Token> observers_;
    std::vector<uint64_t> sessionObservers_;
    std::vector<std::pair<media::RemoteCommandKind, size_t>> commandTargets_;
};
