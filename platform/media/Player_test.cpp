// The video pane's frame source: the right picture for a time, reached by decoding
// forward or by a key-frame seek; the latest time wins; broken and picture-less movies.

#include "platform/media/Player.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/audio/testing/AudioFixtures.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/media/MovieWriter.h"
#include "platform/media/PlayerLayer.h"
#include "platform/media/VideoFrameReader.h"
#include "platform/media/testing/CounterMovie.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/GraphicsContext.h"

using media::testing::readFrameNumber;
using media::testing::writeCounterMovie;

namespace {

constexpr int kFps = 25;
constexpr int kFrames = 100;  // 4 s
constexpr double kFrame = 1.0 / kFps;

// One movie for every test of this file (encoding it takes a moment).
const std::string& counterMovie() {
    static audio::testing::TempDir dir;
    static const std::string path = [] {
        std::string p = dir.file("counter.mp4");
        fnd::Status st = writeCounterMovie(p, media::testing::smallCounterSettings(kFps, 2), kFrames);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().localizedDescription());
        return p;
    }();
    return path;
}

int numberAt(media::VideoFrameReader& reader, double time, double before = 0, double after = 0) {
    auto f = reader.frameAt(time, before, after);
    if (!f.ok()) return -2;
    auto image = reader.image(*f, 160, 90);
    return image.ok() ? readFrameNumber(**image) : -3;
}

// The frame shown at `time`: the one whose span holds it (clamped to the movie).
int expectedFrame(double time) {
    return std::clamp(int(std::floor((time + 1e-6) * kFps)), 0, kFrames - 1);
}

}  // namespace

TEST(VideoFrameReader, ExactPictureForwardsBackwardsAndScrubbing) {
    auto reader = media::VideoFrameReader::open(counterMovie());
    ASSERT_TRUE(reader.ok()) << reader.error().localizedDescription();
    EXPECT_EQ((*reader)->width(), 320);
    EXPECT_EQ((*reader)->height(), 180);
    EXPECT_NEAR((*reader)->frameDuration(), kFrame, 1e-9);

    struct Walk {
        const char* name;
        double start, step;
        int steps;
    };
    // Positions as the screen's timer sees them (1/30 s apart) at 0.5x and 2x, both ways,
    // and jumps across the movie as a finger scrubs.
    const Walk walks[] = {
        {"forward 0.5x", 0.3, 0.5 / 30, 80},
        {"forward 2x", 0.1, 2.0 / 30, 50},
        {"backward 0.5x", 3.9, -0.5 / 30, 80},
        {"backward 2x", 3.95, -2.0 / 30, 50},
    };
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.name);
        for (int i = 0; i < w.steps; ++i) {
            double t = w.start + w.step * i;
            ASSERT_EQ(numberAt(**reader, t), expectedFrame(t)) << "t=" << t;
        }
    }
    const double scrub[] = {2.5, 0.02, 3.99, 1.0, 1.04, 0.96, 3.0, 0.0, 2.2, 2.18};
    for (double t : scrub) EXPECT_EQ(numberAt(**reader, t), expectedFrame(t)) << "t=" << t;
}

TEST(VideoFrameReader, SmallMovesDecodeForwardOthersSeekToAKeyFrame) {
    auto opened = media::VideoFrameReader::open(counterMovie());
    ASSERT_TRUE(opened.ok());
    media::VideoFrameReader& reader = **opened;
    ASSERT_EQ(numberAt(reader, 1.0), 25);
    const int64_t seeks = reader.stats().keyFrameSeeks;
    // Forward by less than a second: no seek.
    for (double t = 1.0; t < 1.9; t += 1.0 / 30) ASSERT_EQ(numberAt(reader, t), expectedFrame(t));
    EXPECT_EQ(reader.stats().keyFrameSeeks, seeks);
    // Far ahead: one seek, and only the pictures from the key frame on are decoded.
    int64_t decoded = reader.stats().framesDecoded;
    EXPECT_EQ(numberAt(reader, 3.5), expectedFrame(3.5));
    EXPECT_EQ(reader.stats().keyFrameSeeks, seeks + 1);
    EXPECT_LE(reader.stats().framesDecoded - decoded, 12 + 4);
    // Back: the pictures decoded on the way are kept, so stepping back needs no seek.
    int64_t seeksBefore = reader.stats().keyFrameSeeks;
    for (double t = 3.5; t > 3.38; t -= 1.0 / 30) ASSERT_EQ(numberAt(reader, t), expectedFrame(t));
    EXPECT_EQ(reader.stats().keyFrameSeeks, seeksBefore);
    // Back beyond what was kept: a seek.
    EXPECT_EQ(numberAt(reader, 0.5), expectedFrame(0.5));
    EXPECT_EQ(reader.stats().keyFrameSeeks, seeksBefore + 1);
}

