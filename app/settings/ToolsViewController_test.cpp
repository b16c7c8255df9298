// The settings screen on the offscreen app, driven by injected touches: every switch's key
// in the user defaults (in memory and on disk) and its effect on the player screen, the
// audio-mode checkmarks reaching the engine, the per-song memory switches deciding what a
// song brings back, the support mail and the links through fake desktop programs, the
// table scrolled to its end, a snapshot, and a setting that survives (or cleanly misses)
// the app being killed right after it changed.

#include "app/settings/ToolsViewController.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "app/player/PlayerScreenView.h"
#include "app/settings/SettingsKeys.h"
#include "app/testing/AppFixture.h"
#include "app/views/KeyboardView.h"
#include "app/views/LocalizedString.h"
#include "app/views/Theme.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/HostMachine.h"
#include "platform/foundation/Log.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/MailComposer.h"
#include "platform/ui/SnapshotComparison.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableViewCell.h"
#include "platform/ui/URLLauncher.h"
#include "platform/ui/testing/SelfSpawn.h"
#include "platform/foundation/testing/LoadAllowance.h"

using apptest::AppFixture;
using ui::IndexPath;

namespace {

using Section = ToolsViewController::Section;

// A program on PATH that appends its arguments, one per line, to `log`.
void writeRecorder(const std::string& path, const std::string& log) {
    std::ofstream out(path);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log << "'; done\n";
    out.close();
    ::chmod(path.c_str(), 0755);
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SettingsScreen : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        if (const char* path = std::getenv("PATH")) savedPath_ = path;
        launch();
    }
    void TearDown() override {
        settings_.reset();
        ::setenv("PATH", savedPath_.c_str(), 1);
        AppFixture::TearDown();
        if (phone_) {
            ::unsetenv("LARKSPAN_DEVICE_IDIOM");
            fnd::Device::setCurrent(std::nullopt);
        }
    }

    // PATH holds only a directory with the desktop programs asked for (recording their
    // arguments) and nothing else.
    void fakeDesktop(bool withOpener, bool withMail) {
        bin_ = std::make_unique<lktest::TempDir>();
        if (withOpener) writeRecorder(*bin_ / "xdg-open", *bin_ / "opened.txt");
        if (withMail) writeRecorder(*bin_ / "xdg-email", *bin_ / "mailed.txt");
        // The recorders need nothing from PATH (their shell is named by its full path).
        ::setenv("PATH", bin_->path().c_str(), 1);
        EXPECT_EQ(ui::URLLauncher::isProgramAvailable("xdg-open"), withOpener);
        EXPECT_EQ(ui::MailComposer::canSendMail(), withMail);
    }
    // What a recorder wrote, waiting (bounded, in real time) for `count` lines.
    std::vector<std::string> recorded(const std::string& name, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + lktest::allowingForLoad(20);
        std::vector<std::string> lines;
        while ((lines = readLines(*bin_ / name)).size() < count &&
               std::chrono::steady_clock::now() < deadline) {
            clock.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return lines;
    }

    // Taps the player's tools button and lets the presentation finish.
    ToolsViewController& openSettings() {
        input.tap(*screen().toolsButton);
        clock.advance(1.0);
        settings_ = controller().settingsScreen();
        EXPECT_NE(settings_, nullptr);
        return *settings_;
    }
    ToolsViewController& tools() { return *settings_; }
    ui::TableView& table() { return tools().tableView(); }

    // Scrolls the row into view and answers its cell.
    ui::TableViewCell& showRow(IndexPath ip) {
        table().scrollToRow(ip, ui::TableView::ScrollPosition::Middle, false);
        table().layoutIfNeeded();
        input.settle();
        ui::TableViewCell* cell = table().cellForRow(ip);
        EXPECT_NE(cell, nullptr) << ip.description();
        return *cell;
    }
    ui::Switch& switchAt(IndexPath ip) {
        auto* control = dynamic_cast<ui::Switch*>(showRow(ip).accessoryView().get());
        EXPECT_NE(control, nullptr) << ip.description();
        return *control;
    }
    void tapSwitch(IndexPath ip) {
        input.tap(switchAt(ip));
        clock.advance(0.5);
    }
    void tapRow(IndexPath ip) {
        input.tap(showRow(ip).textLabel());
        clock.advance(0.5);
    }

    // The value stored for `key` in the preferences file, as another process reads it.
    static fnd::Value onDisk(const std::string& key) {
        fnd::UserDefaults file("");
        fnd::Dictionary stored = file.persistentDomain();
        const fnd::Value* v = stored.find(key);
        return v ? *v : fnd::Value();
    }

    ui::AlertController* alertOnSettings() {
        return dynamic_cast<ui::AlertController*>(tools().presentedViewController());
    }
    void dismissAlertOnSettings() {
        if (tools().presentedViewController()) tools().dismissViewController(false);
        clock.advance(0.5);
    }

    ui::InputSimulator input{&clock};
    std::shared_ptr<ToolsViewController> settings_;
    std::unique_ptr<lktest::TempDir> bin_;
    std::string savedPath_;
    bool phone_ = false;
};

}  // namespace

