/*
 * Tests the document picker against a throwaway home folder and sandbox. SetUp writes a desktop
 * user-folders list that points music at Tunes and videos at Films, lays out a few files around
 * them, and shows a root controller in a key window. TearDown clears both overrides and the shared
 * touch dispatcher so that no test sees another's state. The helpers drive the picker the way a
 * user would: they tap a listed row through the input simulator, or type into the path field and
 * press Return. Each step advances the virtual clock so that presentation, dismissal and delegate
 * calls run before the checks.
 */
#include "platform/ui/DocumentPicker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/DocumentMenu.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationBar.h"
#include "platform/ui/TextField.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/UserDirectories.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/SelfSpawn.h"

namespace ui {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first, so one call can write a nested path such as home +
// "/Tunes/Sub/c.mp3"; the stream is a temporary, so the file is closed before the statement ends.
void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One object serves as both the menu's delegate and the picker's; picked keeps only the latest
// list of URLs, while cancelled and menuCancelled count calls.
struct Watcher : DocumentMenuDelegate, DocumentPickerDelegate {
    std::shared_ptr<DocumentPicker> picker;
    std::vector<std::string> picked;
    int cancelled = 0;
    int menuCancelled = 0;
    void documentMenuDidPickDocumentPicker(DocumentMenu&, std::shared_ptr<DocumentPicker> p) override { picker = p; }
    void actionMenuWasCancelled(ActionMenu&) override { ++menuCancelled; }
    void documentPickerDidPick(DocumentPicker&, const std::vector<std::string>& urls) override { picked = urls; }
    void documentPickerWasCancelled(DocumentPicker&) override { ++cancelled; }
};

class PickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path() + "/home";
        write(home + "/.config/user-dirs.dirs",
              "# written by the desktop\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\nXDG_VIDEOS_DIR=\"$HOME/Films\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
        // Tunes gets one audio file, one text file, one hidden audio file, a Sub folder with a
        // song and an empty Gone folder; opening for audio therefore lists Gone, Sub, a.m4a.
        write(home + "/Tunes/a.m4a", "song a");
        write(home + "/Tunes/b.txt", "notes");
        write(home + "/Tunes/.hidden.mp3", "hidden");
        write(home + "/Tunes/Sub/c.mp3", "song c");
        fs::create_directories(home + "/Tunes/Gone");
        write(home + "/Films/clip.mp4", "video");
        write(home + "/Documents/export.m4a", "older export");
        UserDirectories::setHomeOverride(home);
        fnd::FileManager::setSandboxRoot(dir.path() + "/sandbox");

        window = std::make_shared<Window>(Rect{0, 0, 1024, 768});
        root = std::make_shared<ViewController>();
        ViewController::setRootViewController(*window, root);
        window->makeKeyAndVisible();
        // Lets the window finish showing before any test presents onto root.
        clock.runUntilIdle();
    }
    void TearDown() override {
        ViewController::setRootViewController(*window, nullptr);
        UserDirectories::setHomeOverride("");
        fnd::FileManager::setSandboxRoot("");
        // The dispatcher is shared across tests, so touches and recognizers left from this window
        // must not reach the next test.
        TouchDispatcher::shared().reset();
    }
    std::vector<std::string> names(const DocumentPicker& p) {
        std::vector<std::string> out;
        for (auto& e : p.entries()) out.push_back(e.name);
        return out;
    }
    void tapRowNamed(DocumentPicker& p, const std::string& name) {
        auto ip = p.indexPathForName(name);
        ASSERT_TRUE(ip) << name;
        // Scrolling first puts the row on screen, so cellForRow has a cell to hand back for the
        // tap.
        p.tableView()->scrollToRow(*ip, TableView::ScrollPosition::None, false);
        TableViewCell* cell = p.tableView()->cellForRow(*ip);
        ASSERT_NE(cell, nullptr);
        input.tap(*cell);
    }

