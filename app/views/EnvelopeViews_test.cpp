// Drawing of the waveform, the overview strip and the keyboard.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/views/KeyboardView.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/Theme.h"
#include "app/views/WaveformView.h"
#include "platform/foundation/Log.h"
#include "platform/ui/BitmapContext.h"

namespace {

ui::ImagePtr drawn(ui::View& view) {
    ui::BitmapContext ctx(view.bounds().size, 1);
    ui::GraphicsContext::CurrentScope scope(ctx);
    view.draw(ctx, view.bounds());
    return ctx.makeImage();
}

bool near(ui::Color a, ui::Color b) {
    return std::abs(a.r - b.r) < 0.02 && std::abs(a.g - b.g) < 0.02 && std::abs(a.b - b.b) < 0.02 &&
           std::abs(a.a - b.a) < 0.02;
}

int painted(const ui::Image& img) {
    int n = 0;
    for (int y = 0; y < img.pixelHeight(); ++y)
        for (int x = 0; x < img.pixelWidth(); ++x) n += img.pixel(x, y).a > 0;
    return n;
}

}  // namespace

TEST(WaveformView, NothingBeforeSetUp) {
    WaveformView view({0, 0, 400, 200});
    EXPECT_EQ(painted(*drawn(view)), 0);
}

TEST(WaveformView, EmptyStateDrawsGuidesEdgeAndPlayhead) {
    WaveformView view({0, 0, 400, 200});
    view.setup(44100, 441, std::make_shared<WaveformView::Markers>());
    auto img = drawn(view);
    // Centre line at trunc((200 + 18) / 2) = 109, the ruler's base line at 18.
    EXPECT_TRUE(near(img->pixel(20, 109), ThemeLineColor));
    EXPECT_TRUE(near(img->pixel(20, 18), ThemeLineColor));
    // Playhead at the centre column, from the ruler down.
    EXPECT_TRUE(near(img->pixel(200, 60), ThemePlayheadColor));
    EXPECT_TRUE(near(img->pixel(201, 150), ThemePlayheadColor));
    // Nothing left of the song's start but the guide lines.
    EXPECT_EQ(img->pixel(20, 60).a, 0);
}

TEST(WaveformView, EnvelopeColumnsAroundThePlayhead) {
    WaveformView view({0, 0, 400, 200});
    view.setup(44100, 441, std::make_shared<WaveformView::Markers>());
    std::vector<int16_t> maxv(1000, 16000), minv(1000, -16000);
    view.setEnvelopeMax(maxv.data(), minv.data(), 1000);
    view.setPlayPos(int64_t(500) * 441 * 256);  // bin 500 under the playhead
    view.setDuration(int64_t(1000) * 441 * 256);
    auto img = drawn(view);
    // Half full scale reaches about halfway from the centre to the edge of the area.
    EXPECT_TRUE(near(img->pixel(100, 109 - 40), ThemeWaveformColor));
    EXPECT_TRUE(near(img->pixel(100, 109 + 40), ThemeWaveformColor));
    EXPECT_EQ(img->pixel(100, 109 - 60).a, 0);
    EXPECT_EQ(view.envelopeLength(), 1000);
    view.setEnvelopeMax(nullptr, nullptr, 0);
    EXPECT_EQ(view.envelopeLength(), 0);
}

TEST(WaveformView, LoopFlagsAndMarkers) {
    WaveformView view({0, 0, 400, 200});
    auto markers = std::make_shared<WaveformView::Markers>();
    view.setup(44100, 441, markers);
    view.setDuration(int64_t(60) * 44100 * 256);
    view.setPlayPos(int64_t(10) * 44100 * 256);
    view.setLoopIn(int64_t(9) * 44100 * 256);   // 100 points left of the playhead
    view.setLoopOut(int64_t(11) * 44100 * 256); // 100 points right
    markers->push_back(int64_t(10.5 * 44100) * 256);
    auto img = drawn(view);
    EXPECT_TRUE(near(img->pixel(100, 100), ThemeAccentColor));  // A line
    EXPECT_TRUE(near(img->pixel(300, 100), ThemeAccentColor));  // B line
    EXPECT_TRUE(near(img->pixel(251, 100), ThemeAccentColor));  // the marker's line
    EXPECT_FALSE(near(img->pixel(150, 60), ThemeLoopColor));    // shading needs the loop on
    view.setLoopOn(true);
    EXPECT_TRUE(near(drawn(view)->pixel(150, 60), ThemeLoopColor));
}

