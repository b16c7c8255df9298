/*
 * Exercises the media library end to end against real files in temporary folders. A fixture builds
 * a tagged music folder once per suite and copies it for each test; tests then open a library with
 * an on-disk SQLite index, scan, and check items, album order, incremental rescans and change
 * notifications. Robustness tests fill a folder with broken files, non-songs and tricky links and
 * expect only the real songs to be indexed. Other tests cover damaged indexes, the choice of
 * default folder and authorisation. Where delivery is asynchronous, a dispatch::VirtualClock holds
 * queued work until the test calls runUntilIdle.
 */
#include "platform/media/MediaLibrary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/StableHash.h"
#include "platform/media/Artwork.h"
#include "platform/media/testing/MusicFolderFixtures.h"
#include "platform/ui/UserDirectories.h"

namespace media {
namespace {

namespace fs = std::filesystem;
using audio::testing::TempDir;
using testing::makeSong;
using Status = MediaLibrary::AuthorizationStatus;

// Keeps the items' order, so ordering checks can compare plain string vectors.
std::vector<std::string> titles(const std::vector<MediaItemPtr>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i->title);
    return out;
}

// The index is always dir/index.sqlite, so two calls with the same dir share one index file. On
// failure this records a test failure with the error's description and returns null, so callers
// assert on the pointer before using it.
std::shared_ptr<MediaLibrary> openLibrary(const TempDir& dir, const std::string& music = "Music") {
    auto library = MediaLibrary::open(dir.file(music), dir.file("index.sqlite"));
    EXPECT_TRUE(library.ok()) << (library.ok() ? "" : library.error().description());
    return library.ok() ? *library : nullptr;
}

// Creates any missing parent folders first, then writes the bytes verbatim in binary mode; an
// empty string gives a zero-length file.
void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Two albums and a loose song, with the tags the library reads.
class MusicFolder : public ::testing::Test {
  protected:
    // Making songs is the costly part, so they are made once for the suite and copied per test in
    // SetUp. There are seven in all (four for Blue, two for Anthology, one loose), and the scan
    // counts below rely on that. The trailing true on c.mp3 gives it the picture that the artwork
    // checks expect.
    static void SetUpTestSuite() {
        folder_ = new TempDir;
        const std::string music = folder_->file("Music");
        // Album "Blue" by "Band": two discs, out of order on disk, and two songs that
        // share disc 1 track 2 (the title decides between them).
        ASSERT_TRUE(makeSong(music + "/Band/Blue/c.mp3",
                             {{"title", "Second"},
                              {"album", "Blue"},
                              {"artist", "Band"},
                              {"track", "2/3"},
                              {"disc", "1/2"},
                              {"TBPM", "121"}},
                             true));
        ASSERT_TRUE(makeSong(music + "/Band/Blue/a.mp3", {{"title", "Opening"},
                                                          {"album", "Blue"},
                                                          {"artist", "Band"},
                                                          {"track", "1/3"},
                                                          {"disc", "1/2"}}));
        // b.flac has bare "2" and "1" without totals but the same disc 1, track 2 as c.mp3, so
        // only the title separates them: "Also Second" sorts before "Second".
        ASSERT_TRUE(makeSong(music + "/Band/Blue/b.flac", {{"title", "Also Second"},
                                                           {"album", "Blue"},
                                                           {"artist", "Band"},
                                                           {"track", "2"},
                                                           {"disc", "1"}}));
        ASSERT_TRUE(makeSong(
            music + "/Band/Blue/d.ogg",
            {{"title", "Encore"}, {"album", "Blue"}, {"artist", "Band"}, {"track", "1/1"}, {"disc", "2/2"}}));
        // Album "Anthology": a compilation whose album artist holds its songs together.
        ASSERT_TRUE(makeSong(music + "/Various/x.m4a", {{"title", "Guest One"},
                                                        {"album", "Anthology"},
                                                        {"artist", "Singer"},
                                                        {"album_artist", "Various Artists"},
                                                        {"track", "1/2"}}));
        ASSERT_TRUE(makeSong(music + "/Various/y.mp3", {{"title", "Guest Two"},
                                                        {"album", "Anthology"},
                                                        {"artist", "Drummer"},
                                                        {"album_artist", "Various Artists"},
                                                        {"track", "2/2"}}));
        // No tags at all.
        ASSERT_TRUE(makeSong(music + "/Loose Song.wav", {}));
    }
    // folder_ is a raw pointer; deleting the TempDir removes the shared source folder.
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    // A fresh copy of the folder for each test, so tests may change it.
    void SetUp() override {
        // dir_ is a fresh TempDir for each test object, so a test that adds, edits or deletes
        // files never affects another.
        fs::copy(folder_->file("Music"), dir_.file("Music"), fs::copy_options::recursive);
    }
    // An empty rel gives the folder itself. IDs are stableHash of these full paths, so the string
    // must match the path the scan walks exactly.
    std::string music(const std::string& rel = "") const {
        return dir_.file("Music") + (rel.empty() ? "" : "/" + rel);
    }

