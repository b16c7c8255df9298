// The demo song and video: they load in place from the app's resources, from the import
// menu's entries while "showDemoImport" is on; a missing resource is refused.

#include "app/player/DemoSongs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/player/VideoPane.h"
#include "app/settings/SettingsKeys.h"
#include "app/testing/AppFixture.h"
#include "app/views/VideoView.h"
#include "platform/media/Player.h"
#include "platform/ui/ActionMenu.h"
#include "platform/ui/Label.h"
#include "platform/ui/SnapshotComparison.h"
#include "platform/foundation/testing/LoadAllowance.h"

using apptest::AppFixture;

namespace {

const std::string kResources = std::string(LK_SOURCE_DIR) + "/resources";

class DemoSongsTest : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        launch();
    }
    void TearDown() override {
        fnd::Bundle::setMainResourcePath("");
        AppFixture::TearDown();
    }
};

}  // namespace

TEST_F(DemoSongsTest, DemoMusicLoadsInPlace) {
    ASSERT_TRUE(controller().loadDemoMusic());
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Larkspan Demo");
    EXPECT_EQ(screen().artistLabel->text(), "Larkspan");
    // About a minute of music.
    EXPECT_NEAR(engine().cache->songFrames() / 44100.0, 60.0, 0.5);
    EXPECT_TRUE(screen().videoView->isHidden());
    EXPECT_FALSE(controller().isZerocaseShown());
    // Read where it lies: the resource is neither moved nor copied.
    EXPECT_TRUE(std::filesystem::exists(kResources + "/Demo.m4a"));
    EXPECT_FALSE(std::filesystem::exists(controller().getImportDirectory() + "/Demo"));
}

TEST_F(DemoSongsTest, DemoVideoLoadsWithItsPicture) {
    ASSERT_TRUE(controller().loadDemoVideo());
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Larkspan Demo Video");
    EXPECT_NEAR(engine().cache->songFrames() / 44100.0, 60.0, 0.5);
    EXPECT_TRUE(controller().state().hasVideo);
    EXPECT_FALSE(screen().videoView->isHidden());
    ASSERT_TRUE(controller().videoPane().player());
    clock.runUntilIdle();
    EXPECT_EQ(controller().videoPane().player()->status(), media::Player::Status::ReadyToPlay);
    EXPECT_EQ(controller().videoPane().player()->presentationSize(), ui::Size(640, 360));
    EXPECT_TRUE(std::filesystem::exists(kResources + "/Demo.mp4"));
}

TEST_F(DemoSongsTest, ImportMenuOffersTheDemosWhileTheSettingIsOn) {
    // A fresh install turns the setting on.
    ASSERT_TRUE(defaults().boolForKey(settings::kShowDemoImport));
    auto menu = std::make_shared<ui::ActionMenu>();
    menu->addOption("Music Library", nullptr, ui::ActionMenu::Order::First, [] {});
    controller().demoSongs().addImportMenuOptions(*menu);
    ASSERT_EQ(menu->options().size(), 3u);
    EXPECT_EQ(menu->options()[0].title, "Load Demo Music");
    EXPECT_EQ(menu->options()[1].title, "Load Demo Video");
    EXPECT_EQ(menu->options()[2].title, "Music Library");

    // Picking one loads it a tenth of a second later.
    menu->options()[1].handler();
    clock.runUntilIdle();
    EXPECT_FALSE(controller().songLoader().exportSession());
    clock.advance(DemoSongs::kMenuDelay);
    finishLoading();
    EXPECT_EQ(screen().titleLabel->text(), "Larkspan Demo Video");
    EXPECT_TRUE(controller().state().hasVideo);

    defaults().setBool(settings::kShowDemoImport, false);
    auto plain = std::make_shared<ui::ActionMenu>();
    controller().demoSongs().addImportMenuOptions(*plain);
    EXPECT_TRUE(plain->options().empty());
}

TEST_F(DemoSongsTest, MissingDemoIsRefusedByTheFileLoader) {
    apptest::TempDirectory empty;
    fnd::Bundle::setMainResourcePath(empty.path());
    fnd::LogCapture log;
    EXPECT_FALSE(controller().loadDemoMusic());
    EXPECT_FALSE(controller().loadDemoVideo());
    EXPECT_EQ(log.count("loadExternalSong: songURL is nil or not reachable. Giving up."), 2u);
    EXPECT_FALSE(controller().songLoader().exportSession());
    EXPECT_TRUE(controller().isZerocaseShown());
}

// docs/player-video.png: the player with the demo video half-way through, its picture in
// the pane over the waveform (LK_UPDATE_SNAPSHOTS=1 rewrites it).
TEST_F(DemoSongsTest, PlayerWithTheDemoVideoLooksAsDocumented) {
    ASSERT_TRUE(controller().loadDemoVideo());
    finishLoading();
    ASSERT_TRUE(engine().cache->waitUntilDecoded(lktest::allowingForLoad(60)));
    engine().playPos.store(int64_t(31.0 * 44100) * 256);
    tick();
    ui::Application::shared().screenshot();  // the pane asks for pictures of its size
    clock.runUntilIdle();
    tick();
    ui::ImagePtr shot = ui::Application::shared().screenshot();
    ui::SnapshotTolerance tolerance;
    tolerance.maxFractionOver = 0.02;
    fnd::Status st = ui::SnapshotComparison::check(
        *shot, std::string(LK_SOURCE_DIR) + "/docs/player-video.png", tolerance);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().localizedDescription());
}
