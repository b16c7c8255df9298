/*
 * Hosts the player screen. It builds the screen view, creates the feature objects (transport,
 * speed and pitch, loop and markers, song loading, export, import, overlays, directories) and
 * forwards almost every UI, notification and system entry point to one of them. The constructor
 * wires these objects into each other by reference and passes the controller itself as their host;
 * they share the player state_ and the process-wide EngineState. viewDidLoad runs the launch in a
 * fixed sequence: settings defaults, synth, observers, the empty-song display, engine objects, the
 * ticker, the last song, stored display settings, and finally audio output. The controller must be
 * owned by a shared_ptr, because weakController and the video delegate use shared_from_this, and
 * the callbacks installed here hold weak references.
 */
#include "app/player/LarkspanViewController.h"
#include "app/player/NowPlayingUpdates.h"
#include "app/player/PavirelWiring.h"

#include "app/player/AppDirectories.h"
#include "app/player/DisplaySwitches.h"
#include "app/player/EngineHost.h"
#include "app/player/LoopAndMarkers.h"
#include "app/player/Exporter.h"
#include "app/player/ImportMenu.h"
#include "app/access/AccessPopupInfo.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/PlayerTicker.h"
#include "app/player/SongRecords.h"
#include "app/player/SpeedPitch.h"
#include "app/player/Transport.h"
#include "app/player/ValueOverlay.h"
#include "app/player/ValueStrings.h"
#include "app/settings/SettingsKeys.h"
#include "app/settings/ToolsViewController.h"
#include "app/views/AdjustableView.h"
#include "app/views/KeyboardView.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/LocalizedString.h"
#include "app/views/ShowOKAlert.h"
#include "app/views/Theme.h"
#include "app/views/VideoViewMinimizeLayoutConfiguration.h"
#include "app/views/WaveformView.h"
#include "engine/EngineState.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/PrivacySettingsViewController.h"
#include "platform/media/VolumeView.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"

#include <cstdlib>

// Members are built in declaration order, and many here dereference objects made before them:
// transport_ goes into engineHost_, speedPitch_, songLoader_ and others, and songLoader_ into the
// ticker, demo songs and import menu. Reordering them risks handing out a reference to an object
// not yet built. Nothing during construction may call weakController, since no shared_ptr owns the
// controller yet.
LarkspanViewController::LarkspanViewController()
    : pavirel_(std::make_unique<PavirelWiring>()),
      // The song loader stops playback through the transport, so the transport reaches
      // the loader (made after it) through this function.
      transport_(std::make_shared<Transport>(*this, *this, state_,
                                             [&loader = songLoader_](uint64_t id) {
                                                 // The lambda captures a reference to the songLoader_
                                                 // member, not its value, so it sees the loader once
                                                 // it exists; before that, or after a reset, the null
                                                 // check makes the call return false. Loading through
                                                 // this path always asks for the failure reason to be
                                                 // shown.
                                                 return loader && loader->loadMediaItemFromID(id, true);
                                             })),
      engineHost_(std::make_unique<EngineHost>(*pavirel_, *transport_)),
      songRecords_(std::make_unique<SongRecords>(state_)),
      displaySwitches_(std::make_shared<DisplaySwitches>(*this)),
      directories_(std::make_unique<AppDirectories>()),
      valueOverlay_(std::make_shared<ValueOverlay>(*this, state_)),
      speedPitch_(std::make_shared<SpeedPitch>(*this, state_, *valueOverlay_, *transport_)),
      videoPane_(std::make_shared<VideoPane>(*this, state_)),
      nowPlayingUpdates_(std::make_unique<NowPlayingUpdates>(state_)),
      songLoader_(std::make_shared<SongLoader>(
          *this, *this, *this, *this,
          SongLoader::Collaborators{state_, *songRecords_, *transport_, *speedPitch_, *displaySwitches_,
                                    *directories_, *videoPane_, *nowPlayingUpdates_})),
      ticker_(std::make_shared<PlayerTicker>(
          *this, PlayerTicker::Collaborators{state_, *speedPitch_, *videoPane_, *songLoader_, *engineHost_,
                                             *transport_, *nowPlayingUpdates_})),
      loopAndMarkers_(std::make_shared<LoopAndMarkers>(*this, *this, state_, *transport_)),
      demoSongs_(std::make_shared<DemoSongs>(*songLoader_)),
      helpPage_(std::make_shared<HelpPage>(*this)),
      exporter_(std::make_shared<Exporter>(
          *this, *this, *this, Exporter::Collaborators{state_, *speedPitch_, *transport_, *directories_})),
      importMenu_(std::make_shared<ImportMenu>(
          *this, *this, *this, ImportMenu::Collaborators{state_, *songLoader_, *transport_, *directories_, *demoSongs_})) {}

