// The video pane on the offscreen app: a movie whose pictures count their frames plays
// at half and double speed, forwards and backwards, and while a finger scrubs, and the
// pane shows the picture for what is heard; broken pictures leave the sound; a silent
// video is refused; the pane's size animation.

#include "app/player/VideoPane.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/player/SpeedPitch.h"
#include "app/testing/AppFixture.h"
#include "app/views/LocalizedString.h"
#include "app/views/VideoView.h"
#include "app/views/WaveformView.h"
#include "platform/media/Player.h"
#include "platform/media/testing/CounterMovie.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/foundation/testing/LoadAllowance.h"

using apptest::AppFixture;
using media::testing::readFrameNumber;

namespace {

constexpr int kFps = 25;
constexpr int kFrames = 12 * kFps;  // longer than the cache's shortest song

// One counter movie per process (encoding takes a moment); tests copy it.
const std::string& counterMovie() {
    static apptest::TempDirectory dir;
    static const std::string path = [] {
        std::string p = dir.file("Counter.mp4");
        fnd::Status st =
            media::testing::writeCounterMovie(p, media::testing::smallCounterSettings(kFps, 2), kFrames);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().localizedDescription());
        return p;
    }();
    return path;
}

int frameAt(double seconds) {
    return std::clamp(int(std::floor((seconds + 1e-6) * kFps)), 0, kFrames - 1);
}

class VideoPaneTest : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        launch();
    }
    bool open(const std::string& path) {
        std::string copy = songs.file(std::filesystem::path(path).filename().string());
        std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
        bool accepted = controller().loadExternalSong(fnd::URL::fileURL(copy), false, std::nullopt, true);
        finishLoading();
        return accepted;
    }
    VideoPane& pane() { return controller().videoPane(); }
    // The number on the picture the pane drew last (drawn now), -1 when none.
    int shownNumber() {
        ui::Application::shared().screenshot();
        const media::VideoFrame& f = screen().videoView->playerLayer().displayedFrame();
        return f.image ? readFrameNumber(*f.image) : -1;
    }
    // One tick of playback: the engine renders 1/30 s through the manual driver, then the
    // timer fires and the pane asks for the picture; returns the number shown.
    int playTick() {
        audio::ManualDriver::of(*engine().output->unit())->pull(1470);
        tick();
        return shownNumber();
    }
    // The picture shown matches the time the pane asked for, within the half-frame
    // tolerance the loader sets.
    void expectInStep(int shown, const char* what) {
        double t = pane().lastSyncTime();
        const double tolerance = 0.5 / kFps;
        EXPECT_GE(shown, frameAt(t - tolerance - 2e-6)) << what << " t=" << t;
        EXPECT_LE(shown, frameAt(t + tolerance)) << what << " t=" << t;
    }
    double heardSeconds() { return double(engine().playPos.load()) / 256.0 / 44100.0; }

    apptest::TempDirectory songs;
};

}  // namespace

TEST_F(VideoPaneTest, PictureFollowsTheSoundAtHalfAndDoubleSpeedBothWays) {
    ASSERT_TRUE(open(counterMovie()));
    ASSERT_TRUE(engine().songLoaded.load());
    ASSERT_TRUE(engine().cache->waitUntilDecoded(lktest::allowingForLoad(60)));
    EXPECT_TRUE(controller().state().hasVideo);
    EXPECT_FALSE(screen().videoView->isHidden());
    ASSERT_TRUE(pane().player());
    EXPECT_EQ(screen().videoView->player(), pane().player());
    EXPECT_EQ(controller().songLoader().seekTolerance().seconds(), 0.5 / kFps);
    // Before playing: the opening picture.
    EXPECT_EQ(shownNumber(), 0);

    struct Run {
        const char* name;
        int speed;    // percent; below zero backwards
        double from;  // seconds
        int ticks;
    };
    const Run runs[] = {
        {"0.5x", 50, 1.0, 60}, {"2x", 200, 2.0, 60}, {"-0.5x", -50, 9.0, 60}, {"-2x", -200, 10.0, 60}};
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        controller().onPause();
        engine().playPos.store(int64_t(r.from * 44100) * 256);
        tick();
        controller().setSpeed(r.speed);
        controller().onPlay();
        double firstAsked = -1;
        for (int i = 0; i < r.ticks; ++i) {
            int shown = playTick();
            expectInStep(shown, r.name);
            // What is asked for is what is heard (the timer's smoothing stays within a block).
            EXPECT_NEAR(pane().lastSyncTime(), heardSeconds(), 0.1);
            if (firstAsked < 0) firstAsked = pane().lastSyncTime();
        }
        // The picture moved at the song's speed, in its direction.
        double moved = pane().lastSyncTime() - firstAsked;
        EXPECT_NEAR(moved, r.speed / 100.0 * (r.ticks - 1) / 30.0, 0.15) << r.name;
    }
    controller().onPause();
    EXPECT_EQ(pane().player()->status(), media::Player::Status::ReadyToPlay);
}

