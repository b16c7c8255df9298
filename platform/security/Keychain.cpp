/*
 * Keeps keychain items as rows of one SQLite table and runs copyMatching, add, update and remove
 * as one immediate transaction each. Each call checks its dictionary into Bound pairs drawn from
 * the fixed kColumns table, opens a Connection that creates the file and schema, builds SQL whose
 * placeholders are numbered in the order the Bounds are bound, and commits only when everything
 * succeeded. Any early return leaves the Connection to roll back. Text and blob columns compare as
 * bytes, so a string and data with equal bytes match.
 */
#include "platform/security/Keychain.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

namespace security {

namespace {

namespace kc = keychain;

// Columns of the item table and the attribute each holds. Text columns hold "" and blob
// columns an empty blob when the attribute is absent, so that the unique index treats two
// items without it as the same.
struct Column {
    // attribute is the dictionary key, name the SQL column; type decides which value kinds are
    // accepted and how they are bound.
    const char* attribute;
    const char* name;
    enum Type { Text, Blob, Integer } type;
};
// Order matters: columnsOf emits Bounds in this order, and add picks the accessible column as
// kColumns[7].
constexpr Column kColumns[] = {
    {kc::kClass, "class", Column::Text},
    {kc::kService, "service", Column::Text},
    {kc::kAccount, "account", Column::Text},
    {kc::kAccessGroup, "access_group", Column::Text},
    {kc::kGeneric, "generic", Column::Blob},
    {kc::kKeyType, "key_type", Column::Integer},
    {kc::kApplicationTag, "application_tag", Column::Blob},
    {kc::kAccessible, "accessible", Column::Text},
};

// Runs inside each connection's transaction; IF NOT EXISTS makes it a no-op once the table exists.
// generic, accessible and data are outside the unique index, so two items differing only in those
// collide.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items ("
    " class TEXT NOT NULL, service TEXT NOT NULL DEFAULT '', account TEXT NOT NULL DEFAULT '',"
    " access_group TEXT NOT NULL DEFAULT '', generic BLOB NOT NULL DEFAULT x'',"
    " key_type INTEGER NOT NULL DEFAULT 0, application_tag BLOB NOT NULL DEFAULT x'',"
    " accessible TEXT NOT NULL, data BLOB NOT NULL DEFAULT x'');"
    // What makes two items the same item: the service and account of a password, the
    // tag and type of a key, each within its access group.
    "CREATE UNIQUE INDEX IF NOT EXISTS item_identity ON items"
    " (class, service, account, access_group, application_tag, key_type);";

// These deleters close the connection and finalize statements on every return path;
// sqlite3_close_v2 defers the close while statements remain unfinalized.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// A bound value of one column.
struct Bound {
    const Column* column;
    fnd::Value value;
};

// Only the two class strings pass; any other value, including a non-string, fails.
bool validClass(const fnd::Value& v) {
    return v.isString() && (v.string() == kc::kClassGenericPassword || v.string() == kc::kClassKey);
}

// Reads the column attributes out of a dictionary; nullopt when one has the wrong type.
std::optional<std::vector<Bound>> columnsOf(const fnd::Dictionary& dict) {
    std::vector<Bound> out;
    for (const auto& column : kColumns) {
        const fnd::Value* v = dict.find(column.attribute);
        if (!v) continue;
        // The account, like the generic attribute, may be a string or data.
        bool textOrData = column.attribute == std::string_view(kc::kAccount) && v->isData();
        bool ok = (column.type == Column::Text && (v->isString() || textOrData)) ||
                  (column.type == Column::Blob && (v->isData() || v->isString())) ||
                  (column.type == Column::Integer && v->isInteger());
        // One wrongly typed attribute rejects the whole dictionary, which callers report as
        // kParam; absent attributes are simply skipped.
        if (!ok) return std::nullopt;
        // The Bound copies the value and points into kColumns, which lives as long as the program.
        out.push_back({&column, *v});
    }
    return out;
}

// index is SQLite's 1-based parameter number.
void bind(sqlite3_stmt* stmt, int index, const Bound& b) {
    switch (b.column->type) {
        case Column::Text:
        case Column::Blob: {
            // Strings are stored as text and data as blobs, so each reads back as it came.
            if (b.value.isString()) {
                sqlite3_bind_text(stmt, index, b.value.string().data(), int(b.value.string().size()),
                                  SQLITE_TRANSIENT);
            } else {
                const auto& d = b.value.data();
                // Empty data binds a non-null pointer of length zero, because a null pointer would
                // bind SQL NULL and break the NOT NULL columns; SQLITE_TRANSIENT makes SQLite copy
                // the bytes.
                sqlite3_bind_blob(stmt, index, d.empty() ? "" : static_cast<const void*>(d.data()),
                                  int(d.size()), SQLITE_TRANSIENT);
            }
            break;
        }
        case Column::Integer:
            sqlite3_bind_int64(stmt, index, b.value.integerValue());
            break;
    }
}

// One SQLite connection per call, holding an immediate transaction from open until commit or
// destruction.
class Connection {
  public:
    // Opens (creating the file, mode 0600) and starts an immediate transaction, so that a
    // read-then-write of another process cannot interleave with ours.
    bool open() {
        const std::string file = Keychain::path();
        if (file.empty()) return false;
        // The file is created here with mode 0600 because sqlite3_open_v2 below is not given
        // SQLITE_OPEN_CREATE; fchmod also tightens a file that already existed.
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            fnd::logf(fnd::LogLevel::Error, "Keychain: cannot open %s", file.c_str());
            return false;
        }
        ::fchmod(fd, 0600);
        ::close(fd);
        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        // The handle is adopted even on failure, since SQLite can return one with an error and it
        // still has to be closed.
        db_.reset(raw);
        if (rc != SQLITE_OK) return false;
        // Waits up to 10000 ms for another process's lock before a statement fails as busy.
        sqlite3_busy_timeout(db_.get(), 10000);
        if (!exec("BEGIN IMMEDIATE")) return false;
        // Set only once BEGIN succeeded, so the destructor rolls back only a transaction that
        // exists.
        inTransaction_ = true;
        return exec(kSchema);
    }
    // Any return before commit, including each error path in the Keychain methods, discards every
    // change made on this connection.
    ~Connection() {
        if (inTransaction_) exec("ROLLBACK");
    }
    bool commit() {
        // Cleared before COMMIT runs, so a failed COMMIT is not followed by a ROLLBACK from the
        // destructor.
        inTransaction_ = false;
        return exec("COMMIT");
    }
    bool exec(const char* sql) {
        char* message = nullptr;
        // SQLite allocates the error text; it is freed after logging, and sqlite3_free accepts
        // null.
        int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            fnd::logf(fnd::LogLevel::Error, "Keychain: %s", message ? message : sqlite3_errstr(rc));
            sqlite3_free(message);
            return false;
        }
        return true;
    }
    // Logs and returns null on a preparation error; callers map that to kIOError.
    Stmt prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            fnd::logf(fnd::LogLevel::Error, "Keychain: %s", sqlite3_errmsg(db_.get()));
            return nullptr;
        }
        return Stmt(s);
    }
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection; update and remove
    // report kItemNotFound on zero.
    int changes() const { return sqlite3_changes(db_.get()); }

  private:
    Db db_;
    bool inTransaction_ = false;
};