// Each token stored by installObservers is removed here. The callbacks already do nothing once the
// weak pointer has expired, but this also takes their registrations out of the notification
// center.
LarkspanViewController::~LarkspanViewController() {
    for (auto& token : observers_) fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

// shared_from_this fails when no shared_ptr owns the controller, so this works only after the
// controller has been placed in one, and never from the constructor. Callbacks get this weak form
// so they don't keep the controller alive.
std::weak_ptr<LarkspanViewController> LarkspanViewController::weakController() {
    return std::static_pointer_cast<LarkspanViewController>(shared_from_this());
}

// ------------------------------------------------------------------ view life

PlayerScreenView& LarkspanViewController::screen() {
    // Calling view() first is what makes screen_ exist when the view hasn't been loaded yet, since
    // loadView is where screen_ is created; the result itself is not needed.
    view();
    return *screen_;
}

// This and the few adapters below map host-style calls onto the controller's own view and
// presentation methods.
std::shared_ptr<ui::View> LarkspanViewController::rootView() { return view(); }

void LarkspanViewController::present(std::shared_ptr<ui::ViewController> controller, bool animated,
                                     std::function<void()> completion) {
    presentViewController(std::move(controller), animated, std::move(completion));
}

void LarkspanViewController::dismissPresented(bool animated, std::function<void()> completion) {
    dismissViewController(animated, std::move(completion));
}

void LarkspanViewController::showAlert(const std::string& title, const std::string& message,
                                       std::function<void()> completion) {
    // Goes through showAlertWithTitle, so an alert asked for before the screen is in a window is
    // deferred rather than refused. showTip below uses ShowOKAlert instead and takes no
    // completion.
    showAlertWithTitle(title, message, std::move(completion));
}

void LarkspanViewController::showTip(const std::string& title, const std::string& message) {
    ShowOKAlert(title, message, *this);
}

// Builds the view tree. The screen is set as the controller's view first. The volume control is
// then created, added to its container and also stored on the screen, so later code reaches it as
// s.volumeControl. The group titles and the empty-song texts get their localized strings once;
// viewDidLoad fills in the rest.
void LarkspanViewController::loadView() {
    screen_ = std::make_shared<PlayerScreenView>();
    setView(screen_);
    PlayerScreenView& s = *screen_;
    volumeControl_ = std::make_shared<media::VolumeView>();
    s.volumeControlContainer->addSubview(volumeControl_);
    s.volumeControl = volumeControl_;
    s.speedTitle->setText(LocalizedString("SPEED_GROUP_TITLE"));
    s.pitchTitle->setText(LocalizedString("PITCH_GROUP_TITLE"));
    s.zerocaseTitle->setText(LocalizedString("ZEROCASE_TITLE"));
    s.zerocaseMessage->setText(LocalizedString("ZEROCASE_MESSAGE"));
}

// Only stores the flag. reloadLastSong reads it during viewDidLoad, so the flag takes effect only
// when it is set before the view loads.
void LarkspanViewController::reloadLastSongOnLaunch(bool reload) {
    fnd::logf(fnd::LogLevel::Notice, "LarkspanViewController.reloadSongOnLaunch reload: %d", reload ? 1 : 0);
    reloadLastSongOnLaunch_ = reload;
}

// Launch sequence: defaults are registered before any setting is read; the synth is created before
// the engine objects; the empty-song display is in place before a saved song may replace it; and
// the audio session and output start last, after everything else is set up.
void LarkspanViewController::viewDidLoad() {
    PlayerScreenView& s = *screen_;
    // No song is current at launch. Clearing the ID and the swipe-tip flag starts from an empty
    // state that reloadLastSong may then fill.
    state_.persistentID.reset();
    state_.tipShownSwipeTrackChange = false;
    songRecords_->registerDefaultSettings();

    volumeControl_->setShowsRouteButton(false);
    volumeControl_->setTintColor(ThemeAccentColor);

    engineHost_->createSynth();

    state_.hasVideo = false;
    // The video view's delegate is this controller, obtained through shared_from_this, so
    // viewDidLoad also requires shared ownership.
    s.videoView->setDelegate(std::static_pointer_cast<LarkspanViewController>(shared_from_this()));
    s.videoView->setupMinimizeLayout(VideoViewMinimizeLayoutConfiguration::layoutWithCornerRadius(2, 4, {0, 10}));

    // The warning fires only when free space is strictly below kDiskSpaceWarningThreshold. A value
    // equal to the threshold passes; one less warns. The flag records that the warning was shown
    // in this run.
    if (directories_->getFreeDiskspace() <= kDiskSpaceWarningThreshold - 1) {
        fnd::logf(fnd::LogLevel::Notice, "DISK_SPACE_WARNING_THRESHOLD: %llu",
                  static_cast<unsigned long long>(kDiskSpaceWarningThreshold));
        diskSpaceWarningShown_ = true;
        showAlertWithTitle(LocalizedString("DISK_SPACE_WARNING_TITLE"), LocalizedString("DISK_SPACE_WARNING_MESSAGE"));
    }

    installObservers();
    transport_->installRemoteCommandTargets();
    nowPlayingUpdates();

    // Shows the empty-song state: the placeholder title centred, no artist or track number, the
    // default album icon, no markers, speed 100 and pitch shift 0.
    s.titleLabel->setText("Import File");
    centerTitleLabel(true);
    s.artistLabel->setText("");
    s.trackNumberLabel->setText("");
    setAlbumImage(nullptr);
    state_.markers->clear();
    speedPitch_->setSpeed(100);
    speedPitch_->setPitchShift(0);
    // The time as the timer will show it, so that the first frame is complete.
    s.timeLabel->setText(PlayerTicker::getTimeStringFromSamplePosition(
        0, fnd::UserDefaults::standard().boolForKey(settings::kShowHighPrecisionTime)));

    // The waveform receives state_.markers, which was cleared a few steps earlier, and gets only a
    // weak reference back to the controller.
    s.waveformView->setup(EngineHost::kSampleRate, EngineHost::kFramesPerPoint, state_.markers);
    s.waveformView->setLarkspanViewController(weakController());
    s.navigator->setup(EngineHost::kSampleRate, EngineHost::longerScreenSide());

    applyFirstLaunch();
    initializeTransportButtons();
    helpPage_->installControl();
    installSettingsButton();
    importMenu_->installControls();
    // The button's closure holds the exporter weakly, so a tap after the exporter is gone does
    // nothing. This path reaches the exporter directly, not through this controller's onExport.
    s.exportButton->addTarget(ui::TouchUpInside, [weak = std::weak_ptr<Exporter>(exporter_)](ui::Control&) {
        if (auto exporter = weak.lock()) exporter->onExport();
    });
    // The idle timer is only disabled, and only when the setting is on; an off setting leaves the
    // system default in place.
    if (fnd::UserDefaults::standard().boolForKey(settings::kDisableIdleTimer))
        ui::Application::shared().setIdleTimerDisabled(true);

    // Engine objects come first, then the Pavirel setup, then routing of engine events to this
    // controller, and only after that the ticker, whose interval argument is half of
    // kVocoderFrame.
    engineHost_->createEngineObjects();
    setupPavirel();
    engineHost_->routeEngineEvents(*this);
    ticker_->start(EngineHost::kVocoderFrame / 2);

    s.keyboardView->setup(EngineHost::kSampleRate, EngineHost::kVocoderFrame);
    s.keyboardView->setLarkspanViewController(weakController());

    // The export directory is emptied at every launch, before any song is loaded.
    directories_->clearExportDirectory();
    directories_->deleteLegacyFiles();
    initializeUIAccessibility();

    // The last song is reloaded only after the transport, speed and pitch, video pane, waveform
    // and keyboard are set up, and before the stored display switches and audio mode are applied
    // over it.
    reloadLastSong();

    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    displaySwitches_->showKeyboard(defaults.boolForKey(settings::kShowKeyboard));
    displaySwitches_->showVolumeControl(defaults.boolForKey(settings::kShowVolumeControl));
    displaySwitches_->showBPM(defaults.boolForKey(settings::kShowBPM));
    displaySwitches_->showTrackNumber(defaults.boolForKey(settings::kShowTrackNumber));
    speedPitch_->setAudioMode(int(defaults.integerForKey(settings::kAudioMode)));

    // The audio session starts first, then output; these are the last steps of the launch.
    engineHost_->startAudioSession();
    engineHost_->startOutput();
}

// Cases: a fresh install has neither key, so kShowDemoImport becomes true and the current version
// is written. An install that has a first version but no demo key gets false. If the version is
// missing while the demo key exists, the demo key is overwritten with true. With both present,
// nothing is written. Any stored value that is not a string counts as a missing version.
void LarkspanViewController::applyFirstLaunch() {
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    std::optional<std::string> firstVersion = defaults.stringForKey(settings::kFirstLaunchedVersion);
    bool firstMissing = !defaults.objectForKey(settings::kFirstLaunchedVersion).isString();
    if (firstMissing || defaults.objectForKey(settings::kShowDemoImport).isNull()) {
        // A fresh install shows the demo songs; an upgraded install that lacks the key does not.
        defaults.setBool(settings::kShowDemoImport, firstMissing);
    }
    // The version comes from the bundle's CFBundleShortVersionString. It is stored as the first
    // launched version only when none was stored before, and synchronize writes it out right away.
    std::string current = fnd::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue();
    fnd::logf(fnd::LogLevel::Notice, "currentVersion: %s", current.c_str());
    fnd::logf(fnd::LogLevel::Notice, "firstLaunchedVersion: %s",
              firstMissing ? "(null)" : firstVersion.value_or("").c_str());
    if (firstMissing) {
        fnd::logf(fnd::LogLevel::Notice, "Writing first launched version %s", current.c_str());
        defaults.setString(settings::kFirstLaunchedVersion, current);
        defaults.synchronize();
    }
}

// Both the launch flag from reloadLastSongOnLaunch and the kPersistLastSong setting must be on; if
// either is off, the empty-song state set up in viewDidLoad stays.
void LarkspanViewController::reloadLastSong() {
    if (!reloadLastSongOnLaunch_) return;
    if (!fnd::UserDefaults::standard().boolForKey(settings::kPersistLastSong)) return;
    songLoader_->reloadLastSong();
}

// Each collaborator installs its own targets first. The images set afterwards give the loop button
// separate normal and selected looks, and setLoopState switches between them through setSelected.
void LarkspanViewController::initializeTransportButtons() {
    PlayerScreenView& s = *screen_;
    transport_->installControls();
    speedPitch_->installControls();
    loopAndMarkers_->installControls();
    displaySwitches_->installControls();

    s.loopButton->setImage(ui::Image::named("LoopMarkersButtonIcon"), ui::StateNormal);
    s.loopButton->setImage(ui::Image::named("LoopMarkersSelectedButtonIcon"), ui::StateSelected);
    s.loopButton->setBackgroundImage(ui::Image::named("LoopMarkersSelectedBackgroundButtonIcon"), ui::StateSelected);
    s.loopAButton->setImage(ui::Image::named("AMarkerButtonIcon"));
    s.loopBButton->setImage(ui::Image::named("BMarkerButtonIcon"));

    s.exportButton->setTintColor(ThemeDarkColor);
    s.toolsButton->setTintColor(ThemeDarkColor);
}

// Each table row makes one view an accessibility element and looks up its label and hint by
// localization key, so adding a control means adding a row. The loop group is then marked to group
// its children.
void LarkspanViewController::initializeUIAccessibility() {
    PlayerScreenView& s = *screen_;
    struct Entry {
        ui::View* view;
        const char* label;
        const char* hint;
    };
    const Entry entries[] = {
        {s.songsButton.get(), "VO_SONGS_LABEL", "VO_SONGS_HINT"},
        {s.songInfoGroup.get(), "VO_SONG_INFO_DEFAULT_LABEL", "VO_SONG_INFO_HINT"},
        {s.waveformView.get(), "VO_WAVEFORM_LABEL", "VO_WAVEFORM_HINT"},
        {s.timeGroup.get(), "VO_TIME_LABEL", "VO_TIME_HINT"},
        {s.rewindButton.get(), "VO_REWIND_LABEL", "VO_REWIND_HINT"},
        {s.playButton.get(), "VO_PLAY_LABEL", "VO_PLAY_HINT"},
        {s.fastFwdButton.get(), "VO_FASTFWD_LABEL", "VO_FASTFWD_HINT"},
        {s.speedGroup.get(), "VO_SPEED_LABEL", "VO_SPEED_HINT_FULL"},
        {s.pitchGroup.get(), "VO_PITCH_LABEL", "VO_PITCH_HINT"},
        {s.loopAButton.get(), "VO_LOOP_A_LABEL", "VO_LOOP_A_HINT"},
        {s.loopBButton.get(), "VO_LOOP_B_LABEL", "VO_LOOP_B_HINT"},
        {s.loopButton.get(), "VO_LOOP_LABEL", "VO_LOOP_HINT"},
        {s.exportButton.get(), "VO_EXPORT_LABEL", "VO_EXPORT_HINT"},
        {s.toolsButton.get(), "VO_SETTINGS_LABEL", "VO_SETTINGS_HINT"},
    };
    for (const Entry& e : entries) {
        e.view->setIsAccessibilityElement(true);
        e.view->setAccessibilityLabel(LocalizedString(e.label));
        e.view->setAccessibilityHint(LocalizedString(e.hint));
    }
    s.loopGroup->setShouldGroupAccessibilityChildren(true);
}

// observe wraps each handler so that it holds only the weak controller and runs only while the
// controller is alive, and it stores every returned token in observers_ for the destructor. Each
// call registers a complete new set, and the only caller is viewDidLoad, which runs it once.
void LarkspanViewController::installObservers() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto weak = weakController();
    auto observe = [&](const char* name, std::function<void(LarkspanViewController&, const fnd::Notification&)> fn) {
        observers_.push_back(center.addObserver(name, nullptr, [weak, fn](const fnd::Notification& n) {
            if (auto self = weak.lock()) fn(*self, n);
        }));
    };
    observe(ui::kApplicationWillResignActiveNotification,
            [](LarkspanViewController& self, const fnd::Notification&) { self.applicationWillResignActive(); });
    observe(ui::kApplicationWillTerminateNotification,
            [](LarkspanViewController& self, const fnd::Notification&) { self.applicationWillTerminate(); });
    observe(ui::kApplicationDidReceiveMemoryWarningNotification,
            [](LarkspanViewController& self, const fnd::Notification&) { self.didReceiveMemoryWarning(); });
    // Remote control, accessibility increment and decrement, and navigator touch notifications go
    // to the same entry points the UI uses, which forward to transport_ or speedPitch_.
    observe(kRemoteControlReceivedNotification, [](LarkspanViewController& self, const fnd::Notification& n) {
        self.remoteControlReceivedWithNotification(n);
    });
    observe(kAccessibilityIncrementNotification, [](LarkspanViewController& self, const fnd::Notification& n) {
        self.receiveAccessibilityIncrement(n);
    });
    observe(kAccessibilityDecrementNotification, [](LarkspanViewController& self, const fnd::Notification& n) {
        self.receiveAccessibilityDecrement(n);
    });
    observe(kNavigatorTouchesBeganNotification,
            [](LarkspanViewController& self, const fnd::Notification&) { self.larkspanNavigatorTouchesBegan(); });
    observe(kNavigatorTouchesMovedNotification,
            [](LarkspanViewController& self, const fnd::Notification&) { self.larkspanNavigatorTouchesMoved(); });
}