    static TempDir* folder_;
    TempDir dir_;
};
TempDir* MusicFolder::folder_ = nullptr;

TEST_F(MusicFolder, IndexesEveryTagOfEverySong) {
    auto library = openLibrary(dir_);
    ASSERT_TRUE(library);
    // open does not scan, so nothing has been scanned yet.
    EXPECT_FALSE(library->hasScanned());
    auto scanned = library->scan();
    ASSERT_TRUE(scanned.ok()) << scanned.error().description();
    // All seven fixture files are songs: seven added, none skipped.
    EXPECT_EQ(scanned->added, 7);
    EXPECT_EQ(scanned->skipped, 0);
    EXPECT_TRUE(library->hasScanned());
    EXPECT_EQ(library->itemCount(), 7u);

    const std::string path = music("Band/Blue/c.mp3");
    // The persistent ID is a stable hash of the full path, so a test can compute it without asking
    // the library.
    const uint64_t id = fnd::stableHash(path);
    auto items = library->itemsWithPersistentID(id);
    ASSERT_EQ(items.size(), 1u);
    const MediaItem& song = *items[0];
    EXPECT_EQ(song.persistentID, id);
    // The album artist is empty here, so the artist "Band" and the title "Blue" key the album.
    EXPECT_EQ(song.albumPersistentID, MediaItem::albumPersistentIDFor("", "Band", "Blue"));
    EXPECT_EQ(song.title, "Second");
    EXPECT_EQ(song.albumTitle, "Blue");
    EXPECT_EQ(song.artist, "Band");
    EXPECT_EQ(song.albumArtist, "");
    EXPECT_EQ(song.beatsPerMinute, 121);
    EXPECT_EQ(song.albumTrackNumber, 2);
    EXPECT_EQ(song.albumTrackCount, 3);
    EXPECT_EQ(song.discNumber, 1);
    EXPECT_EQ(song.discCount, 2);
    // The fixture songs are about a quarter of a second long; 0.06 allows for the encoder's
    // padding either way.
    EXPECT_NEAR(song.playbackDuration, 0.25, 0.06);
    EXPECT_FALSE(song.isCloudItem());
    EXPECT_FALSE(song.hasProtectedAsset());
    ASSERT_TRUE(song.assetURL());
    EXPECT_EQ(*song.assetURL(), fnd::URL::fileURL(path, false));
    EXPECT_EQ(song.assetURL()->path(), path);

    // The attached picture renders at the size asked for.
    ASSERT_TRUE(song.hasArtwork);
    auto artwork = song.artwork();
    ASSERT_TRUE(artwork);
    // The stored picture is 16x16. imageWithSize scales it to 40x40, and its centre pixel must be
    // mostly red (red above 0.9, green below 0.1).
    EXPECT_EQ(artwork->bounds(), (ui::Size{16, 16}));
    ui::ImagePtr image = artwork->imageWithSize({40, 40});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (ui::Size{40, 40}));
    ui::Color centre = image->pixel(image->pixelWidth() / 2, image->pixelHeight() / 2);
    EXPECT_GT(centre.r, 0.9);
    EXPECT_LT(centre.g, 0.1);

    // Compilation: the album artist, not the artists, makes the album.
    auto guest = library->itemWithPersistentID(fnd::stableHash(music("Various/x.m4a")));
    ASSERT_TRUE(guest);
    EXPECT_EQ(guest->artist, "Singer");
    EXPECT_EQ(guest->albumArtist, "Various Artists");
    EXPECT_EQ(titles(library->itemsWithAlbumPersistentID(guest->albumPersistentID)),
              (std::vector<std::string>{"Guest One", "Guest Two"}));
    // x.m4a was made without a picture, so it has no artwork.
    EXPECT_FALSE(guest->artwork()) << "no picture attached";

