/*
 * Tests the pasteboard's stored contents: typed items written and read back, change counting and
 * notifications, file permissions, errors for missing types and for damaged or oversized files,
 * named boards, and sharing between processes. Each fixture test points the sandbox root and the
 * pasteboard storage directory into a fresh temporary directory in SetUp, then resets both in
 * TearDown. Cross-process tests start this same test binary again as a child, choosing one child
 * test and passing settings through environment variables. The child-only tests at the end skip
 * themselves unless their variable is set, so a normal run does nothing with them.
 */
#include "platform/ui/Pasteboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/testing/SelfSpawn.h"

namespace ui {
namespace {

// A custom type string, so the tests can store and ask for a type other than the built-in text,
// URL and image types.
const char* kAudioType = "com.larkspan.soundpaste";

class PasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The storage is moved into this test's temporary directory before any test body touches
        // the board, so each fixture test starts with no items and a change count of zero.
        fnd::FileManager::setSandboxRoot(dir / "sandbox");
        Pasteboard::setStorageDirectory(dir / "boards");
    }
    void TearDown() override {
        // Empty paths undo both overrides, so no later test inherits this test's temporary
        // directory.
        Pasteboard::setStorageDirectory("");
        fnd::FileManager::setSandboxRoot("");
    }
    // Root for both the sandbox and the board storage; `dir / "name"` forms a path inside it.
    lktest::TempDir dir;
    // The process-wide general pasteboard, held by reference: every fixture test uses this same
    // object, and only its storage location changes between tests.
    Pasteboard& board = Pasteboard::general();
};

TEST_F(PasteboardTest, TypedItemsRoundTripAndCountChanges) {
    EXPECT_EQ(board.numberOfItems(), 0u);
    EXPECT_EQ(board.changeCount(), 0);
    int posts = 0;
    // Counts the change notifications registered with this board as the object; the count is
    // compared with the change count at the end.
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(kPasteboardChangedNotification, &board,
                                                                      [&](const fnd::Notification&) { ++posts; });

    ASSERT_TRUE(board.setString("hello"));
    EXPECT_EQ(board.string(), "hello");
    // Each successful write raises the change count by exactly one: setString, setItems, setImage
    // and clear give 1, 2, 3 and 4.
    EXPECT_EQ(board.changeCount(), 1);

    fnd::Data audio{0, 1, 2, 255};
    ASSERT_TRUE(board.setItems({PasteboardItem{{kAudioType, audio}, {kPasteboardTypePlainText, {'x'}}},
                                PasteboardItem{{kPasteboardTypeURL, {'u'}}}}));
    EXPECT_EQ(board.changeCount(), 2);
    EXPECT_EQ(board.numberOfItems(), 2u);
    // types() lists each item's types in item order and, within an item, in the order given: the
    // audio and plain-text types of the first item, then the URL type of the second.
    EXPECT_EQ(board.types(), (std::vector<std::string>{kAudioType, kPasteboardTypePlainText, kPasteboardTypeURL}));
    auto got = board.data(kAudioType);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, audio);
    EXPECT_TRUE(board.containsType(kPasteboardTypeURL));

    // A 3 by 2 bitmap filled blue; reading it back checks that both the width and a pixel inside
    // it survive the round trip.
    BitmapContext ctx(Size{3, 2}, 1);
    ctx.setFillColor(Color::blue());
    ctx.fillRect({0, 0, 3, 2});
    ASSERT_TRUE(board.setImage(*ctx.makeImage()));
    auto image = board.image();
    ASSERT_TRUE(image);
    EXPECT_EQ((*image)->pixelWidth(), 3);
    EXPECT_EQ((*image)->pixel(1, 1), Color::blue());

    ASSERT_TRUE(board.clear());
    EXPECT_EQ(board.numberOfItems(), 0u);
    EXPECT_EQ(board.changeCount(), 4);
    // One notification per write: four writes give four posts, matching the change count.
    EXPECT_EQ(posts, 4);
    fnd::NotificationCenter::defaultCenter().removeObserver(token);

    struct stat st;
    // The backing file's permission bits must allow reading and writing by its owner only (mode
    // 0600).
    ASSERT_EQ(::stat(board.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "other users never read the pasteboard";
}

TEST_F(PasteboardTest, AskingForAnotherTypeIsAClearError) {
    ASSERT_TRUE(board.setString("just text"));
    // Asking for a type the board lacks gives an error, not empty data; the message names the
    // requested type and lists the stored types, or says the board is empty.
    auto got = board.data(kAudioType);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().domain(), kPasteboardErrorDomain);
    EXPECT_EQ(got.error().code(), Pasteboard::kNoItemOfType);
    EXPECT_EQ(got.error().localizedDescription(),
              "The pasteboard holds no item of type com.larkspan.soundpaste (it holds public.utf8-plain-text)");
    // image() also fails when the board holds only text.
    EXPECT_FALSE(board.image());
    ASSERT_TRUE(board.clear());
    EXPECT_EQ(board.data(kAudioType).error().localizedDescription(),
              "The pasteboard holds no item of type com.larkspan.soundpaste (it is empty)");
}