void LarkspanViewController::viewDidAppear(bool animated) { ui::ViewController::viewDidAppear(animated); }

// Leaving the foreground saves the current song info; termination below only logs.
void LarkspanViewController::applicationWillResignActive() {
    fnd::log(fnd::LogLevel::Notice, "applicationWillResignActive");
    saveSongInfo();
}

void LarkspanViewController::setupPavirel() { pavirel_->setupPavirel(); }

const std::shared_ptr<PVPavirelController>& LarkspanViewController::pavirelController() const {
    return pavirel_->pavirelController();
}

void LarkspanViewController::applicationWillTerminate() { fnd::log(fnd::LogLevel::Notice, "applicationWillTerminate"); }

// Under memory pressure only the import menu's picker is released; nothing else is freed here.
void LarkspanViewController::didReceiveMemoryWarning() {
    fnd::log(fnd::LogLevel::Notice, "didReceiveMemoryWarning");
    importMenu_->releasePicker();
}

// Event IDs 1 to 4 are accepted silently. Any other value, such as 0 or 5, is logged as unknown.
void LarkspanViewController::audioEngineEventListener(int32_t eventId) {
    if (eventId >= 1 && eventId <= 4) return;
    fnd::logf(fnd::LogLevel::Notice, "audioEngineEventListener Unknown eventID value!! %d", eventId);
}

