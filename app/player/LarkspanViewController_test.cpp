/*
 * Drives the player screen through AppFixture, which launches the app, ticks its timer and
 * advances a simulated clock. The tests check the launch order and the engine wiring, the
 * disk-space alert and the first-launch defaults. They also check idle stopping of the output, the
 * inter-app sender port, time strings, timer updates and position smoothing, and button and
 * gesture steps. Lifecycle saving and memory-pressure handling are covered too. Most tests launch
 * first, then read state through controller(), screen(), engine() and defaults().
 */
#include "app/player/LarkspanViewController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/player/PavirelWiring.h"
#include "app/player/PlayerScreenView.h"
#include "app/settings/SettingsKeys.h"
#include "app/testing/AppFixture.h"
#include "app/views/AdjustableView.h"
#include "app/views/KeyboardView.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/ValueOverviewView.h"
#include "app/views/WaveformView.h"
#include "app/views/LocalizedString.h"
#include "engine/SimpleSynth.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "platform/audio/ManualDriver.h"
#include "platform/foundation/Bundle.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/MemoryPressureMonitor.h"
#include "platform/ui/Window.h"

using apptest::AppFixture;

namespace {

// Returns the index of the first captured log line that contains the text, or npos if none does.
// It is used to check the order of log lines.
size_t indexOf(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return std::string::npos;
}

}  // namespace

// ------------------------------------------------------------------ start-up

TEST_F(AppFixture, LaunchBuildsTheScreenWiresTheEngineAndRunsTheTimer) {
    // Capture starts before launch so that the launch messages are recorded.
    fnd::LogCapture log;
    launch();

    // The delegate logs first, tells the screen to reload, then the screen loads: free
    // space, first launch.
    auto lines = log.lines();
    size_t launched = indexOf(lines, "LarkspanAppDelegate.didFinishLaunchingWithOptions");
    size_t reload = indexOf(lines, "LarkspanViewController.reloadSongOnLaunch reload: 1");
    size_t space = indexOf(lines, "Memory Capacity of ");
    size_t version = indexOf(lines, "currentVersion: 1.0");
    // Each index is checked for npos first. Otherwise a missing line would take the largest
    // possible index and make the order checks below fail or pass misleadingly.
    ASSERT_NE(launched, std::string::npos);
    ASSERT_NE(reload, std::string::npos);
    ASSERT_NE(space, std::string::npos);
    ASSERT_NE(version, std::string::npos);
    EXPECT_LT(launched, reload);
    EXPECT_LT(reload, space);
    EXPECT_LT(space, version);

    // Defaults registered (and not stored).
    fnd::Dictionary registered = fnd::UserDefaults::registeredDefaults();
    EXPECT_TRUE(registered[settings::kPersistLastSong].boolValue());
    EXPECT_TRUE(registered[settings::kShowHighPrecisionTime].boolValue());
    EXPECT_FALSE(registered.contains(settings::kShowDemoImport));
    EXPECT_TRUE(defaults().objectForKey(settings::kPersistLastSong).isBool());
    EXPECT_FALSE(defaults().persistentDomain().contains(settings::kPersistLastSong));

    // Engine objects made and wired; the output runs; the timer is scheduled.
    EngineState& e = engine();
    ASSERT_TRUE(e.synth && e.vocoder && e.cache && e.output);
    EXPECT_EQ(e.synth->sampleRate(), 44100.0f);
    EXPECT_EQ(e.vocoder->frameSize(), 4096);
    EXPECT_EQ(e.vocoder->channels(), 2);
    EXPECT_EQ(e.workBuffer.size(), 8192u);
    EXPECT_EQ(e.exportBuffer.size(), 2048u);
    EXPECT_EQ(e.output->sampleRate(), 44100);
    EXPECT_EQ(e.output->channels(), 2);
    EXPECT_EQ(e.output->blockFrames(), 1024);
    EXPECT_TRUE(e.output->isRunning());
    // The engine's event hook points at postAudioEngineEvent, with this controller's context.
    EXPECT_EQ(e.eventCallback.load(), &postAudioEngineEvent);
    EXPECT_EQ(e.eventContext.load(), controller().eventContext());
    EXPECT_TRUE(controller().timerScheduled());
    EXPECT_EQ(audio::Session::shared().category(), audio::Session::Category::Playback);
    EXPECT_TRUE(ui::Application::shared().isReceivingRemoteControlEvents());

    // The window shows the screen, reset to its state without a song.
    ASSERT_TRUE(delegate->window());
    EXPECT_TRUE(delegate->window()->isKeyWindow());
    EXPECT_EQ(screen().window(), delegate->window().get());
    EXPECT_EQ(screen().titleLabel->text(), "Import File");
    // These are the default speed of 100 percent and pitch of 0 cents as formatted by the
    // controller.
    EXPECT_EQ(screen().speedLabel->text(), "1.00 x");
    EXPECT_EQ(screen().pitchLabel->text(), "0.00 st");
    EXPECT_TRUE(controller().isZerocaseShown());
    EXPECT_FALSE(screen().exportButton->isEnabled());
    EXPECT_FALSE(controller().persistentID().has_value());
    EXPECT_EQ(e.speed.load(), 1.0f);
    EXPECT_EQ(e.pitchShiftCents.load(), 0.0f);

    // The timer drives the time label.
    tick();
    EXPECT_EQ(screen().timeLabel->text(), "00:00.00");
}

