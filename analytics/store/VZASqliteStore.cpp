/*
 * Wraps one SQLite connection to a measurement database file. It opens the file with an integrity
 * check, deletes and recreates a file found corrupt, and offers table-level insert, update,
 * delete, count and select calls built from table and column names plus bound values. The query,
 * count, condition-delete and update-all calls get their statement from statementForQuery, which
 * caches parameterized or WHERE-less SQL in statementCache_, and release it through
 * cleanUpStatement with the same SQL text. Failures fill an fnd::Error with code 1 for bad
 * arguments, 2 for a closed connection or 3 for SQLite errors.
 */
#include "analytics/store/VZASqliteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/model/VZAFileUtil.h"
#include "analytics/model/VZAMeasurementError.h"
#include "platform/foundation/FileManager.h"

namespace {

// Error codes given to fnd::Error: a bad or empty argument, a call made while no connection is
// open, and a failure reported by SQLite.
constexpr int64_t kVZASqliteStoreArgument = 1;
constexpr int64_t kVZASqliteStoreState = 2;
constexpr int64_t kVZASqliteStoreSqlite = 3;

// Uppercases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching toupper
// as negative values, which is undefined.
std::string VZASqliteStoreUpper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Takes the declared type up to its first space, so "unsigned big int" gives "unsigned"; a type
// without a space comes back whole.
std::string VZASqliteStoreFirstWord(const std::string& type) {
    auto end = type.find(' ');
    return end == std::string::npos ? type : type.substr(0, end);
}

// Extended result codes carry the primary code in the low byte, so masking lets both the plain and
// extended forms of a corrupt-file or not-a-database result count as corruption.
bool VZASqliteStoreIsCorruption(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The files SQLite keeps beside the database: the write-ahead log, its shared-memory index and the
// rollback journal. They are removed along with the database, and also before opening when the
// database file is missing.
const char* const kVZASqliteStoreSidecars[] = {"-wal", "-shm", "-journal"};

}  // namespace

// Integers come back as they are. A real is truncated toward zero, so 3.9 gives 3 and -3.9 gives
// -3, while 1e19 or NaN gives nullopt, as do text, blobs and NULL.
std::optional<int64_t> VZASqlInt64(const VZASqlValue& value) {
    if (auto* i = std::get_if<int64_t>(&value)) return *i;
    // A real outside the integers' range (or NaN) has no integer value; converting it would
    // be undefined.
    if (auto* d = std::get_if<double>(&value); d && *d >= -0x1p63 && *d < 0x1p63)
        return static_cast<int64_t>(*d);
    return std::nullopt;
}

// Integers widen to double, and above 2^53 the result may round; text, blobs and NULL give
// nullopt.
std::optional<double> VZASqlDouble(const VZASqlValue& value) {
    if (auto* d = std::get_if<double>(&value)) return *d;
    if (auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
    return std::nullopt;
}

const std::string* VZASqlText(const VZASqlValue& value) {
    return std::get_if<std::string>(&value);
}
const fnd::Data* VZASqlBlob(const VZASqlValue& value) {
    return std::get_if<fnd::Data>(&value);
}

// A column missing from the row and a column holding NULL both give nullptr, so callers cannot
// tell them apart. The pointer lives only as long as the row.
const VZASqlValue* VZASqlColumn(const VZASqlRow& row, const std::string& column) {
    auto it = row.find(column);
    if (it == row.end() || std::holds_alternative<VZASqlNull>(it->second)) return nullptr;
    return &it->second;
}

// Puts a backslash before each %, _ and backslash, so "_ltv_" becomes "\_ltv\_". The result
// matches literally only in a LIKE that names backslash as its ESCAPE character.
std::string VZASqlLikeEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

VZASqliteStore::VZASqliteStore(std::string databasePath) : databasePath_(std::move(databasePath)) {}

VZASqliteStore::~VZASqliteStore() {
    closeDatabase();
}

// Opens the file at the path. If the first attempt failed because the file is corrupt, it deletes
// the database and its side files and opens once more, so a corrupt file loses its data but the
// store still opens. The first attempt's error is reported only when no retry happens or the
// delete fails; after a retry, the caller sees the second attempt's error.
std::unique_ptr<VZASqliteStore> VZASqliteStore::create(const std::string& databasePath, fnd::Error* error) {
    if (databasePath.empty()) {
        VZASetError(error, kVZASqliteStoreArgument, "Received empty database path on init");
        return nullptr;
    }
    std::unique_ptr<VZASqliteStore> store(new VZASqliteStore(databasePath));
    fnd::Error openError;
    if (store->openAndValidateDatabase(&openError)) return store;
    // Only a corrupt file is thrown away: a busy, locked, full or failing one still holds
    // data that a later attempt can read.
    if (!store->lastFailureWasCorruption_) {
        if (error) *error = openError;
        return nullptr;
    }
    if (!store->closeAndDeleteDatabase()) {
        if (error) *error = openError;
        return nullptr;
    }
    if (store->openAndValidateDatabase(error)) return store;
    return nullptr;
}

// Runs these steps in order: make an existing file writable or prepare a fresh folder, open, set
// error codes and the busy wait, keep the file out of backups, check integrity, then switch
// journaling. Each failure closes the connection and records in lastFailureWasCorruption_ whether
// the result meant corruption, which create() uses to decide whether to delete.
bool VZASqliteStore::openAndValidateDatabase(fnd::Error* error) {
    // Reset so that a flag left from an earlier attempt cannot steer the retry decision.
    lastFailureWasCorruption_ = false;
    auto& files = fnd::FileManager::defaultManager();
    if (files.fileExists(databasePath_)) {
        // An immutable file cannot be opened for writing, so the flag is cleared first; if
        // clearing fails, the attempt ends with the file manager's error.
        if (files.isImmutable(databasePath_)) {
            auto cleared = files.clearImmutable(databasePath_);
            if (!cleared) {
                if (error) *error = cleared.error();
                return false;
            }
        }
    } else {
        auto slash = databasePath_.find_last_of('/');
        // slash > 0 skips a path whose only slash is its first character, such as "/m.sql", whose
        // folder is the root; a path without a slash opens in the current directory.
        if (slash != std::string::npos && slash > 0) {
            auto made = files.createDirectory(databasePath_.substr(0, slash), true);
            if (!made) {
                if (error) *error = made.error();
                return false;
            }
        }
        // A log left beside a file that is gone belongs to another database: replaying
        // it into the new file would bring back pages of the old one.
        for (const char* suffix : kVZASqliteStoreSidecars) (void)files.removeItem(databasePath_ + suffix);
    }
    // FULLMUTEX serializes use of this connection across threads; CREATE makes the file when it is
    // absent.
    int rc = sqlite3_open_v2(databasePath_.c_str(), &sqliteHandle_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        lastFailureWasCorruption_ = VZASqliteStoreIsCorruption(rc);
        // The error is recorded while the connection still holds its message; closing first would
        // leave nothing to read.
        setDatabaseError(error, "initialize sqlite handle");
        closeDatabase();
        return false;
    }
    // With extended codes on, sqlite3_extended_errcode reports the detailed result that the
    // corruption check masks.
    sqlite3_extended_result_codes(sqliteHandle_, 1);
    // Another process holding the file gets a moment before we report it busy.
    sqlite3_busy_timeout(sqliteHandle_, 100);
    fnd::Error backupError;
    // A failure to exclude the file from backup is only logged, and the open goes on.
    if (!VZAExcludePathFromBackup(databasePath_, &backupError)) {
        VZAMonitor::shared()->logWithLevel(4, 34017, "Failed to exclude database file from backup",
                                           VZALogContext(backupError));
    }
    // Checked before the journal switch, so a file that fails the check is never switched to WAL.
    if (!validateDatabaseWithError(error)) {
        closeDatabase();
        return false;
    }
    // Journal: write-ahead log, every commit synced, so a commit survives a kill or power loss.
    fnd::Error journalError;
    if (sqlite3_exec(sqliteHandle_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(sqliteHandle_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // A failure here is classified the same way, so a corrupt result still leads create() to
        // delete and retry.
        lastFailureWasCorruption_ = VZASqliteStoreIsCorruption(sqlite3_extended_errcode(sqliteHandle_));
        setDatabaseError(error, "validate database");
        closeDatabase();
        return false;
    }
    return true;
}

bool VZASqliteStore::validateDatabaseWithError(fnd::Error* error) {
    if (!sqliteHandle_) {
        VZASetError(error, kVZASqliteStoreState, "Validate database failed. Database not open.");
        return false;
    }
    sqlite3_stmt* statement = prepareSQL("PRAGMA integrity_check", error);
    // A prepare on a file that is not a database fails with a corruption-class code, so a prepare
    // failure is classified from the connection's last error.
    if (!statement) {
        lastFailureWasCorruption_ = VZASqliteStoreIsCorruption(sqlite3_extended_errcode(sqliteHandle_));
        return false;
    }
    int rc = sqlite3_step(statement);
    bool sound = false;
    if (rc == SQLITE_ROW && sqlite3_column_count(statement) == 1) {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sound = text && std::strcmp(text, "ok") == 0;
        // A row that is not "ok" is the check's verdict on the file: it is corrupt.
        if (!sound) lastFailureWasCorruption_ = true;
    } else {
        // No row, or a different column count: classify from the connection's error code instead
        // of assuming corruption.
        lastFailureWasCorruption_ = VZASqliteStoreIsCorruption(sqlite3_extended_errcode(sqliteHandle_));
    }
    if (!sound) setDatabaseError(error, "validate database");
    sqlite3_finalize(statement);
    return sound;
}

// Finalizes every cached statement first, because sqlite3_close refuses with SQLITE_BUSY while
// prepared statements remain. If it still refuses, sqlite3_close_v2 closes the connection once the
// remaining statements are finalized. Either way the handle is cleared, so later calls see a
// closed store.
void VZASqliteStore::closeDatabase() {
    if (!sqliteHandle_) return;
    finalizeAndClearStatements();
    int rc = sqlite3_close(sqliteHandle_);
    if (rc != SQLITE_OK) {
        VZAMonitor::shared()->logWithLevel(1, 34018, "Failed to close database. Got error code",
                                           VZALogContext(int64_t(rc)));
        sqlite3_close_v2(sqliteHandle_);
    }
    sqliteHandle_ = nullptr;
}

// Closes first so that no open connection holds the files, then removes the database and each side
// file that exists, clearing the immutable flag before each removal. A failed removal is logged
// and makes the result false, but the remaining files are still tried.
bool VZASqliteStore::closeAndDeleteDatabase() {
    closeDatabase();
    auto& files = fnd::FileManager::defaultManager();
    bool gone = true;
    auto removeOne = [&](const std::string& path) {
        if (!files.fileExists(path)) return;
        (void)files.clearImmutable(path);
        auto removed = files.removeItem(path);
        if (!removed) {
            VZAMonitor::shared()->logWithLevel(1, 34019, "Failed to delete database. Error",
                                               VZALogContext(removed.error()));
            gone = false;
        }
    };
    removeOne(databasePath_);
    for (const char* suffix : kVZASqliteStoreSidecars) removeOne(databasePath_ + suffix);
    return gone;
}

// --- Errors

std::string VZASqliteStore::lastErrorMessage() const {
    if (!sqliteHandle_) {
        VZAMonitor::shared()->logWithLevel(1, 34022, "Failed to get last error message. Database not open");
        return {};
    }
    return sqlite3_errmsg(sqliteHandle_);
}

// Returns 0 when closed, the same value as SQLITE_OK.
int VZASqliteStore::lastErrorCode() const {
    return sqliteHandle_ ? sqlite3_extended_errcode(sqliteHandle_) : 0;
}

// Builds text such as: Database operation "bind values" failed with sqlite code N and error
// message "...". It is empty when the connection is closed.
std::string VZASqliteStore::errorDescriptionForDatabaseOperation(const std::string& operation) const {
    if (!sqliteHandle_) return {};
    return "Database operation \"" + operation + "\" failed with sqlite code " +
           std::to_string(sqlite3_errcode(sqliteHandle_)) + " and error message \"" + lastErrorMessage() +
           "\"";
}

// Builds a comma-separated context from the operation (or "Unknown operation"), SQLite's code (0
// when closed), A or NA for whether the file is writable, and the base-10 order of magnitude of
// free space in MiB. With 3,072 MiB free, log10 is about 3.49, giving 3, so a context reads
// "prepare statement,1,A,3". Less than 1 MiB gives -1, and an unknown free space leaves nothing
// after the last comma.
std::string VZASqliteStore::monitorContextForDatabaseOperation(const std::string& operation) const {
    std::string context = operation.empty() ? "Unknown operation" : operation;
    context += "," + std::to_string(sqliteHandle_ ? sqlite3_errcode(sqliteHandle_) : 0);
    auto& files = fnd::FileManager::defaultManager();
    context += files.isWritable(databasePath_) ? ",A," : ",NA,";
    auto slash = databasePath_.find_last_of('/');
    // The file's folder: "." when there is no slash, and "/" for a file at the root, because the
    // length is at least 1.
    std::string dir = slash == std::string::npos ? "." : databasePath_.substr(0, std::max<size_t>(slash, 1));
    auto free = files.freeSpace(dir);
    if (free) {
        // Shifting by 20 turns bytes into whole MiB, rounding down.
        uint64_t mebibytes = *free >> 20;
        context += mebibytes == 0
                       ? "-1"
                       : std::to_string(static_cast<int64_t>(std::floor(std::log10(double(mebibytes)))));
    }
    return context;
}

// Reads the connection's current error for both texts, so it must run before any other call on the
// connection replaces that error.
void VZASqliteStore::setDatabaseError(fnd::Error* error, const std::string& operation) const {
    VZASetErrorWithMonitorContext(error, kVZASqliteStoreSqlite,
                                  errorDescriptionForDatabaseOperation(operation),
                                  monitorContextForDatabaseOperation(operation));
}

// --- Statements

sqlite3_stmt* VZASqliteStore::prepareSQL(const std::string& sql, fnd::Error* error) {
    if (sql.empty()) {
        VZASetError(error, kVZASqliteStoreArgument, "Received empty SQL string to prepare");
        return nullptr;
    }
    if (!sqliteHandle_) {
        VZASetError(error, kVZASqliteStoreState, "Prepare SQL failed. Database not open.");
        return nullptr;
    }
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    // Asks first for a persistent statement, a hint that it will be kept and reused. If that
    // prepare fails, it tries again with sqlite3_prepare_v2 and the same text, and only a second
    // failure is reported.
    int rc = sqlite3_prepare_v3(sqliteHandle_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        statement = nullptr;
        rc = sqlite3_prepare_v2(sqliteHandle_, sql.c_str(), -1, &statement, &tail);
    }
    if (rc != SQLITE_OK) {
        setDatabaseError(error, "prepare statement");
        sqlite3_finalize(statement);
        return nullptr;
    }
    while (tail && *tail && std::isspace(static_cast<unsigned char>(*tail))) ++tail;
    // Anything left after the first statement and its trailing whitespace, such as a second
    // statement, is refused, since only the first would run. A trailing semicolon belongs to the
    // first statement, so "...VALUES (?);" passes.
    if (tail && *tail) {
        VZASetError(error, kVZASqliteStoreArgument, "Query contained more than one SQL statement.");
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

// Finds or prepares the statement for this SQL text, then binds the values. The cache key is the
// exact text, so one cached object serves every call with identical SQL; a caller must release it
// through cleanUpStatement before the same text is used again.
sqlite3_stmt* VZASqliteStore::statementForQuery(const std::string& sql, const VZASqlValues& values,
                                                fnd::Error* error) {
    sqlite3_stmt* statement = nullptr;
    auto cached = statementCache_.find(sql);
    if (cached != statementCache_.end()) {
        statement = cached->second;
    } else {
        if (!sqliteHandle_) {
            VZASetError(error, kVZASqliteStoreState, "Statement for query failed. Database not open.");
            return nullptr;
        }
        // Caching rule: text with ? is cached and must come with values. Text without ? is cached
        // only when it has no WHERE, checked in any case, so a condition with literal values in
        // the text is prepared for one call and finalized in cleanUpStatement. A ? inside a string
        // literal also counts.
        bool cacheable;
        if (sql.find('?') != std::string::npos) {
            if (values.empty()) {
                VZASetError(error, kVZASqliteStoreArgument, "Received empty parameters");
                return nullptr;
            }
            cacheable = true;
        } else {
            cacheable = VZASqliteStoreUpper(sql).find("WHERE") == std::string::npos;
        }
        statement = prepareSQL(sql, error);
        if (!statement) return nullptr;
        if (cacheable) statementCache_[sql] = statement;
    }
    // On a bind failure, the statement is released the usual way: reset if it is cached, finalized
    // otherwise.
    if (!values.empty() && !bindValues(values, statement, error)) {
        cleanUpStatement(statement, sql);
        return nullptr;
    }
    return statement;
}

// Releases a statement from statementForQuery, looked up by the same SQL text. A cached statement
// is reset and its bindings cleared for reuse; any other statement is finalized. A different
// pointer stored under the same text is logged.
void VZASqliteStore::cleanUpStatement(sqlite3_stmt* statement, const std::string& sql) {
    if (!statement) return;
    auto cached = statementCache_.find(sql);
    if (cached != statementCache_.end()) {
        if (cached->second != statement) {
            VZAMonitor::shared()->logWithLevel(5, 34016, "Statement is not the same one in the cache");
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    } else {
        sqlite3_finalize(statement);
    }
}

// Finalizes every cached statement and empties the map, so the next use of any text prepares it
// afresh.
void VZASqliteStore::finalizeAndClearStatements() {
    for (auto& [sql, statement] : statementCache_) sqlite3_finalize(statement);
    statementCache_.clear();
}

// Binds values[i] to parameter i+1, since SQLite counts parameters from 1. Bindings are cleared
// first, so any parameter the list does not reach is NULL. A failed bind records its error and the
// loop goes on, so the error kept is the last failure, and the result is false if any bind failed.
bool VZASqliteStore::bindValues(const VZASqlValues& values, sqlite3_stmt* statement, fnd::Error* error) {
    if (!statement) {
        VZASetError(error, kVZASqliteStoreArgument, "Failed to bind to NULL statement");
        return false;
    }
    sqlite3_clear_bindings(statement);
    bool all = true;
    for (size_t i = 0; i < values.size(); ++i) {
        int index = static_cast<int>(i + 1);
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, VZASqlNull>) {
                    return sqlite3_bind_null(statement, index);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    return sqlite3_bind_int64(statement, index, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(statement, index, v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    // Passing the byte length keeps text with embedded NUL bytes whole;
                    // SQLITE_TRANSIENT makes SQLite copy the text before the call returns.
                    return sqlite3_bind_text(statement, index, v.c_str(), static_cast<int>(v.size()),
                                             SQLITE_TRANSIENT);
                } else if (v.empty()) {
                    return sqlite3_bind_zeroblob(statement, index, 0);  // empty bytes, not NULL
                } else {
                    // Copied: the values may be a temporary list that is gone before the step.
                    return sqlite3_bind_blob(statement, index, v.data(), static_cast<int>(v.size()),
                                             SQLITE_TRANSIENT);
                }
            },
            values[i]);
        if (rc != SQLITE_OK) {
            setDatabaseError(error, "bind values");
            all = false;
        }
    }
    return all;
}

// Maps the column's storage class onto the variant: INTEGER to int64_t, FLOAT to double, TEXT to
// std::string, BLOB to fnd::Data, anything else to VZASqlNull. nullopt comes back only for a text
// column with no pointer or a zero-length blob, so an empty blob written through bindValues reads
// back as no value.
std::optional<VZASqlValue> VZASqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return VZASqlValue(int64_t(sqlite3_column_int64(statement, column)));
        case SQLITE_FLOAT:
            return VZASqlValue(sqlite3_column_double(statement, column));
        case SQLITE_TEXT: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            if (!text) return std::nullopt;
            // The byte count, taken after sqlite3_column_text, sets the length instead of a
            // terminating NUL.
            return VZASqlValue(std::string(text, size_t(sqlite3_column_bytes(statement, column))));
        }
        case SQLITE_BLOB: {
            auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
            if (!bytes) return std::nullopt;  // a zero-length BLOB has no pointer
            return VZASqlValue(fnd::Data(bytes, bytes + sqlite3_column_bytes(statement, column)));
        }
        default:
            return VZASqlValue(VZASqlNull{});
    }
}

// Prepares outside the cache and runs one step through executeSQLStatement, which finalizes the
// statement. It suits statements that return no rows, because a SQLITE_ROW result counts as
// failure.
bool VZASqliteStore::executeSQL(const std::string& sql, fnd::Error* error) {
    if (sql.empty()) {
        VZASetError(error, kVZASqliteStoreArgument, "Received empty SQL string to execute");
        return false;
    }
    if (!sqliteHandle_) {
        VZASetError(error, kVZASqliteStoreState, "Execute SQL failed. Database not open.");
        return false;
    }
    sqlite3_stmt* statement = prepareSQL(sql, error);
    if (!statement) return false;
    return executeSQLStatement(statement, error);
}

// Takes ownership: every path past the null check finalizes the statement, so a cached one must
// not be passed. Success means SQLITE_DONE after a single step.
bool VZASqliteStore::executeSQLStatement(sqlite3_stmt* statement, fnd::Error* error) {
    if (!statement) {
        VZASetError(error, kVZASqliteStoreArgument, "Execute SQL statement failed. Statement is NULL.");
        return false;
    }
    if (!sqliteHandle_) {
        sqlite3_finalize(statement);
        VZASetError(error, kVZASqliteStoreState, "Execute SQL statement failed. Database not open.");
        return false;
    }
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE) setDatabaseError(error, "execute statement");
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

// --- Records

bool VZASqliteStore::upsertRecord(const VZASqlRecord& record, const std::string& table, fnd::Error* error) {
    if (record.empty()) {
        VZASetError(error, kVZASqliteStoreArgument, "Received empty record for upsert");
        return false;
    }
    if (!checkTableCall(table, "Received empty table name for upsert",
                        "Upsert record failed. Database not open.", error))
        return false;
    // Builds INSERT OR REPLACE in the record's column order: for {name, lifetime_count} it reads
    // "INSERT OR REPLACE INTO events (name, lifetime_count) VALUES (?, ?);", with values bound in
    // the same order. On a key conflict the old row is deleted and a new one inserted, so columns
    // the record leaves out take their defaults instead of keeping their old values.
    std::string sql = "INSERT OR REPLACE INTO " + table + " (";
    std::string marks;
    VZASqlValues values;
    for (size_t i = 0; i < record.size(); ++i) {
        sql += record[i].first + (i + 1 < record.size() ? ", " : ") VALUES (");
        marks += i + 1 < record.size() ? "?, " : "?);";
        values.push_back(record[i].second);
    }
    sql += marks;
    // Prepared outside the cache because the text depends on the columns given; it is finalized
    // here on a bind failure, or else by executeSQLStatement.
    sqlite3_stmt* statement = prepareSQL(sql, error);
    if (!statement) return false;
    if (!bindValues(values, statement, error)) {
        sqlite3_finalize(statement);
        return false;
    }
    return executeSQLStatement(statement, error);
}

// Binds the record's values first and the key last, matching the placeholder order in "UPDATE t
// SET a=?,b=? WHERE k=?". A key that matches no row still ends in SQLITE_DONE, so the call returns
// true having changed nothing.
bool VZASqliteStore::updateRecord(const VZASqlRecord& record, const std::string& table,
                                  const std::string& column, const VZASqlValue& value, fnd::Error* error) {
    if (record.empty())
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Empty record for update");
    if (table.empty())
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Empty table name for update");
    if (column.empty())
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Empty column name for update");
    if (!sqliteHandle_) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreState, "Update record failed. Database not open.");
    }
    std::string set;
    VZASqlValues values;
    for (const auto& [name, v] : record) {
        if (!set.empty()) set += ",";
        set += name + "=?";
        values.push_back(v);
    }
    values.push_back(value);
    sqlite3_stmt* statement =
        prepareSQL("UPDATE " + table + " SET " + set + " WHERE " + column + "=?", error);
    if (!statement) return false;
    if (!bindValues(values, statement, error)) {
        sqlite3_finalize(statement);
        return false;
    }
    return executeSQLStatement(statement, error);
}

bool VZASqliteStore::updateAllRecords(const std::string& table, const std::string& column,
                                      const VZASqlValue& value, fnd::Error* error) {
    if (table.empty())
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Empty table name for update");
    if (column.empty())
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Empty column name for update");
    if (!sqliteHandle_) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreState, "Update record failed. Database not open.");
    }
    // Has a ?, so the statement is cached per table and column and reset by cleanUpStatement.
    std::string sql = "UPDATE " + table + " SET " + column + "=?";
    sqlite3_stmt* statement = statementForQuery(sql, {value}, error);
    if (!statement) return false;
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE) setDatabaseError(error, "update all records value");
    cleanUpStatement(statement, sql);
    return rc == SQLITE_DONE;
}