    // Untagged: the file name without extension is the title; every number 0.
    auto loose = library->itemWithPersistentID(fnd::stableHash(music("Loose Song.wav")));
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->title, "Loose Song");
    EXPECT_EQ(loose->albumTitle, "");
    EXPECT_EQ(loose->artist, "");
    EXPECT_EQ(loose->albumTrackNumber, 0);
    EXPECT_EQ(loose->discNumber, 0);
    EXPECT_EQ(loose->beatsPerMinute, 0);

    // 12345 is just an unknown ID; an unknown ID gives an empty vector, and the single-item lookup
    // gives null.
    EXPECT_TRUE(library->itemsWithPersistentID(12345).empty());
    EXPECT_FALSE(library->itemWithPersistentID(0));
}

TEST_F(MusicFolder, AlbumsAndTheirItemsComeInAStableOrder) {
    auto library = openLibrary(dir_);
    ASSERT_TRUE(library->scan().ok());
    uint64_t blue = MediaItem::albumPersistentIDFor("", "Band", "Blue");
    // Disc, then track, then title (then path): both "track 2" songs by title.
    std::vector<std::string> expected{"Opening", "Also Second", "Second", "Encore"};
    EXPECT_EQ(titles(library->itemsWithAlbumPersistentID(blue)), expected);
    EXPECT_TRUE(library->itemsWithAlbumPersistentID(42).empty());

    auto albums = library->albums();
    // Three albums: Anthology, Blue, and an untitled group that holds the loose song.
    ASSERT_EQ(albums.size(), 3u);
    // By title, "Anthology" comes before "Blue". The compilation's artist is its album artist, not
    // a track artist.
    EXPECT_EQ(albums[0].title, "Anthology");
    EXPECT_EQ(albums[0].artist, "Various Artists");
    EXPECT_EQ(albums[1].title, "Blue");
    EXPECT_EQ(albums[1].artist, "Band");
    EXPECT_EQ(albums[1].albumPersistentID, blue);
    EXPECT_EQ(titles(albums[1].items), expected);
    EXPECT_EQ(albums[2].title, "") << "songs without an album come last";
    EXPECT_EQ(titles(albums[2].items), (std::vector<std::string>{"Loose Song"}));

    // The same on another library object over the same index, and after a rescan.
    auto again = openLibrary(dir_);
    EXPECT_EQ(titles(again->itemsWithAlbumPersistentID(blue)), expected);
    ASSERT_TRUE(again->scan().ok());
    EXPECT_EQ(titles(again->itemsWithAlbumPersistentID(blue)), expected);
}

