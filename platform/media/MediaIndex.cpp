/*
 * Keeps the music library's index in one SQLite connection. open() checks the file's schema
 * version, its stored music folder and its integrity. When the tables are of another version or
 * folder, or fail the check, it empties and relays them; a file that cannot even be set up or
 * rebuilt is deleted and opened once more. signatures() gives a scan each indexed path's
 * modification time and size, and the scan hands apply() its songs, non-songs and vanished paths
 * to write in one transaction. Queries read rows back through select(), which makes a fresh
 * MediaItem per row with readItem(). Every public method takes mutex_ before touching the
 * connection.
 */
#include "platform/media/MediaIndex.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include "platform/foundation/Log.h"

namespace media {

namespace {

// Raise when the tables change: an index of another version is rebuilt by a scan.
constexpr int kSchemaVersion = 1;

// items holds one row per song, keyed by path; others holds files found not to be songs, with only
// the modification time and size needed to skip them while unchanged. items_by_album follows
// album_persistent_id with the columns of kAlbumOrder, the order in which album queries sort.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE items (
    path TEXT PRIMARY KEY,
    persistent_id INTEGER NOT NULL,
    album_persistent_id INTEGER NOT NULL,
    modification_time INTEGER NOT NULL,
    size INTEGER NOT NULL,
    title TEXT NOT NULL,
    album_title TEXT NOT NULL,
    artist TEXT NOT NULL,
    album_artist TEXT NOT NULL,
    beats_per_minute INTEGER NOT NULL,
    track_number INTEGER NOT NULL,
    track_count INTEGER NOT NULL,
    disc_number INTEGER NOT NULL,
    disc_count INTEGER NOT NULL,
    duration REAL NOT NULL,
    has_artwork INTEGER NOT NULL,
    media_type INTEGER NOT NULL);
CREATE INDEX items_by_id ON items (persistent_id);
CREATE INDEX items_by_album ON items (album_persistent_id, disc_number, track_number, title, path);
CREATE TABLE others (path TEXT PRIMARY KEY, modification_time INTEGER NOT NULL, size INTEGER NOT NULL);
)sql";

// readItem reads these by position, path at 0 through media_type at 14. modification_time and size
// are left out because a MediaItem has no fields for them.
constexpr const char* kItemColumns =
    "path, persistent_id, album_persistent_id, title, album_title, artist, album_artist, beats_per_minute, "
    "track_number, track_count, disc_number, disc_count, duration, has_artwork, media_type";
// Path comes last so the order is total: two rows with the same disc, track and title still come
// back in a fixed order.
constexpr const char* kAlbumOrder = "disc_number, track_number, title, path";

