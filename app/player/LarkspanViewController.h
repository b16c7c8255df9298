#pragma once
// LarkspanViewController — the player screen and the owner of the application's state.
//
// The controller is the screen's wiring: it owns one object per feature (engine host,
// ticker, transport, speed and pitch, value overlay, song records, display switches,
// directories, song loader), runs the start-up sequence as calls into them, and keeps
// the screen's long-established method names as one-line entry points so that the
// application delegate, the views and the tests keep their calls. Each feature names the
// siblings it uses in its constructor, and what it needs of the screen as the small
// interfaces the controller implements (PlayerScreenAccess: the views; PlayerScreenControls:
// the screen state several features change; PlayerPresenter; AlertSink), never the
// controller itself; the views and the settings screen reach it as their delegates. The
// accessors below are for the delegate and the tests.
//
// Main thread only. The engine's fields are written here and read by the render path.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/player/AlertSink.h"
#include "app/player/DemoSongs.h"
#include "app/player/EngineHost.h"
#include "app/player/HelpPage.h"
#include "app/player/PlayerPresenter.h"
#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenControls.h"
#include "app/player/PlayerState.h"
#include "app/player/PlayerTicker.h"
#include "app/player/SongLoader.h"
#include "app/player/VideoPane.h"
#include "app/settings/ToolsViewControllerDelegate.h"
#include "app/views/KeyboardViewDelegate.h"
#include "app/views/VideoView.h"
#include "app/views/WaveformViewDelegate.h"
#include "engine/AudioEngineEventListener.h"
#include "platform/foundation/Value.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"
#include "platform/media/RemoteCommand.h"
#include "platform/ui/Image.h"
#include "platform/ui/ViewController.h"

namespace media {
class VolumeView;
}
namespace ui {
class GestureRecognizer;
class Switch;
class Touch;
}  // namespace ui
class AccessPopupInfo;
class AppDirectories;
class DisplaySwitches;
class LoopAndMarkers;
class Exporter;
class ImportMenu;
class PlayerScreenView;
class SongRecords;
class SpeedPitch;
class ToolsViewController;
class Transport;
class ValueOverlay;
class ValueOverviewView;
class NowPlayingUpdates;
class PavirelWiring;
class PVPavirelController;

// Posted by the application delegate for each remote-control event, with the event's
// subtype (100 play ... 109 end seeking forward) under kEventSubtypeKey.
inline constexpr const char* kRemoteControlReceivedNotification = "remoteControlReceived";
inline constexpr const char* kEventSubtypeKey = "eventSubtype";