// ------------------------------------------------------------------ screen state

void LarkspanViewController::updateNowPlayingInfoCenter() { nowPlayingUpdates_->updateNowPlayingInfoCenter(); }

// Puts the screen back to the no-song state. The play position in EngineState goes to 0, speed 100
// and pitch shift 0 are set, and the old values are set to match them. The waveform and navigator
// drop their data, loop points and duration get -1, the keyboard is cleared, looping is turned off
// in both the engine and the button, markers are emptied and held speed or pitch buttons are
// released.
void LarkspanViewController::resetControls() {
    PlayerScreenView& s = screen();
    EngineState::shared().playPos.store(0);
    speedPitch_->setSpeed(100);
    speedPitch_->setPitchShift(0);
    state_.oldPitchShift = 0;
    state_.oldSpeed = 100;
    s.waveformView->setEnvelopeMax(nullptr, nullptr, 0);
    s.waveformView->setPlayPos(0);
    s.waveformView->setNeedsDisplay();
    s.waveformView->setLoopIn(-1);
    s.waveformView->setLoopOut(-1);
    s.navigator->setOverviewData(nullptr, 0);
    s.navigator->setDuration(-1);
    s.navigator->setNeedsDisplay();
    s.keyboardView->clear();
    s.keyboardView->setNeedsDisplay();
    setLoopState(false);
    state_.markers->clear();
    speedPitch_->clearHeldButtons();
}

// Returns early when the panel is already shown, so repeated calls don't redo the title. Export
// stays disabled while the empty-song panel is up.
void LarkspanViewController::showZerocase() {
    PlayerScreenView& s = screen();
    if (!s.zerocaseView->isHidden()) return;
    s.zerocaseView->setHidden(false);
    s.exportButton->setEnabled(false);
    s.titleLabel->setText("Import File");
    centerTitleLabel(true);
}

// Mirror of showZerocase: it hides the panel, re-enables export and moves the title up, but it
// does not set the title text.
void LarkspanViewController::hideZerocase() {
    PlayerScreenView& s = screen();
    if (s.zerocaseView->isHidden()) return;
    s.zerocaseView->setHidden(true);
    s.exportButton->setEnabled(true);
    centerTitleLabel(false);
}

// Unlike screen(), this does not load the view; while there is no screen_ yet it reports false.
bool LarkspanViewController::isZerocaseShown() const { return screen_ && !screen_->zerocaseView->isHidden(); }

// true sets the title's top offset to 10, and false sets it to 0.
void LarkspanViewController::centerTitleLabel(bool centred) { screen().setTitleLabelTop(centred ? 10 : 0); }

// A null image falls back to the NewSongButtonIcon asset.
void LarkspanViewController::setAlbumImage(ui::ImagePtr image) {
    screen().songsButton->setImage(image ? image : ui::Image::named("NewSongButtonIcon"), ui::StateNormal);
}

// The loop flag lives in EngineState, so the button's selected state only displays it;
// setLoopState writes both.
bool LarkspanViewController::getLoopState() const { return EngineState::shared().loopEnabled.load(); }