TEST(LarkspanNavigator, CentreLineAlwaysPlayheadOnlyWithASong) {
    fnd::LogCapture log;
    LarkspanNavigator nav({0, 0, 300, 50});
    EXPECT_TRUE(log.contains("LarkspanNavigator initWithFrame"));
    nav.setup(44100, 1024);
    nav.setOverviewData(nullptr, 0);
    nav.setDuration(-1);
    auto img = drawn(nav);
    EXPECT_TRUE(near(img->pixel(150, 25), ThemeLineColor));
    EXPECT_EQ(img->pixel(150, 10).a, 0);

    std::vector<int16_t> overview(294, 32767);
    nav.setOverviewData(overview.data(), 294);
    nav.setDuration(44100 * 10);
    EXPECT_EQ(nav.loopIn(), 0);
    EXPECT_EQ(nav.loopOut(), 44100 * 10);
    nav.setPlayPos(44100 * 5);
    img = drawn(nav);
    EXPECT_TRUE(near(img->pixel(100, 25 - 15), ThemeWaveformColor));  // 35 % of the height each way
    EXPECT_EQ(img->pixel(100, 3).a, 0);
    EXPECT_NEAR(nav.getPositionFromSamples(44100 * 5), 150, 1e-9);
    EXPECT_GT(img->pixel(150, 3).a, 0);  // the playhead at half the song
}

TEST(KeyboardView, KeysSpectrumAndNotes) {
    KeyboardView kb({0, 0, 730, 120});
    EXPECT_EQ(painted(*drawn(kb)), 0);  // before set-up
    kb.setup(44100, 4096);
    ASSERT_EQ(kb.mags().size(), 2048u);
    EXPECT_EQ(kb.midiNoteFromXPos(0), 24);
    EXPECT_EQ(kb.midiNoteFromXPos(729.9f), 96);
    EXPECT_EQ(kb.midiNoteFromXPos(-5), 23);

    std::vector<float> mags(2048, 0.0f), rates(2048, 0.0f);
    mags[100] = 4096.0f;
    rates[100] = 2.0f * 3.14159265f * 440.0f / 44100.0f;
    kb.setMagsPhaseRates(mags.data(), rates.data());
    EXPECT_NEAR(kb.mags()[100], std::sqrt(1.5f), 1e-5);
    auto img = drawn(kb);
    // The key area: white keys with a black key (C#1) in the upper part.
    EXPECT_TRUE(near(img->pixel(15, 110), ui::Color::white()));
    EXPECT_TRUE(near(img->pixel(15, 70), ui::Color::black()));
    // The 440 Hz peak stands over A4 (note 69): x = 10 * (69 - 24) + 5.
    EXPECT_TRUE(near(img->pixel(455, 30), ui::Color::darkGray()));
    kb.clear();
    EXPECT_EQ(kb.mags()[100], 0.0f);
    kb.setMagsPhaseRates(nullptr, nullptr);
    EXPECT_EQ(kb.phaseRates()[100], 0.0f);
}

// ------------------------------------------------------------------ snapshots
// The three views drawn from synthetic data at two sizes and compared with the reference
// PNGs under app/views/snapshots (LK_UPDATE_SNAPSHOTS=1 writes them anew).

#include "platform/ui/SnapshotComparison.h"