bool VZASqliteStore::increaseColumn(const std::string& column, int64_t amount, const std::string& table,
                                    const std::string& condition, const VZASqlValues& values,
                                    fnd::Error* error) {
    if (table.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Empty table name for increase column");
    }
    if (column.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Empty column name for increase column");
    }
    if (condition.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Empty condition for increase column");
    }
    if (!sqliteHandle_) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreState,
                             "Increase column failed. Database not open.");
    }
    // columnInfoForTable leaves out columns with no declared type, so such a column is reported as
    // invalid.
    auto info = columnInfoForTable(table, error);
    if (!info) return false;
    auto type = info->find(column);
    if (type == info->end()) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Invalid column or table name");
    }
    if (VZASqliteStoreUpper(VZASqliteStoreFirstWord(type->second)) != "INTEGER") {
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Column type is not integer.");
    }
    // The amount is written into the text, so when the condition has a ?, each distinct amount is
    // a separate cache entry.
    std::string sql = "UPDATE " + table + " SET " + column + " = " + column + " + " + std::to_string(amount) +
                      " WHERE " + condition;
    sqlite3_stmt* statement = statementForQuery(sql, values, error);
    if (!statement) return false;
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE) setDatabaseError(error, "increase records value");
    cleanUpStatement(statement, sql);
    return rc == SQLITE_DONE;
}