TEST_F(AppFixture, EngineObjectsAreCreatedOncePerProcess) {
    launch();
    EngineState& e = engine();
    // Shared pointers and the buffer's address are taken here so that the second screen's load can
    // be compared against them.
    auto synth = e.synth;
    auto vocoder = e.vocoder;
    auto cache = e.cache;
    auto output = e.output;
    const float* work = e.workBuffer.data();

    // A second screen (as a test or a relaunch of the view would make) keeps them.
    auto second = std::make_shared<LarkspanViewController>();
    second->view();
    EXPECT_EQ(e.synth, synth);
    EXPECT_EQ(e.vocoder, vocoder);
    EXPECT_EQ(e.cache, cache);
    EXPECT_EQ(e.output, output);
    EXPECT_EQ(e.workBuffer.data(), work);
    EXPECT_TRUE(e.output->isRunning());
    // The newest screen receives the engine's events; when it goes, the hook is cleared.
    EXPECT_EQ(e.eventContext.load(), second->eventContext());
    second.reset();
    EXPECT_EQ(e.eventCallback.load(), nullptr);
}

TEST_F(AppFixture, LaunchWithAURLDoesNotReloadTheLastSong) {
    fnd::LogCapture log;
    fnd::Dictionary options;
    options.set(LarkspanAppDelegate::kLaunchOptionsURLKey, "file:///tmp/song.m4a");
    launch(options);
    // A URL at launch turns off reloading the last song, so no empty state is shown.
    EXPECT_TRUE(log.contains("LarkspanViewController.reloadSongOnLaunch reload: 0"));
    EXPECT_FALSE(controller().isZerocaseShown());
}

TEST_F(AppFixture, WithPersistLastSongOffLaunchShowsNoEmptyState) {
    defaults().setBool(settings::kPersistLastSong, false);
    launch();
    EXPECT_FALSE(controller().isZerocaseShown());
    EXPECT_EQ(screen().titleLabel->text(), "Import File");
}