// " WHERE a = ?1 AND b = ?2" for the bound query columns, starting at parameter `first`;
// text and blob columns compare by their bytes, whichever type each side has.
std::string whereClause(const std::vector<Bound>& query, int first) {
    // For service then key_type with first = 3: " WHERE CAST(service AS BLOB) = CAST(?3 AS BLOB)
    // AND key_type = ?4". An empty query gives "", matching every row.
    std::string sql;
    for (size_t i = 0; i < query.size(); ++i) {
        std::string parameter = "?" + std::to_string(first + int(i));
        std::string name = query[i].column->name;
        sql += std::string(i ? " AND " : " WHERE ");
        if (query[i].column->type == Column::Integer)
            sql += name + " = " + parameter;
        else
            sql += "CAST(" + name + " AS BLOB) = CAST(" + parameter + " AS BLOB)";
    }
    return sql;
}

// A query needs a known class; a failure status otherwise.
std::optional<std::vector<Bound>> parseQuery(const fnd::Dictionary& query) {
    // The class is checked here because columnsOf treats it as optional; it then stays among the
    // Bounds, so every query also filters on its class.
    if (!validClass(query[kc::kClass])) return std::nullopt;
    return columnsOf(query);
}

// Reported when the file, the connection or a statement fails, as opposed to kParam for a
// malformed dictionary.
constexpr Status kIOError = -36;  // the file could not be used

}  // namespace

