// Thumbnails of several apps' icons, checked by probing pixels: each app's icon is a flat
// colour, so a probe tells whose icon covers a point.
#include "pavirel/util/PVThumbnailGenerator.h"

#include <gtest/gtest.h>

#include "platform/ui/BitmapContext.h"

namespace {

// A flat icon of one colour with a white left half marker, so halves can be told apart.
ui::ImagePtr icon(ui::Color color, bool markLeftHalf = false) {
    // The icon is 64 × 64 and is scaled to each rectangle, so only its colour and its halves
    // matter.
    ui::BitmapContext c({64, 64}, 1.0);
    c.setFillColor(color);
    c.fillRect({0, 0, 64, 64});
    if (markLeftHalf) {
        c.setFillColor(ui::Color::white());
        c.fillRect({0, 0, 32, 64});
    }
    return c.makeImage();
}

// A tolerance of 0.02 per channel absorbs rounding from scaling and compositing.
bool near(ui::Color a, ui::Color b) {
    return std::abs(a.r - b.r) < 0.02 && std::abs(a.g - b.g) < 0.02 && std::abs(a.b - b.b) < 0.02 &&
           std::abs(a.a - b.a) < 0.02;
}

// The failure message names the probed pixel.
#define EXPECT_PIXEL(image, x, y, color) \
    EXPECT_TRUE(near((image)->pixel(x, y), color)) << "at (" << (x) << ", " << (y) << ")"

const ui::Color kRed = ui::Color::red(), kGreen = ui::Color::green(), kBlue = ui::Color::blue();
const ui::Color kYellow{1, 1, 0, 1}, kCyan{0, 1, 1, 1};
const ui::Color kBackground = ui::Color::white(0.5);

std::vector<PVThumbnailApp> apps(std::initializer_list<ui::ImagePtr> icons) {
    std::vector<PVThumbnailApp> list;
    // The image pointer serves as the identity, so distinct icons make distinct apps and the same
    // icon twice makes one.
    for (const auto& i : icons) list.push_back({i.get(), i});
    return list;
}

ui::ImagePtr thumbnail(const std::vector<PVThumbnailApp>& a, std::vector<PVThumbnailPort> ports = {},
                       uint64_t pipelines = 1, bool showsDestinations = false,
                       ui::Color background = kBackground) {
    // Rounded corners and the squircle mask are off, so probes see the raw layout.
    return PVThumbnailGenerator::thumbnailForPeers(a, ports, pipelines, background, false, false,
                                                   showsDestinations);
}

TEST(PVThumbnailGenerator, OneAppFillsTheSquare) {
    auto t = thumbnail(apps({icon(kRed)}));
    EXPECT_EQ(t->pixelWidth(), 256);
    EXPECT_EQ(t->pixelHeight(), 256);
    for (int p : {0, 128, 255}) EXPECT_PIXEL(t, p, p, kRed);
}

TEST(PVThumbnailGenerator, TwoAppsShowInnerHalves) {
    // Each icon's left half is white: the first shows its right half (red), the second its
    // left half (white).
    auto t = thumbnail(apps({icon(kRed, true), icon(kGreen, true)}));
    // x = 20 and x = 120 fall in the first icon's right half, which is red. x = 136 and x = 250
    // fall in the second icon's left half, which is white.
    EXPECT_PIXEL(t, 20, 128, kRed);
    EXPECT_PIXEL(t, 120, 128, kRed);
    EXPECT_PIXEL(t, 136, 128, ui::Color::white());
    EXPECT_PIXEL(t, 250, 128, ui::Color::white());
}

TEST(PVThumbnailGenerator, ThreeAppLayouts) {
    // A filter counts as neither sender nor receiver, which is why it serves as the "other" port
    // in these cases.
    const PVThumbnailPort sender{PVPortTypeAudioSender}, receiver{PVPortTypeAudioReceiver},
        filter{PVPortTypeAudioFilter}, midiFilter{PVPortTypeMIDIFilter}, midiReceiver{PVPortTypeMIDIReceiver};
    const PVThumbnailPort iaaMIDI{PVPortTypeAudioFilter, true};
    struct Case {
        const char* what;
        std::vector<PVThumbnailPort> ports;
        bool destinations;
        PVThumbnailThreeAppLayout layout;
    } cases[] = {
        {"sources: two senders", {sender, sender, filter}, false, PVThumbnailThreeAppLayout::LastSplit},
        {"sources: first sender only",
         {sender, filter, filter},
         false,
         PVThumbnailThreeAppLayout::FirstSplit},
        {"sources: no sender first", {filter, sender, sender}, false, PVThumbnailThreeAppLayout::BottomSplit},
        {"destinations: receiving, second receiver",
         {filter, midiReceiver, receiver},
         true,
         PVThumbnailThreeAppLayout::FirstSplit},
        {"destinations: receiving, second filter",
         {filter, filter, midiReceiver},
         true,
         PVThumbnailThreeAppLayout::LastSplit},
        {"destinations: MIDI second, third takes MIDI over IAA",
         {filter, midiFilter, iaaMIDI},
         true,
         PVThumbnailThreeAppLayout::LastSplit},
        {"destinations: third not receiving",
         {filter, receiver, filter},
         true,
         PVThumbnailThreeAppLayout::BottomSplit},
        {"destinations: too few ports", {}, true, PVThumbnailThreeAppLayout::BottomSplit},
    };
    // Each failure names its case.
    for (const Case& c : cases)
        EXPECT_EQ(PVThumbnailGenerator::threeAppLayout(c.ports, c.destinations), c.layout) << c.what;

    // The pixels of each layout: red first, green second, blue third.
    const auto three = apps({icon(kRed), icon(kGreen), icon(kBlue)});
    // In the first-split layout, red fills the left half, green the top-right quarter and blue the
    // bottom-right quarter.
    auto first = thumbnail(three, {sender, filter, filter});
    EXPECT_PIXEL(first, 60, 60, kRed);
    EXPECT_PIXEL(first, 60, 200, kRed);
    EXPECT_PIXEL(first, 200, 60, kGreen);
    EXPECT_PIXEL(first, 200, 200, kBlue);
    // In the last-split layout, red and green are the left quarters and blue fills the right half.
    auto last = thumbnail(three, {sender, sender, filter});
    EXPECT_PIXEL(last, 60, 60, kRed);
    EXPECT_PIXEL(last, 60, 200, kGreen);
    EXPECT_PIXEL(last, 200, 60, kBlue);
    EXPECT_PIXEL(last, 200, 200, kBlue);
    // In the bottom-split layout, red and green are the top quarters and blue fills the bottom
    // half.
    auto bottom = thumbnail(three, {filter, filter, filter});
    EXPECT_PIXEL(bottom, 60, 60, kRed);
    EXPECT_PIXEL(bottom, 200, 60, kGreen);
    EXPECT_PIXEL(bottom, 60, 200, kBlue);
    EXPECT_PIXEL(bottom, 200, 200, kBlue);
}

TEST(PVThumbnailGenerator, FiveAppsMakeACentredGrid) {
    // Worked grid for five apps: 3 columns by 2 rows of 85.33 cells, starting at y = round((256 −
    // 170.67) / 2) = 43.
    auto rects = PVThumbnailGenerator::appRects(5, 1, {}, false);
    ASSERT_EQ(rects.size(), 5u);
    EXPECT_DOUBLE_EQ(rects[0].size.width, 256.0 / 3);
    EXPECT_EQ(rects[0].origin.x, 0);
    EXPECT_EQ(rects[0].origin.y, 43);
    EXPECT_DOUBLE_EQ(rects[4].origin.x, 256.0 / 3);
    EXPECT_DOUBLE_EQ(rects[4].origin.y, 43 + 256.0 / 3);

    auto t = thumbnail(apps({icon(kRed), icon(kGreen), icon(kBlue), icon(kYellow), icon(kCyan)}));
    // y = 20 lies above the grid's top edge at 43; y = 240 lies below its bottom edge at 43 +
    // 170.67.
    EXPECT_PIXEL(t, 40, 20, kBackground);  // above the grid
    EXPECT_PIXEL(t, 40, 80, kRed);
    EXPECT_PIXEL(t, 128, 80, kGreen);
    EXPECT_PIXEL(t, 215, 80, kBlue);
    EXPECT_PIXEL(t, 40, 170, kYellow);
    EXPECT_PIXEL(t, 128, 170, kCyan);
    EXPECT_PIXEL(t, 215, 170, kBackground);  // the sixth cell
    EXPECT_PIXEL(t, 128, 240, kBackground);  // below the grid
}

TEST(PVThumbnailGenerator, SeveralPipelinesAlwaysUseTheGrid) {
    // Two apps in two pipelines skip the half-and-half layout and use the grid.
    auto t = thumbnail(apps({icon(kRed), icon(kGreen)}), {}, 2);
    // Two columns, one row, cell 128, offsets 0 and 64.
    EXPECT_PIXEL(t, 60, 30, kBackground);
    EXPECT_PIXEL(t, 60, 128, kRed);
    EXPECT_PIXEL(t, 200, 128, kGreen);
}

TEST(PVThumbnailGenerator, AnAppListedTwiceKeepsItsFirstPlace) {
    auto red = icon(kRed);
    // Both entries share one identity.
    auto t = thumbnail({{red.get(), red}, {red.get(), red}});
    EXPECT_PIXEL(t, 200, 128, kRed);  // one app: it fills the square
}

TEST(PVThumbnailGenerator, TranslucentBackgroundShowsOverBlack) {
    // Five apps leave the sixth grid cell empty, so the background can be probed there.
    auto t = thumbnail(apps({icon(kRed), icon(kGreen), icon(kBlue), icon(kYellow), icon(kCyan)}), {}, 1,
                       false, ui::Color::white(1.0, 0.5));
    // Half-transparent white over the black fill gives the same opaque grey as `kBackground`.
    EXPECT_PIXEL(t, 215, 170, ui::Color::white(0.5));
}

TEST(PVThumbnailGenerator, SquircleMaskAndRoundedCorners) {
    auto mask = PVThumbnailGenerator::newSquircleMaskForSize({256, 256}, 1.0);
    EXPECT_EQ(mask->pixelWidth(), 256);
    // The centre is white, and a point 2 pixels in from the corner lies outside the inset
    // squircle, so it is black.
    EXPECT_PIXEL(mask, 128, 128, ui::Color::white());
    EXPECT_PIXEL(mask, 2, 2, ui::Color::black());

    auto red = icon(kRed);
    auto masked =
        PVThumbnailGenerator::thumbnailForPeers({{red.get(), red}}, {}, 1, kBackground, false, true, false);
    // The clip is set before the black fill, so nothing is drawn outside the squircle and its
    // alpha stays 0.
    EXPECT_EQ(masked->pixel(2, 2).a, 0.0);  // outside the squircle
    EXPECT_PIXEL(masked, 128, 128, kRed);
    auto rounded =
        PVThumbnailGenerator::thumbnailForPeers({{red.get(), red}}, {}, 1, kBackground, true, false, false);
    // The rounded clip removes the icon's corner and leaves the background visible there, while
    // the middle of the top edge stays red.
    EXPECT_PIXEL(rounded, 1, 1, kBackground);  // clipped corner
    EXPECT_PIXEL(rounded, 128, 1, kRed);
}

}  // namespace
