// The player's small building blocks: string lookup, theme, adjustable groups, value
// gestures, the value overlay, the video pane and the control images.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/testing/AppFixture.h"
#include "app/views/AdjustableView.h"
#include "app/views/IconArt.h"
#include "app/views/LocalizedString.h"
#include "app/views/OnValueGestureRecognizersDelegate.h"
#include "app/views/ShowOKAlert.h"
#include "app/views/Theme.h"
#include "app/views/ValueOverviewView.h"
#include "app/views/VideoView.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/Label.h"
#include "platform/ui/LongPressGestureRecognizer.h"
#include "platform/ui/PanGestureRecognizer.h"
#include "platform/ui/SnapshotComparison.h"
#include "platform/ui/VisualEffectView.h"

namespace {

// A bundle of its own with one strings table.
class StringsBundle {
public:
    // Writes the table into a fresh sandbox as en.lproj/Localizable.strings, then points the main
    // bundle and preferred languages at it. The destructor undoes both settings.
    explicit StringsBundle(const std::string& table) {
        dir_ = apptest::newSandbox() + "/bundle";
        std::filesystem::create_directories(dir_ + "/en.lproj");
        // The temporary stream is flushed and closed at the end of the statement, before the
        // bundle is pointed at the file.
        std::ofstream(dir_ + "/en.lproj/Localizable.strings") << table;
        fnd::Bundle::setPreferredLanguages({"en"});
        fnd::Bundle::setMainResourcePath(dir_);
    }
    ~StringsBundle() {
        fnd::Bundle::setMainResourcePath("");
        fnd::Bundle::setPreferredLanguages({});
    }

private:
    std::string dir_;
};

}  // namespace

// Both overloads return the translation and log nothing.
TEST(LocalizedString, TranslatedKeysAreQuiet) {
    StringsBundle bundle("\"GREETING\" = \"Hello\";\n");
    fnd::LogCapture log;
    EXPECT_EQ(LocalizedString("GREETING"), "Hello");
    EXPECT_EQ(LocalizedStringFromUTF8("GREETING"), "Hello");
    EXPECT_TRUE(log.lines().empty());
}

// An absent key and a key translated as the placeholder are handled alike. Each falls back to the
// key and logs exactly one line. A fresh capture per key keeps the counts separate.
TEST(LocalizedString, MissingKeysLogOnceAndShowTheKey) {
    StringsBundle bundle("\"GREETING\" = \"Hello\";\n\"PLACEHOLDER\" = \"?????\";\n");
    for (const char* key : {"NOT_THERE", "PLACEHOLDER"}) {
        fnd::LogCapture log;
        EXPECT_EQ(LocalizedString(key), key);
        EXPECT_EQ(log.count(std::string(">>> Missing string localization for key: ") + key), 1u) << key;
        EXPECT_EQ(log.lines().size(), 1u) << key;
    }
    fnd::LogCapture log;
    EXPECT_EQ(LocalizedStringFromUTF8("ALSO_MISSING"), "ALSO_MISSING");
    EXPECT_TRUE(log.contains(">>> Missing string localization for key: ALSO_MISSING"));
}