    // Types `path` into the picker's path field and presses Return, as the user does.
    void typePath(DocumentPicker& p, const std::string& path) {
        TextField& field = *p.pathField();
        input.tap(field);
        while (!field.text().empty()) input.key(Key::Backspace);
        for (char c : path) {
            KeyEvent k;
            k.text = std::string(1, c);
            input.key(k);
        }
        input.key(Key::Return);
        // Gives the Return's handling time to run, which may move to a folder or pick a file.
        clock.advance(0.1);
    }

    lktest::TempDir dir;
    std::string home;
    dispatch::VirtualClock clock;
    InputSimulator input{&clock};
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> root;
    std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
};

// Downloads is absent from the list and has no folder of its own, so it resolves to nothing; a
// picker that asks only for movies starts in the videos folder.
TEST_F(PickerTest, UserFoldersComeFromTheDesktopsListWhenTheyExist) {
    EXPECT_EQ(UserDirectories::directory(UserDirectories::Kind::Music), home + "/Tunes");
    EXPECT_EQ(UserDirectories::directory(UserDirectories::Kind::Videos), home + "/Films");
    // "$HOME/" means unset: the usual folder is taken when it exists.
    EXPECT_EQ(UserDirectories::directory(UserDirectories::Kind::Documents), home + "/Documents");
    EXPECT_EQ(UserDirectories::directory(UserDirectories::Kind::Downloads), std::nullopt);
    EXPECT_EQ(DocumentPicker::startingDirectory(DocumentPicker::Mode::Import, {"public.movie"}), home + "/Films");
}

TEST_F(PickerTest, TypesDecideWhichFilesAreListed) {
    struct Case {
        const char* file;
        std::vector<std::string> types;
        bool listed;
    };
    // Extensions match regardless of case (x.M4A); audiovisual content takes audio as well as
    // video; public.item takes anything; a name with no extension or an unknown type never
    // matches.
    for (const Case& c : std::vector<Case>{{"x.M4A", {"public.audio"}, true},
                                           {"x.mp4", {"public.audio"}, false},
                                           {"x.mp4", {"public.movie"}, true},
                                           {"x.mov", {"public.audiovisual-content"}, true},
                                           {"x.flac", {"public.audiovisual-content"}, true},
                                           {"x.txt", {"public.audio", "public.video"}, false},
                                           {"x.txt", {"public.item"}, true},
                                           {"noext", {"public.audio"}, false},
                                           {"x.m4a", {"com.example.unknown"}, false}})
        EXPECT_EQ(DocumentPicker::matches(c.file, c.types), c.listed) << c.file;
}

