#include "platform/media/MovieTrimmer.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "platform/audio/SongFile.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/media/Asset.h"
#include "platform/media/VideoFrameReader.h"
#include "platform/media/testing/MusicFolderFixtures.h"

namespace {

// A part of a 4-second movie (25 pictures a second, a 440 Hz tone) becomes a movie of that
// length with both tracks, whose first picture is the one shown at the part's start; an
// empty part or a source that is not a movie leaves nothing behind.
TEST(MovieTrimmer, KeepsThePartAskedForAndLeavesNothingWhenItCannot) {
    audio::testing::TempDir dir;
    const std::string source = dir.file("take.mp4");
    ASSERT_TRUE(media::testing::makeVideo(source, {}, 4.0));
    const std::string kept = dir.file("kept.mp4");
    ASSERT_TRUE(media::MovieTrimmer::trim(source, kept, 1.2, 2.7).ok());
    auto asset = media::Asset::make(kept);
    ASSERT_TRUE(asset->isReadable());
    EXPECT_EQ(asset->tracks(media::MediaType::Video).size(), 1u);
    EXPECT_EQ(asset->tracks(media::MediaType::Audio).size(), 1u);
    EXPECT_NEAR(asset->duration().seconds(), 1.5, 0.05);
    auto sound = audio::SongFile::open(kept);
    ASSERT_TRUE(sound.ok());
    EXPECT_NEAR(double((*sound)->lengthFrames()) / (*sound)->fileFormat().sampleRate, 1.5, 0.05);

    // The first picture is the source's picture at 1.2 s, not the one at 0 (the generated
    // pictures move from one to the next; the cut is encoded again, so close, not equal).
    auto from = media::VideoFrameReader::open(source);
    auto cut = media::VideoFrameReader::open(kept);
    ASSERT_TRUE(from.ok() && cut.ok());
    auto picture = [](media::VideoFrameReader& reader, double time) {
        auto frame = reader.frameAt(time);
        EXPECT_TRUE(frame.ok());
        auto image = reader.image(frame.value(), 64, 48);
        EXPECT_TRUE(image.ok());
        cairo_surface_t* s = image.value()->surface();
        cairo_surface_flush(s);
        const uint8_t* p = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        std::vector<int> pixels;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64 * 4; ++x)
                if (x % 4 != 3) pixels.push_back(p[y * stride + x]);
        return pixels;
    };
    auto distance = [](const std::vector<int>& a, const std::vector<int>& b) {
        double d = 0;
        for (size_t i = 0; i < a.size(); ++i) d += std::abs(a[i] - b[i]);
        return d / double(a.size());
    };
    const std::vector<int> first = picture(**cut, 0.02);
    EXPECT_LT(distance(first, picture(**from, 1.22)), 8.0);
    EXPECT_GT(distance(first, picture(**from, 0.02)), 3 * distance(first, picture(**from, 1.22)));

    for (auto [start, end] : {std::pair{2.0, 2.0}, std::pair{3.0, 1.0}}) {
        const std::string none = dir.file("none.mp4");
        EXPECT_FALSE(media::MovieTrimmer::trim(source, none, start, end).ok());
        EXPECT_FALSE(std::filesystem::exists(none));
    }
    const std::string text = dir.file("notes.mp4");
    audio::testing::writeBytes(text, "not a movie", 11);
    EXPECT_FALSE(media::MovieTrimmer::trim(text, dir.file("none.mp4"), 0, 1).ok());
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.mp4")));
}

}  // namespace
