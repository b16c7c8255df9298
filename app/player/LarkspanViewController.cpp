#include "app/player/LarkspanViewController.h"

#include <algorithm>
#include <cmath>

#include "app/player/PlayerScreenView.h"
#include "app/settings/SettingsKeys.h"
#include "app/views/AdjustableView.h"
#include "app/views/KeyboardView.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/LocalizedString.h"
#include "app/views/OnValueGestureRecognizersDelegate.h"
#include "app/views/Theme.h"
#include "app/views/VideoViewMinimizeLayoutConfiguration.h"
#include "app/views/WaveformView.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "engine/SimpleSynth.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/NowPlayingInfoCenter.h"
#include "platform/media/VolumeView.h"
#include "platform/media/RemoteCommandCenter.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/LongPressGestureRecognizer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TapGestureRecognizer.h"

namespace {

constexpr int32_t kSampleRate = 44100;
constexpr int32_t kFramesPerPoint = 441;
constexpr int32_t kVocoderLog2Size = 12;  // 4096-frame analysis windows
constexpr int32_t kVocoderFrame = 4096;
constexpr int32_t kOutputBlockFrames = 1024;
constexpr double kCacheSeconds = 5.0;

// The longer side of the main screen, in points: how many points the overview strip's
// envelope holds, so that it has one value per column on any orientation.
int32_t longerScreenSide() {
    ui::Rect b = ui::Screen::main().bounds();
    return int32_t(std::max(b.width(), b.height()));
}

}  // namespace

LarkspanViewController::LarkspanViewController() = default;

LarkspanViewController::~LarkspanViewController() {
    if (timer_) timer_->invalidate();
    invalidateHideOverviewValueTimer();
    for (auto& token : observers_) fnd::NotificationCenter::defaultCenter().removeObserver(token);
    for (uint64_t token : sessionObservers_) audio::Session::shared().removeObserver(token);
    auto& center = media::RemoteCommandCenter::shared();
    for (auto& [kind, id] : commandTargets_) center.command(kind).removeTarget(id);
    // Engine events still queued for this screen are dropped by the listener's own end;
    // the hook itself must not keep naming a screen that is gone.
    EngineState& engine = EngineState::shared();
    if (engine.eventContext.load() == eventContext()) {
        engine.eventCallback.store(nullptr);
        engine.eventContext.store(nullptr);
    }
}

std::weak_ptr<LarkspanViewController> LarkspanViewController::weakSelf() {
    return std::static_pointer_cast<LarkspanViewController>(shared_from_this());
}

// ------------------------------------------------------------------ view life

PlayerScreenView& LarkspanViewController::screen() {
    view();
    return *screen_;
}

void LarkspanViewController::loadView() {
    screen_ = std::make_shared<PlayerScreenView>();
    setView(screen_);
    PlayerScreenView& s = *screen_;
    m_headerView = s.headerView;
    m_songInfoGroup = s.songInfoGroup;
    m_titleLabel = s.titleLabel;
    m_artistLabel = s.artistLabel;
    m_trackNumberLabel = s.trackNumberLabel;
    m_bpmLabel = s.bpmLabel;
    m_timeGroup = s.timeGroup;
    m_timeLabel = s.timeLabel;
    m_songsButton = s.songsButton;
    m_toolsButton = s.toolsButton;
    m_exportButton = s.exportButton;
    m_helpButton = s.helpButton;
    m_playButton = s.playButton;
    m_rewindButton = s.rewindButton;
    m_fastFwdButton = s.fastFwdButton;
    m_speedGroup = s.speedGroup;
    m_speedLabel = s.speedLabel;
    m_speedDownButton = s.speedDownButton;
    m_speedUpButton = s.speedUpButton;
    m_pitchGroup = s.pitchGroup;
    m_pitchLabel = s.pitchLabel;
    m_pitchDownButton = s.pitchDownButton;
    m_pitchUpButton = s.pitchUpButton;
    m_loopGroup = s.loopGroup;
    m_loopButton = s.loopButton;
    m_loopAButton = s.loopAButton;
    m_loopBButton = s.loopBButton;
    m_markButton = s.markButton;
    m_waveformView = s.waveformView;
    m_navigator = s.navigator;
    m_keyboardView = s.keyboardView;
    m_videoView = s.videoView;
    zerocaseView = s.zerocaseView;
    volumeControl = std::make_shared<media::VolumeView>();
    s.volumeControlContainer->addSubview(volumeControl);
    s.volumeControl = volumeControl;
    s.speedTitle->setText(LocalizedString("SPEED_GROUP_TITLE"));
    s.pitchTitle->setText(LocalizedString("PITCH_GROUP_TITLE"));
    s.zerocaseTitle->setText(LocalizedString("ZEROCASE_TITLE"));
    s.zerocaseMessage->setText(LocalizedString("ZEROCASE_MESSAGE"));
}

