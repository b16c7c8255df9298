/*
 * Creates, validates, retypes and rebuilds tables through a borrowed VZASqliteStore. The
 * column-list ensureTable builds a CREATE TABLE IF NOT EXISTS text and one ALTER TABLE ADD COLUMN
 * text per add-on. The core overload creates the table when it is missing, then validates it and
 * adds any absent add-on columns. The overload with a modify map then calls ensureSchemaOfTable,
 * which compares declared types. On a mismatch it renames the table to <table>_old, recreates it,
 * copies the shared columns and drops the old one, all in one transaction.
 */
#include "analytics/store/VZASqliteTableSchema.h"

#include <algorithm>
#include <set>

#include "analytics/model/VZAMeasurementError.h"
#include "analytics/store/VZASqliteStore.h"

namespace {

// Error codes used below: 1 for bad arguments, 2 for a database in the wrong state.
constexpr int64_t kVZASqliteTableSchemaArgument = 1;
constexpr int64_t kVZASqliteTableSchemaState = 2;

// "INTEGER NOT NULL" gives "INTEGER". A type with no space comes back whole.
std::string VZASqliteTableSchemaFirstWord(const std::string& type) {
    auto end = type.find(' ');
    return end == std::string::npos ? type : type.substr(0, end);
}

}  // namespace

// No IF EXISTS: a missing table surfaces as the store's SQL error.
bool VZASqliteTableSchema::dropTable(const std::string& table, fnd::Error* error) {
    if (table.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty table name for drop table");
    }
    return store_.executeSQL("DROP TABLE " + table, error);
}

// The checks run in order, so an empty old name is reported before an empty new name or a
// duplicate.
bool VZASqliteTableSchema::renameTable(const std::string& from, const std::string& to, fnd::Error* error) {
    if (from.empty())
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty old name for rename table");
    if (to.empty())
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty new name for rename table");
    if (from == to)
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received duplicate name for rename table");
    return store_.executeSQL("ALTER TABLE " + from + " RENAME TO " + to, error);
}

bool VZASqliteTableSchema::copyContentsFromTable(const std::string& source, const std::string& destination,
                                                 fnd::Error* error) {
    if (source.empty())
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty source name for copy table");
    if (destination.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty destination name for copy table");
    }
    if (source == destination) {
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received duplicate name for copy table");
    }
    // Copy by name, the columns both tables have: "SELECT *" would fail on any column one of
    // them has and the other lacks (an unknown nullable column of an older file).
    auto from = store_.columnsForTable(source, error);
    if (!from) return false;
    auto to = store_.columnsForTable(destination, error);
    if (!to) return false;
    std::string list;
    // Follows the destination's column order and uses one list for both INSERT and SELECT, so
    // values line up by name. Old (name, timestamp, extra) into new (name, timestamp, flag) gives
    // "name, timestamp"; flag stays NULL.
    for (const auto& column : *to) {
        if (std::find(from->begin(), from->end(), column) == from->end()) continue;
        if (!list.empty()) list += ", ";
        list += column;
    }
    if (list.empty())
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaState,
                             "Tables share no columns for copy table");
    // ORDER BY rowid makes the new rowids follow the old insertion order.
    return store_.executeSQL("INSERT INTO " + destination + " (" + list + ") SELECT " + list + " FROM " +
                                 source + " ORDER BY rowid",
                             error);
}

// --- Ensuring tables

bool VZASqliteTableSchema::ensureTable(const std::string& table, const VZASqlColumnInfo& elementary,
                                       const VZASqlColumnInfo& addOn,
                                       const std::map<std::string, std::string>& modify, fnd::Error* error) {
    // The table is validated with its original types first, so missing add-on columns are added
    // before any retyping.
    if (!ensureTable(table, elementary, addOn, error)) return false;
    if (modify.empty()) return true;
    // Skips PRIMARY KEY entries and swaps in the modify type where a name matches. {timestamp,
    // INTEGER NOT NULL} with modify {timestamp: REAL NOT NULL} becomes {timestamp, REAL NOT NULL}.
    auto retype = [&](const VZASqlColumnInfo& info) {
        VZASqlColumnInfo out;
        for (const auto& [name, type] : info) {
            if (name == "PRIMARY KEY") continue;
            auto changed = modify.find(name);
            out.push_back({name, changed == modify.end() ? type : changed->second});
        }
        return out;
    };
    return ensureSchemaOfTable(table, retype(elementary), retype(addOn), error);
}

bool VZASqliteTableSchema::ensureTable(const std::string& table, const VZASqlColumnInfo& elementary,
                                       const VZASqlColumnInfo& addOn, fnd::Error* error) {
    if (table.empty())
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty table name for ensure table");
    if (elementary.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty elementary column info for ensure table");
    }
    std::string create = "CREATE TABLE IF NOT EXISTS " + table + " ( ";
    std::vector<std::string> required;
    for (size_t i = 0; i < elementary.size(); ++i) {
        // Two pairs give "CREATE TABLE IF NOT EXISTS ev ( name TEXT NOT NULL, timestamp INTEGER
        // NOT NULL);". The last pair closes the statement.
        create +=
            elementary[i].first + " " + elementary[i].second + (i + 1 < elementary.size() ? ", " : ");");
        // A PRIMARY KEY entry is written as a table constraint, not a column, so it is never
        // required.
        if (elementary[i].first != "PRIMARY KEY") required.push_back(elementary[i].first);
    }
    std::map<std::string, std::string> alters;
    // Keyed by name, so a duplicate add-on name keeps only its last ALTER text. Empty names are
    // dropped.
    for (const auto& [name, type] : addOn) {
        if (name.empty()) continue;
        alters[name] = "ALTER TABLE " + table + " ADD COLUMN " + name + " " + type;
    }
    return ensureTable(table, create, required, alters, error);
}

