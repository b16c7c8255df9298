/*
 * Exercises VZASqliteStore and VZASqliteTableSchema against real database files, each test in its
 * own temporary directory. SetUp creates the directory, open() points a new store at a nested path
 * under it, and TearDown removes the whole tree, so no test sees another's files. The tests cover
 * round-tripping every storage class, the statement cache and query validation, transaction
 * outcomes, ensuring and retyping tables, corrupt and locked files, and error texts. Write
 * failures are injected through a wrapping SQLite VFS. It forwards file calls to the default VFS,
 * but its xWrite can return a chosen error instead of writing.
 */
#include "analytics/store/VZASqliteStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/store/VZASqliteTableSchema.h"
#include "platform/foundation/FileManager.h"

namespace {

class VZASqliteStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable (data() of
        // a non-const string). Afterwards it holds the created directory's path.
        std::string templ = (std::filesystem::temp_directory_path() / "vza-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        // The dir subdirectory does not exist yet, but the tests expect create to succeed at this
        // path. The corrupt-file test makes the directory by hand only so it can write garbage
        // there first.
        path_ = root_ + "/dir/store.sql";
    }
    // Removes the database together with its -wal and -shm side files. A failed removal is
    // ignored.
    void TearDown() override { (void)fnd::FileManager::defaultManager().removeItem(root_); }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT only works in void functions. Callers
    // get a null pointer on failure and assert on it themselves.
    std::unique_ptr<VZASqliteStore> open() {
        fnd::Error error;
        auto store = VZASqliteStore::create(path_, &error);
        EXPECT_TRUE(store) << error.localizedDescription();
        return store;
    }
    std::string root_;
    std::string path_;
};

// A file system that fails writes on demand: an I/O error or a full disk.
struct VZASqliteStoreTestFile {
    // Must stay the first member: SQLite hands back the base pointer, and the accessors cast it to
    // the wrapper.
    sqlite3_file base;
    // The default VFS's file object, allocated with sqlite3_malloc in the open hook and freed in
    // xClose.
    sqlite3_file* real;
};
// SQLITE_OK lets writes through. Any other value is returned by every write of every wrapped file
// until it is reset.
int gVZASqliteStoreTestWriteFailure = SQLITE_OK;
// Filled by the write-failure test before the wrapper VFS is registered, and read on every open.
sqlite3_vfs* gVZASqliteStoreTestRealVfs = nullptr;
// A single method table shared by all wrapped files, rebuilt from the opened file's real methods
// on each successful open.
sqlite3_io_methods gVZASqliteStoreTestMethods;

sqlite3_file* VZASqliteStoreTestReal(sqlite3_file* f) {
    return reinterpret_cast<VZASqliteStoreTestFile*>(f)->real;
}

// Opens the real file through the default VFS, then gives the wrapper the forwarding methods. On
// failure the real buffer is freed and base.pMethods is set to null, so SQLite does not call
// xClose on a file that never opened.
int VZASqliteStoreTestOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* wrapper = reinterpret_cast<VZASqliteStoreTestFile*>(file);
    wrapper->real = static_cast<sqlite3_file*>(sqlite3_malloc(gVZASqliteStoreTestRealVfs->szOsFile));
    // Zeroing makes pMethods read as null if the real xOpen fails before setting it, which the
    // check below relies on.
    std::memset(wrapper->real, 0, size_t(gVZASqliteStoreTestRealVfs->szOsFile));
    int rc =
        gVZASqliteStoreTestRealVfs->xOpen(gVZASqliteStoreTestRealVfs, name, wrapper->real, flags, outFlags);
    if (rc != SQLITE_OK || !wrapper->real->pMethods) {
        sqlite3_free(wrapper->real);
        wrapper->base.pMethods = nullptr;
        return rc;
    }
    const sqlite3_io_methods* realMethods = wrapper->real->pMethods;
    gVZASqliteStoreTestMethods = *realMethods;
    // Capping iVersion at 2 stops SQLite from calling the copied version-3 memory-map methods.
    // Those are not rewrapped and would receive the wrapper instead of the real file.
    gVZASqliteStoreTestMethods.iVersion = std::min(realMethods->iVersion, 2);
    // Closes the real file, then frees its buffer, pairing the sqlite3_malloc in the open hook.
    gVZASqliteStoreTestMethods.xClose = [](sqlite3_file* f) {
        int rc = VZASqliteStoreTestReal(f)->pMethods->xClose(VZASqliteStoreTestReal(f));
        sqlite3_free(VZASqliteStoreTestReal(f));
        return rc;
    };
    gVZASqliteStoreTestMethods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return VZASqliteStoreTestReal(f)->pMethods->xRead(VZASqliteStoreTestReal(f), b, n, o);
    };
    gVZASqliteStoreTestMethods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        // With a failure armed, the write never reaches the real file; SQLite sees only the
        // injected code.
        if (gVZASqliteStoreTestWriteFailure != SQLITE_OK) return gVZASqliteStoreTestWriteFailure;
        return VZASqliteStoreTestReal(f)->pMethods->xWrite(VZASqliteStoreTestReal(f), b, n, o);
    };
    gVZASqliteStoreTestMethods.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
        return VZASqliteStoreTestReal(f)->pMethods->xTruncate(VZASqliteStoreTestReal(f), s);
    };
    gVZASqliteStoreTestMethods.xSync = [](sqlite3_file* f, int flags) {
        return VZASqliteStoreTestReal(f)->pMethods->xSync(VZASqliteStoreTestReal(f), flags);
    };
    gVZASqliteStoreTestMethods.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) {
        return VZASqliteStoreTestReal(f)->pMethods->xFileSize(VZASqliteStoreTestReal(f), s);
    };
    gVZASqliteStoreTestMethods.xLock = [](sqlite3_file* f, int l) {
        return VZASqliteStoreTestReal(f)->pMethods->xLock(VZASqliteStoreTestReal(f), l);
    };
    gVZASqliteStoreTestMethods.xUnlock = [](sqlite3_file* f, int l) {
        return VZASqliteStoreTestReal(f)->pMethods->xUnlock(VZASqliteStoreTestReal(f), l);
    };
    gVZASqliteStoreTestMethods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
        return VZASqliteStoreTestReal(f)->pMethods->xCheckReservedLock(VZASqliteStoreTestReal(f), r);
    };
    gVZASqliteStoreTestMethods.xFileControl = [](sqlite3_file* f, int op, void* a) {
        return VZASqliteStoreTestReal(f)->pMethods->xFileControl(VZASqliteStoreTestReal(f), op, a);
    };
    gVZASqliteStoreTestMethods.xSectorSize = [](sqlite3_file* f) {
        return VZASqliteStoreTestReal(f)->pMethods->xSectorSize(VZASqliteStoreTestReal(f));
    };
    gVZASqliteStoreTestMethods.xDeviceCharacteristics = [](sqlite3_file* f) {
        return VZASqliteStoreTestReal(f)->pMethods->xDeviceCharacteristics(VZASqliteStoreTestReal(f));
    };
    gVZASqliteStoreTestMethods.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** out) {
        return VZASqliteStoreTestReal(f)->pMethods->xShmMap(VZASqliteStoreTestReal(f), p, s, e, out);
    };
    gVZASqliteStoreTestMethods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
        return VZASqliteStoreTestReal(f)->pMethods->xShmLock(VZASqliteStoreTestReal(f), o, n, fl);
    };
    gVZASqliteStoreTestMethods.xShmBarrier = [](sqlite3_file* f) {
        VZASqliteStoreTestReal(f)->pMethods->xShmBarrier(VZASqliteStoreTestReal(f));
    };
    gVZASqliteStoreTestMethods.xShmUnmap = [](sqlite3_file* f, int d) {
        return VZASqliteStoreTestReal(f)->pMethods->xShmUnmap(VZASqliteStoreTestReal(f), d);
    };
    // Methods are installed only after the real open has succeeded.
    wrapper->base.pMethods = &gVZASqliteStoreTestMethods;
    return SQLITE_OK;
}