TEST_F(AppFixture, DiskSpaceWarningAtOrBelowTheThresholdShowsOnceTheScreenIsUp) {
    struct Case {
        uint64_t free;
        bool warns;
    };
    // The threshold is 105643520 bytes. One byte less warns, the threshold itself does not, and 1
    // TiB does not.
    for (Case c : {Case{105643519, true}, Case{105643520, false}, Case{1ull << 40, false}}) {
        SCOPED_TRACE(c.free);
        // The free-space source is swapped per case and cleared after the alert has had a second
        // to appear.
        LarkspanViewController::setFreeSpaceSource([c] { return fnd::Result<uint64_t>(c.free); });
        fnd::LogCapture log;
        launch();
        clock.advance(1);
        LarkspanViewController::setFreeSpaceSource({});
        EXPECT_EQ(controller().diskSpaceWarningShown(), c.warns);
        EXPECT_EQ(log.contains("DISK_SPACE_WARNING_THRESHOLD: 105643520"), c.warns);
        auto* alert = dynamic_cast<ui::AlertController*>(ui::ViewController::topViewController());
        ASSERT_EQ(alert != nullptr, c.warns);
        if (alert) {
            EXPECT_EQ(alert->title(), "Storage Almost Full");
            ASSERT_EQ(alert->actions().size(), 1u);
            EXPECT_EQ(alert->actions()[0]->title(), "OK");
            EXPECT_EQ(alert->actions()[0]->style(), ui::AlertAction::Style::Cancel);
            // Choosing OK dismisses the alert and leaves the controller on top again.
            alert->selectAction(*alert->actions()[0]);
            clock.advance(1);
            EXPECT_EQ(ui::ViewController::topViewController(), &controller());
        }
        // The app is torn down between cases, so every launch starts afresh.
        ui::Application::shared().shutdown();
        launched = false;
        delegate.reset();
        clock.runUntilIdle();
    }
}

TEST_F(AppFixture, UnreadableFileSystemCountsAsUnlimitedSpace) {
    fnd::LogCapture log;
    LarkspanViewController::setFreeSpaceSource(
        [] { return fnd::Result<uint64_t>(fnd::Error("NSCocoaErrorDomain", 260)); });
    auto vc = std::make_shared<LarkspanViewController>();
    // A file-system error counts as unlimited space, UINT64_MAX, so it can never trigger the
    // warning; the error's domain and code are logged.
    EXPECT_EQ(vc->getFreeDiskspace(), UINT64_MAX);
    LarkspanViewController::setFreeSpaceSource({});
    EXPECT_TRUE(log.contains(
        "getFreeDiskspace. Error Obtaining System Memory Info: Domain = NSCocoaErrorDomain, Code = 260"));
}

TEST_F(AppFixture, PlayButtonTipAfterTwentyTaps) {
    launch();
    ASSERT_GT(openSong(20), 0);
    // Nineteen taps alternate play and stop and show no tip; the 20th tap stops playback and
    // brings the tip up.
    for (int i = 0; i < 19; ++i) controller().onPlayPause(screen().playButton.get());
    clock.advance(1);
    EXPECT_EQ(ui::ViewController::topViewController(), &controller());
    controller().onPlayPause(screen().playButton.get());  // the 20th tap stops
    clock.advance(1);
    auto* alert = dynamic_cast<ui::AlertController*>(ui::ViewController::topViewController());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Play/Pause Shortcut");
    EXPECT_EQ(controller().playState(), 0);
}

TEST_F(AppFixture, LaunchEmptiesTheExportDirectoryAndDeletesLegacyFiles) {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    std::string exportDir = fm.cachesDirectory() + "/LarkspanExport";
    ASSERT_TRUE(fm.createDirectory(exportDir).ok());
    ASSERT_TRUE(fm.writeFile(exportDir + "/old.m4a", std::string_view("x")).ok());
    ASSERT_TRUE(fm.writeFile(fm.documentsDirectory() + "/exported.caf", std::string_view("x")).ok());
    ASSERT_TRUE(fm.writeFile(fm.documentsDirectory() + "/saved.m4a", std::string_view("x")).ok());
    ASSERT_TRUE(fm.writeFile(fm.documentsDirectory() + "/keep.txt", std::string_view("x")).ok());
    launch();
    // The export directory survives but is emptied. The two named files in documents are deleted,
    // while keep.txt stays.
    EXPECT_TRUE(fm.isDirectory(exportDir));
    EXPECT_TRUE(fm.contentsOfDirectory(exportDir)->empty());
    EXPECT_FALSE(fm.fileExists(fm.documentsDirectory() + "/exported.caf"));
    EXPECT_FALSE(fm.fileExists(fm.documentsDirectory() + "/saved.m4a"));
    EXPECT_TRUE(fm.fileExists(fm.documentsDirectory() + "/keep.txt"));
}

// ------------------------------------------------------------------ first launch

