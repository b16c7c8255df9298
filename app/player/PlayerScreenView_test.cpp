// The player screen's arrangement and how it looks without a song.

#include "app/player/PlayerScreenView.h"

#include <gtest/gtest.h>

#include "app/testing/AppFixture.h"
#include "app/views/AdjustableView.h"
#include "app/views/KeyboardView.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/VideoView.h"
#include "app/views/WaveformView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/SnapshotComparison.h"
#include "platform/ui/Switch.h"

#include <cmath>

using apptest::AppFixture;

namespace {

// Every visible control lies on screen, and no two overlap.
void expectTidy(PlayerScreenView& s) {
    // Lays the screen out before reading frames, so the rects match the size and switches just set
    // rather than an earlier layout.
    s.layoutIfNeeded();
    struct Item {
        const char* name;
        ui::View* view;
    };
    const Item items[] = {
        {"songs", s.songsButton.get()},     {"info", s.songInfoGroup.get()},    {"help", s.helpButton.get()},
        {"export", s.exportButton.get()},   {"tools", s.toolsButton.get()},     {"time", s.timeGroup.get()},
        {"bpm", s.bpmLabel.get()},          {"track", s.trackNumberLabel.get()},
        {"card", s.waveformContainer.get()}, {"loop", s.loopGroup.get()},        {"mark", s.markButton.get()},
        {"rewind", s.rewindButton.get()},   {"play", s.playButton.get()},       {"ffwd", s.fastFwdButton.get()},
        {"speed", s.speedGroup.get()},      {"pitch", s.pitchGroup.get()},      {"keyboard", s.keyboardView.get()},
        {"volume", s.volumeControlContainer.get()}, {"transient lock", s.transientLockTitle.get()},
        {"transient lock switch", s.transientLockSwitch.get()}, {"auto bypass", s.autoBypassTitle.get()},
        {"auto bypass switch", s.autoBypassSwitch.get()},
    };
    // Rects already checked, in the screen's coordinates. Each new control is compared against
    // every earlier visible one, so each pair is tested once.
    std::vector<std::pair<const char*, ui::Rect>> placed;
    for (const Item& it : items) {
        // Hidden controls, such as a keyboard or volume control switched off, take no space and
        // are neither checked nor compared.
        if (it.view->isHidden()) continue;
        // The controls sit in different containers, so their bounds are converted into the
        // screen's space before any comparison.
        ui::Rect r = it.view->convertRectTo(it.view->bounds(), &s);
        EXPECT_TRUE(s.bounds().contains(r)) << it.name << " " << ui::toString(r);
        EXPECT_GT(r.width(), 0) << it.name;
        // A label shows its whole text.
        if (auto* l = dynamic_cast<ui::Label*>(it.view); l && !l->text().empty())
            EXPECT_GE(r.width(), std::ceil(l->sizeThatFits({4000, r.height()}).width)) << it.name << " cut";
        // The label check just above sizes each label's text at a width of 4000, i.e. without
        // wrapping, and requires the label's width to be at least that, rounded up.
        for (auto& [name, other] : placed)
            EXPECT_FALSE(r.intersects(other)) << it.name << " overlaps " << name;
        placed.emplace_back(it.name, r);
    }
}

}  // namespace