// With a null db, which is the case when opening failed, the code is SQLITE_ERROR and the message
// says there is no database. Otherwise both come from the connection's last error, so this must be
// called before anything else runs on db.
fnd::Error sqliteError(sqlite3* db, const std::string& what) {
    return fnd::Error("SQLiteErrorDomain", db ? sqlite3_errcode(db) : SQLITE_ERROR,
                      what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

// One prepared statement, finalized when it goes.
class Statement {
  public:
    // A failed prepare leaves stmt_ null. Callers test the object with operator bool before
    // stepping, and finalizing a null statement in the destructor does nothing.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
    void bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so v may go away before the
        // statement is stepped.
        sqlite3_bind_text(stmt_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return sqlite3_step(stmt_); }
    // For statements that return no rows. The statement is reset and its bindings cleared so the
    // same prepared statement can be bound and run again for the next path. Only SQLITE_DONE
    // counts as success, so a step that yields a row reports false.
    bool run() {
        int r = sqlite3_step(stmt_);
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        return r == SQLITE_DONE;
    }
    int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    // The byte count is taken after the text, so it measures the UTF-8 form just fetched. A NULL
    // column reads as an empty string.
    std::string text(int col) const {
        const unsigned char* t = sqlite3_column_text(stmt_, col);
        return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// IDs are unsigned 64-bit; SQLite stores signed, so they go in and out bit for bit.
int64_t toColumn(uint64_t v) {
    // For example, 0x8000000000000000 is stored as INT64_MIN and fromColumn turns it back
    // unchanged, so lookups by ID match what apply() wrote.
    return int64_t(v);
}
uint64_t fromColumn(int64_t v) {
    return uint64_t(v);
}

// Reads one row shaped by kItemColumns. Any stored media type other than MusicVideo, including an
// unknown one, reads back as Music. The new item's artwork starts unloaded.
MediaItemPtr readItem(const Statement& s) {
    auto item = std::make_shared<MediaItem>();
    item->path = s.text(0);
    item->persistentID = fromColumn(s.integer(1));
    item->albumPersistentID = fromColumn(s.integer(2));
    item->title = s.text(3);
    item->albumTitle = s.text(4);
    item->artist = s.text(5);
    item->albumArtist = s.text(6);
    item->beatsPerMinute = s.integer(7);
    item->albumTrackNumber = s.integer(8);
    item->albumTrackCount = s.integer(9);
    item->discNumber = s.integer(10);
    item->discCount = s.integer(11);
    item->playbackDuration = s.real(12);
    item->hasArtwork = s.integer(13) != 0;
    item->mediaType = s.integer(14) == MediaTypeMusicVideo ? MediaTypeMusicVideo : MediaTypeMusic;
    return item;
}

// Returns an empty string when the query cannot be prepared or finds no row, for instance in a new
// file without tables.
std::string storedMusicDirectory(sqlite3* db) {
    Statement s(db, "SELECT value FROM meta WHERE key = 'musicDirectory'");
    return s && s.step() == SQLITE_ROW ? s.text(0) : std::string();
}

int userVersion(sqlite3* db) {
    Statement s(db, "PRAGMA user_version");
    return s && s.step() == SQLITE_ROW ? int(s.integer(0)) : -1;
}

// Empties the database and lays out the current tables for `musicDirectory`.
bool recreate(sqlite3* db, const std::string& musicDirectory) {
    // The names are gathered, and this statement is finalized at the end of the block, before any
    // table is dropped. SQLite's own sqlite_ tables are left out.
    std::vector<std::string> tables;
    {
        Statement s(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (s && s.step() == SQLITE_ROW) tables.push_back(s.text(0));
    }
    // BEGIN IMMEDIATE takes the write lock at once. The drops, the schema, the meta row and the
    // version then land together; if any step fails, everything is rolled back and the old tables
    // stay.
    if (!exec(db, "BEGIN IMMEDIATE")) return false;
    bool ok = true;
    for (const std::string& t : tables) ok = ok && exec(db, ("DROP TABLE IF EXISTS \"" + t + "\"").c_str());
    ok = ok && exec(db, kSchema);
    if (ok) {
        Statement s(db, "INSERT INTO meta (key, value) VALUES ('musicDirectory', ?)");
        s.bind(1, musicDirectory);
        ok = s && s.run();
    }
    ok = ok && exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    // COMMIT or ROLLBACK runs whatever happened before, so the transaction is closed either way.
    // The result is true only when every step and the commit succeeded.
    ok = exec(db, ok ? "COMMIT" : "ROLLBACK") && ok;
    return ok;
}

// NOMUTEX drops SQLite's per-connection locking; MediaIndex serialises use with mutex_ instead.
// sqlite3_open_v2 can hand back a connection even when it fails, so that connection is closed
// before null is returned. The busy timeout lets a locked database be waited on for up to two
// seconds before a call fails.
sqlite3* openDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 2000);
    return db;
}

}  // namespace

// Tries at most twice. A connection is returned as soon as it is current or recreate() succeeds.
// Otherwise the file and its side files are deleted and the loop opens a new one; the second
// failure is returned.
fnd::Result<std::unique_ptr<MediaIndex>> MediaIndex::open(const std::string& databasePath,
                                                          const std::string& musicDirectory) {
    // An in-memory database cannot use WAL, so it gets MEMORY journaling. It has no files to
    // delete, so a failure there is returned without a second attempt.
    bool inMemory = databasePath == ":memory:";
    for (int attempt = 0; attempt < 2; ++attempt) {
        sqlite3* db = openDatabase(databasePath);
        if (!db) return sqliteError(nullptr, "Cannot open the music library index " + databasePath);
        // A damaged file fails here ("file is not a database") or in the checks below.
        bool usable = exec(db, inMemory ? "PRAGMA journal_mode = MEMORY" : "PRAGMA journal_mode = WAL") &&
                      exec(db, "PRAGMA synchronous = NORMAL");
        if (usable) {
            // quick_check runs only for an index that would be kept as is; one that is rebuilt
            // starts empty anyway.
            bool current = userVersion(db) == kSchemaVersion && storedMusicDirectory(db) == musicDirectory;
            if (current) {
                Statement check(db, "PRAGMA quick_check");
                // quick_check returns a single row reading "ok" when it finds no problem; any
                // other answer sends the index to recreate().
                current = check && check.step() == SQLITE_ROW && check.text(0) == "ok";
            }
            if (current || recreate(db, musicDirectory))
                return std::unique_ptr<MediaIndex>(new MediaIndex(db));
        }
        // The error is built before sqlite3_close because the connection holds the message.
        fnd::Error error = sqliteError(db, "Unusable music library index " + databasePath);
        sqlite3_close(db);
        if (inMemory || attempt == 1) return error;
        // It is only a cache: start again from nothing.
        fnd::log(fnd::LogLevel::Warning,
                 "Rebuilding the music library index: " + error.localizedDescription());
        // The WAL, shared-memory and rollback journal files are deleted too, so nothing of the old
        // database is left for the second attempt to open.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((databasePath + suffix).c_str());
    }
    return sqliteError(nullptr, "Cannot open the music library index " + databasePath);
}

MediaIndex::~MediaIndex() {
    sqlite3_close(db_);
}

// isSong tells the scan which counter an unchanged file goes to, and whether a changed or vanished
// file was a song.
std::unordered_map<std::string, MediaIndex::Signature> MediaIndex::signatures() const {
    std::lock_guard lock(mutex_);
    std::unordered_map<std::string, Signature> out;
    Statement songs(db_, "SELECT path, modification_time, size FROM items");
    while (songs && songs.step() == SQLITE_ROW)
        out[songs.text(0)] = Signature{songs.integer(1), uint64_t(songs.integer(2)), true};
    Statement others(db_, "SELECT path, modification_time, size FROM others");
    while (others && others.step() == SQLITE_ROW)
        out[others.text(0)] = Signature{others.integer(1), uint64_t(others.integer(2)), false};
    return out;
}

// Inside one transaction, removals run first, then non-songs, then songs. Each non-song deletes
// any song row for its path, and each song deletes any non-song row, so a path ends in at most one
// table. The first failure stops every loop and rolls the whole transaction back, leaving the
// previous index. Each Song's item pointer must stay valid for the whole call.
fnd::Status MediaIndex::apply(const std::vector<Song>& songs, const std::vector<NotASong>& others,
                              const std::vector<std::string>& removedPaths) {
    std::lock_guard lock(mutex_);
    // BEGIN IMMEDIATE waits for the write lock up to the busy timeout set in openDatabase.
    if (!exec(db_, "BEGIN IMMEDIATE")) return sqliteError(db_, "Cannot update the music library index");
    Statement removeItem(db_, "DELETE FROM items WHERE path = ?");
    Statement removeOther(db_, "DELETE FROM others WHERE path = ?");
    Statement putOther(db_, "INSERT OR REPLACE INTO others (path, modification_time, size) VALUES (?, ?, ?)");
    Statement putItem(
        db_,
        "INSERT OR REPLACE INTO items (path, persistent_id, album_persistent_id, modification_time, size, "
        "title, album_title, artist, album_artist, beats_per_minute, track_number, track_count, "
        "disc_number, disc_count, duration, has_artwork, media_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, "
        "?, ?, ?, ?)");
    // If any statement failed to prepare, ok is already false and every loop below stops at once.
    bool ok = removeItem && removeOther && putOther && putItem;
    for (const std::string& path : removedPaths) {
        if (!ok) break;
        removeItem.bind(1, path);
        removeOther.bind(1, path);
        // Both deletes run because a removed path may sit in either table. Deleting a row that is
        // not there still finishes with SQLITE_DONE.
        ok = removeItem.run() && removeOther.run();
    }
    for (const NotASong& o : others) {
        if (!ok) break;
        removeItem.bind(1, o.path);
        putOther.bind(1, o.path);
        putOther.bind(2, o.modificationTime);
        putOther.bind(3, int64_t(o.size));
        ok = removeItem.run() && putOther.run();
    }
    for (const Song& song : songs) {
        if (!ok) break;
        const MediaItem& i = *song.item;
        removeOther.bind(1, i.path);
        putItem.bind(1, i.path);
        putItem.bind(2, toColumn(i.persistentID));
        putItem.bind(3, toColumn(i.albumPersistentID));
        putItem.bind(4, song.modificationTime);
        putItem.bind(5, int64_t(song.size));
        putItem.bind(6, i.title);
        putItem.bind(7, i.albumTitle);
        putItem.bind(8, i.artist);
        putItem.bind(9, i.albumArtist);
        putItem.bind(10, i.beatsPerMinute);
        putItem.bind(11, i.albumTrackNumber);
        putItem.bind(12, i.albumTrackCount);
        putItem.bind(13, i.discNumber);
        putItem.bind(14, i.discCount);
        putItem.bind(15, i.playbackDuration);
        // The flag is stored as 0 or 1 and the media type as its mask value; readItem maps 1 << 11
        // back to MusicVideo.
        putItem.bind(16, int64_t(i.hasArtwork ? 1 : 0));
        putItem.bind(17, int64_t(i.mediaType));
        ok = removeOther.run() && putItem.run();
    }
    // The error is taken from the connection before ROLLBACK replaces its last error.
    if (!ok) {
        fnd::Error error = sqliteError(db_, "Cannot update the music library index");
        exec(db_, "ROLLBACK");
        return error;
    }
    // A COMMIT that fails, for example when the database stays busy, can leave the transaction
    // open, so it is rolled back to free the connection for the next call.
    if (!exec(db_, "COMMIT")) {
        fnd::Error error = sqliteError(db_, "Cannot update the music library index");
        exec(db_, "ROLLBACK");
        return error;
    }
    return fnd::Status::success();
}

// `where` is pasted after "FROM items" and may start with WHERE or ORDER BY. When byKey is set,
// key is bound to its single ? parameter. A statement that fails to prepare gives an empty list.
std::vector<MediaItemPtr> MediaIndex::select(const std::string& where, int64_t key, bool byKey) const {
    std::lock_guard lock(mutex_);
    std::string sql = std::string("SELECT ") + kItemColumns + " FROM items " + where;
    Statement s(db_, sql.c_str());
    std::vector<MediaItemPtr> out;
    if (!s) return out;
    if (byKey) s.bind(1, key);
    while (s.step() == SQLITE_ROW) out.push_back(readItem(s));
    return out;
}

std::vector<MediaItemPtr> MediaIndex::itemsWithPersistentID(uint64_t persistentID) const {
    return select("WHERE persistent_id = ? ORDER BY path", toColumn(persistentID), true);
}

std::vector<MediaItemPtr> MediaIndex::itemsWithAlbumPersistentID(uint64_t albumPersistentID) const {
    return select(std::string("WHERE album_persistent_id = ? ORDER BY ") + kAlbumOrder,
                  toColumn(albumPersistentID), true);
}

// In the ORDER BY, the first key `album_title = ''` is 0 for titled albums and 1 for untitled
// ones, which puts untitled albums last. The case-blind title comes next, then the exact title, so
// titles that differ only in case stay apart.
std::vector<MediaAlbum> MediaIndex::albums() const {
    // Rows of one album share its artist and title (its ID is made of them), so ordering
    // by title, artist and ID keeps each album's rows together.
    std::vector<MediaItemPtr> items =
        select(std::string("ORDER BY album_title = '', album_title COLLATE NOCASE, album_title, "
                           "CASE album_artist WHEN '' THEN artist ELSE album_artist END COLLATE NOCASE, "
                           "album_persistent_id, ") +
                   kAlbumOrder,
               0, false);
    // Grouping only compares consecutive rows. A new album starts whenever the ID changes, and its
    // title and artist come from its first row. Rows with IDs A, A, B give two albums, of two
    // items and one.
    std::vector<MediaAlbum> albums;
    for (MediaItemPtr& item : items) {
        if (albums.empty() || albums.back().albumPersistentID != item->albumPersistentID) {
            MediaAlbum album;
            album.albumPersistentID = item->albumPersistentID;
            album.title = item->albumTitle;
            album.artist = item->albumArtist.empty() ? item->artist : item->albumArtist;
            albums.push_back(std::move(album));
        }
        albums.back().items.push_back(std::move(item));
    }
    return albums;
}

// Returns 0 when the count cannot be read.
size_t MediaIndex::itemCount() const {
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT COUNT(*) FROM items");
    return s && s.step() == SQLITE_ROW ? size_t(s.integer(0)) : 0;
}

}  // namespace media