TEST_F(MusicFolder, RescanReadsOnlyWhatChangedAndDropsWhatIsGone) {
    // The clock decides when main-queue notifications are delivered, so the test can count them
    // exactly.
    dispatch::VirtualClock clock;
    auto library = openLibrary(dir_);
    ASSERT_TRUE(library->scan().ok());
    int changes = 0;
    // The observer filters on this library object; posts by other library objects over the same
    // index are not counted.
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        kMediaLibraryDidChangeNotification, library.get(), [&](const fnd::Notification&) { ++changes; });
    // Drains anything queued by the first scan, then zeroes the counter so only later scans count.
    clock.runUntilIdle();
    changes = 0;

    // Nothing changed: nothing read, nothing posted.
    auto same = library->scan();
    ASSERT_TRUE(same.ok());
    // All seven files match their stored modification time and size, so none is read again.
    EXPECT_EQ(same->unchanged, 7);
    EXPECT_FALSE(same->changed());
    clock.runUntilIdle();
    EXPECT_EQ(changes, 0);

    // A new index object over the same file opens with the songs before any scan.
    auto reopened = openLibrary(dir_);
    EXPECT_EQ(reopened->itemCount(), 7u);
    // The items come from the index file, but hasScanned counts only this object's own scans.
    EXPECT_FALSE(reopened->hasScanned());

    // Add one, change one (same path: same ID, new tags), remove one.
    const std::string changed = music("Band/Blue/a.mp3");
    ASSERT_TRUE(makeSong(music("New/n.mp3"), {{"title", "Fresh"}, {"album", "New"}, {"artist", "Band"}}));
    ASSERT_TRUE(makeSong(changed, {{"title", "Opening (Remaster)"},
                                   {"album", "Blue"},
                                   {"artist", "Band"},
                                   {"track", "1/3"},
                                   {"disc", "1/2"},
                                   {"TBPM", "90"}}));
    // The rewrite may land within the same timestamp as the original file; shifting the
    // modification time makes sure the scan sees a change.
    testing::shiftModificationTime(changed, 5);
    fs::remove(music("Various/y.mp3"));

    auto rescan = library->scan();
    ASSERT_TRUE(rescan.ok());
    // Tally: n.mp3 is added, a.mp3 is updated and y.mp3 is removed. The other five are unchanged,
    // and the count stays 7 (7 + 1 − 1).
    EXPECT_EQ(rescan->added, 1);
    EXPECT_EQ(rescan->updated, 1);
    EXPECT_EQ(rescan->removed, 1);
    EXPECT_EQ(rescan->unchanged, 5);
    EXPECT_EQ(library->itemCount(), 7u);
    auto item = library->itemWithPersistentID(fnd::stableHash(changed));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title, "Opening (Remaster)");
    EXPECT_EQ(item->beatsPerMinute, 90);
    EXPECT_TRUE(library->itemsWithPersistentID(fnd::stableHash(music("Various/y.mp3"))).empty());
    // Anthology's key here has an empty artist even though its songs have artists: with an album
    // artist present, the track artist does not enter the key.
    EXPECT_EQ(titles(library->itemsWithAlbumPersistentID(
                  MediaItem::albumPersistentIDFor("Various Artists", "", "Anthology"))),
              (std::vector<std::string>{"Guest One"}));
    ASSERT_TRUE(library->itemWithPersistentID(fnd::stableHash(music("New/n.mp3"))));
    // The scan has already returned, but its notification waits on the main queue until the clock
    // runs.
    EXPECT_EQ(changes, 0) << "posted on the main queue, not during the scan";
    clock.runUntilIdle();
    EXPECT_EQ(changes, 1);

    // The other library object sees the result through the shared index.
    EXPECT_EQ(reopened->itemWithPersistentID(fnd::stableHash(changed))->title, "Opening (Remaster)");

    // A folder that disappears empties the library.
    fs::remove_all(music());
    auto emptied = library->scan();
    ASSERT_TRUE(emptied.ok());
    EXPECT_EQ(emptied->removed, 7);
    EXPECT_EQ(library->itemCount(), 0u);
    // The observer's lambda captures the local counter by reference, so it is removed before the
    // counter goes out of scope.
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(MusicFolder, AnItemWhoseFileWentAwayHasNoAssetURLUntilTheNextScan) {
    auto library = openLibrary(dir_);
    ASSERT_TRUE(library->scan().ok());
    auto item = library->itemWithPersistentID(fnd::stableHash(music("Band/Blue/a.mp3")));
    ASSERT_TRUE(item && item->assetURL());
    fs::remove(music("Band/Blue/a.mp3"));
    // assetURL answers null once the file is gone, while the index still holds the item until the
    // next scan removes it.
    EXPECT_FALSE(item->assetURL());
    EXPECT_TRUE(library->itemWithPersistentID(item->persistentID)) << "still indexed";
    ASSERT_TRUE(library->scan().ok());
    EXPECT_FALSE(library->itemWithPersistentID(item->persistentID));
}

TEST_F(MusicFolder, BackgroundScanCompletesOnTheMainQueue) {
    dispatch::VirtualClock clock;
    auto library = openLibrary(dir_);
    std::optional<MediaLibrary::ScanResult> result;
    bool onMain = false;
    // The completion captures locals by reference; it runs inside runUntilIdle, while they still
    // exist.
    library->scanInBackground([&](const fnd::Result<MediaLibrary::ScanResult>& r) {
        onMain = dispatch::Queue::main().isCurrent();
        if (r.ok()) result = *r;
    });
    // scanInBackground returns at once, and nothing is delivered until the clock runs.
    EXPECT_FALSE(result);
    clock.runUntilIdle();
    ASSERT_TRUE(result);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(result->added, 7);
}