TEST_F(SettingsScreen, ToolsButtonShowsSevenSectionsInAPopover) {
    ToolsViewController& t = openSettings();
    EXPECT_EQ(t.modalPresentationStyle(), ui::ModalPresentationStyle::Popover);
    EXPECT_EQ(t.view()->bounds().size, ui::Size(540, 620));
    EXPECT_EQ(t.navBar().frame(), ui::Rect(0, 0, 540, 44));
    EXPECT_EQ(t.navBar().titleLabel().text(), "Settings");
    EXPECT_EQ(t.navBar().barPosition(), ui::BarPosition::TopAttached);
    EXPECT_EQ(table().frame(), ui::Rect(0, 44, 540, 576));
    EXPECT_EQ(table().style(), ui::TableView::Style::Grouped);

    ASSERT_EQ(table().numberOfSections(), 7);
    const int rows[] = {4, 7, 5, 3, 4, 6, 1};
    const char* titles[] = {"Larkspan",          "Display",   "Audio Mode",
                            "Import and Export", "Transport", "Remember for Each Song",
                            "More from Us"};
    for (int s = 0; s < 7; ++s) {
        EXPECT_EQ(table().numberOfRows(s), rows[s]) << s;
        EXPECT_EQ(t.titleForHeader(table(), s), titles[s]);
        EXPECT_EQ(t.titleForFooter(table(), s), s == 6 ? "  " : "");
    }
    // Asked for a row that does not exist, the screen answers an empty cell.
    auto stray = t.cellForRow(table(), {1, 9});
    EXPECT_EQ(stray->textLabel().text(), "");
    EXPECT_EQ(stray->accessoryView(), nullptr);
}

// On a phone the screen covers the window, and the keyboard it switches on is lower.
TEST_F(SettingsScreen, OnAPhoneTheScreenFillsTheWindow) {
    closeApp(false);
    phone_ = true;
    ::setenv("LARKSPAN_DEVICE_IDIOM", "phone", 1);
    fnd::Device::setCurrent(std::nullopt);
    launch();
    ToolsViewController& t = openSettings();
    EXPECT_EQ(t.modalPresentationStyle(), ui::ModalPresentationStyle::FullScreen);
    EXPECT_EQ(t.navBar().frame(), ui::Rect(0, 0, 1024, 44));
    EXPECT_EQ(table().frame(), ui::Rect(0, 44, 1024, 724));
    tapSwitch({1, 0});
    EXPECT_EQ(screen().keyboardHeight(), 60);
}

TEST_F(SettingsScreen, InformationRowsShowTheirTexts) {
    openSettings();
    struct Case {
        int row;
        const char* label;
        std::string detail;
    };
    for (const Case& c : {Case{0, "Support", ToolsViewController::kSupportAddress},
                          Case{1, "Help", "larkspan.link/larkspanhelp"},
                          Case{2, "App Store", "Write a Review"}, Case{3, "Version", "Larkspan 1.0"}}) {
        ui::TableViewCell& cell = showRow({Section::kSectionInfo, c.row});
        EXPECT_EQ(cell.style(), ui::TableViewCell::Style::Value1);
        EXPECT_EQ(cell.textLabel().text(), c.label);
        ASSERT_NE(cell.detailTextLabel(), nullptr);
        EXPECT_EQ(cell.detailTextLabel()->text(), c.detail);
    }
    EXPECT_EQ(ToolsViewController::getAppVersion(), "Larkspan 1.0");
}

