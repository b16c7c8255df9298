/*
 * Exercises the now-playing center, artwork scaling, the output gain and the volume view against a
 * virtual clock and the default notification centre. The tests share process-wide singletons, so
 * they remove their observers and put the gain back to 1 when they finish.
 */
#include "platform/media/NowPlayingInfoCenter.h"

#include <gtest/gtest.h>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/OutputGain.h"
#include "platform/ui/BitmapContext.h"

namespace media {
namespace {

TEST(NowPlaying, RecordIsKeptAndElapsedTimeRunsAtTheRate) {
    dispatch::VirtualClock clock;
    auto& center = NowPlayingInfoCenter::shared();
    int posts = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kNowPlayingInfoDidChangeNotification, nullptr, [&](const fnd::Notification&) { ++posts; });

    NowPlayingInfo info;
    info.title = "Song";
    info.artist = "Band";
    info.elapsedPlaybackTime = 10;
    info.playbackDuration = 12;
    info.playbackRate = 0.5;
    center.setNowPlayingInfo(info);
    EXPECT_EQ(posts, 1);
    ASSERT_TRUE(center.nowPlayingInfo());
    EXPECT_EQ(*center.nowPlayingInfo(), info);
    EXPECT_EQ(NowPlayingInfoCenter::windowTitle(info), "Song \u2014 Band");

    // 2 s at rate 0.5 moves the position from 10 to 11.
    clock.advance(2);
    EXPECT_DOUBLE_EQ(center.currentElapsedTime(), 11);
    // 12 s in all gives 10 + 6 = 16, which is cut to the 12 s duration.
    clock.advance(10);
    EXPECT_DOUBLE_EQ(center.currentElapsedTime(), 12) << "bounded by the duration";

    info.playbackRate = -2;  // scrubbing backwards
    // Setting again restarts from the record's own 10 s, not from where the projection had
    // reached; 10 - 2 * 10 = -10 is clamped to 0.
    center.setNowPlayingInfo(info);
    clock.advance(10);
    EXPECT_DOUBLE_EQ(center.currentElapsedTime(), 0) << "never below zero";

    center.setNowPlayingInfo(std::nullopt);
    EXPECT_FALSE(center.nowPlayingInfo());
    EXPECT_EQ(center.currentElapsedTime(), 0);
    EXPECT_EQ(NowPlayingInfoCenter::windowTitle(std::nullopt), "Larkspan");
    // One post per set: two records and one clear.
    EXPECT_EQ(posts, 3);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(NowPlaying, ArtworkScalesToFitTheAskedSize) {
    ui::BitmapContext ctx(ui::Size{40, 20}, 1);
    ctx.setFillColor(ui::Color::red());
    ctx.fillRect({0, 0, 40, 20});
    Artwork art(ctx.makeImage());
    EXPECT_EQ(art.bounds(), (ui::Size{40, 20}));
    // A 40 x 20 image fitted into 20 x 20 halves to 20 x 10, centred between rows 5 and 15.
    ui::ImagePtr small = art.imageWithSize({20, 20});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), (ui::Size{20, 20}));
    // Aspect kept: a 20 x 10 band in the middle, transparent above and below.
    double s = small->scale();
    // Pixel coordinates are in device pixels, hence the multiplication by the image scale.
    EXPECT_EQ(small->pixel(int(10 * s), int(10 * s)), ui::Color::red());
    EXPECT_EQ(small->pixel(int(10 * s), int(2 * s)).a, 0);
    EXPECT_EQ(art.imageWithSize({20, 20}), small) << "kept per size";
    EXPECT_EQ(Artwork(nullptr).imageWithSize({20, 20}), nullptr);
}

TEST(OutputGainValue, ClampsAndAnnouncesChanges) {
    std::vector<double> seen;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kOutputGainDidChangeNotification, nullptr,
        [&](const fnd::Notification& n) { seen.push_back(n.userInfo["value"].doubleValue()); });
    // Starts from a known value, since earlier tests may have left another, and drops any post
    // that call made.
    OutputGain::setValue(1);
    seen.clear();
    OutputGain::setValue(0.25f);
    EXPECT_FLOAT_EQ(OutputGain::value(), 0.25f);
    OutputGain::setValue(0.25f);  // unchanged: no post
    OutputGain::setValue(7);
    EXPECT_EQ(OutputGain::value(), 1);
    OutputGain::setValue(-1);
    EXPECT_EQ(OutputGain::value(), 0);
    OutputGain::setValue(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(OutputGain::value(), 0);
    // 7 clamps to 1 and -1 clamps to 0; the NaN also becomes 0, which is unchanged, so it posts
    // nothing.
    EXPECT_EQ(seen, (std::vector<double>{0.25, 1, 0}));
    OutputGain::setValue(1);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
}  // namespace media

#include "platform/dispatch/VirtualClock.h"
#include "platform/media/VolumeView.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Slider.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

#include <thread>

namespace media {
namespace {

TEST(VolumeSlider, DraggingSetsTheOutputGainAndTheSliderFollowsIt) {
    dispatch::VirtualClock clock;
    ui::InputSimulator input(&clock);
    OutputGain::setValue(1);
    auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 400, 100});
    window->makeKeyAndVisible();
    auto volume = std::make_shared<VolumeView>(ui::Rect{20, 30, 360, VolumeView::kHeight});
    volume->setShowsRouteButton(false);
    window->addSubview(volume);
    window->layoutIfNeeded();
    EXPECT_EQ(volume->slider().value(), 1);

    // Drag the thumb to the left end: silence.
    ui::Rect thumb = volume->slider().convertRectTo(volume->slider().thumbRect(), nullptr);
    // Dragged to x = 0 in window coordinates, past the left end of the track.
    input.drag(thumb.center(), {0, thumb.midY()}, 0.3);
    EXPECT_EQ(OutputGain::value(), 0);
    EXPECT_EQ(volume->slider().value(), 0);

    // Set elsewhere, from another thread: the slider follows on the main thread.
    std::thread([] { OutputGain::setValue(0.5f); }).join();
    clock.runUntilIdle();
    EXPECT_DOUBLE_EQ(volume->slider().value(), 0.5);
    EXPECT_EQ(volume->slider().accessibilityLabel(), "Volume");
    ui::TouchDispatcher::shared().reset();
    OutputGain::setValue(1);
}

}  // namespace
}  // namespace media
