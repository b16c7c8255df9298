#pragma once
// VZAUserPropertyStore — the user properties of the measurement database, one row per
// name in user_attributes. Owned by VZADatabase and used through it, on the analytics
// worker queue.
//
// What a caller may rely on:
// - A value is stored in its own SQLite type (TEXT for a string, REAL for a double,
//   INTEGER otherwise) and reads back as the same kind of value.
// - A string value with empty text is refused and leaves any stored value in place.
// - A new name is refused once 1,000 names are stored.
// - allLifetimeValueUserAttributes() gives the properties whose name begins with "_ltv_"
//   (literally: "_" is no wildcard there), newest first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analytics/model/VZAUserAttribute.h"
#include "analytics/store/VZASqliteStore.h"
#include "platform/foundation/Error.h"

class VZADatabase;

class VZAUserPropertyStore {
  public:
    explicit VZAUserPropertyStore(VZADatabase& database) : database_(database) {}

    std::optional<int64_t> publicUserAttributeCount(fnd::Error* error);
    std::optional<int64_t> userAttributeCountForOrigin(const std::string& origin, fnd::Error* error);
    std::optional<bool> containsUserAttributeWithName(const std::string& name, fnd::Error* error);
    std::optional<VZAUserAttribute> userAttributeWithName(const std::string& name, fnd::Error* error);
    std::optional<std::vector<VZAUserAttribute>> allLifetimeValueUserAttributes(fnd::Error* error);
    std::optional<std::vector<VZAUserAttribute>> userAttributesIncludingInternal(bool includeInternal,
                                                                                 fnd::Error* error);
    bool updateUserAttribute(const VZAUserAttribute& attribute, fnd::Error* error);
    bool deleteUserAttributeWithName(const std::string& name, fnd::Error* error);

    // The row's value converted back to a property value; nullopt when it is none.
    static std::optional<VZAUserAttribute> userAttributeFromRow(const VZASqlRow& row, fnd::Error* error);

  private:
    VZADatabase& database_;
};
