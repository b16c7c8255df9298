#pragma once
// Test harness for the app: launches LarkspanAppDelegate on the offscreen toolkit with
// the virtual clock and the manual audio driver (no display, no sound card), each test in
// a sandbox of its own. Header-only; for the app's tests.
//
// Sandboxes live under one directory per test process and are removed when the process
// ends, not after each test: the engine objects are made once per process and the
// decoded-audio cache keeps its block file in the Caches directory of the sandbox that
// was in force when it was made.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/LarkspanAppDelegate.h"
#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/ExportSession.h"
#include "platform/media/NowPlayingInfoCenter.h"
#include "platform/media/RemoteCommandCenter.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Screen.h"
#include "ruzoduve/core/VIROzo.h"

namespace apptest {

// The process's base directory for sandboxes, removed at exit.
inline const std::string& processBase() {
    static const std::string base = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-app-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        std::string dir = ::mkdtemp(name.data()) ? name.data() : "/tmp";
        static std::string toRemove = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(toRemove, ec);
        });
        return dir;
    }();
    return base;
}

// A fresh sandbox root for one test.
inline std::string newSandbox() {
    static int counter = 0;
    std::string dir = processBase() + "/sandbox-" + std::to_string(++counter);
    std::filesystem::create_directories(dir);
    return dir;
}

// A directory outside every sandbox (where a user keeps songs), removed with the object.
using TempDirectory = audio::testing::TempDir;

// Writes `seconds` of a quiet 440 Hz tone as a 44.1 kHz stereo WAVE file.
inline bool writeTone(const std::string& path, double seconds) {
    auto writer = audio::AudioFileWriter::create(path, audio::AudioFileType::Wave, 44100, 2);
    if (!writer.ok()) return false;
    int64_t frames = int64_t(seconds * 44100);
    std::vector<int16_t> samples(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        auto v = int16_t(3000 * std::sin(2 * 3.14159265358979 * 440.0 * double(i) / 44100.0));
        samples[size_t(2 * i)] = samples[size_t(2 * i + 1)] = v;
    }
    return (*writer)->write(samples.data(), frames).ok() && (*writer)->close().ok();
}

// A song position in 1/256 frame for a time in seconds (whole frames).
inline int64_t positionAt(double seconds) { return int64_t(seconds * 44100) * 256; }

// A point given in a view's own coordinates, on the screen (for injected touches).
inline ui::Point onScreen(const ui::View& view, ui::Point local) {
    ui::Point c = ui::InputSimulator::centerOf(view);
    return {c.x - view.bounds().width() / 2 + local.x, c.y - view.bounds().height() / 2 + local.y};
}

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox = newSandbox();
        fnd::FileManager::setSandboxRoot(sandbox);
        fnd::Bundle::setMainResourcePath("");
        fnd::UserDefaults::clearRegisteredDefaults();
        VIROzo::resetApps();  // every launch configures the SDK afresh
        audio::ManualDriver::install();
        audio::Session::shared().reset();
        media::RemoteCommandCenter::shared().reset();
        ui::Accessibility::clearAnnouncements();
        ui::Screen::main().configure({1024, 768}, 1);
        EngineState& engine = EngineState::shared();
        if (engine.output) engine.output->stop();
        if (engine.cache) engine.cache->close();
        engine.resetTransport();
    }

    void TearDown() override {
        closeApp(false);
        media::NowPlayingInfoCenter::shared().setNowPlayingInfo(std::nullopt);
        media::RemoteCommandCenter::shared().reset();
        audio::Session::shared().reset();
        VIROzo::resetApps();
        fnd::FileManager::setSandboxRoot("");
    }

    // Ends the app and lets go of its song; with `asUser`, as a user quits it (the app
    // resigns active and terminates first).
    void closeApp(bool asUser) {
        if (launched) {
            if (asUser) {
                ui::Application::shared().terminate();
                clock.runUntilIdle();
            }
            ui::Application::shared().shutdown();
            launched = false;
        }
        delegate.reset();
        clock.runUntilIdle();
        EngineState& engine = EngineState::shared();
        if (engine.output) engine.output->stop();
        if (engine.cache) engine.cache->close();
        engine.resetTransport();
        // Settings reach this test's preferences file now, not at exit.
        fnd::UserDefaults::standard().synchronize();
    }

    // Quits the app and launches it again in the same sandbox.
    void relaunch(fnd::Dictionary launchOptions = {}) {
        closeApp(true);
        launch(std::move(launchOptions));
    }

    // Lets a song load finish: waits (bounded, in real time) for each conversion the
    // loader starts to end, then settles the main queue, where its completion lands,
    // until no newer conversion starts.
    void finishLoading(double maxSeconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxSeconds);
        clock.runUntilIdle();
        for (int round = 0; round < 8; ++round) {
            std::shared_ptr<media::ExportSession> session = controller().songLoader().exportSession();
            if (!session) break;
            for (;;) {
                media::ExportStatus status = session->status();
                if (status != media::ExportStatus::Exporting && status != media::ExportStatus::Waiting &&
                    status != media::ExportStatus::Unknown)
                    break;
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the conversion did not end in " << maxSeconds << " s";
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            clock.runUntilIdle();  // waits for the export's queue, then runs its completion
            if (controller().songLoader().exportSession() == session) break;
        }
        clock.runUntilIdle();
    }

    // Launches the app as the entry point does (no display).
    void launch(fnd::Dictionary launchOptions = {}) {
        delegate = std::make_shared<LarkspanAppDelegate>();
        VIROzo::resetApps();  // a launch configures the SDK, as a new process would
        ui::Application::shared().launch(delegate, std::move(launchOptions), false);
        launched = true;
        clock.runUntilIdle();
    }

    LarkspanViewController& controller() { return *delegate->viewController(); }
    PlayerScreenView& screen() { return controller().screen(); }
    EngineState& engine() { return EngineState::shared(); }
    fnd::UserDefaults& defaults() { return fnd::UserDefaults::standard(); }

    // One timer tick (1/30 s of virtual time).
    void tick() { clock.advance(LarkspanViewController::kTimerInterval); }

    // Opens a song of `seconds` in the engine's cache as the loader does and marks it
    // loaded; returns its length in frames (0 on failure).
    int32_t openSong(double seconds) {
        std::string path = sandbox + "/song.wav";
        if (!writeTone(path, seconds)) return 0;
        return openSongFile(path);
    }

    // Opens the song file at `path` in the engine's cache as the loader does, the whole
    // song between the loop points, and marks it loaded; its length in frames (0 on failure).
    int32_t openSongFile(const std::string& path) {
        auto frames = engine().cache->open(path, 476280000);
        if (!frames.ok()) return 0;
        engine().loopIn.store(0);
        engine().loopOut.store(engine().songEnd());
        engine().songLoaded.store(true);
        return *frames;
    }

    dispatch::VirtualClock clock;
    std::string sandbox;
    std::shared_ptr<LarkspanAppDelegate> delegate;
    bool launched = false;
};

// The app launched with a minute-long song open and the empty state hidden, and touches
// injected on the test clock.
class SongFixture : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        launch();
        frames = openSong(60.0);
        ASSERT_GT(frames, 0);
        controller().hideZerocase();
        screen().layoutIfNeeded();
        tick();
    }

    ui::InputSimulator input{&clock};
    int32_t frames = 0;
};

}  // namespace apptest