std::string VZASqliteStoreTestDescription(const fnd::Error& error) {
    return error.localizedDescription();
}

// Each SQLite storage class must come back as its own variant alternative. The connection must
// also be in WAL mode with FULL synchronous.
TEST_F(VZASqliteStoreTest, OpensInWalModeAndReadsEveryStorageClass) {
    auto store = open();
    ASSERT_TRUE(store);
    auto mode = store->recordsForQuery("PRAGMA journal_mode", {}, nullptr);
    EXPECT_FALSE(mode);  // only SELECT is a query
    fnd::Error error;
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER)", &error));
    ASSERT_TRUE(store->upsertRecord({{"i", int64_t(-7)},
                                     {"r", 2.5},
                                     {"s", std::string("é")},
                                     {"b", fnd::Data{1, 2}},
                                     {"n", VZASqlNull{}}},
                                    "t", &error));
    // The second row sets only i and an empty blob, leaving r, s and n NULL.
    ASSERT_TRUE(store->upsertRecord({{"i", int64_t(1)}, {"b", fnd::Data{}}}, "t", &error));
    // Started right before the query, so it holds only the monitor events raised while reading
    // rows.
    VZAMonitorCapture capture;
    // rowid is selected too, but only the declared columns are checked.
    auto rows = store->recordsForQuery("select rowid, * from t order by rowid", {}, &error);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    auto& first = (*rows)[0];
    EXPECT_EQ(std::get<int64_t>(first.at("i")), -7);
    EXPECT_EQ(std::get<double>(first.at("r")), 2.5);
    EXPECT_EQ(std::get<std::string>(first.at("s")), "é");
    EXPECT_EQ(std::get<fnd::Data>(first.at("b")), (fnd::Data{1, 2}));
    EXPECT_TRUE(std::holds_alternative<VZASqlNull>(first.at("n")));
    // A zero-length BLOB has no bytes: absent, and logged.
    EXPECT_EQ((*rows)[1].count("b"), 0u);
    EXPECT_TRUE(capture.containsCode(34004));

    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(store->sqliteHandle(), "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_prepare_v2(store->sqliteHandle(), "PRAGMA synchronous", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 2);  // FULL
    sqlite3_finalize(s);
}