// Every switch: it shows the stored value, a tap stores the flipped value at once (also in
// the file), a second tap brings the first value back, and the player follows.
TEST_F(SettingsScreen, EverySwitchStoresItsKeyAndTheDisplaySwitchesReachThePlayer) {
    openSettings();
    PlayerScreenView& s = screen();
    auto keyboardShown = [&] {
        s.layoutIfNeeded();
        return !s.keyboardView->isHidden() && s.keyboardHeight() == 130 &&
               s.keyboardView->frame().height() == 130;
    };
    auto volumeShown = [&] { return !s.volumeControlContainer->isHidden() && s.volumeControlHeight() == 32; };
    struct Case {
        IndexPath row;
        const char* key;
        std::function<bool()> playerShows;  // empty: no effect on the player
    };
    const Case cases[] = {
        {{1, 0}, settings::kShowKeyboard, keyboardShown},
        {{1, 1}, settings::kShowVolumeControl, volumeShown},
        {{1, 2}, settings::kShowVideo, {}},
        {{1, 3}, settings::kShowBPM, [&] { return !s.bpmLabel->isHidden(); }},
        {{1, 4}, settings::kShowTrackNumber, [&] { return !s.trackNumberLabel->isHidden(); }},
        {{1, 5}, settings::kShowHighPrecisionTime, {}},
        {{1, 6}, settings::kDisableIdleTimer, [] { return ui::Application::shared().isIdleTimerDisabled(); }},
        {{3, 0}, settings::kUseUncompressedExport, {}},
        {{3, 1}, settings::kShowDemoImport, {}},
        {{3, 2}, settings::kShowDRMImport, {}},
        {{4, 0}, settings::kPlayPauseOnWaveTap, {}},
        {{4, 1}, settings::kAllowTrackSwitch, {}},
        {{4, 2}, settings::kLimitJumpTime, {}},
        {{4, 3}, settings::kAutoEnableLoop, {}},
        {{5, 0}, settings::kPersistPlayPos, {}},
        {{5, 1}, settings::kPersistSpeed, {}},
        {{5, 2}, settings::kPersistPitch, {}},
        {{5, 3}, settings::kPersistLoop, {}},
        {{5, 4}, settings::kPersistMarkers, {}},
        {{5, 5}, settings::kPersistLastSong, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ToolsViewController::keyForRow(c.row), c.key);
        bool before = defaults().boolForKey(c.key);
        ui::Switch& control = switchAt(c.row);
        EXPECT_EQ(control.isOn(), before);
        EXPECT_EQ(showRow(c.row).selectionStyle(), ui::TableViewCell::SelectionStyle::None);
        EXPECT_EQ(showRow(c.row).textLabel().text(),
                  LocalizedString(*ToolsViewController::stringIDForRow(c.row)));
        if (c.playerShows) {
            EXPECT_EQ(c.playerShows(), before);
        }

        for (bool expected : {!before, before}) {
            tapSwitch(c.row);
            dismissAlertOnSettings();
            EXPECT_EQ(switchAt(c.row).isOn(), expected);
            EXPECT_TRUE(defaults().objectForKey(c.key).isBool());
            EXPECT_EQ(defaults().boolForKey(c.key), expected);
            EXPECT_EQ(onDisk(c.key), fnd::Value(expected));
            if (c.playerShows) {
                EXPECT_EQ(c.playerShows(), expected);
            }
        }
    }
    // Nothing else was presented over the player meanwhile.
    EXPECT_EQ(controller().presentedViewController(), settings_.get());
}

