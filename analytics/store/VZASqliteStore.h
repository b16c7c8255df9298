#pragma once
// VZASqliteStore — the analytics library's one gateway to a SQLite file: opens and checks
// the file, keeps tables in line with the columns their callers declare, and runs record
// operations through prepared statements cached per SQL text, inside exclusive
// transactions when asked. It never interprets table contents.
//
// What a caller may rely on:
// - create() gives an open store whose file passed "PRAGMA integrity_check", or null with
//   the error. Only a corrupt file (SQLITE_CORRUPT, SQLITE_NOTADB, an integrity check other
//   than "ok") is deleted and opened once more; a busy, locked, full or failing file is
//   kept and its error returned.
// - The file runs in WAL mode with synchronous=FULL: a committed transaction survives a
//   kill or a power loss. Deleting the database deletes its "-wal", "-shm" and "-journal"
//   files too, so a stale log is never replayed into a new file.
// - Errors are of the measurement domain (VZAMeasurementError.h): 1 a bad argument, 2 the
//   database's state, 3 a failure SQLite reported (description "Database operation "<op>"
//   failed with sqlite code <n> and error message "<msg>"", monitor context
//   "<op>,<code>,A|NA,<log10 of free MiB>").
// - Values go in and come out by storage class: NULL, INTEGER (int64), REAL (double), TEXT
//   (UTF-8 string), BLOB (bytes). A TEXT or BLOB without bytes reads as absent.
// - A query's step error is a code-3 error, never a partial result.
// - After a failed END, the transaction is rolled back, so the connection never stays in one.
// - Not thread-safe: one store is used from one serial queue.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

struct sqlite3;
struct sqlite3_stmt;

struct VZASqlNull {
    bool operator==(const VZASqlNull&) const = default;
};
using VZASqlValue = std::variant<VZASqlNull, int64_t, double, std::string, fnd::Data>;
using VZASqlValues = std::vector<VZASqlValue>;
// A record to write: column name and value, in statement order.
using VZASqlRecord = std::vector<std::pair<std::string, VZASqlValue>>;
// A row read back: column name to value (absent values are left out).
using VZASqlRow = std::map<std::string, VZASqlValue>;
// Column declarations [name, declared type]; the name "PRIMARY KEY" is a table constraint.
using VZASqlColumnInfo = std::vector<std::pair<std::string, std::string>>;
// Answers true to take the row and go on, false to stop.
using VZASqlRowFilter = std::function<bool(size_t acceptedIndex, const VZASqlRow& row)>;

// Readers for row values: integers and reals convert to each other; nullopt otherwise.
std::optional<int64_t> VZASqlInt64(const VZASqlValue& value);
std::optional<double> VZASqlDouble(const VZASqlValue& value);
const std::string* VZASqlText(const VZASqlValue& value);
const fnd::Data* VZASqlBlob(const VZASqlValue& value);
const VZASqlValue* VZASqlColumn(const VZASqlRow& row, const std::string& column);
// Escapes "%", "_" and "\" for a LIKE pattern used with ESCAPE '\'.
std::string VZASqlLikeEscaped(std::string_view text);

class VZASqliteStore {
  public:
    static std::unique_ptr<VZASqliteStore> create(const std::string& databasePath, fnd::Error* error);
    ~VZASqliteStore();
    VZASqliteStore(const VZASqliteStore&) = delete;
    VZASqliteStore& operator=(const VZASqliteStore&) = delete;

    sqlite3* sqliteHandle() const { return sqliteHandle_; }
    const std::string& databasePath() const { return databasePath_; }

    // --- Life cycle
    bool openAndValidateDatabase(fnd::Error* error);
    bool validateDatabaseWithError(fnd::Error* error);
    void closeDatabase();
    // Closes and deletes the file and its "-wal", "-shm" and "-journal" files; true when
    // they are gone (also when they never existed).
    bool closeAndDeleteDatabase();