void LarkspanViewController::reloadLastSongOnLaunch(bool reload) {
    fnd::logf(fnd::LogLevel::Notice, "LarkspanViewController.reloadSongOnLaunch reload: %d", reload ? 1 : 0);
    m_reloadLastSongOnLaunch = reload;
}

void LarkspanViewController::viewDidLoad() {
    m_persistentID.reset();
    numMusicLibraryImportsWithoutLongPress = 0;
    tipShownLongPressMusicLibraryShortcut = false;
    numPickedFromSameAlbum = 0;
    tipShownSwipeTrackChange = false;
    registerDefaultSettings();

    volumeControl->setShowsRouteButton(false);
    volumeControl->setTintColor(ThemeAccentColor);

    EngineState& engine = EngineState::shared();
    if (!engine.synth) {
        auto synth = std::make_shared<SimpleSynth>();
        synth->setup(float(kSampleRate));
        engine.synth = synth;
    }

    m_playState = 0;
    m_hasVideo = false;
    m_videoView->setDelegate(std::static_pointer_cast<LarkspanViewController>(shared_from_this()));
    m_videoView->setupMinimizeLayout(VideoViewMinimizeLayoutConfiguration::layoutWithCornerRadius(2, 4, {0, 10}));

    if (getFreeDiskspace() <= kDiskSpaceWarningThreshold - 1) {
        fnd::logf(fnd::LogLevel::Notice, "DISK_SPACE_WARNING_THRESHOLD: %llu",
                  static_cast<unsigned long long>(kDiskSpaceWarningThreshold));
        diskSpaceWarningShown_ = true;
        showAlertWithTitle(LocalizedString("DISK_SPACE_WARNING_TITLE"), LocalizedString("DISK_SPACE_WARNING_MESSAGE"));
    }

    installObservers();
    installRemoteCommandTargets();

    m_titleLabel->setText("Import File");
    centerTitleLabel(true);
    m_artistLabel->setText("");
    m_trackNumberLabel->setText("");
    setAlbumImage(nullptr);
    m_markers->clear();
    setSpeed(100);
    setPitchShift(0);
    // The time as the timer will show it, so that the first frame is complete.
    m_timeLabel->setText(getTimeStringFromSamplePosition(
        0, fnd::UserDefaults::standard().boolForKey(settings::kShowHighPrecisionTime)));

    m_waveformView->setup(kSampleRate, kFramesPerPoint, m_markers);
    m_waveformView->setLarkspanViewController(weakSelf());
    m_navigator->setup(kSampleRate, longerScreenSide());

    applyFirstLaunch();
    initializeTransportButtons();
    if (fnd::UserDefaults::standard().boolForKey(settings::kDisableIdleTimer))
        ui::Application::shared().setIdleTimerDisabled(true);

    createEngineObjects();

    engine.eventCallback.store(&postAudioEngineEvent);
    engine.eventContext.store(eventContext());

    auto weak = weakSelf();
    timer_ = dispatch::Timer::schedule(kTimerInterval, true, [weak](dispatch::Timer&) {
        if (auto self = weak.lock()) self->onTimer();
    });

    m_keyboardView->setup(kSampleRate, kVocoderFrame);
    m_keyboardView->setLarkspanViewController(weakSelf());
    spectrumMags_.assign(kVocoderFrame / 2, 0.0f);
    spectrumPhaseRates_.assign(kVocoderFrame / 2, 0.0f);

    clearExportDirectory();
    deleteLegacyFiles();
    initializeUIAccessibility();

    reloadLastSong();

    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    showKeyboard(defaults.boolForKey(settings::kShowKeyboard));
    showVolumeControl(defaults.boolForKey(settings::kShowVolumeControl));
    showBPM(defaults.boolForKey(settings::kShowBPM));
    showTrackNumber(defaults.boolForKey(settings::kShowTrackNumber));
    setAudioMode(int(defaults.integerForKey(settings::kAudioMode)));

    audio::Session& session = audio::Session::shared();
    session.setCategory(audio::Session::Category::Playback);
    sessionObservers_.push_back(session.addRouteChangeObserver([weak](const fnd::Dictionary& info) {
        if (auto self = weak.lock()) self->audioSessionRouteChanged(info);
    }));
    sessionObservers_.push_back(session.addInterruptionObserver([weak](const fnd::Dictionary& info) {
        if (auto self = weak.lock()) self->audioSessionInterruption(info);
    }));

    engine.idleBlocks.store(0);
    if (engine.output) engine.output->start();
}