TEST_F(AppFixture, FirstLaunchKeys) {
    struct Case {
        const char* name;
        std::optional<std::string> firstVersion;
        std::optional<bool> showDemo;
        std::string expectVersion;
        bool expectShowDemo;
        bool writesVersion;
    };
    // The version is written only when none is stored. With no version, the demo flag is set to
    // true even if it was stored as false. With a version, an existing demo flag is kept, and a
    // missing one becomes false.
    const Case cases[] = {
        {"fresh install", std::nullopt, std::nullopt, "1.0", true, true},
        {"upgrade without demo key", std::string("0.9"), std::nullopt, "0.9", false, false},
        {"second launch keeps demo on", std::string("0.9"), true, "0.9", true, false},
        {"second launch keeps demo off", std::string("0.9"), false, "0.9", false, false},
        {"demo key without version", std::nullopt, false, "1.0", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts in a new sandbox, so the defaults from the previous case are gone.
        fnd::FileManager::setSandboxRoot(apptest::newSandbox());
        fnd::UserDefaults& d = defaults();
        if (c.firstVersion) d.setString(settings::kFirstLaunchedVersion, *c.firstVersion);
        if (c.showDemo) d.setBool(settings::kShowDemoImport, *c.showDemo);
        fnd::LogCapture log;
        auto vc = std::make_shared<LarkspanViewController>();
        vc->view();
        EXPECT_EQ(d.stringForKey(settings::kFirstLaunchedVersion).value_or(""), c.expectVersion);
        EXPECT_EQ(d.objectForKey(settings::kShowDemoImport), fnd::Value(c.expectShowDemo));
        EXPECT_EQ(log.contains("Writing first launched version 1.0"), c.writesVersion);
        // The log shows "(null)" when no first version was stored.
        EXPECT_TRUE(log.contains("firstLaunchedVersion: " + (c.firstVersion ? *c.firstVersion : "(null)")));
    }
}

TEST_F(AppFixture, SecondLaunchLeavesFirstLaunchKeysAlone) {
    launch();
    fnd::Value version = defaults().objectForKey(settings::kFirstLaunchedVersion);
    fnd::Value demo = defaults().objectForKey(settings::kShowDemoImport);
    ASSERT_EQ(version, fnd::Value("1.0"));
    ASSERT_EQ(demo, fnd::Value(true));
    fnd::LogCapture log;
    auto again = std::make_shared<LarkspanViewController>();
    again->view();
    // A second controller on a launched app rewrites neither key.
    EXPECT_EQ(defaults().objectForKey(settings::kFirstLaunchedVersion), version);
    EXPECT_EQ(defaults().objectForKey(settings::kShowDemoImport), demo);
    EXPECT_FALSE(log.contains("Writing first launched version"));
}

// ------------------------------------------------------------------ idle stop

TEST_F(AppFixture, OutputStopsAfterMoreThanFourIdleBlocks) {
    launch();
    EngineState& e = engine();
    ASSERT_TRUE(e.output->isRunning());
    // Four idle blocks keep the output running; at five, the next tick stops it.
    e.idleBlocks.store(4);
    tick();
    EXPECT_TRUE(e.output->isRunning());
    e.idleBlocks.store(5);
    tick();
    EXPECT_FALSE(e.output->isRunning());
    // Playing again starts it and forgets the idle count.
    controller().onPlay();
    EXPECT_TRUE(e.output->isRunning());
    // Playing clears the count. At most one block may already be counted, because starting renders
    // a block.
    EXPECT_LE(e.idleBlocks.load(), 1);  // forgotten; starting renders the first block
}

// The player's place on the bus: the process's one controller holds one sender port,
// "Audio Output", titled with the localized "Main App Output", described as the app's
// inter-app node in its Info.plist ('aurg' 'lksp' 'vdlk'), around the engine's output unit.
// A later player screen finds the same controller and port.
TEST_F(AppFixture, TheBusCarriesOneSenderPortAroundTheEnginesOutput) {
    launch();
    std::shared_ptr<PVPavirelController> bus = controller().pavirelController();
    ASSERT_NE(bus, nullptr);
    std::vector<std::shared_ptr<PVPort>> ports = bus->audioSenderPorts();
    ASSERT_EQ(ports.size(), 1u);
    auto sender = std::dynamic_pointer_cast<PVAudioSenderPort>(ports.front());
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->name(), "Audio Output");
    EXPECT_EQ(sender->title(), LocalizedString("Main App Output"));
    const audio::ComponentDescription d = sender->audioComponentDescription();
    EXPECT_EQ(d.type, audio::fourCC("aurg"));
    EXPECT_EQ(d.subtype, audio::fourCC("lksp"));
    EXPECT_EQ(d.manufacturer, audio::fourCC("vdlk"));
    EXPECT_EQ(d.flags, 0u);
    EXPECT_EQ(d.flagsMask, 0u);
    // The sender wraps the same audio unit that the engine's output uses.
    EXPECT_EQ(sender->audioUnit(), engine().output->unit());
    const fnd::Value declared = fnd::Bundle::main().objectForInfoDictionaryKey("AudioComponents");
    ASSERT_TRUE(declared.isArray() && !declared.array().empty());
    const fnd::Value& node = declared.array().front();
    // The component description must match the first AudioComponents entry declared in the
    // bundle's Info.plist, compared as four-character strings.
    EXPECT_EQ(node["type"].string(), audio::fourCCString(d.type));
    EXPECT_EQ(node["subtype"].string(), audio::fourCCString(d.subtype));
    EXPECT_EQ(node["manufacturer"].string(), audio::fourCCString(d.manufacturer));
    // Off the bus (no hub here) nothing keeps the idle output running.
    EXPECT_FALSE(bus->connected());
    EXPECT_FALSE(bus->pavirelAppRunning());
    EXPECT_FALSE(controller().pavirel().keepsOutputRunning());

    // After a relaunch the process-wide bus controller is reused and still holds just one port.
    relaunch();
    EXPECT_EQ(controller().pavirelController(), bus);
    EXPECT_EQ(bus->audioSenderPorts().size(), 1u);
}