    // --- Table questions
    std::optional<std::vector<std::string>> columnsForTable(const std::string& table, fnd::Error* error);
    // Column name to declared type.
    std::optional<std::map<std::string, std::string>> columnInfoForTable(const std::string& table,
                                                                         fnd::Error* error);
    std::optional<int64_t> rowCountForTable(const std::string& table, fnd::Error* error);
    std::optional<int64_t> rowCountForTable(const std::string& table, const std::string& column,
                                            const VZASqlValue& value, fnd::Error* error);

    // --- Records
    bool upsertRecord(const VZASqlRecord& record, const std::string& table, fnd::Error* error);
    bool updateRecord(const VZASqlRecord& record, const std::string& table, const std::string& column,
                      const VZASqlValue& value, fnd::Error* error);
    bool updateAllRecords(const std::string& table, const std::string& column, const VZASqlValue& value,
                          fnd::Error* error);
    bool increaseColumn(const std::string& column, int64_t amount, const std::string& table,
                        const std::string& condition, const VZASqlValues& values, fnd::Error* error);
    bool deleteRecord(const std::string& table, const std::string& column, const VZASqlValue& value,
                      fnd::Error* error);
    // The number of deleted rows.
    std::optional<int64_t> deleteRecords(const std::string& table, const std::string& condition,
                                         const VZASqlValues& values, fnd::Error* error);
    bool deleteAllRecords(const std::string& table, fnd::Error* error);
    std::optional<std::vector<VZASqlRow>> recordsForQuery(const std::string& query,
                                                          const VZASqlValues& values, fnd::Error* error,
                                                          const VZASqlRowFilter& filter = {});
    // The first column of the first row (an int64 or a double). nullopt without an error
    // when that column is NULL.
    std::optional<VZASqlValue> numberForQuery(const std::string& query, const VZASqlValues& values,
                                              fnd::Error* error);

    // --- Transactions: exclusive; not nestable ("Failed to begin transaction").
    bool performTransaction(fnd::Error* error, const std::function<bool()>& block);
    bool beginTransaction();
    bool endTransaction();
    bool rollbackTransaction();

    // --- Statements
    sqlite3_stmt* prepareSQL(const std::string& sql, fnd::Error* error);
    sqlite3_stmt* statementForQuery(const std::string& sql, const VZASqlValues& values, fnd::Error* error);
    void cleanUpStatement(sqlite3_stmt* statement, const std::string& sql);
    bool executeSQL(const std::string& sql, fnd::Error* error);
    bool executeSQLStatement(sqlite3_stmt* statement, fnd::Error* error);
    bool bindValues(const VZASqlValues& values, sqlite3_stmt* statement, fnd::Error* error);
    std::optional<VZASqlValue> valueAtColumn(int column, sqlite3_stmt* statement);
    void finalizeAndClearStatements();
    size_t cachedStatementCount() const { return statementCache_.size(); }
    bool isStatementCached(const std::string& sql) const { return statementCache_.count(sql) != 0; }

    // --- Tables (creation, validation and migration: VZASqliteTableSchema over this store)
    std::optional<bool> tableExists(const std::string& table, fnd::Error* error);
    // The table's columns: name to (declared type, NOT NULL).
    std::optional<std::vector<std::pair<std::string, std::pair<std::string, bool>>>> tableInfo(
        const std::string& table, fnd::Error* error);

    // --- Errors
    std::string lastErrorMessage() const;
    int lastErrorCode() const;
    void setDatabaseError(fnd::Error* error, const std::string& operation) const;
    std::string errorDescriptionForDatabaseOperation(const std::string& operation) const;
    std::string monitorContextForDatabaseOperation(const std::string& operation) const;

  private:
    // The checks every table operation starts with: a table name, then an open database;
    // each failure sets its own text on `error`. True when both hold.
    bool checkTableCall(const std::string& table, const char* emptyTableText, const char* notOpenText,
                        fnd::Error* error) const;
    explicit VZASqliteStore(std::string databasePath);
    sqlite3* sqliteHandle_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statementCache_;
    std::string databasePath_;
    // The kind of failure the last open or validation met: the file is corrupt.
    bool lastFailureWasCorruption_ = false;
};