// Writes damaged contents straight into the backing file, bypassing the board; each read must then
// fail with kCorrupt, while string() reports nothing and numberOfItems() reports zero.
TEST_F(PasteboardTest, DamagedOrOversizedFilesReadAsEmptyWithAnError) {
    ASSERT_TRUE(board.setString("before"));
    const std::string file = board.path();
    struct Case {
        const char* what;
        std::string bytes;
    };
    // A text plist with the wrong shapes, random bytes, an empty file.
    std::vector<Case> cases{
        {"garbage", "not a property list at all \x01\x02"},
        {"empty", ""},
        {"wrong root", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
        {"string item",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>changeCount</key><integer>3</integer>"
         "<key>items</key><array><dict><key>public.utf8-plain-text</key><string>x</string></dict></array></dict>"
         "</plist>"},
        {"negative count",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>changeCount</key><integer>-1</integer>"
         "<key>items</key><array/></dict></plist>"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Truncating on open replaces the whole file for each case, so no case reads bytes left
        // over from the one before.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        auto items = board.items();
        ASSERT_FALSE(items);
        EXPECT_EQ(items.error().code(), Pasteboard::kCorrupt);
        EXPECT_FALSE(board.string());
        EXPECT_EQ(board.numberOfItems(), 0u);
    }
    // A file larger than any pasteboard (sparse: no disk is used) is not read.
    ASSERT_EQ(::truncate(file.c_str(), off_t(Pasteboard::kMaxBytes + 1)), 0);
    // truncate() grows the file to one byte over kMaxBytes; the read must refuse it with
    // kTooLarge.
    EXPECT_EQ(board.items().error().code(), Pasteboard::kTooLarge);
    // Writing again recovers.
    ASSERT_TRUE(board.setString("after"));
    EXPECT_EQ(board.string(), "after");
}

// withName() returns the same object for the same name, keeps a separate store for each name, and
// returns null for an empty name, a path separator, a parent-directory part, a leading dot or a
// space.
TEST_F(PasteboardTest, NamedPasteboardsAreSeparateAndNamesAreChecked) {
    auto a = Pasteboard::withName("com.example.one");
    auto b = Pasteboard::withName("com.example.two");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Pasteboard::withName("com.example.one"), a);
    ASSERT_TRUE(a->setString("one"));
    EXPECT_FALSE(b->string());
    for (const char* bad : {"", "../escape", "a/b", ".hidden", "white space"})
        EXPECT_EQ(Pasteboard::withName(bad), nullptr) << bad;
}

// A plain test, not a fixture test, so no storage override is in place and the child resolves the
// directory itself from XDG_RUNTIME_DIR, adding the fixed subpath checked at the end.
TEST(PasteboardStorage, RuntimeDirectoryWhenThereIsOne) {
    // Resolution follows the environment (checked in a child process, which owns its own
    // environment; see PasteboardChild.ReportDirectory).
    lktest::TempDir runtime;
    lktest::TempDir out;
    pid_t pid = lktest::spawnSelf("PasteboardChild.ReportDirectory",
                                  {{"XDG_RUNTIME_DIR", runtime.path()}, {"LK_CHILD_OUT", out / "dir.txt"}});
    ASSERT_GT(pid, 0);
    // The child must exit with status zero before the file it wrote is read.
    ASSERT_EQ(lktest::waitExit(pid), 0);
    std::ifstream in(out / "dir.txt");
    std::string reported;
    std::getline(in, reported);
    EXPECT_EQ(reported, runtime.path() + "/larkspan/pasteboards");
}

// An item written by another process is read here: the child takes the runtime directory
// from its environment, this process is pointed at the same place.
TEST_F(PasteboardTest, ItemWrittenByAnotherProcessIsReadHere) {
    lktest::TempDir runtime;
    // Points this process at the same directory the child derives from XDG_RUNTIME_DIR, replacing
    // the location SetUp chose.
    Pasteboard::setStorageDirectory(runtime.path() + "/larkspan/pasteboards");
    ASSERT_TRUE(board.setString("stale"));
    int64_t before = board.changeCount();

    pid_t pid = lktest::spawnSelf("PasteboardChild.WriteAudio", {{"XDG_RUNTIME_DIR", runtime.path()},
                                                                 {"LK_CHILD_PASTE", "1"}});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(lktest::waitExit(pid), 0);

    // The child runs in a fresh process, yet the count must rise by exactly one from this
    // process's value, so the count is carried in the shared file.
    EXPECT_EQ(board.changeCount(), before + 1);
    auto audio = board.data(kAudioType);
    ASSERT_TRUE(audio) << audio.error().description();
    fnd::Data expected;
    // Rebuilds the child's 100000-byte pattern: byte i is i*7 truncated to 8 bits, e.g. i=37 gives
    // 259, stored as 3.
    for (int i = 0; i < 100000; ++i) expected.push_back(uint8_t(i * 7));
    EXPECT_EQ(*audio, expected);
    // string() finds the plain-text item even though it is the second item, after the audio item.
    EXPECT_EQ(board.string(), "title=Song");
}

// Processes appending at the same time lose nothing: every read-modify-write is coordinated.
TEST_F(PasteboardTest, ConcurrentAppendsFromSeveralProcessesAreAllKept) {
    // Three children each add 15 single-item entries while this process adds 15 of its own, all to
    // the same file at the same time.
    const int kChildren = 3, kEach = 15;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c)
        pids.push_back(lktest::spawnSelf("PasteboardChild.Append",
                                         {{"LK_CHILD_APPEND_DIR", dir / "boards"}, {"LK_CHILD_ID", std::to_string(c)},
                                          {"LK_CHILD_COUNT", std::to_string(kEach)}}));
    for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(board.addItems({PasteboardItem{{kPasteboardTypePlainText, {'p'}}}}));
    for (pid_t p : pids) EXPECT_EQ(lktest::waitExit(p), 0);

    auto items = board.items();
    ASSERT_TRUE(items);
    // 4 writers times 15 gives 60 items and a count of 60; a lost update would leave both lower.
    EXPECT_EQ(items->size(), size_t((kChildren + 1) * kEach));
    EXPECT_EQ(board.changeCount(), (kChildren + 1) * kEach);
    std::map<char, int> perWriter;
    // The first byte of each item's first type marks its writer: 'p' for this process, '0' to '2'
    // for the children.
    for (auto& item : *items) perWriter[char(item.at(0).second.at(0))]++;
    EXPECT_EQ(perWriter['p'], kEach);
    for (int c = 0; c < kChildren; ++c) EXPECT_EQ(perWriter[char('0' + c)], kEach);
}