TEST_F(AppFixture, IdleBlocksRenderedByTheDeviceStopTheOutput) {
    launch();
    EngineState& e = engine();
    audio::ManualDriver* driver = audio::ManualDriver::of(*e.output->unit());
    ASSERT_NE(driver, nullptr);
    // Stopped and without a song every block is idle; after enough of them the next tick
    // stops the output.
    for (int i = 0; i < 8 && e.idleBlocks.load() <= LarkspanViewController::kIdleBlocksBeforeStop; ++i) {
        driver->pull(1024);
        tick();
        if (e.idleBlocks.load() <= LarkspanViewController::kIdleBlocksBeforeStop) {
            EXPECT_TRUE(e.output->isRunning()) << "after " << e.idleBlocks.load() << " idle blocks";
        }
    }
    // One more tick after the count passes the limit stops the output.
    tick();
    EXPECT_GT(e.idleBlocks.load(), LarkspanViewController::kIdleBlocksBeforeStop);
    EXPECT_FALSE(e.output->isRunning());
}

TEST_F(AppFixture, InterruptionStopsPlaybackAndItsEndOnlyRestartsTheOutput) {
    launch();
    EngineState& e = engine();
    controller().onPlay();
    ASSERT_EQ(controller().playState(), 1);
    audio::Session::shared().postInterruption(audio::Session::InterruptionType::Began);
    EXPECT_EQ(controller().playState(), 0);
    EXPECT_EQ(e.playState.load(), PlayState::Stop);
    EXPECT_FALSE(e.output->isRunning());
    // The end of an interruption restarts only the output; the controller stays stopped.
    audio::Session::shared().postInterruption(audio::Session::InterruptionType::Ended);
    EXPECT_TRUE(e.output->isRunning());
    EXPECT_EQ(controller().playState(), 0);
}

// ------------------------------------------------------------------ timer

TEST(TimeString, FromPositions) {
    struct Case {
        double seconds;
        const char* plain;
        const char* precise;
    };
    for (Case c : {Case{0, "00:00", "00:00.00"}, Case{83.5, "01:23", "01:23.50"}, Case{3723, "01:02:03", "01:02:03.00"},
                   Case{59.999, "00:59", "00:59.99"}}) {
        // Seconds become positions in 1/256 frame units. 59.999 s shows as "00:59.99", not rounded
        // up. An hour or more adds an hours field, and the plain form drops the hundredths.
        int64_t pos = int64_t(c.seconds * 44100 * 256);
        EXPECT_EQ(LarkspanViewController::getTimeStringFromSamplePosition(pos, false), c.plain);
        EXPECT_EQ(LarkspanViewController::getTimeStringFromSamplePosition(pos, true), c.precise);
    }
}

