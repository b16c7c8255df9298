// The overlays of the player screen: the speed and pitch read-out without auto-hide and
// its timer, and the empty-state view.

#include "app/player/ValueOverlay.h"

#include <gtest/gtest.h>

#include "app/testing/AppFixture.h"
#include "app/views/ValueOverviewView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"

using apptest::AppFixture;

TEST_F(AppFixture, OverlayWithoutAutoHideStaysUntilHidden) {
    launch();
    LarkspanViewController& vc = controller();
    vc.setPitchShift(-250);
    vc.showValueOverviewWithType(1, false);
    auto overlay = vc.valueOverview();
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->titleLabel().text(), "Pitch");
    EXPECT_EQ(overlay->valueLabel().text(), vc.getPitchString(-250));
    clock.advance(5);
    EXPECT_EQ(vc.valueOverview(), overlay);
    // Asking again with auto-hide: the same overlay, gone a second later.
    vc.showValueOverviewWithType(0, true);
    EXPECT_EQ(vc.valueOverview(), overlay);
    clock.advance(0.9);
    EXPECT_EQ(vc.valueOverview(), overlay);
    clock.advance(0.2);
    EXPECT_FALSE(vc.valueOverview());
    EXPECT_EQ(overlay->superview(), nullptr);
    // A pending hide that a control cancels leaves nothing behind.
    vc.showValueOverviewWithType(0, true);
    vc.invalidateHideOverviewValueTimer();
    clock.advance(2);
    ASSERT_TRUE(vc.valueOverview());
    vc.hideValueOverview();
    EXPECT_FALSE(vc.valueOverview());
    vc.hideValueOverview();  // nothing to hide: no effect
    EXPECT_EQ(vc.valueOverviewTitleWithType(0), "Speed");
    EXPECT_EQ(vc.valueOverviewTitleWithType(7), "Pitch");
}

TEST_F(AppFixture, EmptyStateShowsOnceAndHidesOnce) {
    launch();
    LarkspanViewController& vc = controller();
    PlayerScreenView& s = screen();
    vc.showZerocase();
    ASSERT_TRUE(vc.isZerocaseShown());
    EXPECT_FALSE(s.exportButton->isEnabled());
    EXPECT_EQ(s.titleLabel->text(), "Import File");
    EXPECT_EQ(s.titleLabelTop(), 10);
    // Shown already: the title keeps its text.
    s.titleLabel->setText("Something Else");
    vc.showZerocase();
    EXPECT_EQ(s.titleLabel->text(), "Something Else");
    vc.hideZerocase();
    EXPECT_FALSE(vc.isZerocaseShown());
    EXPECT_TRUE(s.exportButton->isEnabled());
    EXPECT_EQ(s.titleLabelTop(), 0);
    // Hidden already: nothing changes.
    vc.centerTitleLabel(true);
    vc.hideZerocase();
    EXPECT_EQ(s.titleLabelTop(), 10);
}