// An mp4 with a video stream is a music video; an audio-only mp4, and an mp3 with an attached
// picture, are plain music.
TEST(MusicLibraryKinds, AVideoIsAMusicVideoAndACoverIsNot) {
    TempDir dir;
    const std::string music = dir.file("Music");
    ASSERT_TRUE(testing::makeVideo(music + "/clip.mp4", {{"title", "Clip"}}));
    ASSERT_TRUE(makeSong(music + "/audio-only.mp4", {{"title", "Audio"}}));
    ASSERT_TRUE(makeSong(music + "/covered.mp3", {{"title", "Covered"}}, true));
    // ":memory:" keeps the index off disk; nothing outlives the library.
    auto library = MediaLibrary::open(music, ":memory:");
    ASSERT_TRUE(library.ok());
    ASSERT_TRUE((*library)->scan().ok());
    auto kind = [&](const char* file) {
        auto item = (*library)->itemWithPersistentID(fnd::stableHash(music + "/" + file));
        // -1 marks a file that was not indexed at all.
        return item ? int(item->mediaType) : -1;
    };
    EXPECT_EQ(kind("clip.mp4"), int(MediaTypeMusicVideo));
    EXPECT_EQ(kind("audio-only.mp4"), int(MediaTypeMusic));
    EXPECT_EQ(kind("covered.mp3"), int(MediaTypeMusic));
}

// --- robustness