// The import flow: the menu's browse entry gives a picker, which starts in the music
// folder; touches open a folder and pick a file, which arrives as a copy in the sandbox.
TEST_F(PickerTest, FileChosenByTouchesArrivesAsACopy) {
    auto anchor = std::make_shared<View>(Rect{20, 20, 80, 44});
    root->view()->addSubview(anchor);
    auto menu = std::make_shared<DocumentMenu>(
        std::vector<std::string>{"public.audio", "public.video", "public.audiovisual-content"},
        DocumentPicker::Mode::Import);
    int music = 0;
    menu->addOption("Music Library", nullptr, ActionMenu::Order::First, [&] { ++music; });
    menu->setDocumentDelegate(watcher);
    menu->popoverPresentation().sourceView = anchor;
    root->presentViewController(menu, true);
    clock.advance(1);
    // options() holds only the added option; the browse entry sits at row 1, after the option that
    // was added first.
    ASSERT_EQ(menu->options().size(), 1u);
    ASSERT_NE(menu->rowForOption(1), nullptr);
    EXPECT_EQ(menu->rowForOption(1)->accessibilityLabel(), DocumentMenu::kBrowseTitle);
    input.tap(*menu->rowForOption(1));
    clock.advance(1);
    ASSERT_TRUE(watcher->picker);
    // Tapping browse hands over a picker without running the other option's handler.
    EXPECT_EQ(music, 0);

    auto picker = watcher->picker;
    // The menu's document delegate does not carry over to the picker, so the picker is given its
    // own.
    picker->setDelegate(watcher);
    root->presentViewController(picker, true);
    clock.advance(1);
    EXPECT_EQ(picker->directory(), home + "/Tunes");
    // Folders come before files and names are sorted; b.txt is dropped by the type filter and
    // .hidden.mp3 because it is hidden.
    EXPECT_EQ(names(*picker), (std::vector<std::string>{"Gone", "Sub", "a.m4a"}));
    EXPECT_EQ(picker->bar()->topItem()->title(), "Tunes");

    tapRowNamed(*picker, "Sub");
    EXPECT_EQ(picker->directory(), home + "/Tunes/Sub");
    EXPECT_EQ(names(*picker), (std::vector<std::string>{"c.mp3"}));
    tapRowNamed(*picker, "c.mp3");
    // The delegate hears of the pick only once the picker has been dismissed, so nothing arrives
    // until the clock moves on.
    EXPECT_TRUE(watcher->picked.empty()) << "told once the picker has gone";
    clock.advance(1);
    ASSERT_EQ(watcher->picked.size(), 1u);
    // Import hands over a copy with the same name in the incoming folder, not the file that was
    // tapped.
    std::string copy = DocumentPicker::incomingDirectory() + "/c.mp3";
    EXPECT_EQ(watcher->picked[0], fnd::URL::fileURL(copy).absoluteString());
    EXPECT_EQ(slurp(copy), "song c");
    EXPECT_EQ(slurp(home + "/Tunes/Sub/c.mp3"), "song c") << "the original stays";
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(PickerTest, UnreadableFolderSaysWhyAndThePickerStaysUsable) {
    auto picker = DocumentPicker::forOpening({"public.audio"});
    picker->setDelegate(watcher);
    root->presentViewController(picker, false);
    clock.advance(1);
    // The folder goes away after it was listed (another program deleted it).
    fs::remove(home + "/Tunes/Gone");
    tapRowNamed(*picker, "Gone");
    ASSERT_TRUE(picker->directoryError());
    EXPECT_EQ(picker->directoryError()->code(), ENOENT);
    EXPECT_EQ(picker->directory(), home + "/Tunes/Gone");
    // The single row explains that the folder is missing; there are no entries to pick.
    ASSERT_EQ(picker->tableView()->numberOfRows(0), 1);
    // Layout creates the visible cells, so the explanation row can be read back.
    window->layoutIfNeeded();
    TableViewCell* row = picker->tableView()->cellForRow({0, 0});
    ASSERT_NE(row, nullptr);
    // A folder that is not there is an empty place with a way on, not a fault.
    EXPECT_EQ(row->textLabel().text(), "There is no \u201cGone\u201d folder");
    EXPECT_EQ(row->detailTextLabel()->text(), DocumentPicker::kMissingFolderHint);
    EXPECT_EQ(row->textLabel().textColor(), Color::gray());
    input.tap(*row);  // nothing to pick there
    EXPECT_TRUE(watcher->picked.empty());

    // A folder without read permission (only meaningful when not running as root).
    fs::create_directories(home + "/Tunes/Locked");
    ::chmod((home + "/Tunes/Locked").c_str(), 0);
    picker->goUp();
    EXPECT_EQ(picker->directory(), home + "/Tunes");
    EXPECT_FALSE(picker->directoryError());
    bool readable = picker->showDirectory(home + "/Tunes/Locked");
    if (::geteuid() != 0) {
        EXPECT_FALSE(readable);
        EXPECT_EQ(picker->directoryError()->code(), EACCES);
    }
    ::chmod((home + "/Tunes/Locked").c_str(), 0755);

    picker->showDirectory(home + "/Tunes");
    // Cancel is the first of the bar's left buttons.
    Button* cancel = picker->bar()->leftButtons().at(0).get();
    input.tap(*cancel);
    clock.advance(1);
    EXPECT_EQ(watcher->cancelled, 1);
    EXPECT_TRUE(watcher->picked.empty());
}

TEST_F(PickerTest, ExportCopiesIntoTheChosenFolderWithoutOverwriting) {
    write(dir.path() + "/sandbox/Library/Caches/LarkspanExport/export.m4a", "new export");
    std::string source = dir.path() + "/sandbox/Library/Caches/LarkspanExport/export.m4a";
    auto picker = DocumentPicker::forExporting({fnd::URL::fileURL(source).absoluteString()});
    picker->setDelegate(watcher);
    root->presentViewController(picker, false);
    clock.advance(1);
    // With the music folder present, an export picker starts there, as an opening picker does.
    EXPECT_EQ(picker->directory(), home + "/Tunes") << "saving starts where music lives";
    // "~" stands for home, so this goes to home + "/Documents".
    typePath(*picker, "~/Documents");
    EXPECT_EQ(picker->directory(), home + "/Documents");
    ASSERT_EQ(picker->entries().size(), 1u);
    // Documents holds just export.m4a, shown so the user can see the name is taken.
    EXPECT_FALSE(picker->entries()[0].selectable) << "files are shown, not picked, when exporting";
    ASSERT_EQ(picker->bar()->rightButtons().size(), 1u);
    // When exporting, the bar's only right button is Save.
    input.tap(*picker->bar()->rightButtons()[0]);
    clock.advance(1);
    ASSERT_EQ(watcher->picked.size(), 1u);
    // export.m4a is already taken, so the copy gets " 2" before its extension and the older file
    // stays untouched.
    EXPECT_EQ(watcher->picked[0], fnd::URL::fileURL(home + "/Documents/export 2.m4a").absoluteString());
    EXPECT_EQ(slurp(home + "/Documents/export 2.m4a"), "new export");
    EXPECT_EQ(slurp(home + "/Documents/export.m4a"), "older export");
    EXPECT_EQ(slurp(source), "new export") << "an export copies";
    // The next picker starts where this one saved.
    EXPECT_EQ(DocumentPicker::startingDirectory(DocumentPicker::Mode::Import, {"public.audio"}), home + "/Documents");
}

TEST_F(PickerTest, StartsInTheMusicFolderThenWhereAFileWasLastPickedAndGoesWhereATypedPathSays) {
    auto picker = DocumentPicker::forOpening({"public.audio"});
    picker->setDelegate(watcher);
    root->presentViewController(picker, false);
    clock.advance(1);
    EXPECT_EQ(picker->directory(), home + "/Tunes");
    EXPECT_EQ(picker->pathField()->text(), home + "/Tunes") << "the field shows the folder";

    // Typed paths that go nowhere say why and leave the picker where it was.
    for (const char* nowhere : {"/no/such/folder", "b.txt"}) {
        SCOPED_TRACE(nowhere);
        typePath(*picker, nowhere);
        clock.advance(1);
        auto* alert = dynamic_cast<AlertController*>(picker->presentedViewController());
        ASSERT_NE(alert, nullptr);
        input.key(Key::Escape);
        clock.advance(1);
        EXPECT_EQ(picker->presentedViewController(), nullptr);
        EXPECT_EQ(picker->directory(), home + "/Tunes");
        EXPECT_EQ(picker->pathField()->text(), home + "/Tunes");
    }
    // A folder, then a file relative to it, typed: the file is picked.
    typePath(*picker, "Sub");
    EXPECT_EQ(picker->directory(), home + "/Tunes/Sub");
    typePath(*picker, "c.mp3");
    clock.advance(1);
    ASSERT_EQ(watcher->picked.size(), 1u);
    // The URL handed over points to the imported copy, so reading its path gives the song's text.
    EXPECT_EQ(slurp(fnd::URL::parse(watcher->picked[0])->path()), "song c");

    // The next picker, for opening or for saving, starts in that folder while it exists.
    EXPECT_EQ(DocumentPicker::startingDirectory(DocumentPicker::Mode::Import, {"public.audio"}), home + "/Tunes/Sub");
    EXPECT_EQ(DocumentPicker::startingDirectory(DocumentPicker::Mode::ExportToService, {}), home + "/Tunes/Sub");
    fs::remove_all(home + "/Tunes/Sub");
    // Once the remembered folder is gone, the picker falls back to the music folder.
    EXPECT_EQ(DocumentPicker::startingDirectory(DocumentPicker::Mode::Import, {"public.audio"}), home + "/Tunes");
}

}  // namespace
}  // namespace ui