void LarkspanViewController::createEngineObjects() {
    EngineState& engine = EngineState::shared();
    // The engine objects live for the process; a screen made later (tests) keeps them.
    if (!engine.vocoder) {
        auto vocoder = std::make_shared<StereoLockedVocoder>();
        vocoder->setup(kVocoderLog2Size, 2);
        engine.vocoder = vocoder;
    }
    if (engine.workBuffer.empty() || engine.exportBuffer.empty()) engine.sizeBuffers();
    if (!engine.cache) {
        auto cache = std::make_shared<AudioFileCache>();
        cache->setup(kSampleRate, kFramesPerPoint, longerScreenSide(), kCacheSeconds,
                     fnd::FileManager::defaultManager().cachesDirectory());
        engine.cache = cache;
    }

    fnd::Error error;
    if (!audio::Session::shared().setCategory(audio::Session::Category::PlayAndRecord,
                                              audio::Session::optionMixWithOthers, &error))
        fnd::logf(fnd::LogLevel::Error, "Couldn't set audio session category: %s",
                  error.localizedDescription().c_str());

    if (!engine.output) {
        auto output = std::make_shared<AudioOutput>();
        output->setup(kSampleRate, 2, kOutputBlockFrames, &engineRenderCallback, nullptr);
        engine.output = output;
    }
}

