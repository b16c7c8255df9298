/*
 * Reads and writes user properties as rows of user_attributes keyed by name, through the
 * VZADatabase that owns this object or its SqliteStore. Before touching the database, methods
 * check their arguments (code 1) and whether the store is open (code 2). A row becomes a
 * VZAUserAttribute only through userAttributeFromRow, which picks the value kind from the SQLite
 * type that was stored. updateUserAttribute writes the value back with that same type.
 */
#include "analytics/store/VZAUserPropertyStore.h"

#include "analytics/model/VZAMeasurementError.h"
#include "analytics/model/VZANameTables.h"
#include "analytics/store/VZADatabase.h"

// With '!' as the escape, '!_%' matches names that begin with a literal underscore followed by
// anything, so only names without a leading "_" are counted. The comma expression sets the error
// and then yields nullopt.
std::optional<int64_t> VZAUserPropertyStore::publicUserAttributeCount(fnd::Error* error) {
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto number = store->numberForQuery(
        "SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
    // VZASqlInt64 returns an optional, so a count that does not read as an integer also comes back
    // as nullopt.
    return number ? VZASqlInt64(*number) : std::nullopt;
}

std::optional<int64_t> VZAUserPropertyStore::userAttributeCountForOrigin(const std::string& origin,
                                                                         fnd::Error* error) {
    // An empty origin is treated as a bad argument and refused before the store is even checked.
    if (origin.empty()) {
        return VZAEnsureTrue(false, error, 1, "Received empty user property origin for count query"),
               std::nullopt;
    }
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    auto number =
        store->numberForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?", {origin}, error);
    return number ? VZASqlInt64(*number) : std::nullopt;
}

std::optional<bool> VZAUserPropertyStore::containsUserAttributeWithName(const std::string& name,
                                                                        fnd::Error* error) {
    if (name.empty()) {
        return VZAEnsureTrue(false, error, 1, "Received empty user property name for exists query"),
               std::nullopt;
    }
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    // EXISTS yields 0 or 1, and LIMIT 1 stops the scan at the first match.
    auto number = store->numberForQuery(
        "SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)", {name}, error);
    if (!number) return std::nullopt;
    // A result that does not read as an integer counts as "not present" rather than as an error.
    return VZASqlInt64(*number).value_or(0) != 0;
}

// name must be text, and value and set_timestamp must be present, otherwise the result is error 3.
// A missing or non-text origin becomes "", and a timestamp that does not read as a double becomes
// 0. The value's SQLite type picks the kind: text gives a string, real gives a double and integer
// gives an int64. Any other type gives nullopt without setting an error.
std::optional<VZAUserAttribute> VZAUserPropertyStore::userAttributeFromRow(const VZASqlRow& row,
                                                                           fnd::Error* error) {
    auto* origin = VZASqlColumn(row, "origin");
    auto* name = VZASqlColumn(row, "name");
    auto* value = VZASqlColumn(row, "value");
    auto* timestamp = VZASqlColumn(row, "set_timestamp");
    if (!name || !VZASqlText(*name) || !value || !timestamp) {
        VZASetError(error, 3, "Received empty dictionary for getting user property");
        return std::nullopt;
    }
    std::optional<VZAValue> converted;
    if (auto* text = VZASqlText(*value)) {
        converted = VZAValue(*text);
    } else if (auto* real = std::get_if<double>(value)) {
        converted = VZAValue(*real);
    } else if (auto* integer = std::get_if<int64_t>(value)) {
        converted = VZAValue(*integer);
    }
    if (!converted) return std::nullopt;
    std::string originText = origin && VZASqlText(*origin) ? *VZASqlText(*origin) : "";
    return VZAUserAttribute::make(originText, *VZASqlText(*name), *converted,
                                  VZASqlDouble(*timestamp).value_or(0));
}

std::optional<VZAUserAttribute> VZAUserPropertyStore::userAttributeWithName(const std::string& name,
                                                                            fnd::Error* error) {
    // Only the first row that converts is kept. The callback reports whether one has been found so
    // far.
    std::optional<VZAUserAttribute> found;
    auto rows =
        database_.dataTypes("user_attributes", "name", name, error, [&](const VZASqlRow& row, fnd::Error* e) {
            auto attribute = userAttributeFromRow(row, e);
            if (attribute && !found) found = std::move(attribute);
            return found.has_value();
        });
    // A failed lookup gives nullopt. A lookup that succeeds but has no convertible row also gives
    // nullopt, just with no error set.
    if (!rows) return std::nullopt;
    return found;
}

std::optional<std::vector<VZAUserAttribute>> VZAUserPropertyStore::allLifetimeValueUserAttributes(
    fnd::Error* error) {
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open"), std::nullopt;
    // The prefix is matched literally: "_" would otherwise match any character.
    auto rows = store->recordsForQuery(
        "SELECT * FROM user_attributes WHERE name LIKE ? || '%' ESCAPE '\\' ORDER BY set_timestamp DESC",
        {VZASqlLikeEscaped("_ltv_")}, error);
    // A single row that fails to convert fails the whole list, and any error from the conversion
    // goes to the caller's error.
    if (!rows) return std::nullopt;
    std::vector<VZAUserAttribute> out;
    for (const auto& row : *rows) {
        auto attribute = userAttributeFromRow(row, error);
        if (!attribute) return std::nullopt;
        out.push_back(std::move(*attribute));
    }
    return out;
}

std::optional<std::vector<VZAUserAttribute>> VZAUserPropertyStore::userAttributesIncludingInternal(
    bool includeInternal, fnd::Error* error) {
    // 1000 is passed as the row limit. When includeInternal is false, the callback returns false
    // and pushes nothing for a name that is empty, starts with "_", has a reserved prefix or
    // appears as a key in the short-name table. Rows that fail to convert are also skipped with
    // false.
    std::vector<VZAUserAttribute> out;
    const auto& shortNames = VZAUserPropertyShortNames();
    auto rows =
        database_.allDataTypes("user_attributes", 1000, error, [&](const VZASqlRow& row, fnd::Error* e) {
            auto attribute = userAttributeFromRow(row, e);
            if (!attribute) return false;
            if (!includeInternal) {
                const auto& name = attribute->name();
                bool shortName = false;
                // This is a linear scan over the short-name table's keys and compares each one for
                // exact equality.
                for (const auto& entry : shortNames) shortName = shortName || entry.first == name;
                if (name.empty() || name[0] == '_' || VZAHasReservedPrefixes(name) || shortName) return false;
            }
            out.push_back(std::move(*attribute));
            return true;
        });
    if (!rows) return std::nullopt;
    return out;
}

// An empty origin is refused with code 3, but an empty name or an empty string value is refused
// with code 1. In each case nothing is written. The value is stored with its own SQLite type
// (TEXT, REAL or INTEGER), so userAttributeFromRow reads back the same kind. The upsert is keyed
// by name, with 1000 as its limit.
bool VZAUserPropertyStore::updateUserAttribute(const VZAUserAttribute& attribute, fnd::Error* error) {
    if (attribute.origin().empty()) {
        return VZAEnsureTrue(
            false, error, 3,
            "Received user property with empty origin for getting dictionary representation");
    }
    if (attribute.name().empty()) {
        return VZAEnsureTrue(false, error, 1,
                             "Received user property with empty name for getting dictionary representation");
    }
    const auto& value = attribute.value();
    VZASqlValue stored;
    if (value.isString()) {
        if (value.stringValue().empty()) {
            return VZAEnsureTrue(false, error, 1, "Received empty string value for user property");
        }
        stored = value.stringValue();
    } else if (value.isDouble()) {
        stored = value.doubleValue();
    } else {
        stored = value.int64Value();
    }
    return database_.upsertDataType({{"origin", attribute.origin()},
                                     {"name", attribute.name()},
                                     {"value", stored},
                                     {"set_timestamp", attribute.lastSetTimestamp()}},
                                    "user_attributes", "name", attribute.name(), 1000, error);
}

// The name is passed on to deleteRecord without checking whether it is empty.
bool VZAUserPropertyStore::deleteUserAttributeWithName(const std::string& name, fnd::Error* error) {
    auto* store = database_.store();
    if (!store) return VZAEnsureTrue(false, error, 2, "Database not open");
    return store->deleteRecord("user_attributes", "name", name, error);
}