TEST_F(AppFixture, TimerShowsThePositionAndFollowsTheLoadedSong) {
    launch();
    ASSERT_GT(openSong(30), 0);
    EngineState& e = engine();
    // 83.5 s is converted to frames first and then scaled by 256, so the position is a whole
    // number of frames.
    e.playPos.store(int64_t(83.5 * 44100) * 256);
    e.loopIn.store(int64_t(10 * 44100) * 256);
    e.loopOut.store(int64_t(20 * 44100) * 256);
    e.loopEnabled.store(true);
    tick();
    EXPECT_EQ(screen().timeLabel->text(), "01:23.50");
    EXPECT_EQ(screen().timeGroup->accessibilityLabel(), "1 minute 23 seconds");
    // Loop points pass to the waveform view in position units and to the navigator in frames, that
    // is, divided by 256.
    EXPECT_EQ(screen().waveformView->loopIn(), e.loopIn.load());
    EXPECT_EQ(screen().waveformView->loopOut(), e.loopOut.load());
    EXPECT_TRUE(screen().waveformView->loopOn());
    EXPECT_EQ(screen().navigator->playPos(), int32_t(83.5 * 44100));
    EXPECT_EQ(screen().navigator->loopIn(), 10 * 44100);
    EXPECT_TRUE(screen().navigator->showsLoop());
    // Turning high precision off takes effect at the next tick and drops the hundredths.
    defaults().setBool(settings::kShowHighPrecisionTime, false);
    tick();
    EXPECT_EQ(screen().timeLabel->text(), "01:23");
}

TEST_F(AppFixture, WithoutASongTheTimerLeavesTheViewsAlone) {
    launch();
    engine().playPos.store(int64_t(5 * 44100) * 256);
    tick();
    // Without a song the timer does not push the engine's 5 s position to either view.
    EXPECT_EQ(screen().waveformView->playPos(), 0);
    EXPECT_EQ(screen().navigator->playPos(), 0);
}

TEST_F(AppFixture, SmoothedPositionDoesNotAverageAcrossAJump) {
    launch();
    EngineState& e = engine();
    controller().onPlay();
    e.playPos.store(int64_t(10 * 44100) * 256);
    int64_t first = controller().getSmoothedPlayPos();  // a jump from 0: shown at once
    // The first value after a jump is the engine position minus the frames still queued in the
    // output, times the rate and 256: the part not yet heard.
    EXPECT_EQ(first, int64_t(10 * 44100) * 256 - int64_t(e.rate.load() * e.output->framesLeft() * 256));
    // 4410 frames is 0.1 s. A move this small is averaged with the last shown position instead of
    // being shown at once.
    int64_t near = first + 4410 * 256;
    e.playPos.store(near);
    int64_t smoothed = controller().getSmoothedPlayPos();
    EXPECT_GT(smoothed, first);
    EXPECT_LT(smoothed, near);  // averaged with the last shown position
}