void LarkspanViewController::applyFirstLaunch() {
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    std::optional<std::string> firstVersion = defaults.stringForKey(settings::kFirstLaunchedVersion);
    bool firstMissing = !defaults.objectForKey(settings::kFirstLaunchedVersion).isString();
    if (firstMissing || defaults.objectForKey(settings::kShowDemoImport).isNull()) {
        // A fresh install shows the demo songs; an upgraded install that lacks the key does not.
        defaults.setBool(settings::kShowDemoImport, firstMissing);
    }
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

void LarkspanViewController::reloadLastSong() {
    if (!m_reloadLastSongOnLaunch) return;
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    if (!defaults.boolForKey(settings::kPersistLastSong)) return;
    // Reloading the remembered song needs the song loader; until a song is on screen the
    // empty state invites the user to pick one.
    showZerocase();
}

void LarkspanViewController::initializeTransportButtons() {
    m_playButtonImageNormal = ui::Image::named("PlayButtonIcon");
    m_pauseButtonImageNormal = ui::Image::named("PauseButtonIcon");
    m_playButtonImageHighlighted = nullptr;
    m_pauseButtonImageHighlighted = nullptr;
    updatePlayButtonImages();

    auto weak = weakSelf();
    auto bind = [weak](void (LarkspanViewController::*method)()) {
        return [weak, method](ui::Control&) {
            if (auto self = weak.lock()) (self.get()->*method)();
        };
    };
    auto bindGesture = [weak](void (LarkspanViewController::*method)(ui::GestureRecognizer&)) {
        return [weak, method](ui::GestureRecognizer& r) {
            if (auto self = weak.lock()) (self.get()->*method)(r);
        };
    };

    m_playButton->addTarget(ui::TouchUpInside, [weak](ui::Control& sender) {
        if (auto self = weak.lock()) self->onPlayPause(&sender);
    });

    // Speed and pitch: taps step, holds repeat (driven by the timer).
    m_speedDownButton->addTarget(ui::TouchUpInside, bind(&LarkspanViewController::onSpeedDown));
    m_speedUpButton->addTarget(ui::TouchUpInside, bind(&LarkspanViewController::onSpeedUp));
    m_pitchDownButton->addTarget(ui::TouchUpInside, bind(&LarkspanViewController::onPitchDown));
    m_pitchUpButton->addTarget(ui::TouchUpInside, bind(&LarkspanViewController::onPitchUp));
    m_speedDownButton->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>(bindGesture(&LarkspanViewController::onSpeedDownLongPress)));
    m_speedUpButton->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>(bindGesture(&LarkspanViewController::onSpeedUpLongPress)));
    m_pitchDownButton->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>(bindGesture(&LarkspanViewController::onPitchDownLongPress)));
    m_pitchUpButton->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>(bindGesture(&LarkspanViewController::onPitchUpLongPress)));
    m_speedDownLongPress = m_speedUpLongPress = m_pitchDownLongPress = m_pitchUpLongPress = false;

    // The value labels: hold shows the value, a long press resets it, a drag changes it,
    // a double tap toggles it to zero and back.
    auto speedDoubleTap = std::make_shared<ui::TapGestureRecognizer>(bindGesture(&LarkspanViewController::onSpeedDoubleTap));
    speedDoubleTap->setNumberOfTapsRequired(2);
    m_speedLabel->addGestureRecognizer(speedDoubleTap);
    onSpeedRecognizersDelegate = OnValueGestureRecognizersDelegate::create(
        *m_speedLabel, bindGesture(&LarkspanViewController::onSpeedHoldFinger),
        bindGesture(&LarkspanViewController::onSpeedResetValue), bindGesture(&LarkspanViewController::onSpeedChangeValue));
    onPitchRecognizersDelegate = OnValueGestureRecognizersDelegate::create(
        *m_pitchLabel, bindGesture(&LarkspanViewController::onPitchHoldFinger),
        bindGesture(&LarkspanViewController::onPitchResetValue), bindGesture(&LarkspanViewController::onPitchChangeValue));
    auto pitchDoubleTap = std::make_shared<ui::TapGestureRecognizer>(bindGesture(&LarkspanViewController::onPitchDoubleTap));
    pitchDoubleTap->setNumberOfTapsRequired(2);
    m_pitchLabel->addGestureRecognizer(pitchDoubleTap);

    m_loopButton->setImage(ui::Image::named("LoopMarkersButtonIcon"), ui::StateNormal);
    m_loopButton->setImage(ui::Image::named("LoopMarkersSelectedButtonIcon"), ui::StateSelected);
    m_loopButton->setBackgroundImage(ui::Image::named("LoopMarkersSelectedBackgroundButtonIcon"), ui::StateSelected);
    m_loopAButton->setImage(ui::Image::named("AMarkerButtonIcon"));
    m_loopBButton->setImage(ui::Image::named("BMarkerButtonIcon"));

    m_speedLabel->setTextColor(ThemeDarkColor);
    m_pitchLabel->setTextColor(ThemeDarkColor);
    m_exportButton->setTintColor(ThemeDarkColor);
    m_toolsButton->setTintColor(ThemeDarkColor);
}