TEST_F(VZASqliteStoreTest, StatementCacheAndQueryRules) {
    auto store = open();
    ASSERT_TRUE(store);
    fnd::Error error;
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER)", &error));
    struct Case {
        const char* sql;
        VZASqlValues values;
        bool ok;
        bool cached;
        const char* error;
    };
    const Case cases[] = {
        {"SELECT a FROM t WHERE a = ?", {int64_t(1)}, true, true, ""},
        {"SELECT a FROM t", {}, true, true, ""},
        {"SELECT a FROM t where a > 0", {}, true, false, ""},
        {"SELECT a FROM t WHERE a < ?", {}, false, false, "Received empty parameters"},
        {" SELECT a FROM t", {}, false, false, "Received invalid select query"},
        {"PRAGMA table_info(t)", {}, false, false, "Received invalid select query"},
        {"SELECT 1; SELECT 2", {}, false, false, "Query contained more than one SQL statement."},
        {"sElEcT a FROM t", {}, true, true, ""},
    };
    // A fresh error per case keeps one case's message from leaking into the next comparison.
    for (const auto& c : cases) {
        fnd::Error e;
        auto rows = store->recordsForQuery(c.sql, c.values, &e);
        EXPECT_EQ(bool(rows), c.ok) << c.sql;
        // Checked after every call, so failed queries must also leave nothing in the cache.
        EXPECT_EQ(store->isStatementCached(c.sql), c.cached) << c.sql;
        if (!c.ok) {
            EXPECT_EQ(VZASqliteStoreTestDescription(e), c.error) << c.sql;
        }
    }
    // A cached text with "?" needs no values again.
    EXPECT_TRUE(store->recordsForQuery("SELECT a FROM t WHERE a = ?", {}, &error));
    // NULL MAX: nil without an error.
    fnd::Error none;
    EXPECT_FALSE(store->numberForQuery("SELECT MAX(a) FROM t", {}, &none));
    EXPECT_EQ(none.code(), 0);
    // A filter refusing the first row: empty, logged.
    ASSERT_TRUE(store->upsertRecord({{"a", int64_t(5)}}, "t", &error));
    // Captures only the events from the filtered query below.
    VZAMonitorCapture capture;
    auto rows =
        store->recordsForQuery("SELECT a FROM t", {}, &error, [](size_t, const VZASqlRow&) { return false; });
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_TRUE(capture.containsCode(34005));
    // After closing, the cache must be empty and any query must fail with code 2.
    store->closeDatabase();
    EXPECT_EQ(store->cachedStatementCount(), 0u);
    fnd::Error closed;
    EXPECT_FALSE(store->recordsForQuery("SELECT a FROM t", {}, &closed));
    EXPECT_EQ(closed.code(), 2);
}