void LarkspanViewController::setLoopState(bool on) {
    EngineState::shared().loopEnabled.store(on);
    screen().loopButton->setSelected(on);
}

// The size button is hidden at once, the layout change animates over 0.3 seconds, and only a
// finished move fades the button back in over 0.1 seconds. Both closures hold the controller
// weakly, so a controller destroyed mid-animation is left alone.
void LarkspanViewController::videoViewChangeSizeMode(bool fullMode) {
    PlayerScreenView& s = screen();
    s.videoView->sizeModeButton().setAlpha(0);
    auto weak = weakController();
    ui::Animation::animate(
        0.3,
        [weak, fullMode] {
            if (auto self = weak.lock()) {
                self->screen_->setVideoExpanded(fullMode);
                self->screen_->layoutIfNeeded();
            }
        },
        [weak](bool finished) {
            // A second tap replaced this move: the button stays hidden until that one ends.
            auto self = weak.lock();
            if (!self || !finished) return;
            ui::Animation::animate(0.1, [self] { self->screen_->videoView->sizeModeButton().setAlpha(1); });
        });
}

// ------------------------------------------------------------------ alerts

void LarkspanViewController::showAlertWithTitle(const std::string& title, const std::string& message,
                                                std::function<void()> completion) {
    auto alert = std::make_shared<ui::AlertController>(title, message, ui::AlertController::Style::Alert);
    alert->addAction(LocalizedStringFromUTF8("OK"), ui::AlertAction::Style::Cancel);
    if (isViewLoaded() && view()->window()) {
        presentViewController(alert, true, std::move(completion));
        return;
    }
    // Asked while the screen is still being set up (the launch's disk-space warning): the
    // alert waits until the screen is in its window, instead of being refused.
    auto weak = std::weak_ptr<ui::ViewController>(sharedController());
    // The queued block holds the controller weakly and holds the alert and the completion in its
    // captures. It presents only if the controller still exists by the time the main queue runs
    // it.
    dispatch::Queue::main().async([weak, alert, completion] {
        if (auto self = weak.lock()) self->presentViewController(alert, true, completion);
    });
}

// ------------------------------------------------------------------ entry points of the features

void LarkspanViewController::onTimer() { ticker_->onTimer(); }
// Timing and time text come from ticker_. The formatter below is static on PlayerTicker and reads
// no controller state.
int64_t LarkspanViewController::getSmoothedPlayPos() { return ticker_->getSmoothedPlayPos(); }
std::string LarkspanViewController::getTimeStringFromSamplePosition(int64_t pos, bool highPrecision) {
    return PlayerTicker::getTimeStringFromSamplePosition(pos, highPrecision);
}
bool LarkspanViewController::timerScheduled() const { return ticker_->scheduled(); }

// All song loading is done by songLoader_; these methods pass their arguments through unchanged.
bool LarkspanViewController::loadMediaItemFromID(std::optional<uint64_t> id, bool showFailureReason) {
    return songLoader_->loadMediaItemFromID(id, showFailureReason);
}
bool LarkspanViewController::loadExternalSong(const std::optional<fnd::URL>& url, bool move,
                                              const std::optional<std::string>& newFilename, bool showFailureReason) {
    return songLoader_->loadExternalSong(url, move, newFilename, showFailureReason);
}
// The data and metadata arrive by value and are moved into the loader.
void LarkspanViewController::loadSongFromData(fnd::Data data, fnd::Dictionary metadata) {
    songLoader_->loadSongFromData(std::move(data), std::move(metadata));
}
void LarkspanViewController::getSongInfo(const fnd::URL& url, SongInfoStruct& info) { songLoader_->getSongInfo(url, info); }
void LarkspanViewController::getRemainingSongInfo(SongInfoStruct& info, const fnd::URL& url) {
    songLoader_->getRemainingSongInfo(info, url);
}
bool LarkspanViewController::isSongExportable(const fnd::URL& url, bool showFailureReason) {
    return songLoader_->isSongExportable(url, showFailureReason);
}
bool LarkspanViewController::loadSongWithOptionalExport(const fnd::URL& url, SongInfoStruct info, bool showFailureReason) {
    return songLoader_->loadSongWithOptionalExport(url, std::move(info), showFailureReason);
}
void LarkspanViewController::loadAudioFile(const fnd::URL& url) { songLoader_->loadAudioFile(url); }

// Settings persistence goes to songRecords_. saveSongInfo is also the step run when the app
// resigns active.
void LarkspanViewController::registerDefaultSettings() { songRecords_->registerDefaultSettings(); }
void LarkspanViewController::saveSongInfo() { songRecords_->saveSongInfo(); }
void LarkspanViewController::restoreSongInfo() { songRecords_->restoreSongInfo(); }

// Remote commands and seeking go to transport_, which returns the status that the system's remote
// command handler receives.
void LarkspanViewController::remoteControlReceivedWithNotification(const fnd::Notification& n) {
    transport_->remoteControlReceivedWithNotification(n);
}
media::RemoteCommandStatus LarkspanViewController::skipBackwardEvent(const media::RemoteCommandEvent& e) {
    return transport_->skipBackwardEvent(e);
}
media::RemoteCommandStatus LarkspanViewController::skipForwardEvent(const media::RemoteCommandEvent& e) {
    return transport_->skipForwardEvent(e);
}
// Display switches apply immediately. viewDidLoad calls the first four with the stored settings.
void LarkspanViewController::showKeyboard(bool show) { displaySwitches_->showKeyboard(show); }
void LarkspanViewController::showVolumeControl(bool show) { displaySwitches_->showVolumeControl(show); }
void LarkspanViewController::showBPM(bool show) { displaySwitches_->showBPM(show); }
void LarkspanViewController::showTrackNumber(bool show) { displaySwitches_->showTrackNumber(show); }
void LarkspanViewController::onTransientLockChange(ui::Switch& sender) { displaySwitches_->onTransientLockChange(sender); }
void LarkspanViewController::onAutoBypassChange(ui::Switch& sender) { displaySwitches_->onAutoBypassChange(sender); }