void LarkspanViewController::initializeUIAccessibility() {
    struct Entry {
        ui::View* view;
        const char* label;
        const char* hint;
    };
    const Entry entries[] = {
        {m_songsButton.get(), "VO_SONGS_LABEL", "VO_SONGS_HINT"},
        {m_songInfoGroup.get(), "VO_SONG_INFO_DEFAULT_LABEL", "VO_SONG_INFO_HINT"},
        {m_waveformView.get(), "VO_WAVEFORM_LABEL", "VO_WAVEFORM_HINT"},
        {m_timeGroup.get(), "VO_TIME_LABEL", "VO_TIME_HINT"},
        {m_rewindButton.get(), "VO_REWIND_LABEL", "VO_REWIND_HINT"},
        {m_playButton.get(), "VO_PLAY_LABEL", "VO_PLAY_HINT"},
        {m_fastFwdButton.get(), "VO_FASTFWD_LABEL", "VO_FASTFWD_HINT"},
        {m_speedGroup.get(), "VO_SPEED_LABEL", "VO_SPEED_HINT_FULL"},
        {m_pitchGroup.get(), "VO_PITCH_LABEL", "VO_PITCH_HINT"},
        {m_loopAButton.get(), "VO_LOOP_A_LABEL", "VO_LOOP_A_HINT"},
        {m_loopBButton.get(), "VO_LOOP_B_LABEL", "VO_LOOP_B_HINT"},
        {m_loopButton.get(), "VO_LOOP_LABEL", "VO_LOOP_HINT"},
        {m_exportButton.get(), "VO_EXPORT_LABEL", "VO_EXPORT_HINT"},
        {m_toolsButton.get(), "VO_SETTINGS_LABEL", "VO_SETTINGS_HINT"},
    };
    for (const Entry& e : entries) {
        e.view->setIsAccessibilityElement(true);
        e.view->setAccessibilityLabel(LocalizedString(e.label));
        e.view->setAccessibilityHint(LocalizedString(e.hint));
    }
    m_loopGroup->setShouldGroupAccessibilityChildren(true);
}

void LarkspanViewController::installObservers() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto weak = weakSelf();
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
    observe(kRemoteControlReceivedNotification, [](LarkspanViewController& self, const fnd::Notification& n) {
        self.remoteControlReceivedWithNotification(n);
    });
    observe(kAccessibilityIncrementNotification, [](LarkspanViewController& self, const fnd::Notification& n) {
        self.receiveAccessibilityIncrement(n);
    });
    observe(kAccessibilityDecrementNotification, [](LarkspanViewController& self, const fnd::Notification& n) {
        self.receiveAccessibilityDecrement(n);
    });
}

void LarkspanViewController::installRemoteCommandTargets() {
    auto& center = media::RemoteCommandCenter::shared();
    auto weak = weakSelf();
    auto add = [&](media::RemoteCommandKind kind, media::RemoteCommand::Handler handler) {
        media::RemoteCommand& command = center.command(kind);
        command.setEnabled(true);
        commandTargets_.emplace_back(kind, command.addTarget(std::move(handler)));
    };
    add(media::RemoteCommandKind::SkipBackward, [weak](const media::RemoteCommandEvent& e) {
        auto self = weak.lock();
        return self ? self->skipBackwardEvent(e) : media::RemoteCommandStatus::CommandFailed;
    });
    add(media::RemoteCommandKind::SkipForward, [weak](const media::RemoteCommandEvent& e) {
        auto self = weak.lock();
        return self ? self->skipForwardEvent(e) : media::RemoteCommandStatus::CommandFailed;
    });
    auto playPause = [weak](const media::RemoteCommandEvent& e) {
        auto self = weak.lock();
        if (!self) return media::RemoteCommandStatus::CommandFailed;
        self->onPlayPause(&e);
        return media::RemoteCommandStatus::Success;
    };
    add(media::RemoteCommandKind::Pause, playPause);
    add(media::RemoteCommandKind::Play, playPause);
}

void LarkspanViewController::viewDidAppear(bool animated) { ui::ViewController::viewDidAppear(animated); }

void LarkspanViewController::applicationWillResignActive() {
    fnd::log(fnd::LogLevel::Notice, "applicationWillResignActive");
    saveSongInfo();
}

void LarkspanViewController::applicationWillTerminate() { fnd::log(fnd::LogLevel::Notice, "applicationWillTerminate"); }