// Every size is tried with all four combinations of keyboard and volume control, with tempo and
// track number both shown, so the fullest layouts are covered.
TEST_F(AppFixture, ScreenIsTidyInLandscapeAndPortraitAtEverySwitch) {
    launch();
    PlayerScreenView& s = screen();
    // Sizes a device or a resized desktop window gives the screen, down to the smallest
    // one the window allows; a wide screen too narrow for one row of controls uses two.
    struct TidySize {
        ui::Size size;
        bool oneRow;
        double waveformAtLeast;
    };
    // The smallest size and the wide but short 900×720 both need two rows and are allowed a
    // shorter waveform, 100 instead of 150.
    const TidySize sizes[] = {
        {{1024, 768}, true, 150},  {{768, 1024}, false, 150}, {{1366, 1024}, true, 150},
        {{1024, 1366}, false, 150}, {{1920, 1080}, true, 150}, {PlayerScreenView::kMinimumSize, false, 100},
        {{900, 720}, false, 100},   {{PlayerScreenView::kOneRowWidth, 720}, true, 150},
        {{1280, 720}, true, 150},   {{560, 1200}, false, 150},
    };
    // Tempo and track number shown beside the time.
    controller().showBPM(true);
    controller().showTrackNumber(true);
    for (const TidySize& row : sizes) {
        const ui::Size size = row.size;
        SCOPED_TRACE(ui::toString(size));
        s.setFrame({0, 0, size.width, size.height});
        // isLandscape is expected to mean "one row fits": 900×720 is wider than tall yet counts as
        // not landscape, while kOneRowWidth×720 does.
        EXPECT_EQ(s.isLandscape(), row.oneRow);
        for (bool keyboard : {false, true}) {
            for (bool volume : {false, true}) {
                controller().showKeyboard(keyboard);
                controller().showVolumeControl(volume);
                expectTidy(s);
                EXPECT_GE(s.waveformView->frame().height(), row.waveformAtLeast) << keyboard << volume;
            }
        }
        // The control bar takes one row when wide and two when tall, and the engine
        // switches a row of their own under them.
        s.layoutIfNeeded();
        double rows = s.isLandscape() ? 1 : 2;
        EXPECT_EQ(s.controlBar->frame().height(), rows == 1 ? PlayerScreenView::kControlBarHeightOneRow
                                                            : PlayerScreenView::kControlBarHeightTwoRows);
        // In two rows the speed group starts below the play button's bottom edge; in one row it
        // does not.
        EXPECT_EQ(s.speedGroup->frame().y() > s.playButton->frame().maxY(), rows == 2);
        const double switchesTop = s.engineSwitchGroup->frame().y();
        const ui::View* const aboveSwitches[] = {s.playButton.get(), s.speedGroup.get(), s.pitchGroup.get(),
                                                 s.loopGroup.get(), s.markButton.get()};
        for (const ui::View* above : aboveSwitches)
            EXPECT_LE(above->frame().maxY(), switchesTop);
    }
}

TEST_F(AppFixture, VideoPaneMinimisedInTheCornerOrOverTheWaveform) {
    launch();
    PlayerScreenView& s = screen();
    s.layoutIfNeeded();
    ui::Rect minimised = s.videoView->frame();
    EXPECT_TRUE(s.waveformView->frame().contains(minimised));
    EXPECT_LT(minimised.width(), s.waveformView->frame().width() / 2);
    // The minimised pane keeps a 16:9 shape within 0.01.
    EXPECT_NEAR(minimised.height() / minimised.width(), 9.0 / 16.0, 0.01);
    controller().videoViewChangeSizeMode(true);
    // The size change is animated; advancing the test clock by half a second lets it finish before
    // frames are compared.
    clock.advance(0.5);
    EXPECT_EQ(s.videoView->frame(), s.waveformView->frame());
    EXPECT_EQ(s.videoView->sizeModeButton().alpha(), 1);
    controller().videoViewChangeSizeMode(false);
    clock.advance(0.5);
    // Returning to the exact minimised rect shows that the change goes both ways without drift.
    EXPECT_EQ(s.videoView->frame(), minimised);
}

TEST_F(AppFixture, TitleSitsLowerWhenShownAlone) {
    launch();
    PlayerScreenView& s = screen();
    s.layoutIfNeeded();
    double alone = s.titleLabel->frame().y();
    controller().centerTitleLabel(false);
    s.layoutIfNeeded();
    // With an artist shown as well, the title sits exactly 10 points higher than alone.
    EXPECT_EQ(s.titleLabel->frame().y(), alone - 10);
}

TEST_F(AppFixture, EmptyPlayerScreenLooksAsDocumented) {
    launch();
    tick();
    ui::ImagePtr shot = ui::Application::shared().screenshot();
    // The reference image is 1024×768, so any other screenshot size stops the test before
    // comparing.
    ASSERT_EQ(shot->pixelWidth(), 1024);
    ASSERT_EQ(shot->pixelHeight(), 768);
    ui::SnapshotTolerance tolerance;
    // At most 2% of the image may lie over the comparison's tolerance.
    tolerance.maxFractionOver = 0.02;
    fnd::Status st = ui::SnapshotComparison::check(*shot, std::string(LK_SOURCE_DIR) + "/docs/player-empty.png", tolerance);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().localizedDescription());
}