// playState reads EngineState directly rather than asking the transport, so it returns the
// engine's current value at the moment of the call, converted to int. setPlayState goes through
// transport_.
void LarkspanViewController::setPlayState(int state) { transport_->setPlayState(state); }
int LarkspanViewController::playState() const { return int(EngineState::shared().playState.load()); }
void LarkspanViewController::onPlayPause(const void* sender) { transport_->onPlayPause(sender); }
void LarkspanViewController::onPlay() { transport_->onPlay(); }
void LarkspanViewController::onPause() { transport_->onPause(); }
void LarkspanViewController::onStop() { transport_->onStop(); }
void LarkspanViewController::onTogglePlayPause() { transport_->onTogglePlayPause(); }
void LarkspanViewController::onBeginSeekingBackward() { transport_->onBeginSeekingBackward(); }
void LarkspanViewController::onBeginSeekingForward() { transport_->onBeginSeekingForward(); }
void LarkspanViewController::onEndSeekingBackward() { transport_->onEndSeekingBackward(); }
void LarkspanViewController::onEndSeekingForward() { transport_->onEndSeekingForward(); }
void LarkspanViewController::onEndSeekingBackwardOrForward() { transport_->onEndSeekingBackwardOrForward(); }
void LarkspanViewController::audioSessionRouteChanged(const fnd::Dictionary& info) {
    transport_->audioSessionRouteChanged(info);
}
void LarkspanViewController::audioSessionInterruption(const fnd::Dictionary& info) {
    transport_->audioSessionInterruption(info);
}
void LarkspanViewController::onTimeUp() { transport_->onTimeUp(); }
void LarkspanViewController::onTimeDown() { transport_->onTimeDown(); }

// Speed, pitch and audio mode changes go through speedPitch_, which was given the value overlay
// and the transport in the constructor.
void LarkspanViewController::setSpeed(int percent) { speedPitch_->setSpeed(percent); }
void LarkspanViewController::setPitchShift(int cents) { speedPitch_->setPitchShift(cents); }
void LarkspanViewController::setAudioMode(int mode) { speedPitch_->setAudioMode(mode); }
int LarkspanViewController::getAudioMode() const { return speedPitch_->getAudioMode(); }
// Value texts come from static ValueStrings functions and don't depend on the controller's state.
std::string LarkspanViewController::getSpeedString(int percent) const { return ValueStrings::getSpeedString(percent); }
std::string LarkspanViewController::getPitchString(int cents) const { return ValueStrings::getPitchString(cents); }
std::string LarkspanViewController::getVOSpeedString(int percent, bool verbose) const {
    return ValueStrings::getVOSpeedString(percent, verbose);
}
std::string LarkspanViewController::getVOPitchString(int cents, bool verbose) const {
    return ValueStrings::getVOPitchString(cents, verbose);
}
std::string LarkspanViewController::getVOTimeString(double position, bool verbose) const {
    return ValueStrings::getVOTimeString(position, verbose);
}
void LarkspanViewController::updateBPMLabel() { speedPitch_->updateBPMLabel(); }
void LarkspanViewController::updateTrackNumber(int64_t track, int64_t trackCount, int64_t disc, int64_t discCount) {
    displaySwitches_->updateTrackNumber(track, trackCount, disc, discCount);
}
void LarkspanViewController::onSpeedUp() { speedPitch_->onSpeedUp(); }
void LarkspanViewController::onSpeedDown() { speedPitch_->onSpeedDown(); }
void LarkspanViewController::onPitchUp() { speedPitch_->onPitchUp(); }
void LarkspanViewController::onPitchDown() { speedPitch_->onPitchDown(); }
void LarkspanViewController::onSpeedUpLongPress(ui::GestureRecognizer& r) { speedPitch_->onSpeedUpLongPress(r); }
void LarkspanViewController::onSpeedDownLongPress(ui::GestureRecognizer& r) { speedPitch_->onSpeedDownLongPress(r); }
void LarkspanViewController::onPitchUpLongPress(ui::GestureRecognizer& r) { speedPitch_->onPitchUpLongPress(r); }
void LarkspanViewController::onPitchDownLongPress(ui::GestureRecognizer& r) { speedPitch_->onPitchDownLongPress(r); }
int LarkspanViewController::autoRepeatCount() const { return speedPitch_->autoRepeatCount(); }
void LarkspanViewController::onSpeedDoubleTap(ui::GestureRecognizer& r) { speedPitch_->onSpeedDoubleTap(r); }
void LarkspanViewController::onPitchDoubleTap(ui::GestureRecognizer& r) { speedPitch_->onPitchDoubleTap(r); }
void LarkspanViewController::onToggleZeroSpeed() { speedPitch_->onToggleZeroSpeed(); }
void LarkspanViewController::onToggleZeroPitch() { speedPitch_->onToggleZeroPitch(); }
void LarkspanViewController::onSpeedHoldFinger(ui::GestureRecognizer& r) { speedPitch_->onSpeedHoldFinger(r); }
void LarkspanViewController::onPitchHoldFinger(ui::GestureRecognizer& r) { speedPitch_->onPitchHoldFinger(r); }
void LarkspanViewController::onSpeedResetValue(ui::GestureRecognizer& r) { speedPitch_->onSpeedResetValue(r); }
void LarkspanViewController::onPitchResetValue(ui::GestureRecognizer& r) { speedPitch_->onPitchResetValue(r); }
void LarkspanViewController::onSpeedChangeValue(ui::GestureRecognizer& r) { speedPitch_->onSpeedChangeValue(r); }
void LarkspanViewController::onPitchChangeValue(ui::GestureRecognizer& r) { speedPitch_->onPitchChangeValue(r); }
void LarkspanViewController::receiveAccessibilityIncrement(const fnd::Notification& n) {
    speedPitch_->receiveAccessibilityIncrement(n);
}
void LarkspanViewController::receiveAccessibilityDecrement(const fnd::Notification& n) {
    speedPitch_->receiveAccessibilityDecrement(n);
}