std::string randomBytes(size_t n, unsigned seed) {
    // The same seed always gives the same bytes, so failures can be reproduced.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// Noise that FFmpeg, trusting the extension, demuxes and decodes as a few seconds of
// MP3, AAC or AC-3 (found by trying seeds).
std::string decodableNoise(unsigned seed) {
    std::mt19937 rng(seed);
    // The first draw sets the length: 512 bytes plus up to 199,999 more. Later draws fill the
    // content, so the seed fixes both.
    std::string s(512 + rng() % 200000, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// The folder mixes three real songs with empty, random, truncated, non-audio, special and hidden
// files and a set of links. The scan must succeed, index exactly the three songs, and then find
// them unchanged on a rescan.
TEST(MusicLibraryRobustness, OnlyRealSongsAreIndexedAndBadFilesNeverStopTheScan) {
    TempDir dir;
    const std::string music = dir.file("Music");
    ASSERT_TRUE(makeSong(music + "/good.mp3", {{"title", "Good"}, {"album", "Fine"}, {"artist", "Band"}}));
    ASSERT_TRUE(makeSong(music + "/Untagged Tune.flac", {}));
    // The real song's bytes are kept so a truncated copy can be cut from them below.
    std::string good;
    {
        std::ifstream in(music + "/good.mp3", std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    writeFile(music + "/zero.mp3", "");
    // seed % 3 cycles the extensions: 1 gives .mp3, 2 gives .m4a, 0 gives .flac. Sizes run from
    // 4,096 to 24,576 bytes.
    for (unsigned seed = 1; seed <= 6; ++seed)  // noise under every common extension
        writeFile(music + "/noise" + std::to_string(seed) +
                      (seed % 3 == 0   ? ".flac"
                       : seed % 3 == 1 ? ".mp3"
                                       : ".m4a"),
                  randomBytes(4096 * seed, seed));
    // These decode as audio, yet the expected list leaves them out, so decoding alone is not
    // enough to make a file a song.
    for (auto [seed, name] : {std::pair{18u, "/lucky18.mp3"}, std::pair{120u, "/lucky120.mp3"},
                              std::pair{33u, "/lucky33.aac"}, std::pair{25u, "/lucky25.ac3"}})
        writeFile(music + name, decodableNoise(seed));
    // An untagged raw AAC stream with no container: it must still be indexed, titled from its file
    // name.
    ASSERT_TRUE(makeSong(music + "/Raw Stream.aac", {}, false, 0.5))
        << "a raw stream is recognised by its content";
    writeFile(music + "/text.mp3", "This is not a song, only text with a song's name.\n");
    writeFile(music + "/cut.flac", "fLaC\0\0\0\x22" + randomBytes(2000, 9));  // a header, then nothing valid
    writeFile(music + "/header-only.mp3", good.substr(0, 60));  // the ID3 tag's first bytes only
    writeFile(music + "/notes.txt", "not a media extension");
    {  // a picture with an audio name
        ASSERT_EQ(
            audio::testing::run(
                "ffmpeg -nostdin -y -f lavfi -i color=c=blue:s=8x8:d=1 -frames:v 1 -f image2 -c:v png " +
                audio::testing::shellQuoted(music + "/cover.m4a")),
            0);
    }
    // A scan that opened this FIFO for reading would block, so the scan finishing at all is part
    // of the check.
    ASSERT_EQ(::mkfifo((music + "/pipe.mp3").c_str(), 0644), 0)
        << "a FIFO would block a reader that opens it";
    // Hidden files and folders stay out, songs or not.
    ASSERT_TRUE(makeSong(music + "/.hidden.mp3", {{"title", "Hidden"}}));
    ASSERT_TRUE(makeSong(music + "/.Trash/deleted.mp3", {{"title", "Deleted"}}));
    // Links: a loop back up, a link to itself, a dangling one, and a second name for a song.
    fs::create_directories(music + "/Deep/Deeper");
    // Both directory links lead back to the music folder, so a walk that follows them without
    // checks would never end.
    fs::create_directory_symlink("../..", music + "/Deep/Deeper/up");
    fs::create_directory_symlink(music, music + "/Deep/root");
    fs::create_symlink("self.mp3", music + "/self.mp3");
    fs::create_symlink("missing.mp3", music + "/dangling.mp3");
    // "zz-alias" sorts after "good.mp3", so the real name is met first and the alias adds no
    // second item.
    fs::create_symlink("good.mp3", music + "/zz-alias.mp3");

    auto library = MediaLibrary::open(music, dir.file("index.sqlite"));
    ASSERT_TRUE(library.ok());
    auto scanned = (*library)->scan();
    ASSERT_TRUE(scanned.ok());
    auto albums = (*library)->albums();
    std::vector<std::string> found;
    for (const auto& album : albums)
        for (const auto& item : album.items) found.push_back(item->title);
    std::sort(found.begin(), found.end());
    // Titles are gathered across all albums and sorted, so album grouping does not affect the
    // check.
    EXPECT_EQ(found, (std::vector<std::string>{"Good", "Raw Stream", "Untagged Tune"}));
    EXPECT_EQ(scanned->added, 3);
    EXPECT_TRUE((*library)->itemWithPersistentID(fnd::stableHash(music + "/good.mp3")))
        << "the first name of a file in walk order wins over its alias";
    // This is a lower bound, because the check does not pin down whether links, hidden files or
    // non-media extensions are counted as skipped.
    EXPECT_GE(scanned->skipped, 13);

    // A rescan opens none of them again and finds the same.
    auto again = (*library)->scan();
    ASSERT_TRUE(again.ok());
    // The same three songs are unchanged, and the same files are still skipped without any
    // becoming songs.
    EXPECT_EQ(again->unchanged, 3);
    EXPECT_EQ(again->skipped, scanned->skipped);
    EXPECT_FALSE(again->changed());
}

// Runs `body` as an ordinary user: in a child that gives up root when the tests run as
// root (root reads every file). Answers the child's exit status, or -1.
int runUnprivileged(const std::function<int()>& body) {
    // Flushes stdio buffers before forking; otherwise buffered output would be written twice, once
    // by each process.
    fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        // When running as root, the group is dropped before the user, because after setuid the
        // process could no longer change its group. A failure exits with 77, which the caller
        // treats as a skip.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    // Returns -1 if the fork failed or the wait did not return this child.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MusicLibraryRobustness, AnUnreadableFileIsSkippedAndLookedAtAgainOnceReadable) {
    TempDir dir;
    const std::string music = dir.file("Music");
    ASSERT_TRUE(makeSong(music + "/open.mp3", {{"title", "Open"}}));
    ASSERT_TRUE(makeSong(music + "/locked.mp3", {{"title", "Locked"}}));
    // Mode 0 blocks reads for ordinary users but not for root, so the first scan runs in an
    // unprivileged child.
    ASSERT_EQ(::chmod((music + "/locked.mp3").c_str(), 0), 0);
    // The child (perhaps another user) must reach the folder and write the index.
    for (const std::string& p : {dir.path(), music}) ::chmod(p.c_str(), 0777);
    ::chmod((music + "/open.mp3").c_str(), 0644);
    const std::string index = dir.file("index.sqlite");

    int status = runUnprivileged([&] {
        auto library = MediaLibrary::open(music, index);
        if (!library.ok()) return 10;
        auto scanned = (*library)->scan();
        if (!scanned.ok()) return 11;
        // In the child, open.mp3 is added and locked.mp3 is skipped, and the index is written for
        // the parent to reuse.
        if (scanned->added != 1 || scanned->skipped != 1) return 12;
        if ((*library)->itemWithPersistentID(fnd::stableHash(music + "/locked.mp3"))) return 13;
        return 0;
    });
    // 77 means the child could not give up root, so the test cannot make a file unreadable here.
    if (status == 77) GTEST_SKIP() << "cannot give up root here";
    ASSERT_EQ(status, 0);

    // Readable now (same modification time and size): the next scan reads it.
    ASSERT_EQ(::chmod((music + "/locked.mp3").c_str(), 0644), 0);
    auto library = MediaLibrary::open(music, index);
    ASSERT_TRUE(library.ok());
    auto scanned = (*library)->scan();
    ASSERT_TRUE(scanned.ok());
    // locked.mp3 is the one added; open.mp3, indexed by the child, is unchanged.
    EXPECT_EQ(scanned->added, 1);
    EXPECT_EQ(scanned->unchanged, 1);
    auto locked = (*library)->itemWithPersistentID(fnd::stableHash(music + "/locked.mp3"));
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->title, "Locked");
}

TEST(MusicLibraryIndex, ADamagedIndexOrOneOfAnotherFolderStartsEmpty) {
    TempDir dir;
    const std::string music = dir.file("Music");
    ASSERT_TRUE(makeSong(music + "/one.mp3", {{"title", "One"}}));
    const std::string index = dir.file("index.sqlite");
    // Random bytes stand in the index file's place; opening must still succeed and start with an
    // empty library.
    writeFile(index, randomBytes(8192, 3));
    {
        auto library = MediaLibrary::open(music, index);
        ASSERT_TRUE(library.ok()) << library.error().description();
        EXPECT_EQ((*library)->itemCount(), 0u);
        ASSERT_TRUE((*library)->scan().ok());
        EXPECT_EQ((*library)->itemCount(), 1u);
    }
    {
        // Reopening the rebuilt index keeps the one song.
        auto same = MediaLibrary::open(music, index);
        ASSERT_TRUE(same.ok());
        EXPECT_EQ((*same)->itemCount(), 1u);
    }
    // The same index file opened for a different folder shows no songs: the index holds only the
    // songs of the folder it was built for.
    auto other = MediaLibrary::open(dir.file("Other"), index);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ((*other)->itemCount(), 0u) << "songs of another folder are not this folder's";
    // An index that cannot be created at all is an error.
    EXPECT_FALSE(MediaLibrary::open(music, dir.file("no/such/dir/index.sqlite")).ok());
}

// --- the default library and its folder

class ScopedEnv {
  public:
    // name_ keeps the pointer, so callers pass strings that outlive the object. A null value
    // unsets the variable for the object's lifetime.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Restores the earlier value if there was one; otherwise the variable is unset again.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MusicLibraryFolder, EnvironmentThenXdgMusicDirectoryThenHomeMusic) {
    TempDir dir;
    fs::create_directories(dir.file("home/.config"));
    fs::create_directories(dir.file("home/Tunes"));
    // Points home at the temporary folder, so both the ~/Music fallback and user-dirs.dirs are
    // looked up there.
    ui::UserDirectories::setHomeOverride(dir.file("home"));
    {
        ScopedEnv env("LARKSPAN_MUSIC_DIR", nullptr);
        // With no variable and no user-dirs.dirs, the answer is home/Music, even though that
        // folder was never created.
        EXPECT_EQ(MediaLibrary::defaultMusicDirectory(), dir.file("home/Music"));
        writeFile(dir.file("home/.config/user-dirs.dirs"),
                  "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
        EXPECT_EQ(MediaLibrary::defaultMusicDirectory(), dir.file("home/Tunes"));
    }
    {
        // A trailing slash in the variable is dropped from the answer.
        ScopedEnv env("LARKSPAN_MUSIC_DIR", dir.file("Elsewhere/").c_str());
        EXPECT_EQ(MediaLibrary::defaultMusicDirectory(), dir.file("Elsewhere"));
    }
    ui::UserDirectories::setHomeOverride("");
}

TEST(MusicLibraryFolder, DefaultLibraryIndexesInTheSandboxCachesInTheBackground) {
    dispatch::VirtualClock clock;
    TempDir dir;
    ASSERT_TRUE(makeSong(dir.file("Music/one.mp3"), {{"title", "One"}}));
    ASSERT_TRUE(makeSong(dir.file("Other/two.mp3"), {{"title", "Two"}}));
    // Redirects the sandbox, so cachesDirectory, and with it MusicLibrary.sqlite, lives inside the
    // temporary folder.
    fnd::FileManager::setSandboxRoot(dir.file("sandbox"));
    {
        ScopedEnv env("LARKSPAN_MUSIC_DIR", dir.file("Music").c_str());
        auto library = MediaLibrary::defaultLibrary();
        ASSERT_TRUE(library);
        EXPECT_EQ(library->musicDirectory(), dir.file("Music"));
        // While neither the folder nor the sandbox changes, the same shared_ptr comes back.
        EXPECT_EQ(MediaLibrary::defaultLibrary(), library) << "one library while nothing changes";
        // defaultLibrary started a scan in the background; it finishes only when the clock drains.
        clock.runUntilIdle();
        EXPECT_TRUE(library->hasScanned());
        EXPECT_EQ(library->itemCount(), 1u);
        EXPECT_TRUE(
            fs::exists(fnd::FileManager::defaultManager().cachesDirectory() + "/MusicLibrary.sqlite"));
    }
    {
        // A new folder gives a new library over the same index file, and it shows only that
        // folder's song.
        ScopedEnv env("LARKSPAN_MUSIC_DIR", dir.file("Other").c_str());
        auto library = MediaLibrary::defaultLibrary();
        EXPECT_EQ(library->musicDirectory(), dir.file("Other"));
        clock.runUntilIdle();
        ASSERT_EQ(library->itemCount(), 1u);
        EXPECT_EQ(library->albums()[0].items[0]->title, "Two");
    }
    // Restores the normal sandbox root for later tests.
    fnd::FileManager::setSandboxRoot("");
}

// --- authorization

TEST(MusicLibraryAuthorization, AuthorisedOnTheDesktopAndAnsweredLaterOnTheMainQueue) {
    dispatch::VirtualClock clock;
    // With no environment variable and no test status set, the desktop's answer applies.
    ScopedEnv env("LARKSPAN_MUSIC_AUTHORIZATION", nullptr);
    MediaLibrary::resetAuthorizationForTesting();
    EXPECT_EQ(MediaLibrary::authorizationStatus(), Status::Authorized);
    std::optional<Status> answer;
    bool onMain = false;
    MediaLibrary::requestAuthorization([&](Status s) {
        answer = s;
        onMain = dispatch::Queue::main().isCurrent();
    });
    // The answer comes only through the main queue, so it cannot arrive before the clock runs.
    EXPECT_FALSE(answer) << "never before the call returns";
    clock.runUntilIdle();
    EXPECT_EQ(answer, Status::Authorized);
    EXPECT_TRUE(onMain);
}

TEST(MusicLibraryAuthorization, AnUndecidedStatusTakesTheUsersAnswerOnce) {
    dispatch::VirtualClock clock;
    struct Case {
        // Each case gives the status set, the user's answer, the answer expected from the request,
        // and the status afterwards.
        Status status, answer, expected, after;
    } cases[] = {
        {Status::NotDetermined, Status::Denied, Status::Denied, Status::Denied},
        {Status::NotDetermined, Status::Authorized, Status::Authorized, Status::Authorized},
        {Status::Denied, Status::Authorized, Status::Denied, Status::Denied},
        {Status::Restricted, Status::Authorized, Status::Restricted, Status::Restricted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(authorizationStatusName(c.status));
        MediaLibrary::setAuthorizationForTesting(c.status, c.answer);
        EXPECT_EQ(MediaLibrary::authorizationStatus(), c.status);
        std::optional<Status> answer;
        MediaLibrary::requestAuthorization([&](Status s) { answer = s; });
        clock.runUntilIdle();
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(MediaLibrary::authorizationStatus(), c.after);
    }
    MediaLibrary::resetAuthorizationForTesting();
}

TEST(MusicLibraryAuthorization, TheEnvironmentCanDenyOrLeaveItUndecided) {
    // An unrecognised value such as "bogus" falls back to Authorized.
    for (auto [text, status] :
         {std::pair{"denied", Status::Denied}, std::pair{"notDetermined", Status::NotDetermined},
          std::pair{"restricted", Status::Restricted}, std::pair{"bogus", Status::Authorized}}) {
        ScopedEnv env("LARKSPAN_MUSIC_AUTHORIZATION", text);
        // The reset makes the status follow the variable just set for this iteration.
        MediaLibrary::resetAuthorizationForTesting();
        EXPECT_EQ(MediaLibrary::authorizationStatus(), status) << text;
    }
    MediaLibrary::resetAuthorizationForTesting();
}

}  // namespace
}  // namespace media