// The shown position trails the engine by the output's unheard frames. Just after the
// engine wraps from B to A those frames are B's side of the loop: the waveform's playhead,
// the time and the strip's playhead stay between A and B at every tick, through wraps.
TEST_F(AppFixture, APlayingLoopShowsThePositionBetweenItsPointsThroughTheWraps) {
    launch();
    ASSERT_GT(openSong(30), 0);
    EngineState& e = engine();
    audio::ManualDriver* driver = audio::ManualDriver::of(*e.output->unit());
    ASSERT_NE(driver, nullptr);
    e.playPos.store(apptest::positionAt(10));
    controller().onLoopATap();
    e.playPos.store(apptest::positionAt(10.3));
    controller().onLoopBTap();
    // Loop A and B are set by tapping with the position at 10.0 s and at 10.3 s; playback then
    // starts inside the loop at 10.1 s.
    const int64_t in = e.loopIn.load(), out = e.loopOut.load();
    ASSERT_EQ(in, apptest::positionAt(10));
    ASSERT_EQ(out, apptest::positionAt(10.3));
    ASSERT_TRUE(e.loopEnabled.load());
    e.playPos.store(apptest::positionAt(10.1));
    controller().onPlay();
    ASSERT_EQ(e.playState.load(), PlayState::Play);
    int wraps = 0;
    int64_t lastEngine = e.playPos.load();
    // 2 s of sound in device cycles of a quarter block, a tick after each.
    for (int cycle = 0; cycle < 4 * 86; ++cycle) {
        driver->pull(EngineState::kBlockFrames / 4);
        tick();
        const int64_t now = e.playPos.load();
        // A wrap is counted whenever the engine position moves backward. Over the run at least
        // three are expected with a 0.3 s loop.
        wraps += now < lastEngine;
        lastEngine = now;
        const int64_t shown = screen().waveformView->playPos();
        ASSERT_GE(shown, in) << "cycle " << cycle;
        ASSERT_LE(shown, out) << "cycle " << cycle;
        // The navigator works in frames, so the loop points are divided by 256 before comparing.
        ASSERT_GE(screen().navigator->playPos(), int32_t(in / 256)) << "cycle " << cycle;
        ASSERT_LE(screen().navigator->playPos(), int32_t(out / 256)) << "cycle " << cycle;
    }
    EXPECT_GE(wraps, 3);
    controller().onStop();
}

TEST_F(AppFixture, HeldSpeedButtonRepeatsEveryTenthOfASecondUntilReleased) {
    launch();
    ui::InputSimulator input(&clock);
    ui::Point p = ui::InputSimulator::centerOf(*screen().speedUpButton);
    input.touchDown(p);
    // After 0.5 s the hold becomes a long press and steps once, from 100 to 105.
    clock.advance(0.5);  // the long press begins: one step
    EXPECT_EQ(controller().speed(), 105);
    ASSERT_NE(controller().valueOverview(), nullptr);
    EXPECT_EQ(controller().valueOverview()->valueLabel().text(), "1.05 x");
    // One second of holding adds ten more steps of 5, giving 155. The extra half tick lets the
    // tenth repeat land.
    clock.advance(1.0 + 0.5 / 30);  // one second (30 ticks): ten more steps
    EXPECT_EQ(controller().speed(), 155);
    input.touchUp(p);
    // After release the speed stays at 155, and the overlay has hidden itself within a second.
    clock.advance(1.0 + 0.5 / 30);
    EXPECT_EQ(controller().speed(), 155);
    // The overlay hides itself a second after the last step.
    EXPECT_EQ(controller().valueOverview(), nullptr);
}

TEST_F(AppFixture, TappingTheStepButtonsSnapsSpeedAndStepsPitch) {
    launch();
    ui::InputSimulator input(&clock);
    input.tap(*screen().speedUpButton);
    EXPECT_EQ(controller().speed(), 105);
    input.tap(*screen().speedDownButton);
    // Down from 105 snaps first to 100, then to 95.
    input.tap(*screen().speedDownButton);
    EXPECT_EQ(controller().speed(), 95);
    input.tap(*screen().pitchUpButton);
    EXPECT_EQ(controller().pitchShift(), 100);
    EXPECT_EQ(screen().pitchLabel->text(), "1.00 st");
    EXPECT_EQ(engine().pitchShiftCents.load(), 100.0f);
    // Exactly 100 cents uses the singular unit in the verbose accessibility label.
    EXPECT_EQ(screen().pitchGroup->accessibilityLabel(), "Pitch, 1 semitone");
}

// ------------------------------------------------------------------ life

TEST_F(AppFixture, ResignActiveSavesTheCurrentSongsState) {
    launch();
    ASSERT_GT(openSong(60), 0);
    controller().setPersistentID(987654321);
    engine().playPos.store(int64_t(12 * 44100) * 256);
    controller().setSpeed(80);
    fnd::LogCapture log;
    ui::Application::shared().setState(ui::Application::State::Inactive);
    EXPECT_TRUE(log.contains("applicationWillResignActive"));
    // The record is keyed by the persistent ID as a decimal string. It stores playPos in frames
    // (12 × 44100), not in 1/256 units.
    auto record = defaults().dictionaryForKey("987654321");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["playPos"].doubleValue(), 12 * 44100.0);
    EXPECT_EQ((*record)["speed"].integerValue(), 80);
    // Written through to the preferences file.
    fnd::UserDefaults other;
    EXPECT_TRUE(other.dictionaryForKey("987654321").has_value());
}