TEST_F(VideoPaneTest, PictureFollowsAScrubbingFinger) {
    ASSERT_TRUE(open(counterMovie()));
    ASSERT_TRUE(engine().cache->waitUntilDecoded(lktest::allowingForLoad(60)));
    // A finger drags the waveform: the position moves by what the finger does, at half
    // and double speed, both ways, and jumps.
    engine().scrubbing.store(true);
    double t = 5.0;
    for (double rate : {0.5, 2.0, -0.5, -2.0}) {
        for (int i = 0; i < 30; ++i) {
            t += rate / 30.0;
            engine().playPos.store(int64_t(t * 44100) * 256);
            controller().onTimer();  // the timer's tick, at this very position
            clock.runUntilIdle();
            expectInStep(shownNumber(), "scrub");
            EXPECT_NEAR(pane().lastSyncTime(), t, 1.0 / 44100 + 1e-9);
        }
    }
    for (double jump : {11.5, 0.3, 7.77, 7.2, 0.0}) {
        engine().playPos.store(int64_t(jump * 44100) * 256);
        controller().onTimer();
        clock.runUntilIdle();
        EXPECT_EQ(shownNumber(), frameAt(pane().lastSyncTime())) << jump;
    }
    engine().scrubbing.store(false);
    // The screen shows it too: the pane's pixels carry the number.
    engine().playPos.store(int64_t(3.0 * 44100) * 256);
    tick();
    ui::ImagePtr shot = ui::Application::shared().screenshot();
    VideoView& v = *screen().videoView;
    ui::Rect inWindow = v.convertRectTo(v.playerLayer().videoRect(), nullptr);
    double scale = ui::Screen::main().scale();
    EXPECT_EQ(readFrameNumber(*shot, inWindow.x() * scale, inWindow.y() * scale, inWindow.width() * scale,
                              inWindow.height() * scale),
              75);
}

TEST_F(VideoPaneTest, BrokenPicturesPlayTheSoundAndHideThePane) {
    std::string broken = songs.file("Broken pictures.mp4");
    std::filesystem::copy_file(counterMovie(), broken);
    ASSERT_GT(media::testing::corruptVideoPackets(broken), 0);
    fnd::LogCapture log;
    ASSERT_TRUE(controller().loadExternalSong(fnd::URL::fileURL(broken), false, std::nullopt, true));
    finishLoading();
    tick();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_FALSE(controller().state().hasVideo);
    EXPECT_TRUE(screen().videoView->isHidden());
    EXPECT_FALSE(pane().player());
    EXPECT_FALSE(screen().videoView->player());
    EXPECT_TRUE(log.contains("VideoPane: the video's pictures cannot be shown"));
    EXPECT_EQ(controller().presentedViewController(), nullptr);  // no alert: the song plays
    // The sound plays.
    ASSERT_TRUE(engine().cache->waitUntilDecoded(lktest::allowingForLoad(60)));
    controller().onPlay();
    std::vector<float> heard;
    for (int i = 0; i < 12; ++i) {
        auto block = audio::ManualDriver::of(*engine().output->unit())->pull(1024);
        heard.insert(heard.end(), block.begin(), block.end());
    }
    double sum = 0;
    for (float x : heard) sum += double(x) * x;
    EXPECT_GT(std::sqrt(sum / double(heard.size())), 0.01);
    // Ticks go on without a player.
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_TRUE(screen().videoView->isHidden());
}

