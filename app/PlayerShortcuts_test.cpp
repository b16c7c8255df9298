// The player on the desktop's keyboard: every control has a key, Escape and a click
// outside close what is shown over the player, Ctrl+Q and Ctrl+W end the app, and Tab
// reaches every control. Through the real app, its views and the toolkit's key path.

#include "app/PlayerShortcuts.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/player/Exporter.h"
#include "app/player/HelpPage.h"
#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "app/settings/SettingsKeys.h"
#include "app/settings/ToolsViewController.h"
#include "app/testing/AppFixture.h"
#include "app/views/AdjustableView.h"
#include "app/views/WaveformView.h"
#include "engine/EngineState.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Event.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

namespace {

using apptest::SongFixture;

// Sets only key, text and control; every other field keeps KeyEvent's defaults.
ui::KeyEvent playerShortcutsKey(ui::Key key, std::string text = "", bool control = false) {
    ui::KeyEvent k;
    k.key = key;
    k.text = std::move(text);
    k.control = control;
    return k;
}
// For keys the toolkit does not name, the lookup compares the character exactly, so pass it as
// typed, for example "A" for Shift+A.
ui::KeyEvent playerShortcutsChar(const char* text, bool control = false) {
    return playerShortcutsKey(ui::Key::Other, text, control);
}

// Keys go through the fixture's input simulator and the toolkit's key path, and time moves only
// when the test advances the fixture's clock.
class PlayerShortcutsKeys : public SongFixture {
  protected:
    void press(const ui::KeyEvent& k) {
        input.key(k);
        // A short step after each key, so what the key set off has run before the test checks it.
        clock.advance(0.05);
    }
    // Lets a presentation or dismissal finish.
    void settle() { clock.advance(ui::ViewController::kTransitionDuration + 0.2); }
    // The front-most view controller; the player's controller is front only while nothing is
    // presented over it.
    ui::ViewController* front() { return ui::ViewController::topViewController(); }
};

TEST_F(PlayerShortcutsKeys, EveryControlOfThePlayerHasItsKey) {
    // The play position that every case recording a place expects: A, M, Left and B all land here.
    const int64_t at = apptest::positionAt(20);
    struct Case {
        const char* what;
        ui::KeyEvent key;
        std::function<bool()> done;
    };
    // The cases run in order and build on each other: speed goes 105, 110, 105 in steps of 5 from
    // 100, pitch goes to 100 and back to 0, and Left can only land on at because M put a marker
    // there and Right moved away first.
    const std::vector<Case> cases = {
        {"= speeds up", playerShortcutsChar("="), [&] { return controller().speed() == 105; }},
        {"+ speeds up", playerShortcutsChar("+"), [&] { return controller().speed() == 110; }},
        {"- slows down", playerShortcutsChar("-"), [&] { return controller().speed() == 105; }},
        {"] raises the pitch", playerShortcutsChar("]"), [&] { return controller().pitchShift() == 100; }},
        {"[ lowers it", playerShortcutsChar("["), [&] { return controller().pitchShift() == 0; }},
        {"A sets the loop's start", playerShortcutsChar("a"), [&] { return engine().loopIn.load() == at; }},
        {"M drops a marker", playerShortcutsChar("m"),
         [&] { return controller().markers()->size() == 1 && controller().markers()->front() == at; }},
        {"Right jumps to the song's end", playerShortcutsKey(ui::Key::Right),
         [&] { return engine().playPos.load() == engine().songEnd(); }},
        {"Left jumps back to the marker", playerShortcutsKey(ui::Key::Left),
         [&] { return engine().playPos.load() == at; }},
        {"B sets the loop's end", playerShortcutsChar("b"), [&] { return engine().loopOut.load() == at; }},
        {"L switches the loop off", playerShortcutsChar("l"), [&] { return !engine().loopEnabled.load(); }},
        {"L again switches it on", playerShortcutsChar("l"), [&] { return engine().loopEnabled.load(); }},
        {"Space plays", playerShortcutsKey(ui::Key::Space), [&] { return controller().playState() == 1; }},
        {"Space pauses", playerShortcutsKey(ui::Key::Space), [&] { return controller().playState() == 0; }},
    };
    engine().playPos.store(at);
    // The loop starts off; with auto-enable on, A switches it on, which is why the first L expects
    // it off.
    controller().setLoopState(false);
    defaults().setBool(settings::kAutoEnableLoop, true);  // setting A or B switches the loop on
    for (const Case& c : cases) {
        press(c.key);
        EXPECT_TRUE(c.done()) << c.what;
    }
}

// Each case opens one thing over the player and closes it with Escape, and it must leave the
// player in front with no help view, so the next case starts from the plain screen.
TEST_F(PlayerShortcutsKeys, KeysOpenTheImportMenuSettingsAndHelpAndEscapeClosesEach) {
    struct Case {
        const char* what;
        ui::KeyEvent key;
        std::function<bool()> shown;
    };
    const std::vector<Case> cases = {
        {"Ctrl+O: the import menu", playerShortcutsChar("o", true), [&] { return front() != &controller(); }},
        {"Ctrl+,: the settings", playerShortcutsChar(",", true),
         [&] { return controller().settingsScreen() != nullptr && front() == controller().settingsScreen().get(); }},
        {"F1: the help", playerShortcutsKey(ui::Key::F1), [&] { return HelpPage::view() != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        press(c.key);
        settle();
        // ASSERT ends the test here, since Escape would otherwise be checked against nothing
        // shown.
        ASSERT_TRUE(c.shown());
        press(playerShortcutsKey(ui::Key::Escape));
        settle();
        EXPECT_FALSE(c.shown());
        EXPECT_EQ(front(), &controller());
        EXPECT_FALSE(HelpPage::view());
    }
}

// Screen keys are held back by the PlayerInFront scope while the settings are shown, and each
// Escape left to the toolkit clears the stack one level at a time.
TEST_F(PlayerShortcutsKeys, ScreenKeysWaitWhileSomethingIsShownOverThePlayer) {
    press(playerShortcutsChar(",", true));
    settle();
    ASSERT_NE(front(), &controller());
    press(playerShortcutsChar("m"));
    press(playerShortcutsChar("="));
    EXPECT_TRUE(controller().markers()->empty());
    // 100 is the starting speed, so = changed nothing.
    EXPECT_EQ(controller().speed(), 100);
    // An alert over the settings closes with Escape (its cancel button), then the settings,
    // and then the keys reach the player again.
    auto alert = std::make_shared<ui::AlertController>("Title", "Message");
    bool cancelled = false;
    alert->addAction("Cancel", ui::AlertAction::Style::Cancel, [&](ui::AlertAction&) { cancelled = true; });
    alert->addAction("Go", ui::AlertAction::Style::Default);
    // Presented without animation over the settings, so the alert sits two levels above the
    // player.
    controller().settingsScreen()->presentViewController(alert, false);
    settle();
    ASSERT_EQ(front(), alert.get());
    // The help is not shown, so PlayerShortcuts refuses this Escape and the toolkit cancels only
    // the alert, running its cancel action.
    press(playerShortcutsKey(ui::Key::Escape));
    settle();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(front(), controller().settingsScreen().get());
    press(playerShortcutsKey(ui::Key::Escape));
    settle();
    EXPECT_EQ(front(), &controller());
    press(playerShortcutsChar("m"));
    EXPECT_EQ(controller().markers()->size(), 1u);
}

// Ctrl+E does what the export button does: it pauses, saves the loop as heard and offers
// the export menu, which Escape closes. E alone, or Ctrl+E over another screen, does nothing.
TEST_F(PlayerShortcutsKeys, CtrlEExportsAsTheExportButtonDoes) {
    // A loop from 1 to 3 is set and switched on, so the export has a loop to save.
    engine().loopIn.store(apptest::positionAt(1));
    engine().loopOut.store(apptest::positionAt(3));
    controller().setLoopState(true);
    press(playerShortcutsChar(",", true));
    settle();
    // With the settings in front, the PlayerInFront scope holds back Ctrl+E, so no export starts.
    press(playerShortcutsChar("e", true));
    EXPECT_FALSE(controller().exporter().isExporting()) << "the settings are in front";
    press(playerShortcutsKey(ui::Key::Escape));
    settle();
    ASSERT_EQ(front(), &controller());

    // Playing first lets the test see the export pause the song.
    press(playerShortcutsKey(ui::Key::Space));
    ASSERT_EQ(controller().playState(), 1);
    // No entry has e without Control, so the lookup finds nothing.
    press(playerShortcutsChar("e"));
    EXPECT_FALSE(controller().exporter().isExporting()) << "E without Ctrl is no key of the player's";
    press(playerShortcutsChar("e", true));
    EXPECT_EQ(controller().playState(), 0) << "the export pauses the song";
    // The first thing the export presents is its progress alert.
    auto* progress = dynamic_cast<ui::AlertController*>(front());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->title(), Exporter::kProgressTitle);

    clock.runUntilIdle();  // the render
    settle();              // the progress alert goes
    settle();              // and the export menu comes
    EXPECT_FALSE(controller().exporter().isExporting());
    ASSERT_TRUE(controller().exporter().lastExportURL());
    ASSERT_TRUE(controller().exporter().exportMenu());
    EXPECT_EQ(front(), controller().exporter().exportMenu().get());
    press(playerShortcutsKey(ui::Key::Escape));
    settle();
    EXPECT_EQ(front(), &controller());
}

// Each case reopens the help with its button, checks where the close button sits, closes the help
// one way, and checks that the page, its close button and the outside area are all gone.
TEST_F(PlayerShortcutsKeys, HelpClosesWithItsButtonAClickOutsideOrEscapeAndNothingElseHappens) {
    struct Case {
        const char* what;
        std::function<void()> close;
    };
    const std::vector<Case> cases = {
        {"its close button", [&] { input.tap(*HelpPage::closeButton()); }},
        {"a click outside, beside the page over the waveform",
         [&] {
             ui::Rect page = HelpPage::view()->frame();
             ui::Point wave = ui::InputSimulator::centerOf(*screen().waveformView);
             // At half the page's x and the waveform's height, so the tap falls beside the page
             // over the waveform; playState staying 0 shows the tap closed the help without
             // reaching the player.
             input.tap({page.x() / 2, wave.y});
         }},
        {"Escape", [&] { press(playerShortcutsKey(ui::Key::Escape)); }},
        {"the help button again", [&] { input.tap(*screen().helpButton); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        input.tap(*screen().helpButton);
        settle();
        ASSERT_TRUE(HelpPage::view());
        // The close button is on the page's top right corner, on screen.
        ui::Rect page = HelpPage::view()->frame();
        ui::Rect button = HelpPage::closeButton()->frame();
        EXPECT_TRUE(page.contains(button)) << "the close button sits on the page";
        EXPECT_GT(button.x(), page.midX());
        EXPECT_LT(button.y(), page.midY());
        EXPECT_EQ(HelpPage::closeButton()->accessibilityLabel(), "Close Help");
        c.close();
        settle();
        EXPECT_FALSE(HelpPage::view());
        EXPECT_FALSE(HelpPage::closeButton());
        EXPECT_FALSE(HelpPage::outside());
        EXPECT_EQ(controller().playState(), 0) << "the click closed the help and did nothing else";
    }
}

TEST_F(PlayerShortcutsKeys, CtrlQAndCtrlWEndTheAppAsClosingTheWindowDoes) {
    for (const char* key : {"q", "w"}) {
        SCOPED_TRACE(key);
        // The app is relaunched with a song whenever a previous case closed it, so each key starts
        // from a running app.
        if (!launched) {
            launch();
            ASSERT_GT(openSong(10), 0);
        }
        controller().setSpeed(70);
        press(playerShortcutsChar(key));  // without Ctrl, nothing
        EXPECT_FALSE(ui::Application::shared().isTerminating());
        // Ctrl+Q or Ctrl+W terminates through the application, with no controller needed.
        press(playerShortcutsChar(key, true));
        EXPECT_TRUE(ui::Application::shared().isTerminating());
        // Ends this run; the check on launched above brings the app back for the next key.
        closeApp(false);
    }
}

// Presses Tab once per accessibility element on screen and collects what gets focus, then checks
// that each listed control was among them.
TEST_F(PlayerShortcutsKeys, TabReachesEveryMainControlAndReturnPressesIt) {
    PlayerScreenView& s = screen();
    const std::vector<std::pair<const char*, ui::View*>> controls = {
        {"songs", s.songsButton.get()},     {"help", s.helpButton.get()},       {"export", s.exportButton.get()},
        {"settings", s.toolsButton.get()},  {"rewind", s.rewindButton.get()},   {"play", s.playButton.get()},
        {"fast forward", s.fastFwdButton.get()}, {"speed", s.speedGroup.get()}, {"pitch", s.pitchGroup.get()},
        {"loop", s.loopButton.get()},       {"A", s.loopAButton.get()},         {"B", s.loopBButton.get()},
        {"mark", s.markButton.get()},
    };
    std::set<ui::View*> reached;
    const size_t all = ui::Accessibility::elementsOnScreen().size();
    ASSERT_GT(all, 0u);
    for (size_t i = 0; i < all; ++i) {
        press(playerShortcutsKey(ui::Key::Tab));
        reached.insert(ui::Accessibility::focusedElement());
    }
    for (const auto& [name, view] : controls) EXPECT_TRUE(reached.count(view)) << name << " cannot be reached";

    // Return presses the control in focus; Up and Down change a value in focus.
    while (ui::Accessibility::focusedElement() != s.playButton.get()) press(playerShortcutsKey(ui::Key::Tab));
    // Return acts on the focused button: play, then pause.
    press(playerShortcutsKey(ui::Key::Return));
    EXPECT_EQ(controller().playState(), 1);
    press(playerShortcutsKey(ui::Key::Return));
    EXPECT_EQ(controller().playState(), 0);
    while (ui::Accessibility::focusedElement() != s.speedGroup.get()) press(playerShortcutsKey(ui::Key::Tab));
    // Up on the focused speed group raises the speed one step of 5, from 100.
    press(playerShortcutsKey(ui::Key::Up));
    EXPECT_EQ(controller().speed(), 105);
    ui::Accessibility::setFocusedElement(nullptr);
}

}  // namespace