// With the app's own strings, each listed key must resolve to text other than the key itself.
TEST(LocalizedString, TheAppsStringsCoverEveryKeyItUses) {
    fnd::Bundle::setMainResourcePath("");
    fnd::LogCapture log;
    for (const char* key :
         {"ZEROCASE_TITLE", "ZEROCASE_MESSAGE", "SPEED_GROUP_TITLE", "PITCH_GROUP_TITLE", "PITCH_UNITS",
          "DISK_SPACE_WARNING_TITLE", "DISK_SPACE_WARNING_MESSAGE", "VO_SONGS_LABEL", "VO_SONGS_HINT",
          "VO_SONG_INFO_DEFAULT_LABEL", "VO_SONG_INFO_HINT", "VO_WAVEFORM_LABEL", "VO_WAVEFORM_HINT", "VO_TIME_LABEL",
          "VO_TIME_HINT", "VO_REWIND_LABEL", "VO_REWIND_HINT", "VO_PLAY_LABEL", "VO_PLAY_HINT", "VO_FASTFWD_LABEL",
          "VO_FASTFWD_HINT", "VO_SPEED_LABEL", "VO_SPEED_HINT_FULL", "VO_PITCH_LABEL", "VO_PITCH_HINT",
          "VO_LOOP_A_LABEL", "VO_LOOP_A_HINT", "VO_LOOP_B_LABEL", "VO_LOOP_B_HINT", "VO_LOOP_LABEL", "VO_LOOP_HINT",
          "VO_EXPORT_LABEL", "VO_EXPORT_HINT", "VO_SETTINGS_LABEL", "VO_SETTINGS_HINT", "VO_SPEED_UNITS_PERCENT",
          "VO_PITCH_UNITS_SEMITONE_SINGULAR", "VO_PITCH_UNITS_SEMITONE_PLURAL", "AUDIO_MODE_STEREO",
          "AUDIO_MODE_MONO_LEFT", "AUDIO_MODE_MONO_RIGHT", "AUDIO_MODE_LEFT_MINUS_RIGHT", "AUDIO_MODE_MONO", "TRANSIENT_LOCK_TITLE",
          "AUTO_BYPASS_TITLE", "VO_TRANSIENT_LOCK_HINT", "VO_AUTO_BYPASS_HINT"})
        EXPECT_NE(LocalizedString(key), key) << key;
    // A single missing-string line anywhere in the loop fails the test.
    EXPECT_FALSE(log.contains(">>> Missing"));
}

// The colours are compared exactly. The faded playhead must be the playhead colour at half alpha.
TEST(Theme, ColoursAndAudioModeNames) {
    EXPECT_EQ(ThemeAccentColor, ui::Color(0, 166 / 255.0, 247 / 255.0, 1));
    EXPECT_EQ(ThemePlayheadFadedColor, ThemePlayheadColor.withAlpha(0.5));
    EXPECT_EQ(ThemeDarkColor, ui::Color::rgb255(40, 44, 51));
    fnd::Bundle::setMainResourcePath("");
    const auto& names = AudioModeNames();
    EXPECT_EQ(names[0], "Stereo");
    EXPECT_EQ(names[4], "Mono");
    // Equal addresses show that the names are built once and the same list is returned each call.
    EXPECT_EQ(&AudioModeNames(), &names);  // made once
}

TEST(AdjustableView, SwipesPostIncrementAndDecrementWithTheViewAsObject) {
    auto view = std::make_shared<AdjustableView>();
    EXPECT_TRUE(view->accessibilityTraits() & ui::TraitAdjustable);
    std::vector<std::pair<std::string, const void*>> seen;
    auto& center = fnd::NotificationCenter::defaultCenter();
    // A null object registers for the notification from any sender. The test then checks that the
    // view itself is the object passed.
    auto a = center.addObserver(kAccessibilityIncrementNotification, nullptr,
                                [&](const fnd::Notification& n) { seen.emplace_back(n.name, n.object); });
    auto b = center.addObserver(kAccessibilityDecrementNotification, nullptr,
                                [&](const fnd::Notification& n) { seen.emplace_back(n.name, n.object); });
    view->accessibilityIncrement();
    view->accessibilityDecrement();
    // The observers are removed before the asserts, so a failed assert leaves no lambda holding
    // the local vector.
    center.removeObserver(a);
    center.removeObserver(b);
    ASSERT_EQ(seen.size(), 2u);
    // The order of entries shows that each call posts its own notification immediately.
    EXPECT_EQ(seen[0].first, "accessibilityIncrement");
    EXPECT_EQ(seen[1].first, "accessibilityDecrement");
    EXPECT_EQ(seen[0].second, view.get());
}