// --- child processes (skipped in a normal run)

TEST(PasteboardChild, ReportDirectory) {
    const char* out = std::getenv("LK_CHILD_OUT");
    // Runs only when spawned with LK_CHILD_OUT; it writes the resolved storage directory for the
    // parent to compare.
    if (!out) GTEST_SKIP() << "runs as a child process only";
    std::ofstream(out) << Pasteboard::storageDirectory() << "\n";
}

TEST(PasteboardChild, WriteAudio) {
    if (!std::getenv("LK_CHILD_PASTE")) GTEST_SKIP() << "runs as a child process only";
    fnd::Data audio;
    for (int i = 0; i < 100000; ++i) audio.push_back(uint8_t(i * 7));
    // Writes at the default location, which this child resolves from XDG_RUNTIME_DIR; the parent
    // has its storage directory set to match.
    ASSERT_TRUE(Pasteboard::general().setItems(
        {PasteboardItem{{kAudioType, audio}}, PasteboardItem{{kPasteboardTypePlainText, {'t', 'i', 't', 'l', 'e', '=',
                                                                                         'S', 'o', 'n', 'g'}}}}));
}

TEST(PasteboardChild, Append) {
    const char* dir = std::getenv("LK_CHILD_APPEND_DIR");
    if (!dir) GTEST_SKIP() << "runs as a child process only";
    Pasteboard::setStorageDirectory(dir);
    // Child id 0, 1 or 2 becomes the character '0', '1' or '2', the one byte of every item this
    // child adds.
    char id = char('0' + std::atoi(std::getenv("LK_CHILD_ID")));
    int count = std::atoi(std::getenv("LK_CHILD_COUNT"));
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(Pasteboard::general().addItems({PasteboardItem{{kPasteboardTypePlainText, {uint8_t(id)}}}}));
}

}  // namespace
}  // namespace ui