// The value overview belongs to valueOverlay_, including its hide timer.
void LarkspanViewController::showValueOverviewWithType(unsigned type, bool autohide) {
    valueOverlay_->showValueOverviewWithType(type, autohide);
}
void LarkspanViewController::hideValueOverview() { valueOverlay_->hideValueOverview(); }
std::string LarkspanViewController::valueOverviewTitleWithType(unsigned type) const {
    return valueOverlay_->valueOverviewTitleWithType(type);
}
std::string LarkspanViewController::valueOverviewValueWithType(unsigned type) const {
    return valueOverlay_->valueOverviewValueWithType(type);
}
void LarkspanViewController::scheduleHideOverviewValueTimer() { valueOverlay_->scheduleHideOverviewValueTimer(); }
void LarkspanViewController::invalidateHideOverviewValueTimer() { valueOverlay_->invalidateHideOverviewValueTimer(); }
// Returns a reference to the overlay's own shared pointer, valid only while valueOverlay_ exists.
const std::shared_ptr<ValueOverviewView>& LarkspanViewController::valueOverview() const { return valueOverlay_->view(); }

// Directory work is done by directories_.
uint64_t LarkspanViewController::getFreeDiskspace() { return directories_->getFreeDiskspace(); }
void LarkspanViewController::setFreeSpaceSource(std::function<fnd::Result<uint64_t>()> source) {
    // A static call on AppDirectories, made without this controller's directories_ object.
    AppDirectories::setFreeSpaceSource(std::move(source));
}
std::string LarkspanViewController::getImportDirectory() { return directories_->getImportDirectory(); }
std::string LarkspanViewController::getExportDirectory() { return directories_->getExportDirectory(); }
std::optional<fnd::URL> LarkspanViewController::moveToImportDirectory(const fnd::URL& url,
                                                                      const std::optional<std::string>& name) {
    return directories_->moveToImportDirectory(url, name);
}
void LarkspanViewController::clearImportDirectories() { directories_->clearImportDirectories(); }
void LarkspanViewController::clearExportDirectory() { directories_->clearExportDirectory(); }
void LarkspanViewController::deleteLegacyFiles() { directories_->deleteLegacyFiles(); }

// Snap points, track changes, rewind and fast-forward, and touches on the waveform and navigator
// are all handled by transport_.
int64_t LarkspanViewController::getPrevSnapPoint(int64_t pos) const { return transport_->getPrevSnapPoint(pos); }
int64_t LarkspanViewController::getNextSnapPoint(int64_t pos) const { return transport_->getNextSnapPoint(pos); }
void LarkspanViewController::onPreviousTrack() { transport_->onPreviousTrack(); }
void LarkspanViewController::onNextTrack() { transport_->onNextTrack(); }
void LarkspanViewController::onSongGroupSwipe(ui::GestureRecognizer& r) { transport_->onSongGroupSwipe(r); }
void LarkspanViewController::onRewindTap() { transport_->onRewindTap(); }
void LarkspanViewController::onFastFwdTap() { transport_->onFastFwdTap(); }
void LarkspanViewController::onRewindLongPress(ui::GestureRecognizer& r) { transport_->onRewindLongPress(r); }
void LarkspanViewController::onFastFwdLongPress(ui::GestureRecognizer& r) { transport_->onFastFwdLongPress(r); }
void LarkspanViewController::updateWaveformTouch(const ui::Touch& touch) { transport_->updateWaveformTouch(touch); }
void LarkspanViewController::larkspanNavigatorTouchesBegan() { transport_->larkspanNavigatorTouchesBegan(); }
void LarkspanViewController::larkspanNavigatorTouchesMoved() { transport_->larkspanNavigatorTouchesMoved(); }
void LarkspanViewController::setMaskNote(int note) { transport_->setMaskNote(note); }
// Loop A/B, loop toggle and marker gestures go to loopAndMarkers_.
void LarkspanViewController::onLoopTap() { loopAndMarkers_->onLoopTap(); }
void LarkspanViewController::onLoop() { loopAndMarkers_->onLoop(); }
void LarkspanViewController::onLoopDoubleTap() { loopAndMarkers_->onLoopDoubleTap(); }
void LarkspanViewController::onLoopLongPress(ui::GestureRecognizer& r) { loopAndMarkers_->onLoopLongPress(r); }
void LarkspanViewController::onLoopCancel() { loopAndMarkers_->onLoopCancel(); }
void LarkspanViewController::onLoopATap() { loopAndMarkers_->onLoopATap(); }
void LarkspanViewController::onLoopADoubleTap() { loopAndMarkers_->onLoopADoubleTap(); }
void LarkspanViewController::onLoopALongPress(ui::GestureRecognizer& r) { loopAndMarkers_->onLoopALongPress(r); }
void LarkspanViewController::resetLoopIn() { loopAndMarkers_->resetLoopIn(); }
void LarkspanViewController::onLoopIn() { loopAndMarkers_->onLoopIn(); }
void LarkspanViewController::onLoopBTap() { loopAndMarkers_->onLoopBTap(); }
void LarkspanViewController::onLoopBDoubleTap() { loopAndMarkers_->onLoopBDoubleTap(); }
void LarkspanViewController::onLoopBLongPress(ui::GestureRecognizer& r) { loopAndMarkers_->onLoopBLongPress(r); }
void LarkspanViewController::resetLoopOut() { loopAndMarkers_->resetLoopOut(); }
void LarkspanViewController::onLoopOut() { loopAndMarkers_->onLoopOut(); }
void LarkspanViewController::onMark() { loopAndMarkers_->onMark(); }
void LarkspanViewController::onMarkLongPress(ui::GestureRecognizer& r) { loopAndMarkers_->onMarkLongPress(r); }
// Demo songs load through demoSongs_, which was built on songLoader_; the returned bool is its
// result.
bool LarkspanViewController::loadDemoMusic() { return demoSongs_->loadDemoMusic(); }
bool LarkspanViewController::loadDemoVideo() { return demoSongs_->loadDemoVideo(); }
// The help page installed its own control during viewDidLoad.
void LarkspanViewController::onHelp() { helpPage_->onHelp(); }
// ------------------------------------------------------------------ the settings screen

void LarkspanViewController::installSettingsButton() {
    // The settings button's closure holds the controller weakly and passes the tapped control as
    // an untyped sender, which onShowSettings ignores.
    auto weak = weakController();
    screen_->toolsButton->addTarget(ui::TouchUpInside, [weak](ui::Control& sender) {
        if (auto self = weak.lock()) self->onShowSettings(&sender);
    });
}