// Empty when the sandbox has no keychain directory, which makes Connection::open fail; each call
// also resets the directory to mode 0700.
std::string Keychain::path() {
    auto dir = fnd::FileManager::defaultManager().directory(fnd::SandboxDirectory::Keychain);
    if (!dir) return {};
    ::chmod(dir->c_str(), 0700);
    return *dir + "/keychain.sqlite3";
}

Status Keychain::copyMatching(const fnd::Dictionary& query, fnd::Value* result) {
    auto where = parseQuery(query);
    if (!where) return kParam;
    const fnd::Value& limit = query[kc::kMatchLimit];
    // Only an absent limit or kMatchLimitOne is accepted; either way at most one row is read.
    if (!limit.isNull() && !(limit.isString() && limit.string() == kc::kMatchLimitOne)) return kParam;
    Connection c;
    if (!c.open()) return kIOError;
    std::string sql =
        "SELECT class, service, account, access_group, generic, key_type, application_tag, accessible, data "
        "FROM items" +
        whereClause(*where, 1) + " ORDER BY rowid LIMIT 1";
    auto stmt = c.prepare(sql);
    if (!stmt) return kIOError;
    // WHERE parameters start at 1 since the SELECT has no other placeholders.
    for (size_t i = 0; i < where->size(); ++i) bind(stmt.get(), int(i) + 1, (*where)[i]);
    int rc = sqlite3_step(stmt.get());
    // No row means kItemNotFound; any result other than a row is a storage failure.
    if (rc == SQLITE_DONE) return kItemNotFound;
    if (rc != SQLITE_ROW) return kIOError;
    // With a null result the call only reports whether some item matches.
    if (result) {
        auto blob = [&](int col) {
            // A zero-length blob gives empty data.
            auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.get(), col));
            return fnd::Data(p, p + sqlite3_column_bytes(stmt.get(), col));
        };
        auto text = [&](int col) {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), col));
            // A null text pointer reads as an empty string.
            return std::string(p ? p : "");
        };
        // A column as the type it was stored with.
        auto typed = [&](int col) {
            // Used only for account and generic, the two columns accepting both kinds: an account
            // added as a string reads back as a string, added as data as data.
            return sqlite3_column_type(stmt.get(), col) == SQLITE_TEXT ? fnd::Value(text(col))
                                                                       : fnd::Value(blob(col));
        };
        // returnData without returnAttributes gives the bare data value; any other combination
        // gives a dictionary of the eight attributes, plus the data under kValueData when
        // returnData is true.
        const bool returnData = query[kc::kReturnData].boolValue();
        if (returnData && !query[kc::kReturnAttributes].boolValue()) {
            *result = fnd::Value(blob(8));
        } else {
            fnd::Dictionary attrs;
            attrs.set(kc::kClass, text(0));
            attrs.set(kc::kService, text(1));
            attrs.set(kc::kAccount, typed(2));
            attrs.set(kc::kAccessGroup, text(3));
            attrs.set(kc::kGeneric, typed(4));
            // An item added without a key type reads back 0, the column default.
            attrs.set(kc::kKeyType, int64_t(sqlite3_column_int64(stmt.get(), 5)));
            attrs.set(kc::kApplicationTag, blob(6));
            attrs.set(kc::kAccessible, text(7));
            if (returnData) attrs.set(kc::kValueData, blob(8));
            *result = fnd::Value(std::move(attrs));
        }
    }
    return kSuccess;
}