TEST(VideoFrameReader, ToleranceKeepsANearbyPictureAndTheEndsClamp) {
    auto opened = media::VideoFrameReader::open(counterMovie());
    ASSERT_TRUE(opened.ok());
    media::VideoFrameReader& reader = **opened;
    // Key frames every 12 pictures: 2.5 s (picture 62) is reached from picture 60.
    ASSERT_EQ(numberAt(reader, 2.5), 62);
    int64_t decoded = reader.stats().framesDecoded, seeks = reader.stats().keyFrameSeeks;
    // Back to 2.385 (picture 59, not kept) with half a frame of tolerance: picture 60,
    // from 2.40, is near enough, and no seek is made.
    EXPECT_EQ(numberAt(reader, 2.385, kFrame / 2, kFrame / 2), 60);
    EXPECT_EQ(reader.stats().framesDecoded, decoded);
    EXPECT_EQ(reader.stats().keyFrameSeeks, seeks);
    // Without tolerance the exact picture, after a seek.
    EXPECT_EQ(numberAt(reader, 2.385), 59);
    EXPECT_EQ(reader.stats().keyFrameSeeks, seeks + 1);
    // Going forward the exact picture is fetched even within the tolerance.
    EXPECT_EQ(numberAt(reader, 2.415, kFrame / 2, kFrame / 2), 60);
    EXPECT_EQ(numberAt(reader, 2.455, kFrame / 2, kFrame / 2), 61);
    // Before the start and past the end.
    EXPECT_EQ(numberAt(reader, -3), 0);
    EXPECT_EQ(numberAt(reader, 60), kFrames - 1);
    EXPECT_EQ(numberAt(reader, 61), kFrames - 1);
    EXPECT_EQ(numberAt(reader, 1.5), expectedFrame(1.5));
}

TEST(VideoFrameReader, BadInputIsAnErrorNotACrash) {
    audio::testing::TempDir dir;
    // No video track.
    std::string sound = dir.file("sound.mp4");
    {
        auto writer =
            media::MovieWriter::create(dir.file("tmp.mp4"), media::testing::smallCounterSettings(kFps, 2));
        ASSERT_TRUE(writer.ok());
    }  // dropped without finish: nothing left behind
    EXPECT_FALSE(std::filesystem::exists(dir.file("tmp.mp4")));
    ASSERT_TRUE(audio::testing::encode(std::vector<float>(44100 * 2, 0.1f), 44100, 2, "-c:a aac", sound));
    auto noVideo = media::VideoFrameReader::open(sound);
    ASSERT_FALSE(noVideo.ok());
    EXPECT_EQ(noVideo.error().code(), int64_t(media::VideoError::NoVideo));
    // Not a movie at all, and a missing file.
    std::string text = dir.file("text.mp4");
    std::ofstream(text) << "not a movie";
    EXPECT_FALSE(media::VideoFrameReader::open(text).ok());
    EXPECT_FALSE(media::VideoFrameReader::open(dir.file("missing.mp4")).ok());
    // A movie whose pictures are noise: the container opens, the pictures do not decode.
    std::string broken = dir.file("broken.mp4");
    std::filesystem::copy_file(counterMovie(), broken);
    ASSERT_GT(media::testing::corruptVideoPackets(broken), 0);
    auto reader = media::VideoFrameReader::open(broken);
    ASSERT_TRUE(reader.ok());
    auto f = (*reader)->frameAt(1.0);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().code(), int64_t(media::VideoError::DoesNotDecode));
    // Bad settings for the writer.
    media::MovieSettings odd = media::testing::smallCounterSettings(kFps, 2);
    odd.width = 321;
    EXPECT_FALSE(media::MovieWriter::create(dir.file("odd.mp4"), odd).ok());
}

// ------------------------------------------------------------------ the player

class PlayerTest : public ::testing::Test {
  protected:
    std::shared_ptr<media::Player> makePlayer(const std::string& path) {
        auto item = media::PlayerItem::playerItemWithAsset(media::Asset::make(path));
        return media::Player::playerWithPlayerItem(item);
    }
    // What a 1/30-second timer tick does: ask for the picture at `t`, let the queue work.
    int tickTo(media::Player& player, double t, double tolerance) {
        player.seekToTime(media::Time::fromSeconds(t, 600), media::Time::fromSeconds(tolerance, 600),
                          media::Time::fromSeconds(tolerance, 600));
        clock.advance(1.0 / 30);
        media::VideoFrame f = player.currentFrame();
        return f.image ? readFrameNumber(*f.image) : -1;
    }
    dispatch::VirtualClock clock;
};