// Covers the three ways performTransaction returns false: BEGIN refused while a transaction is
// open, the block returning false, and a failed COMMIT.
TEST_F(VZASqliteStoreTest, TransactionsNestedFailedBlockAndFailedEnd) {
    auto store = open();
    ASSERT_TRUE(store);
    fnd::Error error;
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER)", &error));
    // Nested: refused.
    fnd::Error inner;
    // The outer transaction still commits, because its block returns the upsert's result and
    // ignores the refused inner call.
    EXPECT_TRUE(store->performTransaction(&error, [&] {
        EXPECT_FALSE(store->performTransaction(&inner, [] { return true; }));
        return store->upsertRecord({{"a", int64_t(1)}}, "t", nullptr);
    }));
    EXPECT_EQ(VZASqliteStoreTestDescription(inner), "Failed to begin transaction");
    // A failed block rolls back.
    fnd::Error failed;
    EXPECT_FALSE(store->performTransaction(&failed, [&] {
        store->upsertRecord({{"a", int64_t(2)}}, "t", nullptr);
        return false;
    }));
    EXPECT_EQ(VZASqliteStoreTestDescription(failed), "Transaction failed");
    // Row 2 was rolled back, so only row 1 from the first transaction is left.
    EXPECT_EQ(*store->rowCountForTable("t", nullptr), 1);
    // A failed END (a deferred foreign key still violated) leaves no open transaction.
    ASSERT_TRUE(store->executeSQL("PRAGMA foreign_keys=ON", &error));
    ASSERT_TRUE(store->executeSQL("CREATE TABLE p (id INTEGER PRIMARY KEY)", &error));
    ASSERT_TRUE(store->executeSQL(
        "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)", &error));
    fnd::Error endError;
    // The insert succeeds because the check is deferred. pid 42 has no parent row, so only COMMIT
    // fails.
    EXPECT_FALSE(store->performTransaction(&endError, [&] {
        return store->upsertRecord({{"pid", int64_t(42)}}, "c", nullptr);
    }));
    EXPECT_EQ(VZASqliteStoreTestDescription(endError), "Failed to end transaction");
    // Autocommit being back on shows the store rolled back after the failed END; otherwise the
    // next BEGIN would be refused.
    EXPECT_TRUE(sqlite3_get_autocommit(store->sqliteHandle()));
    EXPECT_TRUE(store->performTransaction(&error, [] { return true; }));
    // The orphan row went away with the rollback.
    EXPECT_EQ(*store->rowCountForTable("c", nullptr), 0);
}