Status Keychain::add(const fnd::Dictionary& attributes) {
    // Parsed like a query: a known class is required and each other attribute must have its
    // column's type.
    auto columns = parseQuery(attributes);
    if (!columns) return kParam;
    const fnd::Value* data = attributes.find(kc::kValueData);
    if (data && !data->isData() && !data->isString()) return kParam;
    // The accessible column is NOT NULL with no SQL default, so after-first-unlock is supplied
    // here when absent.
    if (!attributes.contains(kc::kAccessible))
        columns->push_back({&kColumns[7], fnd::Value(kc::kAccessibleAfterFirstUnlock)});
    Connection c;
    if (!c.open()) return kIOError;
    std::string names, params;
    int n = 0;
    // Names and placeholders follow Bound order: with class and service the lists read "class,
    // service" and "?1, ?2", and data then takes ?3.
    for (const auto& b : *columns) {
        names += std::string(n ? ", " : "") + b.column->name;
        params += std::string(n ? ", " : "") + "?" + std::to_string(n + 1);
        ++n;
    }
    names += ", data";
    ++n;
    params += ", ?" + std::to_string(n);
    auto stmt = c.prepare("INSERT INTO items (" + names + ") VALUES (" + params + ")");
    if (!stmt) return kIOError;
    for (size_t i = 0; i < columns->size(); ++i) bind(stmt.get(), int(i) + 1, (*columns)[i]);
    // Allocated once so the Bound below can point at it; a missing valueData stores empty data.
    static const Column& dataColumn = *new Column{kc::kValueData, "data", Column::Blob};
    bind(stmt.get(), n, Bound{&dataColumn, data ? *data : fnd::Value(fnd::Data{})});
    int rc = sqlite3_step(stmt.get());
    // A clash on item_identity, meaning the same class, service, account, group, tag and key type
    // as a stored item, is a duplicate; the transaction then rolls back.
    if (rc == SQLITE_CONSTRAINT) return kDuplicateItem;
    if (rc != SQLITE_DONE) return kIOError;
    return c.commit() ? kSuccess : kIOError;
}

Status Keychain::update(const fnd::Dictionary& query, const fnd::Dictionary& changes) {
    auto where = parseQuery(query);
    // The class cannot be changed, though it still selects which items match.
    if (!where || changes.contains(kc::kClass)) return kParam;
    auto sets = columnsOf(changes);
    if (!sets) return kParam;
    const fnd::Value* data = changes.find(kc::kValueData);
    if (data && !data->isData() && !data->isString()) return kParam;
    static const Column& dataColumn = *new Column{kc::kValueData, "data", Column::Blob};
    // data goes after columnsOf's columns, so it takes the last SET parameter.
    if (data) sets->push_back({&dataColumn, *data});
    // A change set with nothing to change is malformed.
    if (sets->empty()) return kParam;
    Connection c;
    if (!c.open()) return kIOError;
    std::string sql = "UPDATE items SET ";
    for (size_t i = 0; i < sets->size(); ++i)
        sql += std::string(i ? ", " : "") + (*sets)[i].column->name + " = ?" + std::to_string(i + 1);
    // WHERE parameters continue after the SET ones: with service and data set, the SETs use ?1 and
    // ?2 and the WHERE starts at ?3.
    sql += whereClause(*where, int(sets->size()) + 1);
    auto stmt = c.prepare(sql);
    if (!stmt) return kIOError;
    for (size_t i = 0; i < sets->size(); ++i) bind(stmt.get(), int(i) + 1, (*sets)[i]);
    for (size_t i = 0; i < where->size(); ++i) bind(stmt.get(), int(sets->size() + i) + 1, (*where)[i]);
    int rc = sqlite3_step(stmt.get());
    // Moving identity columns onto another item's values breaks the unique index and is reported
    // as a duplicate.
    if (rc == SQLITE_CONSTRAINT) return kDuplicateItem;
    if (rc != SQLITE_DONE) return kIOError;
    // Zero changed rows means nothing matched; returning here skips the commit, so the transaction
    // rolls back.
    if (c.changes() == 0) return kItemNotFound;
    return c.commit() ? kSuccess : kIOError;
}

Status Keychain::remove(const fnd::Dictionary& query) {
    auto where = parseQuery(query);
    if (!where) return kParam;
    Connection c;
    if (!c.open()) return kIOError;
    // A query naming only the class deletes every item of that class.
    auto stmt = c.prepare("DELETE FROM items" + whereClause(*where, 1));
    if (!stmt) return kIOError;
    for (size_t i = 0; i < where->size(); ++i) bind(stmt.get(), int(i) + 1, (*where)[i]);
    // Anything but SQLITE_DONE is treated as a storage failure.
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return kIOError;
    if (c.changes() == 0) return kItemNotFound;
    return c.commit() ? kSuccess : kIOError;
}

}  // namespace security