void LarkspanViewController::didReceiveMemoryWarning() { fnd::log(fnd::LogLevel::Notice, "didReceiveMemoryWarning"); }

void LarkspanViewController::audioEngineEventListener(int32_t eventId) {
    if (eventId >= 1 && eventId <= 4) return;
    fnd::logf(fnd::LogLevel::Notice, "audioEngineEventListener Unknown eventID value!! %d", eventId);
}

// ------------------------------------------------------------------ the timer

void LarkspanViewController::onTimer() {
    if (!screen_) return;
    EngineState& engine = EngineState::shared();
    int64_t pos = getSmoothedPlayPos();
    m_timeLabel->setText(getTimeStringFromSamplePosition(
        pos, fnd::UserDefaults::standard().boolForKey(settings::kShowHighPrecisionTime)));

    autoRepeatHeldStep();

    m_timeGroup->setAccessibilityLabel(getVOTimeString(double(engine.playPos.load()), false));

    if (engine.songLoaded.load()) {
        m_waveformView->setPlayPos(pos);
        m_waveformView->setLoopIn(engine.loopIn.load());
        m_waveformView->setLoopOut(engine.loopOut.load());
        m_waveformView->setLoopOn(engine.loopEnabled.load());
        m_waveformView->setNeedsDisplay();

        m_navigator->setPlayPos(int32_t(std::trunc(double(engine.playPos.load()) / 256.0)));
        m_navigator->setLoopIn(int32_t(engine.loopIn.load() / 256), int32_t(engine.loopOut.load() / 256),
                               engine.loopEnabled.load());
        m_navigator->setNeedsDisplay();

        if (!m_keyboardView->isHidden() && engine.blockRendered.load() && engine.vocoder) {
            // The vocoder publishes its spectrum for other threads; copy it, never read it
            // in place while the render thread writes.
            engine.vocoder->copyMagsPhaseRates(spectrumMags_.data(), spectrumPhaseRates_.data(),
                                               int(spectrumMags_.size()));
            m_keyboardView->setMagsPhaseRates(spectrumMags_.data(), spectrumPhaseRates_.data());
            m_keyboardView->setNeedsDisplay();
        }
    }

    if (engine.output && engine.output->isRunning() && engine.idleBlocks.load() > kIdleBlocksBeforeStop &&
        !busKeepsOutputRunning())
        engine.output->stop();

    setPlayState(int(engine.playState.load()));
}

bool LarkspanViewController::busKeepsOutputRunning() const {
    // The inter-app bus keeps the output running while a hub is connected or running. This
    // build has no bus controller: never connected, no hub running.
    return false;
}

void LarkspanViewController::autoRepeatHeldStep() {
    struct Held {
        bool held;
        void (LarkspanViewController::*step)();
    };
    const Held order[] = {
        {m_speedDownLongPress, &LarkspanViewController::onSpeedDown},
        {m_speedUpLongPress, &LarkspanViewController::onSpeedUp},
        {m_pitchDownLongPress, &LarkspanViewController::onPitchDown},
        {m_pitchUpLongPress, &LarkspanViewController::onPitchUp},
    };
    for (const Held& h : order) {
        if (!h.held) continue;
        ++m_autoRepeatCount;
        if (m_autoRepeatCount % 3 == 0) (this->*h.step)();
        return;
    }
}

int64_t LarkspanViewController::getSmoothedPlayPos() {
    EngineState& engine = EngineState::shared();
    const int64_t playPos = engine.playPos.load();
    const float rate = engine.rate.load();
    const int32_t framesLeft = engine.output ? engine.output->framesLeft() : 0;
    // The engine's position runs a block ahead of the sound: step back by what is unheard.
    float p = std::trunc(float(playPos) - rate * float(framesLeft) * 256.0f);
    if (engine.playState.load() == PlayState::Play && !engine.scrubbing.load() &&
        std::abs(double(lastSmoothedPos - playPos)) / 256.0 / 44100.0 < 0.5)
        p = std::trunc(0.7f * p + 0.3f * float(lastSmoothedPos));
    lastSmoothedPos = int64_t(p);
    return lastSmoothedPos;
}