namespace {

struct Size2 {
    double w, h;
    const char* tag;
};

void expectSnapshot(ui::View& view, const std::string& name) {
    // The view's backdrop, so that the reference reads as it does on the screen.
    ui::BitmapContext ctx(view.bounds().size, 1);
    ui::GraphicsContext::CurrentScope scope(ctx);
    ctx.setFillColor(ui::Color::white());
    ctx.fillRect(view.bounds());
    view.draw(ctx, view.bounds());
    std::string path = std::string(LK_SOURCE_DIR) + "/app/views/snapshots/" + name + ".png";
    fnd::Status st = ui::SnapshotComparison::check(*ctx.makeImage(), path);
    EXPECT_TRUE(st.ok()) << path << ": " << (st.ok() ? "" : st.error().localizedDescription());
}

// A song-like envelope: a beat every half second with a decaying body; the bins past
// `filled` are still zero, as the cache leaves them until the decoder reaches them.
void syntheticEnvelope(std::vector<int16_t>& maxv, std::vector<int16_t>& minv, size_t filled) {
    for (size_t i = 0; i < maxv.size(); ++i) {
        if (i >= filled) {
            maxv[i] = minv[i] = 0;
            continue;
        }
        double beat = std::exp(-double(i % 50) / 15.0);
        double v = 6000 + 22000 * beat * (0.75 + 0.25 * std::sin(double(i) * 0.37));
        maxv[i] = int16_t(v);
        minv[i] = int16_t(-v * (0.85 + 0.1 * std::cos(double(i) * 0.23)));
    }
}

}  // namespace

// One waveform scene, in seconds: 20 s of song of which `decoded` seconds are in the
// envelope; a loop end below 0 is not set.
struct WaveformScene {
    const char* name;
    double decoded, playhead, loopIn, loopOut;
    bool loopOn;
    std::vector<double> markers;
};

TEST(ViewSnapshots, WaveformScenes) {
    const WaveformScene scenes[] = {
        {"waveform", 12.5, 10, 8.5, 11.25, true, {9.2, 12.0}},         // loop, markers, still decoding
        {"waveform-start", 20, 0.4, 1.5, -1, false, {2.5}},           // the song's start, A only
    };
    auto frames = [](double s) { return int64_t(s * 44100) * 256; };
    for (const WaveformScene& scene : scenes) {
        for (Size2 size : {Size2{600, 160, "small"}, Size2{1200, 300, "large"}}) {
            WaveformView view({0, 0, size.w, size.h});
            auto markers = std::make_shared<WaveformView::Markers>();
            view.setup(44100, 441, markers);
            std::vector<int16_t> maxv(2000), minv(2000);
            syntheticEnvelope(maxv, minv, size_t(scene.decoded * 100));
            view.setEnvelopeMax(maxv.data(), minv.data(), 2000);
            view.setDuration(frames(20));
            view.setPlayPos(frames(scene.playhead));
            view.setLoopIn(frames(scene.loopIn));
            view.setLoopOut(scene.loopOut < 0 ? -1 : frames(scene.loopOut));
            view.setLoopOn(scene.loopOn);
            for (double m : scene.markers) markers->push_back(frames(m));
            expectSnapshot(view, std::string(scene.name) + "-" + size.tag);
        }
    }
}

TEST(ViewSnapshots, OverviewStripWithLoopAndPlayhead) {
    for (Size2 size : {Size2{600, 50, "small"}, Size2{1200, 80, "large"}}) {
        LarkspanNavigator nav({0, 0, size.w, size.h});
        nav.setup(44100, 1024);
        std::vector<int16_t> maxv(1024), minv(1024);
        syntheticEnvelope(maxv, minv, 800);  // still filling: the last fifth is empty
        nav.setOverviewData(maxv.data(), 1024);
        nav.setDuration(44100 * 180);
        nav.setPlayPos(44100 * 70);
        nav.setLoopIn(44100 * 60, 44100 * 95, true);
        expectSnapshot(nav, std::string("overview-") + size.tag);
    }
}

