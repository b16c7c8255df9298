// The help page: the help button shows the bundled page over the screen and takes it
// away again; it renders as documented; links inside move within it, links out go to the
// desktop's opener.

#include "app/player/HelpPage.h"

#include <gtest/gtest.h>

#include "app/testing/AppFixture.h"
#include "platform/ui/Button.h"
#include "platform/ui/SnapshotComparison.h"
#include "platform/ui/URLLauncher.h"
#include "platform/ui/WebView.h"

using apptest::AppFixture;

namespace {

// Each test launches the app and swaps the desktop URL opener for one that records every URL in
// `opened` and reports success, so links out are captured here.
class HelpPageTest : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        launch();
        ui::URLLauncher::setOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        // The page lives in one process-wide reference that outlives this screen, so a page left
        // shown is taken away here (onHelp removes a shown page) before the next test.
        if (HelpPage::view()) controller().onHelp();
        ui::URLLauncher::setOpener({});
        // Undoes the empty resource path set by the missing-page test.
        fnd::Bundle::setMainResourcePath("");
        AppFixture::TearDown();
    }
    std::vector<std::string> opened;
};

}  // namespace

TEST_F(HelpPageTest, HelpButtonShowsThePageInsetAndTakesItAway) {
    fnd::LogCapture log;
    screen().helpButton->sendActions(ui::TouchUpInside);
    EXPECT_TRUE(log.contains("onHelp"));
    std::shared_ptr<ui::WebView> page = HelpPage::view();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->superview(), &screen());
    // kInset is 50 on each side: an 800×600 screen would give a page at (50, 50), 700×500.
    EXPECT_EQ(page->frame(), screen().bounds().insetBy(50, 50));
    EXPECT_EQ(page->title(), "Larkspan Help");
    EXPECT_FALSE(page->isEmpty());
    // The "video" anchor is the target the link test jumps to.
    EXPECT_GT(page->document().anchors.count("video"), 0u);

    // A second press finds the page shown and removes the page, the outside layer and the close
    // button.
    screen().helpButton->sendActions(ui::TouchUpInside);
    EXPECT_FALSE(HelpPage::view());
    EXPECT_EQ(page->superview(), nullptr);
}

TEST_F(HelpPageTest, PageRendersAsDocumented) {
    controller().onHelp();
    clock.runUntilIdle();
    ui::ImagePtr shot = ui::Application::shared().screenshot();
    ui::SnapshotTolerance tolerance;
    tolerance.maxFractionOver = 0.02;
    fnd::Status st =
        ui::SnapshotComparison::check(*shot, std::string(LK_SOURCE_DIR) + "/docs/player-help.png", tolerance);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().localizedDescription());
}

TEST_F(HelpPageTest, LinksMoveWithinThePageOrGoToTheDesktop) {
    controller().onHelp();
    std::shared_ptr<ui::WebView> page = HelpPage::view();
    ASSERT_TRUE(page);
    // Drawing once lays the page out, so the jump below has content to scroll.
    ui::Application::shared().screenshot();  // laid out and drawn
    // The contents line jumps within the page.
    page->activateLink("#video");
    clock.advance(1.0);  // the scroll is animated
    EXPECT_GT(page->contentOffset().y, 0);
    EXPECT_TRUE(opened.empty());
    // The website and the mail address go to xdg-open's stand-in.
    std::vector<std::string> outside;
    // Every href not starting with '#' leaves the page; the help holds exactly two, the website
    // and the mail address.
    for (const ui::HTMLBlock& b : page->document().blocks)
        for (const ui::HTMLSpan& s : b.spans)
            if (!s.href.empty() && s.href[0] != '#') outside.push_back(s.href);
    ASSERT_EQ(outside.size(), 2u);
    for (const std::string& href : outside) page->activateLink(href);
    clock.runUntilIdle();
    EXPECT_EQ(opened, outside);
    EXPECT_EQ(opened[0].rfind("https://", 0), 0u);
    EXPECT_EQ(opened[1].rfind("mailto:", 0), 0u);
}

TEST_F(HelpPageTest, MissingPageLeavesAnEmptyViewTheButtonTakesAway) {
    apptest::TempDirectory empty;
    // An empty directory as resources makes the lookup fail, yet onHelp still shows the view.
    fnd::Bundle::setMainResourcePath(empty.path());
    controller().onHelp();
    ASSERT_TRUE(HelpPage::view());
    EXPECT_TRUE(HelpPage::view()->isEmpty());
    controller().onHelp();
    EXPECT_FALSE(HelpPage::view());
}

TEST_F(HelpPageTest, PageLeftOpenByAnEarlierScreenIsNotThisOnes) {
    controller().onHelp();
    std::shared_ptr<ui::WebView> old = HelpPage::view();
    ASSERT_TRUE(old);
    // After relaunch the old page's superview is not the new root, so the press drops it and shows
    // a fresh page rather than only taking it away.
    relaunch();
    controller().onHelp();  // shows the page on the new screen
    ASSERT_TRUE(HelpPage::view());
    EXPECT_NE(HelpPage::view(), old);
    EXPECT_EQ(HelpPage::view()->superview(), &screen());
}