// increaseColumn accepts n, declared as lowercase integer, but refuses i (INT) and r (REAL) with
// the same text. An unknown column gets its own text.
TEST_F(VZASqliteStoreTest, IncreaseOnlyOnIntegerAndRecordOperations) {
    auto store = open();
    ASSERT_TRUE(store);
    fnd::Error error;
    ASSERT_TRUE(
        store->executeSQL("CREATE TABLE t (k TEXT PRIMARY KEY, n integer NOT NULL, i INT, r REAL)", &error));
    ASSERT_TRUE(store->upsertRecord(
        {{"k", std::string("a")}, {"n", int64_t(1)}, {"i", int64_t(1)}, {"r", 1.0}}, "t", &error));
    EXPECT_TRUE(store->increaseColumn("n", 5, "t", "k = ?", {std::string("a")}, &error));
    for (const char* column : {"i", "r"}) {
        fnd::Error e;
        EXPECT_FALSE(store->increaseColumn(column, 1, "t", "k = ?", {std::string("a")}, &e));
        EXPECT_EQ(VZASqliteStoreTestDescription(e), "Column type is not integer.");
    }
    fnd::Error missing;
    EXPECT_FALSE(store->increaseColumn("zz", 1, "t", "k = ?", {std::string("a")}, &missing));
    EXPECT_EQ(VZASqliteStoreTestDescription(missing), "Invalid column or table name");
    // 1 + 5 from the one accepted increase; the refused calls left the value alone.
    EXPECT_EQ(VZASqlInt64(*store->numberForQuery("SELECT n FROM t", {}, &error)), 6);
    EXPECT_TRUE(store->updateRecord({{"r", 3.5}}, "t", "k", std::string("a"), &error));
    // An update matching no row still counts as success.
    EXPECT_TRUE(store->updateRecord({{"r", 3.5}}, "t", "k", std::string("none"), &error));
    EXPECT_TRUE(store->updateAllRecords("t", "i", int64_t(9), &error));
    auto row = store->recordsForQuery("SELECT * FROM t", {}, &error);
    ASSERT_TRUE(row && row->size() == 1);
    EXPECT_EQ(std::get<double>((*row)[0].at("r")), 3.5);
    EXPECT_EQ(std::get<int64_t>((*row)[0].at("i")), 9);
    EXPECT_EQ(*store->rowCountForTable("t", "k", std::string("a"), &error), 1);
    // With ESCAPE '\', the escaped underscore matches only a literal '_' instead of any single
    // character. No key starts with one, so nothing is deleted; an unescaped '_%' would match 'a'.
    EXPECT_EQ(*store->deleteRecords("t", "k LIKE ? ESCAPE '\\'", {VZASqlLikeEscaped("_") + "%"}, &error), 0);
    EXPECT_TRUE(store->deleteRecord("t", "k", std::string("a"), &error));
    EXPECT_TRUE(store->deleteAllRecords("t", &error));
}

TEST_F(VZASqliteStoreTest, EnsureValidateAndRetypeTables) {
    auto store = open();
    ASSERT_TRUE(store);
    fnd::Error error;
    // The elementary columns are used for CREATE and must exist. addOn columns are added by ALTER
    // when absent, and modify retypes timestamp.
    VZASqlColumnInfo elementary{{"name", "TEXT NOT NULL"}, {"timestamp", "INTEGER NOT NULL"}};
    VZASqlColumnInfo addOn{{"flag", "INTEGER"}};
    std::map<std::string, std::string> modify{{"timestamp", "REAL NOT NULL"}};
    // The table is created with INTEGER timestamp, then rebuilt right away because the retyped
    // REAL does not match.
    ASSERT_TRUE(VZASqliteTableSchema(*store).ensureTable("ev", elementary, addOn, modify, &error))
        << error.localizedDescription();
    EXPECT_EQ(store->columnInfoForTable("ev", &error)->at("timestamp"), "REAL");
    // An old table: INTEGER timestamps, no add-on, an extra nullable column; rows kept in order.
    ASSERT_TRUE(store->executeSQL("DROP TABLE ev", &error));
    ASSERT_TRUE(store->executeSQL(
        "CREATE TABLE ev (name TEXT NOT NULL, timestamp INTEGER NOT NULL, extra TEXT)", &error));
    // Timestamps 0 to 4 under names "0" to "4", to check that the rebuild keeps the rows in order.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(
            store->upsertRecord({{"name", std::to_string(i)}, {"timestamp", int64_t(i)}}, "ev", &error));
    }
    // Validation first adds flag by ALTER. The INTEGER timestamp then forces the rename, create,
    // copy and drop rebuild. extra disappears because the new table is created without it.
    ASSERT_TRUE(VZASqliteTableSchema(*store).ensureTable("ev", elementary, addOn, modify, &error))
        << error.localizedDescription();
    auto info = *store->columnInfoForTable("ev", &error);
    EXPECT_EQ(info.at("timestamp"), "REAL");
    EXPECT_EQ(info.at("flag"), "INTEGER");
    auto rows = *store->recordsForQuery("SELECT rowid, name, flag FROM ev ORDER BY rowid", {}, &error);
    ASSERT_EQ(rows.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(std::get<std::string>(rows[size_t(i)].at("name")), std::to_string(i));
        EXPECT_TRUE(std::holds_alternative<VZASqlNull>(rows[size_t(i)].at("flag")));
    }
    // Matching declared types: no rebuild (the schema text stays as it is).
    ASSERT_TRUE(store->executeSQL("ALTER TABLE ev ADD COLUMN extra2 BLOB", &error));
    ASSERT_TRUE(VZASqliteTableSchema(*store).ensureTable("ev", elementary, addOn, modify, &error))
        << error.localizedDescription();
    EXPECT_TRUE(store->columnInfoForTable("ev", &error)->count("extra2"));

    // Missing elementary column; unknown NOT NULL column.
    ASSERT_TRUE(store->executeSQL("CREATE TABLE bad1 (name TEXT NOT NULL)", &error));
    fnd::Error e1;
    // bad1 lacks timestamp. This overload takes no modify map, so no retyping is tried.
    EXPECT_FALSE(VZASqliteTableSchema(*store).ensureTable("bad1", elementary, addOn, &e1));
    EXPECT_EQ(VZASqliteStoreTestDescription(e1), "Table is missing required columns");
    EXPECT_EQ(e1.code(), 2);
    ASSERT_TRUE(store->executeSQL(
        "CREATE TABLE bad2 (name TEXT NOT NULL, timestamp INTEGER NOT NULL, x INTEGER NOT NULL)", &error));
    fnd::Error e2;
    // x is undeclared and NOT NULL, so the table is refused; an undeclared nullable column would
    // be tolerated.
    EXPECT_FALSE(VZASqliteTableSchema(*store).ensureTable("bad2", elementary, addOn, &e2));
    EXPECT_EQ(VZASqliteStoreTestDescription(e2), "Table contains unknown non-optional columns");
    fnd::Error e3, e4;
    EXPECT_FALSE(VZASqliteTableSchema(*store).renameTable("ev", "ev", &e3));
    EXPECT_EQ(VZASqliteStoreTestDescription(e3), "Received duplicate name for rename table");
    EXPECT_FALSE(VZASqliteTableSchema(*store).copyContentsFromTable("ev", "ev", &e4));
    EXPECT_EQ(VZASqliteStoreTestDescription(e4), "Received duplicate name for copy table");
}

