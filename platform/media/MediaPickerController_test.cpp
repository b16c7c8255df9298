/*
 * Tests the picker against a real scanned library built from a temporary music folder. The suite
 * writes the files once: three tagged songs on two albums, one untagged song and one music video.
 * Each test opens a fresh library over that folder, scans it, presents the picker from a root
 * controller in a window, and drives it with simulated taps on a virtual clock. Watcher records
 * what the delegate hears and whether the picker was still presented at that moment.
 */
#include "platform/media/MediaPickerController.h"

#include <gtest/gtest.h>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/StableHash.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/testing/MusicFolderFixtures.h"
#include "platform/ui/Button.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationBar.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace media {
namespace {

using audio::testing::TempDir;

struct Watcher : MediaPickerDelegate {
    std::vector<std::vector<MediaItemPtr>> picks;
    int cancels = 0;
    bool presentedWhenTold = true;
    void didPickMediaItems(MediaPickerController& p, const std::vector<MediaItemPtr>& items) override {
        picks.push_back(items);
        // Lets tests check that the answer arrives only after the picker has been dismissed.
        presentedWhenTold = p.presentingViewController() != nullptr;
    }
    void didCancel(MediaPickerController& p) override {
        ++cancels;
        presentedWhenTold = p.presentingViewController() != nullptr;
    }
};

// Formats each shown album as its title, a colon and its song titles. Example: "Blue: Dawn Tide",
// or ": Sketch" for the album with an empty title.
std::vector<std::string> sectionTitles(MediaPickerController& picker) {
    std::vector<std::string> out;
    for (const auto& album : picker.shownAlbums()) {
        std::string line = album.title + ":";
        for (const auto& item : album.items) line += " " + item->title;
        out.push_back(line);
    }
    return out;
}

class MediaPicker : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir;
        const std::string m = folder_->file("Music");
        ASSERT_TRUE(testing::makeSong(
            m + "/b1.mp3", {{"title", "Tide"}, {"album", "Blue"}, {"artist", "Band"}, {"track", "2"}}));
        ASSERT_TRUE(testing::makeSong(
            m + "/b2.mp3", {{"title", "Dawn"}, {"album", "Blue"}, {"artist", "Band"}, {"track", "1"}}));
        ASSERT_TRUE(testing::makeSong(
            m + "/r1.mp3", {{"title", "Ember"}, {"album", "Red"}, {"artist", "Öland"}, {"track", "1"}}));
        // Has no album tag, so it appears under an empty album title.
        ASSERT_TRUE(testing::makeSong(m + "/loose.mp3", {{"title", "Sketch"}}));
        // Shares album and artist with the Blue songs but is a video, so it is hidden under the
        // default audio-only mask.
        ASSERT_TRUE(
            testing::makeVideo(m + "/clip.mp4", {{"title", "Live"}, {"album", "Blue"}, {"artist", "Band"}}));
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        // Each test builds a new library from the same folder, so changes to the picker's settings
        // do not carry over.
        auto opened = MediaLibrary::open(folder_->file("Music"), ":memory:");
        ASSERT_TRUE(opened.ok());
        library = *opened;
        ASSERT_TRUE(library->scan().ok());
        window = std::make_shared<ui::Window>(ui::Rect{0, 0, 1024, 768});
        root = std::make_shared<ui::ViewController>();
        ui::ViewController::setRootViewController(*window, root);
        window->makeKeyAndVisible();
        clock.runUntilIdle();
        picker = std::make_shared<MediaPickerController>(library);
        picker->setDelegate(watcher);
        root->presentViewController(picker, true);
        // Advances the clock so the animated presentation finishes before the test body runs.
        clock.advance(1);
    }
    void TearDown() override {
        // Clearing the root controller and the touch dispatcher keeps windows and touch state from
        // leaking into the next test.
        ui::ViewController::setRootViewController(*window, nullptr);
        ui::TouchDispatcher::shared().reset();
    }
    void tapItem(const std::string& file) {
        // Finds the row by the stable hash of the song's full path, which the test uses as the
        // persistentID.
        auto ip = picker->indexPathForItem(fnd::stableHash(folder_->file("Music/" + file)));
        ASSERT_TRUE(ip) << file;
        // Scrolling and laying out make sure a cell exists for the row before it is tapped.
        picker->tableView()->scrollToRow(*ip, ui::TableView::ScrollPosition::None, false);
        window->layoutIfNeeded();
        ui::TableViewCell* cell = picker->tableView()->cellForRow(*ip);
        ASSERT_NE(cell, nullptr);
        input.tap(*cell);
    }

    static TempDir* folder_;
    dispatch::VirtualClock clock;
    ui::InputSimulator input{&clock};
    std::shared_ptr<MediaLibrary> library;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ViewController> root;
    std::shared_ptr<MediaPickerController> picker;
    std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
};
TempDir* MediaPicker::folder_ = nullptr;