TEST_F(SettingsScreen, KeyboardSwitchRelaysOutThePlayerAndFeedsTheSpectrum) {
    openSettings();
    PlayerScreenView& s = screen();
    s.layoutIfNeeded();
    double waveformHeight = s.waveformContainer->frame().height();
    tapSwitch({1, 0});
    s.layoutIfNeeded();
    EXPECT_FALSE(s.keyboardView->isHidden());
    EXPECT_EQ(s.keyboardView->frame().height(), 130);
    EXPECT_LT(s.waveformContainer->frame().height(), waveformHeight);  // the keyboard takes its room
    EXPECT_TRUE(engine().vocoder->analysisWanted());
    tapSwitch({1, 0});
    s.layoutIfNeeded();
    EXPECT_TRUE(s.keyboardView->isHidden());
    EXPECT_EQ(s.waveformContainer->frame().height(), waveformHeight);
    EXPECT_FALSE(engine().vocoder->analysisWanted());
}

TEST_F(SettingsScreen, BPMAlertOnlyWhenSwitchedOn) {
    openSettings();
    tapSwitch({1, 3});
    ui::AlertController* alert = alertOnSettings();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "BPM Metadata Required");
    EXPECT_EQ(
        alert->message(),
        "Note that tempo info will be shown only for tracks that include BPM metadata. BPM metadata can be "
        "added to tracks via most music management software, including iTunes on Mac and PC");
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0]->title(), "OK");
    EXPECT_FALSE(screen().bpmLabel->isHidden());
    dismissAlertOnSettings();
    tapSwitch({1, 3});
    EXPECT_EQ(alertOnSettings(), nullptr);
    EXPECT_TRUE(screen().bpmLabel->isHidden());
    EXPECT_FALSE(defaults().boolForKey(settings::kShowBPM));
}

TEST_F(SettingsScreen, AudioModeRowsMoveTheCheckmarkAndReachTheEngine) {
    ASSERT_GT(openSong(3), 0);
    ASSERT_TRUE(engine().cache->waitUntilDecoded(lktest::allowingForLoad(60)));
    openSettings();
    auto marked = [&] {
        std::vector<int> rows;
        for (int r = 0; r < 5; ++r)
            if (showRow({2, r}).accessoryType() == ui::TableViewCell::AccessoryType::Checkmark)
                rows.push_back(r);
        return rows;
    };
    // The song's two channels are the same: left minus right cancels it.
    auto loudness = [&] {
        audio::ManualDriver* driver = audio::ManualDriver::of(*engine().output->unit());
        double sum = 0;
        size_t n = 0;
        for (int i = 0; i < 16; ++i)
            for (float x : driver->pull(1024)) sum += double(x) * x, ++n;
        return std::sqrt(sum / double(n));
    };
    EXPECT_EQ(marked(), std::vector<int>{0});
    for (int r = 0; r < 5; ++r) EXPECT_EQ(showRow({2, r}).textLabel().text(), AudioModeNames()[size_t(r)]);
    controller().onPlay();
    EXPECT_GT(loudness(), 0.02);

    tapRow({2, 3});
    EXPECT_EQ(marked(), std::vector<int>{3});
    EXPECT_EQ(int(engine().audioMode.load()), 3);
    EXPECT_EQ(onDisk(settings::kAudioMode).integerValue(), 3);
    EXPECT_EQ(table().indexPathForSelectedRow(), std::nullopt);
    loudness();  // the blocks already in the buffers
    EXPECT_LT(loudness(), 0.001);

    // The marked row again: the mark stays and the mode is set again.
    defaults().setInteger(settings::kAudioMode, 0);
    tapRow({2, 3});
    EXPECT_EQ(marked(), std::vector<int>{3});
    EXPECT_EQ(defaults().integerForKey(settings::kAudioMode), 3);

    tapRow({2, 1});
    EXPECT_EQ(marked(), std::vector<int>{1});
    EXPECT_EQ(int(engine().audioMode.load()), 1);
    loudness();
    EXPECT_GT(loudness(), 0.02);

    // A new visit shows the player's mode.
    tools().onDone();
    clock.advance(1.0);
    openSettings();
    EXPECT_EQ(marked(), std::vector<int>{1});
}

