// The built-in images: exact names, one object per name, sizes of the table, and the grey
// copy the panel shows for an absent app.
#include "pavirel/util/PVBuiltInImages.h"

#include <gtest/gtest.h>

#include "pavirel/util/PVGreyscaleImage.h"
#include "platform/ui/BitmapContext.h"

namespace {

// Expected pixel sizes for each image. At scale 1 the point size equals the pixel size.
TEST(PVBuiltInImages, EveryNameDecodesAtItsTableSize) {
    const struct {
        const char* name;
        int width, height;
    } table[] = {{"Blank-App.png", 128, 128}, {"Bypass-Off.png", 68, 38}, {"Bypass-On.png", 50, 38},
                 {"Pause.png", 42, 46},       {"Play.png", 42, 50},       {"Record.png", 56, 56},
                 {"Rewind.png", 50, 46},      {"Skip.png", 48, 46},       {"Switch-To-App.png", 74, 52}};
    // The table covers exactly as many names as the image list holds.
    ASSERT_EQ(PVBuiltInImageNames().size(), std::size(table));
    for (const auto& row : table) {
        ui::ImagePtr image = PVBuiltInImageNamed(row.name);
        ASSERT_NE(image, nullptr) << row.name;
        EXPECT_EQ(image->pixelWidth(), row.width) << row.name;
        EXPECT_EQ(image->pixelHeight(), row.height) << row.name;
        EXPECT_EQ(image->scale(), 1.0) << row.name;  // points are pixels
        EXPECT_EQ(image->size().width, row.width) << row.name;
        EXPECT_EQ(image->size().height, row.height) << row.name;
    }
}

TEST(PVBuiltInImages, SameObjectEveryTimeAndExactCaseOnly) {
    ui::ImagePtr first = PVBuiltInImageNamed("Play.png");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PVBuiltInImageNamed("Play.png").get(), first.get());
    // Wrong case, a missing extension, a trailing space, an empty name and an unlisted name all
    // give nullptr.
    for (const char* other : {"play.png", "PLAY.PNG", "Play", "Play.png ", "", "Blank-Trigger.png"})
        EXPECT_EQ(PVBuiltInImageNamed(other), nullptr) << other;
}

TEST(PVGreyscaleImage, KeepsSizeAndScale) {
    // 38 by 38 points at scale 2 make a 76 by 76 pixel image, and the grey copy keeps that scale.
    ui::BitmapContext context({38, 38}, 2.0);
    context.setFillColor(ui::Color::red());
    context.fillRect({0, 0, 19, 38});  // left half opaque red, right half transparent
    ui::ImagePtr source = context.makeImage();
    ui::ImagePtr grey = PVGreyscaleImage(source, 1.0);
    ASSERT_NE(grey, nullptr);
    EXPECT_EQ(grey->scale(), 2.0);
    EXPECT_EQ(grey->size().width, 38);
    EXPECT_EQ(grey->size().height, 38);
    EXPECT_EQ(grey->pixelWidth(), 76);
    EXPECT_EQ(grey->pixelHeight(), 76);

    // Opaque red becomes its luminance at half alpha; transparent stays transparent.
    const ui::Color left = grey->pixel(10, 40);
    EXPECT_NEAR(left.a, 0.5, 0.01);
    EXPECT_NEAR(left.r, 0.299, 0.02);
    EXPECT_NEAR(left.g, left.r, 0.01);
    EXPECT_NEAR(left.b, left.r, 0.01);
    EXPECT_EQ(grey->pixel(60, 40).a, 0.0);
    // A null source gives a null result.
    EXPECT_EQ(PVGreyscaleImage(nullptr, 1.0), nullptr);
}

TEST(PVGreyscaleImage, OpacityDarkensTowardsBlack) {
    ui::BitmapContext context({4, 4}, 1.0);
    context.setFillColor(ui::Color::white());
    context.fillRect({0, 0, 4, 4});
    // White at opacity 0.5 gives about 0.5 in both red and alpha.
    const ui::Color half = PVGreyscaleImage(context.makeImage(), 0.5)->pixel(1, 1);
    EXPECT_NEAR(half.r, 0.5, 0.02);
    EXPECT_NEAR(half.a, 0.5, 0.01);
}

}  // namespace