void LarkspanViewController::onShowSettings(const void*) {
    fnd::log(fnd::LogLevel::Notice, "onShowSettings");
    // Settings are always presented from this controller here; presentSettings also accepts
    // another presenter.
    presentSettings(*this);
}

// Walks the chain of presented controllers to the topmost one and presents there, so the page
// appears above whatever is already shown. If the top is already the privacy settings page,
// nothing is opened, so repeated calls don't stack it.
void LarkspanViewController::openSettingsPage() {
    ui::ViewController* top = this;
    while (ui::ViewController* shown = top->presentedViewController()) top = shown;
    // The page is already up: nothing more to open.
    if (dynamic_cast<media::PrivacySettingsViewController*>(top)) return;
    auto page = std::make_shared<media::PrivacySettingsViewController>();
    page->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    page->setPreferredContentSize({540, 620});
    top->presentViewController(page, true);
}

// On iPad with a system version of 8.0 or later, the tools screen is a popover anchored to the
// whole view's frame, with no arrow and a fixed preferred size; other devices keep the default
// modal style. atof reads only the leading number, so 8.4.1 becomes 8.4 and 10.0 stays 10.0, both
// at least 8.0.
void LarkspanViewController::presentSettings(ui::ViewController& presenter) {
    auto tools = std::make_shared<ToolsViewController>();
    tools->setLarkspanViewController(weakController());
    const fnd::Device& device = fnd::Device::current();
    if (device.userInterfaceIdiom() == fnd::UserInterfaceIdiom::Pad && std::atof(device.systemVersion().c_str()) >= 8.0) {
        tools->setModalPresentationStyle(ui::ModalPresentationStyle::Popover);
        ui::PopoverPresentation& popover = tools->popoverPresentation();
        popover.sourceView = view();
        popover.sourceRect = view()->frame();
        popover.permittedArrowDirections = ui::PopoverArrowNone;
        tools->setPreferredContentSize({540, 620});
    }
    presenter.presentViewController(tools, true);
}

// Only the controller presented directly by this one is checked. A tools screen deeper in the
// chain, or no presented controller at all, gives a null pointer. The shared pointer comes from
// the tools screen's own sharedController.
std::shared_ptr<ToolsViewController> LarkspanViewController::settingsScreen() const {
    ui::ViewController* shown = presentedViewController();
    auto* tools = dynamic_cast<ToolsViewController*>(shown);
    return tools ? std::static_pointer_cast<ToolsViewController>(tools->sharedController()) : nullptr;
}

// Returns the object by reference; it lives as long as the controller.
NowPlayingUpdates& LarkspanViewController::nowPlayingUpdates() {
    return *nowPlayingUpdates_;
}
// ------------------------------------------------------------------ export and sharing

void LarkspanViewController::onExport(const void*) { exporter_->onExport(); }
// Export steps are handled by exporter_, which receives the controller three times as host, plus
// the state, speed and pitch, transport and directories.
void LarkspanViewController::initiateSaveForExport() { exporter_->initiateSaveForExport(); }
void LarkspanViewController::onExportCancel() { exporter_->onExportCancel(); }
void LarkspanViewController::onSaveForExportComplete(const fnd::URL& url) { exporter_->onSaveForExportComplete(url); }
void LarkspanViewController::onShowExportMenu(const fnd::URL& url) { exporter_->onShowExportMenu(url); }
void LarkspanViewController::onShowOpenInMenu(const fnd::URL& url) { exporter_->onShowOpenInMenu(url); }
void LarkspanViewController::createEmailMessageWithAttachment(const fnd::URL& url) {
    exporter_->createEmailMessageWithAttachment(url);
}
// The estimates and file naming are computed by the exporter from its own collaborators.
float LarkspanViewController::estimateExportDuration() const { return exporter_->estimateExportDuration(); }
uint64_t LarkspanViewController::estimateExportFileSize() const { return exporter_->estimateExportFileSize(); }
std::string LarkspanViewController::getExportFileName() const { return exporter_->getExportFileName(); }
std::string LarkspanViewController::getExportMimeType() const { return exporter_->getExportMimeType(); }

// ------------------------------------------------------------------ the import menu

void LarkspanViewController::onChooseSong() { importMenu_->onChooseSong(); }
// Import menu actions and media library lookups go to importMenu_, which was built with the
// loader, transport, directories and demo songs.
void LarkspanViewController::onChooseSongLongPress(ui::GestureRecognizer& recognizer) {
    importMenu_->onChooseSongLongPress(recognizer);
}
void LarkspanViewController::onShowImportMenu() { importMenu_->onShowImportMenu(); }
void LarkspanViewController::showImportMenuWithICloudDocuments() { importMenu_->showImportMenuWithICloudDocuments(); }
void LarkspanViewController::onImportFromMusicLibrary() { importMenu_->onImportFromMusicLibrary(); }
void LarkspanViewController::openMusicLibrary() { importMenu_->openMusicLibrary(); }
void LarkspanViewController::onOpenCamera() { importMenu_->onOpenCamera(); }
void LarkspanViewController::openVideoCamera() { importMenu_->openVideoCamera(); }
void LarkspanViewController::onImportFromVideoLibrary() { importMenu_->onImportFromVideoLibrary(); }
void LarkspanViewController::openVideoLibrary() { importMenu_->openVideoLibrary(); }
// The popup info is moved into the import menu.
void LarkspanViewController::presentAccessPopupWithInfo(std::shared_ptr<AccessPopupInfo> info) {
    importMenu_->presentAccessPopupWithInfo(std::move(info));
}
// The next item comes back as a plain ID with no empty value, while the album lookup below returns
// an optional.
uint64_t LarkspanViewController::getNextMediaItem(std::optional<uint64_t> persistentID, bool reverse) {
    return importMenu_->getNextMediaItem(persistentID, reverse);
}
std::optional<uint64_t> LarkspanViewController::getAlbumPersistenIDForItem(std::optional<uint64_t> persistentID) {
    return importMenu_->getAlbumPersistenIDForItem(persistentID);
}
bool LarkspanViewController::mediaItemsOnSameAlbum(std::optional<uint64_t> a, std::optional<uint64_t> b) {
    return importMenu_->mediaItemsOnSameAlbum(a, b);
}