std::string LarkspanViewController::getTimeStringFromSamplePosition(int64_t pos, bool highPrecision) {
    int64_t h = int64_t(std::floor(double(pos) / 256.0)) / 441;  // hundredths of a second
    std::string text;
    if (h >= 360000) text = fnd::format("%02d:", int(h / 360000));
    text += fnd::format("%02d:%02d", int(h / 6000 % 60), int(h / 100 % 60));
    if (highPrecision) text += fnd::format(".%02d", int(h % 100));
    return text;
}

// ------------------------------------------------------------------ screen state

void LarkspanViewController::updateNowPlayingInfoCenter() {
    EngineState& engine = EngineState::shared();
    media::NowPlayingInfo info;
    if (!m_title.empty()) info.title = m_title;
    if (!m_artist.empty()) info.artist = m_artist;
    if (!m_album.empty()) info.albumTitle = m_album;
    if (m_artwork) info.artwork = std::make_shared<media::Artwork>(m_artwork);
    info.elapsedPlaybackTime = std::floor(double(engine.playPos.load()) / 256.0) / 44100.0;
    int32_t frames = engine.cache ? engine.cache->songFrames() : 0;
    info.playbackDuration = double(frames / 44100);
    info.playbackRate = engine.rate.load();
    media::NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
}

void LarkspanViewController::resetControls() {
    EngineState& engine = EngineState::shared();
    engine.playPos.store(0);
    setSpeed(100);
    setPitchShift(0);
    m_oldPitchShift = 0;
    m_oldSpeed = 100;
    m_waveformView->setEnvelopeMax(nullptr, nullptr, 0);
    m_waveformView->setPlayPos(0);
    m_waveformView->setNeedsDisplay();
    m_waveformView->setLoopIn(-1);
    m_waveformView->setLoopOut(-1);
    m_navigator->setOverviewData(nullptr, 0);
    m_navigator->setDuration(-1);
    m_navigator->setNeedsDisplay();
    m_keyboardView->clear();
    m_keyboardView->setNeedsDisplay();
    setLoopState(false);
    m_markers->clear();
    m_autoRepeatCount = 0;
    m_speedDownLongPress = m_speedUpLongPress = m_pitchDownLongPress = m_pitchUpLongPress = false;
}

void LarkspanViewController::showZerocase() {
    if (!zerocaseView->isHidden()) return;
    zerocaseView->setHidden(false);
    m_exportButton->setEnabled(false);
    m_titleLabel->setText("Import File");
    centerTitleLabel(true);
}

void LarkspanViewController::hideZerocase() {
    if (zerocaseView->isHidden()) return;
    zerocaseView->setHidden(true);
    m_exportButton->setEnabled(true);
    centerTitleLabel(false);
}

bool LarkspanViewController::isZerocaseShown() const { return zerocaseView && !zerocaseView->isHidden(); }

void LarkspanViewController::centerTitleLabel(bool centred) { screen_->setTitleLabelTop(centred ? 10 : 0); }

void LarkspanViewController::setAlbumImage(ui::ImagePtr image) {
    m_songsButton->setImage(image ? image : ui::Image::named("NewSongButtonIcon"), ui::StateNormal);
}

bool LarkspanViewController::getLoopState() const { return EngineState::shared().loopEnabled.load(); }

void LarkspanViewController::setLoopState(bool on) {
    EngineState::shared().loopEnabled.store(on);
    m_loopButton->setSelected(on);
}

void LarkspanViewController::videoViewChangeSizeMode(bool fullMode) {
    m_videoView->sizeModeButton().setAlpha(0);
    auto weak = weakSelf();
    ui::Animation::animate(
        0.3,
        [this, fullMode] {
            screen_->setVideoExpanded(fullMode);
            screen_->layoutIfNeeded();
        },
        [weak](bool) {
            auto self = weak.lock();
            if (!self) return;
            ui::Animation::animate(0.1, [self] { self->m_videoView->sizeModeButton().setAlpha(1); });
        });
}