TEST(ViewSnapshots, KeyboardWithSpectrumAndHeldNote) {
    for (Size2 size : {Size2{730, 120, "small"}, Size2{1460, 240, "large"}}) {
        KeyboardView kb({0, 0, size.w, size.h});
        kb.setup(44100, 4096);
        // A 220 Hz tone with falling harmonics, each spread over three bins.
        std::vector<float> mags(2048, 0.0f), rates(2048, 0.0f);
        for (int i = 0; i < 2048; ++i) rates[size_t(i)] = 2.0f * 3.14159265f * float(i) / 4096.0f;
        for (int k = 1; k <= 8; ++k) {
            double f = 220.0 * k;
            int bin = int(std::lround(f * 4096 / 44100));
            for (int d = -1; d <= 1; ++d) {
                mags[size_t(bin + d)] = float(4096.0 / k / (d == 0 ? 1 : 4));
                rates[size_t(bin + d)] = float(2 * 3.14159265358979 * f / 44100);
            }
        }
        kb.setMagsPhaseRates(mags.data(), rates.data());
        kb.setActiveNote(57);  // A3, the tone's own note: its harmonics line up with the peaks
        expectSnapshot(kb, std::string("keyboard-") + size.tag);
        kb.setActiveNote(61);  // a held black key
        expectSnapshot(kb, std::string("keyboard-black-") + size.tag);
    }
}

// What the end-to-end test reads off a grabbed strip: the columns whose blue stands out
// (the loop's shading and lines) and those whose red does (the faded playhead). Every edge
// is placed to the fraction of a pixel and blended: a playhead on A covers three columns,
// the middle one mixed with A's line and the shading so that it passes neither reading.
// For some placements of A's line within its column the playhead's only red column is
// then two left of the first blue one; nowhere in the loop does it read further out.
TEST(LarkspanNavigator, APlayheadInsideTheLoopReadsAtMostTwoColumnsBeforeAAndOneAfterB) {
    const ui::Color background = ui::Color::rgb255(248, 250, 251);  // the player's strip
    const int32_t duration = 30 * 44100;
    LarkspanNavigator nav({0, 0, 1000, 56});
    nav.setup(44100, 1024);
    nav.setDuration(duration);
    const double framesPerColumn = duration / (1000.0 - 6);
    int leftmost = 100, rightmost = -100;
    for (int sub = 0; sub < 20; ++sub) {  // A's line at every twentieth of a column
        const int32_t a = int32_t(10 * 44100 + sub * framesPerColumn / 20);
        const int32_t b = a + int32_t(1.5 * 44100 + sub * framesPerColumn / 13);
        nav.setLoopIn(a, b, true);
        std::vector<int32_t> positions;
        for (int k = 0; k <= 40; ++k) {  // the first and last four columns of the loop
            positions.push_back(a + int32_t(k * framesPerColumn / 10));
            positions.push_back(b - int32_t(k * framesPerColumn / 10));
        }
        for (int32_t pos : positions) {
            nav.setPlayPos(pos);
            ui::BitmapContext ctx(nav.bounds().size, 1);
            ui::GraphicsContext::CurrentScope scope(ctx);
            ctx.setFillColor(background);
            ctx.fillRect(nav.bounds());
            nav.draw(ctx, nav.bounds());
            auto img = ctx.makeImage();
            std::vector<int> loop, head;
            for (int x = 2; x < 998; ++x) {
                ui::Color c = img->pixel(x, 4);
                if (c.b > c.r + 0.15) loop.push_back(x);
                if (c.r > c.g + 0.15 && c.r > c.b + 0.15) head.push_back(x);
            }
            ASSERT_FALSE(loop.empty());
            if (head.empty()) continue;  // hidden under a line
            const int mid = head[head.size() / 2];
            leftmost = std::min(leftmost, mid - loop.front());
            rightmost = std::max(rightmost, mid - loop.back());
        }
    }
    EXPECT_GE(leftmost, -2);
    EXPECT_LE(rightmost, 1);
}