TEST_F(AppFixture, TerminationAndMemoryWarningsOnlyLog) {
    launch();
    fnd::LogCapture log;
    ui::Application::shared().simulateMemoryWarning();
    EXPECT_TRUE(log.contains("didReceiveMemoryWarning"));
    ui::Application::shared().terminate();
    EXPECT_TRUE(log.contains("applicationWillTerminate"));
    // Neither a memory warning nor termination stops the output.
    EXPECT_TRUE(engine().output->isRunning());
}

// The desktop's memory warning: the kernel's pressure stall information, written here as
// the kernel writes /proc/pressure/memory, reaches the screen's memory-warning handling.
TEST_F(AppFixture, MemoryPressureOnTheDesktopIsTheScreensMemoryWarning) {
    launch();
    // A fake kernel directory in the sandbox stands in for /proc and is passed to the system
    // gauge.
    const std::string kernel = sandbox + "/kernel";
    std::filesystem::create_directories(kernel + "/proc/pressure");
    auto stallTotal = [&](uint64_t microseconds) {
        std::ofstream(kernel + "/proc/pressure/memory")
            << "some avg10=0.00 avg60=0.00 avg300=0.00 total=" << microseconds
            << "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
    };
    std::ofstream(kernel + "/proc/meminfo") << "MemTotal: 16000000 kB\nMemAvailable: 9000000 kB\n";
    // The first interval sees no growth in the stall total and raises no warning. A growth of
    // 800000 microseconds in the next interval raises exactly one.
    stallTotal(5000000);
    ui::Application::shared().watchMemoryPressure(fnd::MemoryPressureGauge::system(kernel));
    fnd::LogCapture log;
    clock.advance(ui::MemoryPressureMonitor::kInterval);
    EXPECT_FALSE(log.contains("didReceiveMemoryWarning"));
    stallTotal(5000000 + 800000);  // 0.8 s stalled in 2 s
    clock.advance(ui::MemoryPressureMonitor::kInterval);
    EXPECT_EQ(log.count("didReceiveMemoryWarning"), 1u);
}

TEST_F(AppFixture, EngineEventsReachTheScreenOnTheMainThread) {
    launch();
    fnd::LogCapture log;
    EngineState& e = engine();
    e.eventCallback.load()(e.eventContext.load(), 1);  // the song ended: the timer catches up
    e.eventCallback.load()(e.eventContext.load(), 9);
    // Events are posted to the main thread and delivered only when the clock runs. Event 1 is
    // handled silently, while an unknown event 9 is logged once with its ID.
    clock.runUntilIdle();
    EXPECT_EQ(log.count("audioEngineEventListener Unknown eventID value!!"), 1u);
    EXPECT_TRUE(log.contains("audioEngineEventListener Unknown eventID value!! 9"));
}

TEST_F(AppFixture, NowPlayingInfoFollowsTheEngine) {
    launch();
    int32_t frames = openSong(61.5);
    ASSERT_GT(frames, 0);
    // The extra 100 units are less than one frame (256), so elapsed time comes out at exactly 12.5
    // s.
    engine().playPos.store(int64_t(12.5 * 44100) * 256 + 100);
    controller().onPlay();
    controller().updateNowPlayingInfoCenter();
    auto info = media::NowPlayingInfoCenter::shared().nowPlayingInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->title.has_value());  // no song information yet
    EXPECT_EQ(info->elapsedPlaybackTime.value_or(-1), 12.5);
    // The duration is whole seconds of the song's frames by integer division, so a 61.5 s song
    // gives 61.
    EXPECT_EQ(info->playbackDuration.value_or(-1), double(frames / 44100));
    EXPECT_EQ(info->playbackRate.value_or(-1), 1.0);
}