TEST_F(SettingsScreen, VersionRowIsInert) {
    fakeDesktop(true, true);
    openSettings();
    ui::TableViewCell& cell = showRow({0, 3});
    EXPECT_EQ(cell.selectionStyle(), ui::TableViewCell::SelectionStyle::None);
    EXPECT_FALSE(tools().shouldHighlightRow(table(), {0, 3}));
    tapRow({0, 3});
    EXPECT_EQ(tools().presentedViewController(), nullptr);
    EXPECT_FALSE(cell.isHighlighted());
    EXPECT_TRUE(readLines(*bin_ / "opened.txt").empty());
}

TEST_F(SettingsScreen, SupportRowWritesAMailWhenAMailProgramIsThere) {
    fakeDesktop(true, true);
    openSettings();
    tapRow({0, 0});
    auto* composer = dynamic_cast<ui::MailComposer*>(tools().presentedViewController());
    ASSERT_NE(composer, nullptr);
    EXPECT_EQ(table().indexPathForSelectedRow(), std::nullopt);
    ui::MailMessage m = composer->message();
    EXPECT_EQ(m.subject, "Larkspan");
    EXPECT_EQ(m.to, std::vector<std::string>{ToolsViewController::kSupportAddress});
    EXPECT_TRUE(m.bodyIsHTML);
    // This computer and its system, never the tablet profile the SDKs see.
    EXPECT_EQ(m.body, "<br><br>Larkspan 1.0<br>" + fnd::HostMachine::current().model() + "<br>" +
                          fnd::HostMachine::current().system());
    EXPECT_EQ(m.body.find(fnd::Device::current().modelIdentifier()), std::string::npos);
    EXPECT_EQ(m.body.find("iOS"), std::string::npos);
    EXPECT_NE(m.plainBody().find("Linux"), std::string::npos);

    fnd::LogCapture log;
    composer->send();
    std::vector<std::string> args = recorded("mailed.txt", 1);
    // The composer hears how the mail program ended once it has exited.
    auto deadline = std::chrono::steady_clock::now() + lktest::allowingForLoad(20);
    while (tools().presentedViewController() && std::chrono::steady_clock::now() < deadline) {
        clock.advance(0.1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(log.contains("mailComposeController didFinishWithResult"));
    EXPECT_EQ(tools().presentedViewController(), nullptr);
    // The recorder writes one line per argument: all of them are there once it has exited.
    args = readLines(*bin_ / "mailed.txt");
    EXPECT_NE(std::find(args.begin(), args.end(), ToolsViewController::kSupportAddress), args.end());
}

TEST_F(SettingsScreen, SupportMessageThatCouldNotBeSentSaysSo) {
    fakeDesktop(true, true);
    // A mail program that cannot take the message, as xdg-email without a mailer does.
    {
        std::ofstream out(*bin_ / "xdg-email");
        out << "#!/bin/sh\nexit 3\n";
    }
    openSettings();
    tapRow({0, 0});
    auto* composer = dynamic_cast<ui::MailComposer*>(tools().presentedViewController());
    ASSERT_NE(composer, nullptr);
    composer->send();
    auto deadline = std::chrono::steady_clock::now() + lktest::allowingForLoad(20);
    while (!dynamic_cast<ui::AlertController*>(tools().presentedViewController()) &&
           std::chrono::steady_clock::now() < deadline) {
        clock.advance(0.1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto* alert = dynamic_cast<ui::AlertController*>(tools().presentedViewController());
    ASSERT_NE(alert, nullptr) << "a message that was not sent went by without a word";
    EXPECT_EQ(alert->title(), ToolsViewController::kMailNotSentTitle);
    EXPECT_NE(alert->message().find("exit status 3"), std::string::npos) << alert->message();
    EXPECT_NE(alert->message().find(ToolsViewController::kSupportAddress), std::string::npos);
    // Escape closes it, as its OK button does.
    input.key(ui::Key::Escape);
    clock.advance(1.0);
    EXPECT_EQ(tools().presentedViewController(), nullptr);
}

TEST_F(SettingsScreen, SupportRowOnlyLogsWithoutAMailProgram) {
    fakeDesktop(true, false);
    openSettings();
    fnd::LogCapture log;
    tapRow({0, 0});
    EXPECT_TRUE(log.contains("No email account set up?"));
    EXPECT_EQ(tools().presentedViewController(), nullptr);
}

TEST_F(SettingsScreen, LinksGoToTheDesktopOpenerAndWhatNothingHereOpensIsSaid) {
    fakeDesktop(true, false);
    openSettings();
    tapRow({0, 1});
    EXPECT_EQ(recorded("opened.txt", 1), std::vector<std::string>{"https://larkspan.link/larkspanhelp"});
    EXPECT_EQ(tools().presentedViewController(), nullptr);
    // The store's review page: nothing on this desktop opens it, and the user hears so.
    tapRow({0, 2});
    clock.advance(1.0);
    EXPECT_EQ(table().indexPathForSelectedRow(), std::nullopt);
    auto* alert = dynamic_cast<ui::AlertController*>(tools().presentedViewController());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), ToolsViewController::kLinkNotOpenedTitle);
    EXPECT_NE(alert->message().find(ToolsViewController::kReviewURL), std::string::npos);
    input.key(ui::Key::Escape);
    clock.advance(1.0);
    EXPECT_EQ(tools().presentedViewController(), nullptr);
    EXPECT_EQ(readLines(*bin_ / "opened.txt").size(), 1u);

    // Without any opener the help link says so too.
    fakeDesktop(false, false);
    tapRow({0, 1});
    clock.advance(1.0);
    alert = dynamic_cast<ui::AlertController*>(tools().presentedViewController());
    ASSERT_NE(alert, nullptr);
    EXPECT_NE(alert->message().find("https://larkspan.link/larkspanhelp"), std::string::npos);
}

// The table scrolled to its end: the other app's row is on screen and its link works.
TEST_F(SettingsScreen, LastSectionIsReachedByScrollingAndOpensTheOtherApp) {
    fakeDesktop(true, false);
    openSettings();
    EXPECT_EQ(table().cellForRow({6, 0}), nullptr);  // below the fold at first
    input.drag({512, 600}, {512, 100}, 0.3);
    input.drag({512, 600}, {512, 100}, 0.3);
    input.drag({512, 600}, {512, 100}, 0.3);
    clock.advance(2.0);
    ui::TableViewCell* cell = table().cellForRow({6, 0});
    ASSERT_NE(cell, nullptr);
    ui::Rect onScreen = cell->convertRectTo(cell->bounds(), nullptr);
    ui::Rect tableOnScreen = table().convertRectTo(table().bounds(), nullptr);
    EXPECT_TRUE(tableOnScreen.contains(onScreen)) << "the last row is not fully in view";
    EXPECT_EQ(cell->textLabel().text(), "Norvane — Practice Rhythm");
    auto* link = dynamic_cast<ui::ImageView*>(cell->accessoryView().get());
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->image()->isTemplate());
    EXPECT_TRUE(link->isUserInteractionEnabled());
    input.tap(*cell);
    EXPECT_EQ(recorded("opened.txt", 1), std::vector<std::string>{ToolsViewController::kOtherAppURL});

    ui::ImagePtr shot = ui::Application::shared().screenshot();
    ui::SnapshotTolerance tolerance;
    tolerance.maxFractionOver = 0.02;
    fnd::Status st = ui::SnapshotComparison::check(
        *shot, std::string(LK_SOURCE_DIR) + "/app/settings/testdata/settings-scrolled.png", tolerance);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().localizedDescription());
}

