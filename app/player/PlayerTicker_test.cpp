// The screen's timer keeps the screen in step without drawing what has not changed: a
// paused song costs no frames, a playing one moves at the timer's pace.

#include "app/player/PlayerTicker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <initializer_list>

#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "app/testing/AppFixture.h"
#include "engine/AudioFileCache.h"
#include "engine/EngineState.h"
#include "platform/ui/Application.h"
#include "platform/ui/Event.h"
#include "platform/ui/InputSimulator.h"

namespace {

using apptest::SongFixture;

class PlayerTickerFrames : public SongFixture {
  protected:
    // Frames drawn per second of virtual time over `seconds`, the engine moving `step`
    // (1/256 frame) at every tick.
    double framesPerSecond(double seconds, int64_t step = 0) {
        ui::Application& app = ui::Application::shared();
        const uint64_t before = app.frameCount();
        const int ticks = int(seconds / LarkspanViewController::kTimerInterval + 0.5);
        for (int i = 0; i < ticks; ++i) {
            if (step) engine().playPos.store(engine().playPos.load() + step);
            tick();
        }
        return double(app.frameCount() - before) / seconds;
    }
};

TEST_F(PlayerTickerFrames, PausedSongDrawsNothingAndPlayingDrawsEveryTick) {
    // The waveform fills in while the song decodes (drawn as it does): wait for the whole
    // song first, bounded in real time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (engine().cache->decodedBlocks() < engine().cache->blockCount() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(engine().cache->decodedBlocks(), engine().cache->blockCount());
    engine().playPos.store(apptest::positionAt(12.5));
    controller().onMark();
    framesPerSecond(1.0);  // the output stops once idle; the screen settles

    // Paused with a song loaded: nothing moves, so nothing is drawn.
    EXPECT_LE(framesPerSecond(3.0), 0.34) << "frames drawn while nothing changed";

    // What changes is drawn at the next tick of the idle pace: a loop point, a marker, a jump.
    ui::Application& app = ui::Application::shared();
    for (auto change : std::initializer_list<std::function<void()>>{
             [&] { engine().loopIn.store(apptest::positionAt(3)); },
             [&] { controller().onMark(); },
             [&] { engine().playPos.store(apptest::positionAt(40)); },
         }) {
        const uint64_t before = app.frameCount();
        change();
        clock.advance(PlayerTicker::kIdleInterval + 0.01);
        EXPECT_GE(app.frameCount(), before + 1);
        framesPerSecond(1.0);
        EXPECT_LE(framesPerSecond(3.0), 0.34) << "and then nothing again";
    }

    // Idle, the timer itself slows down; the user's input brings the full rate back at once,
    // and a change from elsewhere (a command from the desktop) still shows within its pace.
    PlayerTicker& ticker = controller().ticker();
    EXPECT_EQ(ticker.interval(), PlayerTicker::kIdleInterval);
    ui::KeyEvent nothing;
    nothing.text = "z";  // a key without a use
    input.key(nothing);
    EXPECT_EQ(ticker.interval(), PlayerTicker::kTimerInterval);
    framesPerSecond(2.0);
    EXPECT_EQ(ticker.interval(), PlayerTicker::kIdleInterval);
    const uint64_t before = app.frameCount();
    engine().playPos.store(apptest::positionAt(5));
    clock.advance(PlayerTicker::kIdleInterval + 0.01);
    EXPECT_GE(app.frameCount(), before + 1);
    EXPECT_EQ(ticker.interval(), PlayerTicker::kTimerInterval);

    // Playing: the playhead moves at every tick and is drawn as smoothly as before.
    controller().setPlayState(1);
    const int64_t oneTick = int64_t(44100 * LarkspanViewController::kTimerInterval) * 256;
    EXPECT_GE(framesPerSecond(2.0, oneTick), 0.9 / LarkspanViewController::kTimerInterval);
    controller().setPlayState(0);
    framesPerSecond(1.0);
    EXPECT_LE(framesPerSecond(2.0), 0.5);
}

}  // namespace