class LarkspanViewController : public ui::ViewController,
                               public AudioEngineEventListener,
                               public VideoViewDelegate,
                               public PlayerScreenAccess,
                               public PlayerScreenControls,
                               public PlayerPresenter,
                               public AlertSink,
                               public WaveformViewDelegate,
                               public KeyboardViewDelegate,
                               public ToolsViewControllerDelegate {
public:
    static constexpr double kTimerInterval = PlayerTicker::kTimerInterval;
    // Below this many free bytes the screen warns at launch.
    static constexpr uint64_t kDiskSpaceWarningThreshold = 105643520;
    // The output stops once the engine reports more idle blocks than this.
    static constexpr int32_t kIdleBlocksBeforeStop = EngineHost::kIdleBlocksBeforeStop;

    LarkspanViewController();
    ~LarkspanViewController() override;

    // --- the features and what they share
    PlayerScreenView& screen() override;  // loads the view when needed
    // What the features see of the screen (PlayerScreenAccess, PlayerScreenControls,
    // PlayerPresenter, AlertSink): forwarders to the view, the screen state, the
    // presentation and the alerts below.
    std::shared_ptr<ui::View> rootView() override;
    bool isScreenLoaded() const override { return isViewLoaded(); }
    void present(std::shared_ptr<ui::ViewController> controller, bool animated,
                 std::function<void()> completion = {}) override;
    void dismissPresented(bool animated, std::function<void()> completion = {}) override;
    ui::ViewController* presented() const override { return presentedViewController(); }
    void showAlert(const std::string& title, const std::string& message,
                   std::function<void()> completion = {}) override;
    void showTip(const std::string& title, const std::string& message) override;
    PlayerState& state() { return state_; }
    EngineHost& engineHost() { return *engineHost_; }
    PlayerTicker& ticker() { return *ticker_; }
    Transport& transport() { return *transport_; }
    SpeedPitch& speedPitch() { return *speedPitch_; }
    ValueOverlay& valueOverlay() { return *valueOverlay_; }
    SongRecords& songRecords() { return *songRecords_; }
    DisplaySwitches& displaySwitches() { return *displaySwitches_; }
    AppDirectories& directories() { return *directories_; }
    SongLoader& songLoader() { return *songLoader_; }
    std::weak_ptr<LarkspanViewController> weakController();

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
    bool timerScheduled() const;

    // --- screen state
    void updateNowPlayingInfoCenter();
    void resetControls() override;
    void showZerocase() override;
    void hideZerocase() override;
    void centerTitleLabel(bool centred) override;
    bool isZerocaseShown() const override;
    void setAlbumImage(ui::ImagePtr image) override;
    bool getLoopState() const;
    void setLoopState(bool on) override;

    // --- song loading (see SongLoader)
    bool loadMediaItemFromID(std::optional<uint64_t> persistentID, bool showFailureReason);
    bool loadExternalSong(const std::optional<fnd::URL>& url, bool moveToImportDirectory,
                          const std::optional<std::string>& newFilename, bool showFailureReason);
    void loadSongFromData(fnd::Data data, fnd::Dictionary metadata);
    void getSongInfo(const fnd::URL& url, SongInfoStruct& songInfo);
    void getRemainingSongInfo(SongInfoStruct& songInfo, const fnd::URL& url);
    bool isSongExportable(const fnd::URL& url, bool showFailureReason);
    bool loadSongWithOptionalExport(const fnd::URL& url, SongInfoStruct songInfo, bool showFailureReason);
    void loadAudioFile(const fnd::URL& url);

    // --- settings and per-song memory
    void registerDefaultSettings();
    void saveSongInfo();
    void restoreSongInfo();
    void remoteControlReceivedWithNotification(const fnd::Notification& notification);
    media::RemoteCommandStatus skipBackwardEvent(const media::RemoteCommandEvent& event);
    media::RemoteCommandStatus skipForwardEvent(const media::RemoteCommandEvent& event);
    void showKeyboard(bool show) override;
    void showVolumeControl(bool show) override;
    void showBPM(bool show) override;
    void showTrackNumber(bool show) override;
    void onTransientLockChange(ui::Switch& sender);
    void onAutoBypassChange(ui::Switch& sender);
    // The current song's persistent ID (nullopt: none loaded yet). The song loader sets it.
    std::optional<uint64_t> persistentID() const { return state_.persistentID; }
    void setPersistentID(std::optional<uint64_t> id) { state_.persistentID = id; }
    // The markers, positions in 1/256 frame in the order they were added (shared with
    // the waveform view).
    const std::shared_ptr<std::vector<int64_t>>& markers() const { return state_.markers; }

    // --- play state
    void setPlayState(int state);
    // The engine's play state (0 stop, 1 play, 2 rewind, 3 fast forward).
    int playState() const;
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
    int speed() const { return state_.speed; }
    int pitchShift() const { return state_.pitchShift; }
    void setAudioMode(int mode) override;
    int getAudioMode() const override;
    std::string getSpeedString(int percent) const;
    std::string getPitchString(int cents) const;
    std::string getVOSpeedString(int percent, bool verbose) const;
    std::string getVOPitchString(int cents, bool verbose) const;
    std::string getVOTimeString(double position, bool verbose) const;
    void updateBPMLabel();
    void updateTrackNumber(int64_t track, int64_t trackCount, int64_t disc, int64_t discCount);
    void setOriginalBPM(int64_t bpm) { state_.originalBPM = bpm; }
    void onSpeedUp();
    void onSpeedDown();
    void onPitchUp();
    void onPitchDown();
    void onSpeedUpLongPress(ui::GestureRecognizer& recognizer);
    void onSpeedDownLongPress(ui::GestureRecognizer& recognizer);
    void onPitchUpLongPress(ui::GestureRecognizer& recognizer);
    void onPitchDownLongPress(ui::GestureRecognizer& recognizer);
    int autoRepeatCount() const;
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
    const std::shared_ptr<ValueOverviewView>& valueOverview() const;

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
    std::optional<fnd::URL> moveToImportDirectory(const fnd::URL& url, const std::optional<std::string>& name);
    void clearImportDirectories();
    void clearExportDirectory();
    void deleteLegacyFiles();

    // --- the settings screen
    // Shows a new settings screen: a 540 x 620 popover over the whole screen on a pad,
    // full screen otherwise. The tools button calls it.
    void onShowSettings(const void* sender);
    // The desktop's privacy page for the app (its access switches), shown over whatever
    // the screen presents now (an access popup stays underneath, found again when the page
    // is done). What the desktop opens for the settings URL the access popups lead to.
    void openSettingsPage();
    // The settings screen shown now, or nullptr.
    std::shared_ptr<ToolsViewController> settingsScreen() const;
    void installSettingsButton();

    // VideoViewDelegate
    void videoViewChangeSizeMode(bool fullMode) override;

    // --- jumps, the views' touches, the loop and the markers (see Transport, LoopAndMarkers)
    LoopAndMarkers& loopAndMarkers() { return *loopAndMarkers_; }
    int64_t getPrevSnapPoint(int64_t pos) const;
    int64_t getNextSnapPoint(int64_t pos) const;
    void onPreviousTrack();
    void onNextTrack();
    void onSongGroupSwipe(ui::GestureRecognizer& recognizer);
    void onRewindTap();
    void onFastFwdTap();
    void onRewindLongPress(ui::GestureRecognizer& recognizer);
    void onFastFwdLongPress(ui::GestureRecognizer& recognizer);
    void updateWaveformTouch(const ui::Touch& touch) override;
    void larkspanNavigatorTouchesBegan();
    void larkspanNavigatorTouchesMoved();
    void setMaskNote(int note) override;
    void onLoopTap();
    void onLoop();
    void onLoopDoubleTap();
    void onLoopLongPress(ui::GestureRecognizer& recognizer);
    void onLoopCancel();
    void onLoopATap();
    void onLoopADoubleTap();
    void onLoopALongPress(ui::GestureRecognizer& recognizer);
    void resetLoopIn() override;
    void onLoopIn();
    void onLoopBTap();
    void onLoopBDoubleTap();
    void onLoopBLongPress(ui::GestureRecognizer& recognizer);
    void resetLoopOut() override;
    void onLoopOut();
    void onMark();
    void onMarkLongPress(ui::GestureRecognizer& recognizer);
    bool tipShownSwipeTrackChangeFlag() const { return state_.tipShownSwipeTrackChange; }
    void setTipShownSwipeTrackChange(bool shown) { state_.tipShownSwipeTrackChange = shown; }
    // --- the video pane, the demo songs and the help page
    VideoPane& videoPane() { return *videoPane_; }
    DemoSongs& demoSongs() { return *demoSongs_; }
    HelpPage& helpPage() { return *helpPage_; }
    bool loadDemoMusic();
    bool loadDemoVideo();
    void onHelp();
    // --- the bus (see PavirelWiring)
    PavirelWiring& pavirel() { return *pavirel_; }
    void setupPavirel();
    const std::shared_ptr<PVPavirelController>& pavirelController() const;
    // --- the desktop's media display: the now-playing record kept in step with the engine
    NowPlayingUpdates& nowPlayingUpdates();
    // --- export and sharing (see Exporter)
    Exporter& exporter() { return *exporter_; }
    void onExport(const void* sender);
    void initiateSaveForExport();
    void onExportCancel();
    void onSaveForExportComplete(const fnd::URL& url);
    void onShowExportMenu(const fnd::URL& url);
    void onShowOpenInMenu(const fnd::URL& url);
    void createEmailMessageWithAttachment(const fnd::URL& url);
    float estimateExportDuration() const;
    uint64_t estimateExportFileSize() const;
    std::string getExportFileName() const;
    std::string getExportMimeType() const;
    // --- the import menu, the libraries' access and pickers, album neighbours (see ImportMenu)
    ImportMenu& importMenu() { return *importMenu_; }
    void onChooseSong();
    void onChooseSongLongPress(ui::GestureRecognizer& recognizer);
    void onShowImportMenu();
    void showImportMenuWithICloudDocuments();
    void onImportFromMusicLibrary();
    void openMusicLibrary();
    void onOpenCamera();
    void openVideoCamera();
    void onImportFromVideoLibrary();
    void openVideoLibrary();
    void presentAccessPopupWithInfo(std::shared_ptr<AccessPopupInfo> info);
    uint64_t getNextMediaItem(std::optional<uint64_t> persistentID, bool reverse);
    std::optional<uint64_t> getAlbumPersistenIDForItem(std::optional<uint64_t> persistentID);
    bool mediaItemsOnSameAlbum(std::optional<uint64_t> a, std::optional<uint64_t> b);

private:
    void presentSettings(ui::ViewController& presenter);
    void initializeTransportButtons();
    void initializeUIAccessibility();
    void installObservers();
    void applyFirstLaunch();
    void reloadLastSong();

    std::shared_ptr<PlayerScreenView> screen_;
    std::shared_ptr<media::VolumeView> volumeControl_;

    PlayerState state_;
    bool reloadLastSongOnLaunch_ = false;
    bool diskSpaceWarningShown_ = false;

    std::vector<fnd::NotificationCenter::Token> observers_;

    // The features, each made after the ones it names in its constructor. Destroyed before
    // the screen's views (declared after them).
    std::unique_ptr<PavirelWiring> pavirel_;
    std::shared_ptr<Transport> transport_;
    std::unique_ptr<EngineHost> engineHost_;
    std::unique_ptr<SongRecords> songRecords_;
    std::shared_ptr<DisplaySwitches> displaySwitches_;
    std::unique_ptr<AppDirectories> directories_;
    std::shared_ptr<ValueOverlay> valueOverlay_;
    std::shared_ptr<SpeedPitch> speedPitch_;
    std::shared_ptr<VideoPane> videoPane_;
    std::unique_ptr<NowPlayingUpdates> nowPlayingUpdates_;
    std::shared_ptr<SongLoader> songLoader_;
    std::shared_ptr<PlayerTicker> ticker_;
    std::shared_ptr<LoopAndMarkers> loopAndMarkers_;
    std::shared_ptr<DemoSongs> demoSongs_;
    std::shared_ptr<HelpPage> helpPage_;
    std::shared_ptr<Exporter> exporter_;  // export and sharing
    std::shared_ptr<ImportMenu> importMenu_;  // the import menu and its pickers
};