TEST_F(SettingsScreen, DoneDismissesAndTheScreenGoes) {
    openSettings();
    std::weak_ptr<ToolsViewController> weak = settings_;
    ASSERT_EQ(tools().navBar().leftButtons().size(), 1u);
    input.tap(*tools().navBar().leftButtons()[0]);
    clock.advance(1.0);
    EXPECT_EQ(controller().presentedViewController(), nullptr);
    settings_.reset();
    clock.runUntilIdle();
    EXPECT_TRUE(weak.expired());
}

TEST_F(SettingsScreen, SettingsScreenLooksAsDocumented) {
    openSettings();
    clock.advance(1.0);
    ui::ImagePtr shot = ui::Application::shared().screenshot();
    ASSERT_EQ(shot->pixelWidth(), 1024);
    ui::SnapshotTolerance tolerance;
    tolerance.maxFractionOver = 0.02;
    fnd::Status st =
        ui::SnapshotComparison::check(*shot, std::string(LK_SOURCE_DIR) + "/docs/settings.png", tolerance);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().localizedDescription());
}

// ------------------------------------------------------------------ what each song remembers

class SettingsAndSongs : public SettingsScreen {
  protected:
    void SetUp() override {
        SettingsScreen::SetUp();
        songA = songs.path() + "/a.wav";
        songB = songs.path() + "/b.wav";
        ASSERT_TRUE(apptest::writeTone(songA, 4));
        ASSERT_TRUE(apptest::writeTone(songB, 3));
    }
    // `keep`: into the import directory, where the launch reload finds it.
    void open(const std::string& path, bool keep = false) {
        ASSERT_TRUE(controller().loadExternalSong(fnd::URL::fileURL(path), keep, std::nullopt, true));
        finishLoading();
        ASSERT_TRUE(engine().songLoaded.load());
    }
    // Sets a speed, a pitch, a position and a marker on the current song.
    void practise() {
        controller().setSpeed(150);
        controller().setPitchShift(200);
        engine().playPos.store(int64_t(44100) * 2 * 256);
        controller().markers()->assign({int64_t(44100) * 256});
    }
    fnd::Dictionary recordOf() {
        auto id = controller().persistentID();
        EXPECT_TRUE(id.has_value());
        return defaults().dictionaryForKey(std::to_string(id.value_or(0))).value_or(fnd::Dictionary{});
    }
    void toggle(IndexPath row) {
        openSettings();
        tapSwitch(row);
        tools().onDone();
        clock.advance(1.0);
        settings_.reset();
    }