TEST_F(MediaPicker, ListsSongsByAlbumAndATapPicksOneAfterClosing) {
    EXPECT_EQ(root->presentedViewController(), picker.get());
    EXPECT_EQ(sectionTitles(*picker),
              (std::vector<std::string>{"Blue: Dawn Tide", "Red: Ember", ": Sketch"}));
    ui::TableView& table = *picker->tableView();
    ASSERT_EQ(table.numberOfSections(), 3);
    EXPECT_EQ(picker->titleForHeader(table, 0), "Blue \u2014 Band");
    EXPECT_EQ(picker->titleForHeader(table, 2), "Unknown Album");
    window->layoutIfNeeded();
    ui::TableViewCell* first = table.cellForRow({0, 0});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->textLabel().text(), "Dawn");
    ASSERT_NE(first->detailTextLabel(), nullptr);
    EXPECT_EQ(first->detailTextLabel()->text(), "Band \u00b7 0:00");

    tapItem("b1.mp3");
    // Right after the tap, the dismissal is still animating, so the delegate has not been told
    // yet; advancing the clock lets it finish.
    EXPECT_TRUE(watcher->picks.empty()) << "told once the picker has gone";
    clock.advance(1);
    ASSERT_EQ(watcher->picks.size(), 1u);
    ASSERT_EQ(watcher->picks[0].size(), 1u) << "one song at a time";
    EXPECT_EQ(watcher->picks[0][0]->title, "Tide");
    EXPECT_FALSE(watcher->presentedWhenTold);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(watcher->cancels, 0);
}

TEST_F(MediaPicker, MusicVideosOnlyWhenAskedFor) {
    EXPECT_EQ(picker->mediaTypes(), MediaTypeAnyAudio);
    picker->setMediaTypes(MediaTypeAny);
    EXPECT_EQ(sectionTitles(*picker),
              (std::vector<std::string>{"Blue: Live Dawn Tide", "Red: Ember", ": Sketch"}));
    picker->setMediaTypes(MediaTypeAnyVideo);
    EXPECT_EQ(sectionTitles(*picker), (std::vector<std::string>{"Blue: Live"}));
}

TEST_F(MediaPicker, CancelClosesAndTellsTheDelegate) {
    ui::Button* cancel = picker->bar()->leftButtons().at(0).get();
    input.tap(*cancel);
    clock.advance(1);
    EXPECT_EQ(watcher->cancels, 1);
    EXPECT_TRUE(watcher->picks.empty());
    EXPECT_FALSE(watcher->presentedWhenTold);
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(MediaPicker, TypingInTheSearchFieldFiltersSongsAndAlbums) {
    ui::TextField& field = *picker->searchField();
    input.tap(field);
    // "EMB" matches "Ember" only through case folding.
    field.insertText("EMB");
    EXPECT_EQ(picker->searchText(), "EMB");
    EXPECT_EQ(sectionTitles(*picker), (std::vector<std::string>{"Red: Ember"}));
    field.deleteBackward();
    field.deleteBackward();
    field.deleteBackward();
    // Deleting all three characters leaves an empty search, which matches every item.
    EXPECT_EQ(sectionTitles(*picker).size(), 3u) << "an empty search shows everything";

    struct Case {
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"blue", {"Blue: Dawn Tide"}},  // album title
        {"band", {"Blue: Dawn Tide"}},  // artist
        {"öLAND", {"Red: Ember"}},      // artist, beyond ASCII
        {"  sketch ", {": Sketch"}},    // blanks around the text
        {"nothing like it", {}},
    };
    for (const Case& c : cases) {
        picker->setSearchText(c.text);
        EXPECT_EQ(sectionTitles(*picker), c.expected) << c.text;
        // setSearchText also writes the text into the field, including the blanks around it.
        EXPECT_EQ(field.text(), c.text);
    }
    // Nothing matches: one row says so and cannot be picked.
    window->layoutIfNeeded();
    ASSERT_EQ(picker->tableView()->numberOfRows(0), 1);
    ui::TableViewCell* row = picker->tableView()->cellForRow({0, 0});
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->textLabel().text(), MediaPickerController::kEmptyText);
    // The placeholder row cannot be selected, so no pick is reported and the picker stays on
    // screen.
    input.tap(*row);
    clock.advance(1);
    EXPECT_TRUE(watcher->picks.empty());
    EXPECT_EQ(root->presentedViewController(), picker.get());
}

TEST_F(MediaPicker, FollowsTheLibraryWhenAScanChangesIt) {
    picker->setSearchText("e");
    ASSERT_TRUE(testing::makeSong(folder_->file("Music/new.mp3"),
                                  {{"title", "Echo"}, {"album", "Green"}, {"artist", "Band"}}));
    ASSERT_TRUE(library->scan().ok());
    clock.runUntilIdle();
    // The new file is removed again because the folder is shared by the whole suite, and later
    // tests expect the original five files.
    std::filesystem::remove(folder_->file("Music/new.mp3"));
    // Blue, Red and Sketch stay because each has an "e" in its album or song title.
    EXPECT_EQ(sectionTitles(*picker),
              (std::vector<std::string>{"Blue: Dawn Tide", "Green: Echo", "Red: Ember", ": Sketch"}));
    EXPECT_EQ(picker->searchText(), "e") << "the search stays";
}

}  // namespace
}  // namespace media