TEST_F(PlayerTest, FollowsTheTimerAtHalfAndDoubleSpeedBothWays) {
    auto player = makePlayer(counterMovie());
    player->setFrameSize(160, 90);
    const double tolerance = kFrame / 2;  // what the screen asks for: half a frame
    struct Walk {
        const char* name;
        double start, rate;
        int ticks;
    };
    const Walk walks[] = {
        {"0.5x", 0.2, 0.5, 90}, {"2x", 0.2, 2.0, 50}, {"-0.5x", 3.9, -0.5, 90}, {"-2x", 3.9, -2.0, 50}};
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.name);
        for (int i = 0; i < w.ticks; ++i) {
            double t = w.start + w.rate * i / 30.0;
            int shown = tickTo(*player, t, tolerance);
            // The exact picture, or a neighbour whose span reaches within the tolerance.
            int lo = expectedFrame(t - tolerance - 2e-6), hi = expectedFrame(t + tolerance);
            ASSERT_GE(shown, lo) << "t=" << t;
            ASSERT_LE(shown, hi) << "t=" << t;
        }
    }
    EXPECT_EQ(player->status(), media::Player::Status::ReadyToPlay);
    EXPECT_EQ(player->presentationSize(), ui::Size(320, 180));
    ui::ImagePtr image = player->currentFrame().image;
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 160);
    EXPECT_EQ(image->pixelHeight(), 90);
}

TEST_F(PlayerTest, TheLatestTimeWinsAndObserversHearOnTheMainQueue) {
    auto player = makePlayer(counterMovie());
    int heard = 0;
    player->addObserver([&] { ++heard; });
    // A finger scrubbing faster than the decoder: only the last position matters.
    for (double t : {0.4, 3.3, 1.7, 2.9, 0.8, 2.52}) {
        player->seekToTime(media::Time::fromSeconds(t, 600));
    }
    clock.runUntilIdle();
    ASSERT_TRUE(player->currentFrame().image);
    EXPECT_EQ(readFrameNumber(*player->currentFrame().image), 63);
    EXPECT_NEAR(player->currentFrame().time, 63 * kFrame, 1e-6);
    EXPECT_GE(heard, 1);
    EXPECT_EQ(player->stats().requests, 6);
    EXPECT_LE(player->stats().framesShown, 6);
    // The same time again changes nothing.
    int64_t shown = player->stats().framesShown;
    player->seekToTime(media::Time::fromSeconds(2.53, 600));
    clock.runUntilIdle();
    EXPECT_EQ(player->stats().framesShown, shown);
    // Asked again and again for the very same time (a paused song), it does no work at all.
    int64_t searches = player->stats().searches;
    for (int i = 0; i < 30; ++i) player->seekToTime(media::Time::fromSeconds(2.53, 600));
    clock.runUntilIdle();
    EXPECT_EQ(player->stats().searches, searches);
    EXPECT_EQ(player->stats().framesShown, shown);
    // Another size converts the same picture again.
    player->setFrameSize(64, 64);
    clock.runUntilIdle();
    EXPECT_EQ(player->stats().framesShown, shown + 1);
    EXPECT_EQ(player->currentFrame().image->pixelWidth(), 64);
    EXPECT_EQ(player->currentFrame().image->pixelHeight(), 36);
}

TEST_F(PlayerTest, BrokenPicturesFailTheItemWithAnError) {
    audio::testing::TempDir dir;
    std::string broken = dir.file("broken.mp4");
    std::filesystem::copy_file(counterMovie(), broken);
    ASSERT_GT(media::testing::corruptVideoPackets(broken), 0);
    auto player = makePlayer(broken);
    bool heard = false;
    player->addObserver([&] { heard = true; });
    player->seekToTime(media::Time::fromSeconds(1.0, 600));
    clock.runUntilIdle();
    EXPECT_EQ(player->status(), media::Player::Status::Failed);
    ASSERT_TRUE(player->error());
    EXPECT_EQ(player->error()->domain(), media::kVideoErrorDomain);
    EXPECT_FALSE(player->currentFrame().image);
    EXPECT_TRUE(heard);
}

TEST_F(PlayerTest, LayerDrawsThePictureFittedAndAsksForItsSize) {
    auto player = makePlayer(counterMovie());
    auto layer = media::PlayerLayer::playerLayerWithPlayer(player);
    layer->setFrame({0, 0, 200, 200});
    player->seekToTime(media::Time::fromSeconds(1.0, 600));
    clock.runUntilIdle();
    EXPECT_EQ(layer->videoRect(), ui::Rect(0, 43.75, 200, 112.5));
    ui::BitmapContext bitmap({200, 200}, 1);
    layer->draw(bitmap);
    clock.runUntilIdle();  // the picture at the drawn size
    layer->draw(bitmap);
    ASSERT_TRUE(layer->displayedFrame().image);
    EXPECT_EQ(layer->displayedFrame().image->pixelWidth(), 200);
    ui::ImagePtr drawn = bitmap.makeImage();
    EXPECT_EQ(readFrameNumber(*drawn, 0, 43.75, 200, 112.5), 25);
}