// Deletes the rows where column equals value, using a statement that is prepared and finalized
// here; deleting no rows still succeeds.
bool VZASqliteStore::deleteRecord(const std::string& table, const std::string& column,
                                  const VZASqlValue& value, fnd::Error* error) {
    if (table.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument,
                             "Received empty table name for delete record");
    }
    if (column.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument,
                             "Received empty column for delete record");
    }
    if (!sqliteHandle_) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreState, "Delete record failed. Database not open.");
    }
    sqlite3_stmt* statement = prepareSQL("DELETE FROM " + table + " WHERE " + column + "=?", error);
    if (!statement) return false;
    if (!bindValues({value}, statement, error)) {
        sqlite3_finalize(statement);
        return false;
    }
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE) setDatabaseError(error, "delete record");
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

// Deletes the rows matching a condition whose ? marks are filled from values, and returns how many
// rows went, read from sqlite3_changes right after the step. The purchase store passes "rowid IN
// (SELECT rowid ... ORDER BY rowid DESC LIMIT -1 OFFSET ?)" with 1000, which deletes everything
// but the 1,000 highest rowids.
std::optional<int64_t> VZASqliteStore::deleteRecords(const std::string& table, const std::string& condition,
                                                     const VZASqlValues& values, fnd::Error* error) {
    if (table.empty()) {
        VZASetError(error, kVZASqliteStoreArgument, "Received empty table name for delete record");
        return std::nullopt;
    }
    if (condition.empty()) {
        VZASetError(error, kVZASqliteStoreArgument, "Received empty condition for delete record");
        return std::nullopt;
    }
    if (!sqliteHandle_) {
        VZASetError(error, kVZASqliteStoreState, "Delete records with condition failed. Database not open.");
        return std::nullopt;
    }
    std::string sql = "DELETE FROM " + table + " WHERE " + condition;
    sqlite3_stmt* statement = statementForQuery(sql, values, error);
    if (!statement) return std::nullopt;
    int rc = sqlite3_step(statement);
    std::optional<int64_t> deleted;
    if (rc == SQLITE_DONE) {
        deleted = sqlite3_changes(sqliteHandle_);
    } else {
        setDatabaseError(error, "delete records with condition");
    }
    cleanUpStatement(statement, sql);
    return deleted;
}