    apptest::TempDirectory songs;
    std::string songA, songB;
};

TEST_F(SettingsAndSongs, PersistSwitchesDecideWhatASongBringsBack) {
    open(songA);
    practise();
    open(songB);  // song A's record is written as it leaves
    open(songA);
    EXPECT_EQ(controller().speed(), 150);
    EXPECT_EQ(controller().pitchShift(), 200);
    EXPECT_EQ(engine().playPos.load(), int64_t(44100) * 2 * 256);
    EXPECT_EQ(controller().markers()->size(), 1u);

    toggle({5, 1});  // speed off
    toggle({5, 4});  // markers off
    EXPECT_FALSE(defaults().boolForKey(settings::kPersistSpeed));
    open(songB);
    open(songA);
    EXPECT_EQ(controller().speed(), 100);
    EXPECT_EQ(controller().pitchShift(), 200);
    EXPECT_EQ(engine().playPos.load(), int64_t(44100) * 2 * 256);
    EXPECT_TRUE(controller().markers()->empty());
    // The record is complete again at once, with the reset speed: the earlier one is gone.
    EXPECT_EQ(recordOf().find(settings::kSongSpeed)->integerValue(), 100);

    toggle({5, 1});  // speed back on: nothing to bring back
    open(songB);
    open(songA);
    EXPECT_EQ(controller().speed(), 100);

    toggle({5, 0});  // position off
    toggle({5, 2});  // pitch off
    open(songB);
    open(songA);
    EXPECT_EQ(engine().playPos.load(), 0);
    EXPECT_EQ(controller().pitchShift(), 0);
    EXPECT_EQ(recordOf().find(settings::kSongPlayPos)->doubleValue(), 0.0);
}

TEST_F(SettingsAndSongs, LastSongSwitchDecidesTheLaunchReload) {
    open(songA, true);
    relaunch();
    finishLoading();
    EXPECT_TRUE(engine().songLoaded.load());
    EXPECT_FALSE(controller().isZerocaseShown());

    toggle({5, 5});
    relaunch();
    finishLoading();
    EXPECT_FALSE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Import File");
    // The last song is still known: the switch only keeps it from coming back.
    EXPECT_EQ(defaults().stringForKey(settings::kLastSongFilename), "a.wav");
}

// ------------------------------------------------------------------ killed right after a change