bool VZASqliteTableSchema::ensureTable(const std::string& table, const std::string& createSQL,
                                       const std::vector<std::string>& requiredColumns,
                                       const std::map<std::string, std::string>& addOnColumns,
                                       fnd::Error* error) {
    if (table.empty())
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty table name for ensure table");
    if (requiredColumns.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received no table columns for ensure table");
    }
    if (createSQL.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty create statement for ensure table");
    }
    // Checked before any lookup, so an unopened store reports a state error rather than an SQL
    // error.
    if (!store_.sqliteHandle())
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaState,
                             "Ensure table failed. Database not open.");
    auto exists = store_.tableExists(table, error);
    if (!exists) return false;
    // An existing table is never recreated; its shape is left to validation.
    if (!*exists && !store_.executeSQL(createSQL, error)) return false;
    auto valid = validateTable(table, requiredColumns, addOnColumns, error);
    // Both nullopt (a failed lookup) and false (a failed check or ALTER) give false; the failing
    // step already set the error.
    return valid && *valid;
}

std::optional<bool> VZASqliteTableSchema::validateTable(
    const std::string& table, const std::vector<std::string>& requiredColumns,
    const std::map<std::string, std::string>& addOnColumns, fnd::Error* error) {
    if (table.empty()) {
        VZASetError(error, kVZASqliteTableSchemaArgument, "Received empty table name for validate table");
        return std::nullopt;
    }
    if (requiredColumns.empty()) {
        VZASetError(error, kVZASqliteTableSchemaArgument, "Received no table columns for validate table");
        return std::nullopt;
    }
    if (!store_.sqliteHandle()) {
        VZASetError(error, kVZASqliteTableSchemaState, "Validate table failed. Database not open.");
        return std::nullopt;
    }
    // The second member of each value is used below as the NOT NULL flag.
    auto info = store_.tableInfo(table, error);
    if (!info) return std::nullopt;
    // The lookup itself worked, so this returns false rather than nullopt.
    if (info->empty()) {
        VZASetError(error, kVZASqliteTableSchemaState, "Table does not exist for validate table");
        return false;
    }
    // Starts with every present column. Removing required and add-on names leaves only the unknown
    // ones.
    std::set<std::string> extra;
    for (auto& column : *info) extra.insert(column.first);
    // Stops at the first missing required column, before any ALTER has run.
    for (const auto& name : requiredColumns) {
        if (!extra.count(name)) {
            VZASetError(error, kVZASqliteTableSchemaState, "Table is missing required columns");
            return false;
        }
        extra.erase(name);
    }
    for (const auto& [name, alter] : addOnColumns) {
        // A present add-on needs nothing. An absent one is added now, in name order because
        // addOnColumns is a map.
        if (extra.erase(name)) continue;
        if (!store_.executeSQL(alter, error)) return false;
    }
    // Unknown columns are tolerated only when nullable.
    for (auto& column : *info) {
        if (extra.count(column.first) && column.second.second) {
            VZASetError(error, kVZASqliteTableSchemaState, "Table contains unknown non-optional columns");
            return false;
        }
    }
    return true;
}

bool VZASqliteTableSchema::ensureSchemaOfTable(const std::string& table, const VZASqlColumnInfo& elementary,
                                               const VZASqlColumnInfo& addOn, fnd::Error* error) {
    if (table.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty table name for ensure table schema");
    }
    if (elementary.empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaArgument,
                             "Received empty column info for ensure table schema");
    }
    auto present = store_.columnInfoForTable(table, error);
    if (!present) return false;
    if (present->empty()) {
        return VZAEnsureTrue(false, error, kVZASqliteTableSchemaState,
                             "Table does not exist for ensure table schema");
    }
    // Elementary types compare by first word only, matching the column types the store reports
    // ("REAL NOT NULL" against "REAL"). Add-on types compare whole.
    std::map<std::string, std::string> expected;
    for (const auto& [name, type] : elementary) {
        if (name.empty() || type.empty() || name == "PRIMARY KEY") continue;
        expected[name] = VZASqliteTableSchemaFirstWord(type);
    }
    for (const auto& [name, type] : addOn) {
        if (!name.empty() && !type.empty()) expected[name] = type;
    }
    // Only the declared columns decide: an unknown nullable column (tolerated by the
    // validation) must not force a rebuild at every opening.
    bool matches = true;
    for (const auto& [name, type] : expected) {
        auto it = present->find(name);
        // One missing column or one differing type is enough to rebuild, e.g. timestamp INTEGER
        // where REAL is expected.
        if (it == present->end() || it->second != type) matches = false;
    }
    if (matches) return true;
    fnd::Error stepError;
    // For ev this is ev_old. If a table with that name already exists, the rename fails and the
    // transaction rolls back.
    std::string old = table + "_old";
    fnd::Error transactionError;
    // The && chain stops at the first failing step. Because all steps share one transaction, any
    // failure also undoes the rename and the original table stays.
    bool done = store_.performTransaction(&transactionError, [&] {
        return renameTable(table, old, &stepError) && ensureTable(table, elementary, addOn, &stepError) &&
               copyContentsFromTable(old, table, &stepError) && dropTable(old, &stepError);
    });
    // stepError names the failing step. transactionError is used when no step failed, such as a
    // failed BEGIN or END; a false block there would only say "Transaction failed".
    if (!done && error) *error = stepError.code() != 0 ? stepError : transactionError;
    return done;
}