bool VZASqliteStore::deleteAllRecords(const std::string& table, fnd::Error* error) {
    if (table.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreArgument,
                             "Received empty table name for delete all records");
    }
    if (!sqliteHandle_) {
        return VZAEnsureTrue(false, error, kVZASqliteStoreState,
                             "Delete all records failed. Database not open.");
    }
    // No WHERE and no ?, so this statement is cached per table.
    std::string sql = "DELETE FROM " + table;
    sqlite3_stmt* statement = statementForQuery(sql, {}, error);
    if (!statement) return false;
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE) setDatabaseError(error, "delete all records");
    cleanUpStatement(statement, sql);
    return rc == SQLITE_DONE;
}

// Runs a SELECT and returns each row as a map from column name to value. The optional filter sees
// each row with the number of rows kept so far; returning false stops the read, and the rows
// before it are returned without the refused row. A step error at any point discards the rows read
// so far.
std::optional<std::vector<VZASqlRow>> VZASqliteStore::recordsForQuery(const std::string& query,
                                                                      const VZASqlValues& values,
                                                                      fnd::Error* error,
                                                                      const VZASqlRowFilter& filter) {
    if (query.empty()) {
        VZASetError(error, kVZASqliteStoreArgument, "Received empty query for records for query");
        return std::nullopt;
    }
    if (!sqliteHandle_) {
        VZASetError(error, kVZASqliteStoreState, "Query records failed. Database not open.");
        return std::nullopt;
    }
    // Only text whose first six characters spell SELECT, in any case, passes; leading spaces or a
    // WITH query are refused.
    if (query.size() < 6 || VZASqliteStoreUpper(query.substr(0, 6)) != "SELECT") {
        VZASetError(error, kVZASqliteStoreArgument, "Received invalid select query");
        return std::nullopt;
    }
    sqlite3_stmt* statement = statementForQuery(query, values, error);
    if (!statement) return std::nullopt;
    std::vector<VZASqlRow> rows;
    size_t seen = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        ++seen;
        VZASqlRow row;
        int count = sqlite3_column_count(statement);
        for (int c = 0; c < count; ++c) {
            // A column with no name, or whose value cannot be read, is logged and left out of the
            // row; this includes a zero-length blob, which then looks missing to VZASqlColumn.
            const char* name = sqlite3_column_name(statement, c);
            if (!name) {
                VZAMonitor::shared()->logWithLevel(4, 34003, "Failed to get column name");
                continue;
            }
            auto value = valueAtColumn(c, statement);
            if (!value) {
                VZAMonitor::shared()->logWithLevel(4, 34004, "Value is nil for column",
                                                   VZALogContext(std::string(name)));
                continue;
            }
            // emplace keeps the first value when two result columns share a name, so later columns
            // with the same name or alias are dropped.
            row.emplace(name, std::move(*value));
        }
        if (filter && !filter(rows.size(), row)) {
            // Setting DONE makes a filter stop look like the normal end of the rows.
            rc = SQLITE_DONE;
            break;
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        // A read that broke off is no answer: the caller would act on part of the rows.
        setDatabaseError(error, "query records");
        cleanUpStatement(statement, query);
        return std::nullopt;
    }
    cleanUpStatement(statement, query);
    // seen counts rows stepped and rows counts rows kept, so this fires only when the filter
    // stopped at the first row.
    if (seen > 0 && rows.empty()) {
        VZAMonitor::shared()->logWithLevel(4, 34005, "Database contains records that were all filtered out");
    }
    return rows;
}