namespace {

constexpr const char* kCrashChildEnv = "LK_SETTINGS_CRASH_SANDBOX";

// Reads `fd` until a line starting with `prefix` arrives; false at its end or after
// `seconds`.
bool waitForLine(int fd, const std::string& prefix, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string buffer;
    for (;;) {
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
            if (buffer.compare(0, prefix.size(), prefix) == 0) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char chunk[256];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, size_t(n));
    }
}

// The settings a user has made before the crash: none of them may be lost.
const std::vector<std::pair<const char*, bool>>& crashEarlierSettings() {
    static const std::vector<std::pair<const char*, bool>> earlier = {
        {settings::kShowTrackNumber, true},
        {settings::kPersistLoop, false},
        {settings::kAllowTrackSwitch, true},
        {settings::kUseUncompressedExport, true},
        {settings::kShowDRMImport, false}};
    return earlier;
}

}  // namespace

// The child: the app in the given sandbox, its settings screen open, the keyboard switch
// flipped by touches over and over, each flip reported on standard output.
TEST_F(SettingsScreen, CrashChildFlipsASwitch) {
    const char* sandboxDir = std::getenv(kCrashChildEnv);
    if (!sandboxDir) GTEST_SKIP() << "run by SettingsCrash";
    closeApp(false);
    fnd::FileManager::setSandboxRoot(sandboxDir);
    launch();
    openSettings();
    for (int i = 0;; ++i) {
        tapSwitch({1, 0});
        std::printf("flipped %d %d\n", i, defaults().boolForKey(settings::kShowKeyboard) ? 1 : 0);
        std::fflush(stdout);
    }
}

// A setting flipped and the app killed at once, at random moments within a second: on the
// next launch the setting is either the old or the new value, the preferences file reads,
// and every other setting is still there.
TEST_F(SettingsScreen, KilledRightAfterAChangeKeepsEveryOtherSetting) {
    closeApp(false);
    for (const auto& [key, value] : crashEarlierSettings()) defaults().setBool(key, value);
    defaults().setBool(settings::kShowKeyboard, false);
    ASSERT_TRUE(defaults().synchronize());
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> delayMs(0, 999);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_t pid = -1;
        {
            // The child's standard output is the pipe.
            int saved = ::dup(1);
            ::dup2(out[1], 1);
            pid = lktest::spawnSelf("SettingsScreen.CrashChildFlipsASwitch", {{kCrashChildEnv, sandbox}});
            ::dup2(saved, 1);
            ::close(saved);
            ::close(out[1]);
        }
        ASSERT_GT(pid, 0);
        // Wait (bounded) for the first flip, then kill within a second of it.
        bool flipped = waitForLine(out[0], "flipped", 60 * lktest::kLoadAllowance);
        if (!flipped) ::kill(pid, SIGKILL);
        ASSERT_TRUE(flipped) << "the child never flipped the switch";
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ::kill(pid, SIGKILL);
        EXPECT_EQ(lktest::waitExit(pid), 128 + SIGKILL);
        ::close(out[0]);  // only now: a closed pipe would end the child before the kill

        // The next launch reads the file as it was left.
        fnd::UserDefaults file("");
        fnd::Dictionary stored = file.persistentDomain();
        for (const auto& [key, value] : crashEarlierSettings()) {
            ASSERT_NE(stored.find(key), nullptr) << key << " was lost";
            EXPECT_EQ(*stored.find(key), fnd::Value(value)) << key;
        }
        const fnd::Value* keyboard = stored.find(settings::kShowKeyboard);
        ASSERT_NE(keyboard, nullptr);
        EXPECT_TRUE(keyboard->isBool());
    }

    // And the app launches on it with those settings.
    launch();
    EXPECT_EQ(screen().trackNumberLabel->isHidden(), false);
    EXPECT_EQ(screen().keyboardView->isHidden(), !defaults().boolForKey(settings::kShowKeyboard));
    // The next write clears what a killed write left behind.
    defaults().setBool(settings::kShowVideo, false);
    ASSERT_TRUE(defaults().synchronize());
    for (const auto& entry : std::filesystem::directory_iterator(sandbox + "/Library/Preferences"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}