TEST(OnValueGestureRecognizersDelegate, RecognizersAndWhichMayRunTogether) {
    auto label = std::make_shared<ui::Label>();
    // The label must accept touches before the recognizers are attached.
    label->setUserInteractionEnabled(true);
    auto other = std::make_shared<ui::Label>();
    int calls = 0;
    auto count = [&](ui::GestureRecognizer&) { ++calls; };
    auto d = OnValueGestureRecognizersDelegate::create(*label, count, count, count);
    // A second delegate on another label supplies a recognizer from a different view for the last
    // check.
    auto elsewhere = OnValueGestureRecognizersDelegate::create(*other, count, count, count);
    // The view holds exactly the three recognizers, in the order create() adds them.
    ASSERT_EQ(label->gestureRecognizers().size(), 3u);
    EXPECT_EQ(label->gestureRecognizers()[0], d->holdFingerRecognizer());
    EXPECT_EQ(label->gestureRecognizers()[1], d->resetValueRecognizer());
    EXPECT_EQ(label->gestureRecognizers()[2], d->changeValueRecognizer());
    EXPECT_EQ(d->holdFingerRecognizer()->minimumPressDuration(), 0);
    // This is kResetPressDuration.
    EXPECT_EQ(d->resetValueRecognizer()->minimumPressDuration(), 0.6);
    EXPECT_EQ(d->changeValueRecognizer()->delegate(), d);

    auto& hold = *d->holdFingerRecognizer();
    auto& reset = *d->resetValueRecognizer();
    auto& change = *d->changeValueRecognizer();
    // The pan may run with the hold in either order, and the hold may run with the reset.
    EXPECT_TRUE(d->shouldRecognizeSimultaneously(change, hold));
    EXPECT_TRUE(d->shouldRecognizeSimultaneously(hold, change));
    EXPECT_TRUE(d->shouldRecognizeSimultaneously(hold, reset));
    // A drag never also resets, whichever way round the question comes.
    EXPECT_FALSE(d->shouldRecognizeSimultaneously(change, reset));
    EXPECT_FALSE(d->shouldRecognizeSimultaneously(reset, change));
    // Asked through the recognizer class rather than the delegate, the pan and reset pair is
    // refused as well.
    EXPECT_FALSE(ui::GestureRecognizer::simultaneous(change, reset));
    // A pan and a recognizer from another view's delegate may not run together.
    EXPECT_FALSE(d->shouldRecognizeSimultaneously(change, *elsewhere->holdFingerRecognizer()));
}

// The factory sets both labels, and each update replaces only its own label.
TEST(ValueOverviewView, ShowsTitleAndValueOnARoundedPanel) {
    auto v = ValueOverviewView::overviewWithTitle("Speed", "1.25 x");
    EXPECT_EQ(v->titleLabel().text(), "Speed");
    EXPECT_EQ(v->valueLabel().text(), "1.25 x");
    v->updateValue("0.50 x");
    v->updateTitle("Pitch");
    EXPECT_EQ(v->valueLabel().text(), "0.50 x");
    EXPECT_EQ(v->titleLabel().text(), "Pitch");
    // The corner radius is checked after a layout pass.
    v->layoutIfNeeded();
    EXPECT_EQ(v->layer().cornerRadius(), 5);
}

namespace {
// Records each mode the view reports, in order.
struct RecordingVideoDelegate : VideoViewDelegate {
    std::vector<bool> modes;
    void videoViewChangeSizeMode(bool fullMode) override { modes.push_back(fullMode); }
};
}  // namespace