// Reads the first column of the first row; further rows are ignored. An integer or real comes back
// as is. NULL gives nullopt with no error, which is how an unset value reads. Text or a blob gives
// nullopt with an argument error, and no row at all gives nullopt with a SQLite error.
std::optional<VZASqlValue> VZASqliteStore::numberForQuery(const std::string& query,
                                                          const VZASqlValues& values, fnd::Error* error) {
    if (query.empty()) {
        VZASetError(error, kVZASqliteStoreArgument, "Received empty query to get numeric result");
        return std::nullopt;
    }
    if (!sqliteHandle_) {
        VZASetError(error, kVZASqliteStoreState, "Query numeric result failed. Database not open.");
        return std::nullopt;
    }
    sqlite3_stmt* statement = statementForQuery(query, values, error);
    if (!statement) return std::nullopt;
    std::optional<VZASqlValue> result;
    if (sqlite3_step(statement) != SQLITE_ROW) {
        setDatabaseError(error, "query numeric result");
    } else {
        auto value = valueAtColumn(0, statement);
        if (value && (std::holds_alternative<int64_t>(*value) || std::holds_alternative<double>(*value))) {
            result = std::move(value);
        } else if (value && !std::holds_alternative<VZASqlNull>(*value)) {
            VZASetError(error, kVZASqliteStoreArgument, "Found result that was not numeric");
        }
    }
    cleanUpStatement(statement, query);
    return result;
}