TEST_F(VZASqliteStoreTest, CorruptFilesAreReplacedLockedFilesKept) {
    // Garbage: replaced by a fresh file.
    ASSERT_TRUE(fnd::FileManager::defaultManager().createDirectory(root_ + "/dir"));
    {
        // 8192 'x' bytes are not an SQLite file; create is expected to replace them and open a
        // working store.
        std::ofstream out(path_, std::ios::binary);
        out << std::string(8192, 'x');
    }
    {
        auto store = open();
        ASSERT_TRUE(store);
        fnd::Error error;
        EXPECT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER)", &error));
        EXPECT_TRUE(store->upsertRecord({{"a", int64_t(1)}}, "t", &error));
    }
    // Another connection holds an exclusive lock: the file and its rows are kept.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    // EXCLUSIVE locking mode plus an uncommitted insert keeps the file locked. create must then
    // fail with code 3 and mention "locked", not treat the file as corrupt and replace it.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    fnd::Error locked;
    EXPECT_FALSE(VZASqliteStore::create(path_, &locked));
    EXPECT_EQ(locked.code(), 3);
    EXPECT_NE(VZASqliteStoreTestDescription(locked).find("locked"), std::string::npos)
        << VZASqliteStoreTestDescription(locked);
    // Once the lock is gone, reopening sees rows 1 and 2, showing the file was kept.
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(*store->rowCountForTable("t", nullptr), 2);
    // Closing and deleting removes the log files too.
    EXPECT_TRUE(store->closeAndDeleteDatabase());
    auto& files = fnd::FileManager::defaultManager();
    EXPECT_FALSE(files.fileExists(path_));
    EXPECT_FALSE(files.fileExists(path_ + "-wal"));
    EXPECT_FALSE(files.fileExists(path_ + "-shm"));
    fnd::Error empty;
    // An empty path fails with its own error text.
    EXPECT_FALSE(VZASqliteStore::create("", &empty));
    EXPECT_EQ(VZASqliteStoreTestDescription(empty), "Received empty database path on init");
}