// In a 320 x 180 view the 39 x 30 size button sits at x = 320 - 42 = 278 and y = 180 - 33 = 147,
// leaving 3 points to the right and bottom edges. The layout configuration supplies corner radius
// 2 and shadow radius 4.
TEST(VideoView, SizeButtonFlipsTheModeAndTellsTheDelegate) {
    fnd::Bundle::setMainResourcePath("");
    auto video = std::make_shared<VideoView>(ui::Rect(0, 0, 320, 180));
    auto d = std::make_shared<RecordingVideoDelegate>();
    video->setDelegate(d);
    video->setupMinimizeLayout(VideoViewMinimizeLayoutConfiguration::layoutWithCornerRadius(2, 4, {0, 10}));
    video->layoutIfNeeded();
    EXPECT_EQ(video->frameSizeModeButton(), ui::Rect(320 - 42, 180 - 33, 39, 30));
    EXPECT_EQ(video->sizeModeButton().frame(), video->frameSizeModeButton());
    EXPECT_EQ(video->sizeModeButtonBackgroundView().frame(), video->frameSizeModeButton());
    // The player layer must be the first sublayer, beneath everything else in the view.
    EXPECT_EQ(video->layer().sublayers().front().get(), &video->playerLayer());
    EXPECT_EQ(video->layer().cornerRadius(), 2);
    EXPECT_EQ(video->layer().shadowRadius(), 4);
    EXPECT_EQ(video->sizeModeButton().currentImage(), ui::Image::named("ExpandButtonIcon"));

    // The first tap enters full mode, which drops the radius and shadow and swaps in the minimise
    // icon. The second tap restores radius 2. The delegate hears true, then false.
    video->sizeModeButton().sendActions(ui::TouchUpInside);
    EXPECT_TRUE(video->fullMode());
    EXPECT_EQ(video->layer().cornerRadius(), 0);
    EXPECT_EQ(video->layer().shadowRadius(), 0);
    EXPECT_EQ(video->sizeModeButton().currentImage(), ui::Image::named("MinimizeButtonIcon"));
    video->sizeModeButton().sendActions(ui::TouchUpInside);
    EXPECT_FALSE(video->fullMode());
    EXPECT_EQ(video->layer().cornerRadius(), 2);
    EXPECT_EQ(d->modes, (std::vector<bool>{true, false}));
}

// Every icon is rendered at 1x and 2x and compared with its bundled PNG. The pixel width must
// equal the point width times the scale.
TEST(IconArt, BundleImagesMatchTheirDrawings) {
    // The PNGs under resources/images are rendered from IconArt by larkspan-icons.
    for (const icons::Icon& icon : icons::all()) {
        for (int scale : {1, 2}) {
            // The macro is a string literal, so it concatenates with the path literal at compile
            // time.
            std::string path = LK_SOURCE_DIR "/resources/images/" + icons::fileName(icon, scale);
            auto drawn = icons::render(icon, scale);
            EXPECT_EQ(drawn->pixelWidth(), int(icon.size.width * scale));
            fnd::Status st = ui::SnapshotComparison::check(*drawn, path);
            // On failure the message names the file and the comparison error.
            EXPECT_TRUE(st.ok()) << path << ": " << (st.ok() ? "" : st.error().localizedDescription());
        }
    }
}

using OKAlert = apptest::AppFixture;

TEST_F(OKAlert, KeepsTitleAndMessageAndLooksUpOK) {
    launch();
    // The title looks like a key on purpose. Keeping it verbatim shows that titles are not looked
    // up.
    ShowOKAlert("LOOKS_LIKE_A_KEY", "Message as given", controller());
    // The clock is advanced so the animated presentation has run before the top controller is
    // read.
    clock.advance(1);
    auto* alert = dynamic_cast<ui::AlertController*>(ui::ViewController::topViewController());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "LOOKS_LIKE_A_KEY");
    EXPECT_EQ(alert->message(), "Message as given");
    ASSERT_EQ(alert->actions().size(), 1u);
    // Only the button title goes through the lookup.
    EXPECT_EQ(alert->actions()[0]->title(), LocalizedString("OK"));
    EXPECT_EQ(alert->actions()[0]->style(), ui::AlertAction::Style::Cancel);
}