TEST_F(VideoPaneTest, SilentVideoIsRefusedWithAnAlert) {
    std::string silent = songs.file("Silent.mp4");
    ASSERT_TRUE(
        media::testing::writeCounterMovie(silent, media::testing::smallCounterSettings(kFps, 0), 50).ok());
    ASSERT_TRUE(open(counterMovie()));  // a song that plays on
    std::optional<uint64_t> playing = controller().persistentID();
    EXPECT_FALSE(controller().loadExternalSong(fnd::URL::fileURL(silent), false, std::nullopt, true));
    clock.runUntilIdle();
    auto* alert = dynamic_cast<ui::AlertController*>(controller().presentedViewController());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), LocalizedString("SONG_CANT_BE_LOADED_TITLE"));
    EXPECT_EQ(alert->message(), LocalizedString("SONG_CANT_BE_LOADED_NO_AUDIO"));
    EXPECT_NE(alert->message(), "SONG_CANT_BE_LOADED_NO_AUDIO");  // translated
    // Nothing changed: the movie before still plays with its picture.
    EXPECT_EQ(controller().persistentID(), playing);
    EXPECT_TRUE(engine().songLoaded.load());
    EXPECT_FALSE(screen().videoView->isHidden());
}

TEST_F(VideoPaneTest, NewSongWithoutVideoHidesThePane) {
    ASSERT_TRUE(open(counterMovie()));
    ASSERT_FALSE(screen().videoView->isHidden());
    std::string song = sandbox + "/Tone.wav";
    ASSERT_TRUE(apptest::writeTone(song, 10.5));
    ASSERT_TRUE(open(song));
    EXPECT_TRUE(screen().videoView->isHidden());
    EXPECT_FALSE(controller().state().hasVideo);
    EXPECT_FALSE(pane().player());
    // With "showVideo" off a movie plays as sound only.
    defaults().setBool("showVideo", false);
    ASSERT_TRUE(open(counterMovie()));
    EXPECT_TRUE(screen().videoView->isHidden());
    EXPECT_FALSE(pane().player());
}

TEST_F(VideoPaneTest, SizeButtonTappedTwiceQuicklyStaysHiddenUntilTheSecondAnimationEnds) {
    ASSERT_TRUE(open(counterMovie()));
    PlayerScreenView& s = screen();
    s.layoutIfNeeded();
    ui::Rect minimised = s.videoView->frame();
    ui::Button& button = s.videoView->sizeModeButton();
    button.sendActions(ui::TouchUpInside);
    EXPECT_EQ(button.alpha(), 0);
    clock.advance(0.15);  // half-way through the first animation
    button.sendActions(ui::TouchUpInside);
    EXPECT_EQ(button.alpha(), 0);
    clock.advance(0.25);  // the first one's end has passed; the second still runs
    EXPECT_EQ(button.alpha(), 0);
    clock.advance(0.1);  // the second has ended; the button fades back in over 0.1 s
    clock.advance(0.15);
    EXPECT_EQ(button.alpha(), 1);
    EXPECT_FALSE(s.videoView->fullMode());
    EXPECT_EQ(s.videoView->frame(), minimised);
    // Expanded: the pane takes the waveform's place, and the picture follows its size.
    button.sendActions(ui::TouchUpInside);
    clock.advance(0.5);
    EXPECT_TRUE(s.videoView->fullMode());
    EXPECT_EQ(s.videoView->frame(), s.waveformView->frame());
    ui::Application::shared().screenshot();
    clock.runUntilIdle();
    ui::Application::shared().screenshot();
    const media::VideoFrame& f = s.videoView->playerLayer().displayedFrame();
    ASSERT_TRUE(f.image);
    EXPECT_NEAR(f.image->pixelWidth(),
                s.videoView->playerLayer().videoRect().width() * ui::Screen::main().scale(), 1);
}