// The text carries the operation name, SQLite's result code (1 here) and SQLite's own message.
TEST_F(VZASqliteStoreTest, ErrorTextsCarryOperationCodeAndContext) {
    auto store = open();
    ASSERT_TRUE(store);
    fnd::Error error;
    EXPECT_FALSE(store->executeSQL("INSERT INTO nowhere VALUES (1)", &error));
    EXPECT_EQ(error.code(), 3);
    EXPECT_EQ(
        VZASqliteStoreTestDescription(error),
        "Database operation \"prepare statement\" failed with sqlite code 1 and error message \"no such "
        "table: nowhere\"");
    // The monitor context begins with the operation name and the code. An empty name is reported
    // as "Unknown operation".
    auto context = store->monitorContextForDatabaseOperation("prepare statement");
    EXPECT_EQ(context.rfind("prepare statement,1,A,", 0), 0u) << context;
    EXPECT_EQ(store->monitorContextForDatabaseOperation("").rfind("Unknown operation,", 0), 0u);
}

// Registers the wrapper VFS as the default, so stores opened afterwards write through it. Each
// injected error must fail the transaction with code 3, leave autocommit on and keep the store
// usable. Both cases add a row of 2 afterwards, so the table ends with 1, 2, 2.
TEST_F(VZASqliteStoreTest, WriteFailuresKeepTheFileAndEveryCommittedRow) {
    gVZASqliteStoreTestRealVfs = sqlite3_vfs_find(nullptr);
    // static because SQLite keeps the pointer after registration, so the struct must outlive this
    // function.
    static sqlite3_vfs vfs = *gVZASqliteStoreTestRealVfs;
    vfs.zName = "vza-store-failing";
    // SQLite allocates szOsFile bytes per open file, which must hold the wrapper; the real file
    // gets its own buffer.
    vfs.szOsFile = int(sizeof(VZASqliteStoreTestFile));
    vfs.xOpen = VZASqliteStoreTestOpen;
    // The 1 makes this the default VFS, which is what the store's opens use.
    ASSERT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);
    struct Case {
        int failure;
        const char* text;
    };
    const Case cases[] = {{SQLITE_IOERR_WRITE, "disk I/O error"}, {SQLITE_FULL, "database or disk is full"}};
    {
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER)", nullptr));
        ASSERT_TRUE(store->upsertRecord({{"a", int64_t(1)}}, "t", nullptr));
        for (const auto& c : cases) {
            gVZASqliteStoreTestWriteFailure = c.failure;
            fnd::Error error;
            bool done = store->performTransaction(&error, [&] {
                // The injected failure surfaces either in an upsert, which ends the block with
                // false, or at commit. Both give done == false.
                for (int i = 0; i < 2000; ++i) {
                    if (!store->upsertRecord({{"a", int64_t(100 + i)}}, "t", &error)) return false;
                }
                return true;
            });
            // Reset before the checks so the follow-up upsert can write.
            gVZASqliteStoreTestWriteFailure = SQLITE_OK;
            EXPECT_FALSE(done);
            EXPECT_EQ(error.code(), 3);
            EXPECT_TRUE(sqlite3_get_autocommit(store->sqliteHandle()));
            // The store still works afterwards.
            EXPECT_TRUE(store->upsertRecord({{"a", int64_t(2)}}, "t", nullptr)) << c.text;
        }
    }
    // Failing while opening: the file is kept, the error returned.
    gVZASqliteStoreTestWriteFailure = SQLITE_FULL;
    fnd::Error error;
    auto failing = VZASqliteStore::create(path_, &error);
    gVZASqliteStoreTestWriteFailure = SQLITE_OK;
    if (!failing) {
        EXPECT_EQ(error.code(), 3);
    }
    failing.reset();
    EXPECT_TRUE(fnd::FileManager::defaultManager().fileExists(path_));
    // Unregistered so the final store opens through the normal default VFS.
    sqlite3_vfs_unregister(&vfs);
    auto store = open();
    ASSERT_TRUE(store);
    auto values = *store->recordsForQuery("SELECT a FROM t ORDER BY rowid", {}, nullptr);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(std::get<int64_t>(values[0].at("a")), 1);
    EXPECT_EQ(std::get<int64_t>(values[2].at("a")), 2);
}

}  // namespace
