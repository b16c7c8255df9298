#pragma once
// VZASqliteTableSchema — the part of a VZASqliteStore that keeps tables in line with the
// columns their callers declare: creates a missing table, checks a present one (every
// required column there, add-on columns added, no unknown column that may not be NULL),
// re-types columns by rebuilding the table inside one exclusive transaction (rename, create,
// copy the shared columns by name, drop), and renames, copies and drops tables.
//
// What a caller may rely on:
// - A table whose declared columns already match is left alone: an unknown nullable column
//   of an older file never forces a rebuild.
// - A rebuild either completes or leaves the table as it was (the transaction rolls back),
//   with the failing step's error.
// - Errors are of the measurement domain: 1 a bad argument, 2 the database's state, 3 a
//   failure SQLite reported.
//
// Made over a store by whoever creates or migrates its tables, for as long as it uses it;
// not thread-safe, like the store.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"

class VZASqliteStore;

class VZASqliteTableSchema {
  public:
    // Column declarations [name, declared type]; the name "PRIMARY KEY" is a table constraint.
    using ColumnInfo = std::vector<std::pair<std::string, std::string>>;

    explicit VZASqliteTableSchema(VZASqliteStore& store) : store_(store) {}
    VZASqliteTableSchema(const VZASqliteTableSchema&) = delete;
    VZASqliteTableSchema& operator=(const VZASqliteTableSchema&) = delete;

    // Creates or checks the table, then re-types the columns named in `modify`.
    bool ensureTable(const std::string& table, const ColumnInfo& elementary, const ColumnInfo& addOn,
                     const std::map<std::string, std::string>& modify, fnd::Error* error);
    bool ensureTable(const std::string& table, const ColumnInfo& elementary, const ColumnInfo& addOn,
                     fnd::Error* error);
    // `addOnColumns`: column name to the statement that adds it.
    bool ensureTable(const std::string& table, const std::string& createSQL,
                     const std::vector<std::string>& requiredColumns,
                     const std::map<std::string, std::string>& addOnColumns, fnd::Error* error);
    // Rebuilds the table when a declared column is missing or of another type.
    bool ensureSchemaOfTable(const std::string& table, const ColumnInfo& elementary, const ColumnInfo& addOn,
                             fnd::Error* error);
    // nullopt on an error of the call or of SQLite; false when the table does not qualify.
    std::optional<bool> validateTable(const std::string& table,
                                      const std::vector<std::string>& requiredColumns,
                                      const std::map<std::string, std::string>& addOnColumns,
                                      fnd::Error* error);
    bool dropTable(const std::string& table, fnd::Error* error);
    bool renameTable(const std::string& from, const std::string& to, fnd::Error* error);
    // Copies the columns both tables have, by name.
    bool copyContentsFromTable(const std::string& source, const std::string& destination, fnd::Error* error);

  private:
    VZASqliteStore& store_;
};