// count(1) counts every row; the text has no WHERE or ?, so it is cached per table.
std::optional<int64_t> VZASqliteStore::rowCountForTable(const std::string& table, fnd::Error* error) {
    if (!checkTableCall(table, "Received empty table name for row count",
                        "Row count failed. Database not open.", error))
        return std::nullopt;
    auto number = numberForQuery("SELECT count(1) FROM " + table, {}, error);
    return number ? VZASqlInt64(*number) : std::nullopt;
}

std::optional<int64_t> VZASqliteStore::rowCountForTable(const std::string& table, const std::string& column,
                                                        const VZASqlValue& value, fnd::Error* error) {
    if (!checkTableCall(table, "Received empty table name for row count",
                        "Row count failed. Database not open.", error))
        return std::nullopt;
    // An empty column falls back to counting the whole table, and value is ignored.
    if (column.empty()) return rowCountForTable(table, error);
    // Has a ?, so it is cached per table and column pair.
    auto number = numberForQuery("SELECT count(1) FROM " + table + " WHERE " + column + "=?", {value}, error);
    return number ? VZASqlInt64(*number) : std::nullopt;
}

// --- Transactions

bool VZASqliteStore::beginTransaction() {
    // EXCLUSIVE takes the write lock at BEGIN instead of at the first write, so the block does not
    // meet another writer's lock midway; a busy lock is waited on for up to the 100 ms busy
    // timeout.
    return sqliteHandle_ &&
           sqlite3_exec(sqliteHandle_, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool VZASqliteStore::endTransaction() {
    return sqliteHandle_ &&
           sqlite3_exec(sqliteHandle_, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool VZASqliteStore::rollbackTransaction() {
    return sqliteHandle_ && sqlite3_exec(sqliteHandle_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs block between BEGIN and END: true commits, and false rolls back and reports "Transaction
// failed". SQLite has no nested BEGIN, so a call made inside an open transaction fails with
// "Failed to begin transaction". sqlite3_get_autocommit returns 0 while a transaction is open, so
// the rollback runs only then; an error inside the block may already have rolled it back.
bool VZASqliteStore::performTransaction(fnd::Error* error, const std::function<bool()>& block) {
    if (!block) return VZAEnsureTrue(false, error, kVZASqliteStoreArgument, "Received nil transaction block");
    if (!sqliteHandle_) return VZAEnsureTrue(false, error, kVZASqliteStoreState, "Database not open");
    if (!beginTransaction()) {
        VZASetErrorWithMonitorContext(error, kVZASqliteStoreSqlite, "Failed to begin transaction",
                                      monitorContextForDatabaseOperation("begin transaction"));
        return false;
    }
    if (block()) {
        if (endTransaction()) return true;
        VZASetErrorWithMonitorContext(error, kVZASqliteStoreSqlite, "Failed to end transaction",
                                      monitorContextForDatabaseOperation("end transaction"));
        // A failed END (a busy reader, a full disk) leaves the transaction open: close it,
        // or every later BEGIN fails for the life of the connection.
        if (sqliteHandle_ && !sqlite3_get_autocommit(sqliteHandle_) && !rollbackTransaction()) {
            VZAMonitor::shared()->logWithLevel(1, 34011, "Failed to rollback transaction");
        }
        return false;
    }
    VZASetError(error, kVZASqliteStoreSqlite, "Transaction failed");
    if (!sqlite3_get_autocommit(sqliteHandle_) && !rollbackTransaction()) {
        VZAMonitor::shared()->logWithLevel(1, 34011, "Failed to rollback transaction");
    }
    return false;
}

// --- Table questions

std::optional<std::vector<std::pair<std::string, std::pair<std::string, bool>>>> VZASqliteStore::tableInfo(
    const std::string& table, fnd::Error* error) {
    sqlite3_stmt* statement = prepareSQL("PRAGMA table_info(" + table + ")", error);
    if (!statement) return std::nullopt;
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> columns;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
        // Rows without a name are skipped; a missing type is kept as empty text.
        if (!name || !*name) continue;
        columns.push_back({name, {type ? type : "", sqlite3_column_int(statement, 3) != 0}});
    }
    if (rc != SQLITE_DONE) {
        setDatabaseError(error, "table info");
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    sqlite3_finalize(statement);
    return columns;
}

// Shared first checks: an empty name gives a code-1 error with the caller's first text, and a
// closed connection gives a code-2 error with the second.
bool VZASqliteStore::checkTableCall(const std::string& table, const char* emptyTableText,
                                    const char* notOpenText, fnd::Error* error) const {
    if (table.empty()) {
        VZASetError(error, kVZASqliteStoreArgument, emptyTableText);
        return false;
    }
    if (!sqliteHandle_) {
        VZASetError(error, kVZASqliteStoreState, notOpenText);
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> VZASqliteStore::columnsForTable(const std::string& table,
                                                                        fnd::Error* error) {
    if (!checkTableCall(table, "Received empty table name for get columns",
                        "Get table columns failed. Database not open.", error))
        return std::nullopt;
    auto info = tableInfo(table, error);
    if (!info) return std::nullopt;
    std::vector<std::string> names;
    for (auto& column : *info) names.push_back(column.first);
    return names;
}

// Maps column names to declared types; a column declared without a type is left out, so it looks
// the same as a missing column.
std::optional<std::map<std::string, std::string>> VZASqliteStore::columnInfoForTable(const std::string& table,
                                                                                     fnd::Error* error) {
    if (!checkTableCall(table, "Received empty table name for column info",
                        "Get table column info failed. Database not open.", error))
        return std::nullopt;
    auto info = tableInfo(table, error);
    if (!info) return std::nullopt;
    std::map<std::string, std::string> types;
    for (auto& column : *info) {
        if (!column.second.first.empty()) types[column.first] = column.second.first;
    }
    return types;
}

// Counts only ordinary tables with exactly this name, so views and indexes give false. A row means
// present and no row means absent; any other step result is an error and gives nullopt.
std::optional<bool> VZASqliteStore::tableExists(const std::string& table, fnd::Error* error) {
    if (!checkTableCall(table, "Received empty table name for table exists",
                        "Table exists failed. Database not open.", error))
        return std::nullopt;
    sqlite3_stmt* statement =
        prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?", error);
    if (!statement) return std::nullopt;
    if (!bindValues({table}, statement, error)) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    int rc = sqlite3_step(statement);
    std::optional<bool> exists;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        exists = rc == SQLITE_ROW;
    } else {
        setDatabaseError(error, "table exists");
    }
    sqlite3_finalize(statement);
    return exists;
}
