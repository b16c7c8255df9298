#pragma once
// ZVZRecordBase — a section of a report folder's metadata read into fields. A field is
// nullopt when the section has no such key, and keeps the value as written otherwise
// (a JSON null stays a null value, so the encoder can tell it apart from a missing key).
#include <optional>

#include "platform/foundation/Value.h"

class ZVZRecordBase {
  public:
    explicit ZVZRecordBase(const fnd::Dictionary&) {}
    virtual ~ZVZRecordBase() = default;

  protected:
    static std::optional<fnd::Value> field(const fnd::Dictionary& dict, const char* key) {
        const fnd::Value* value = dict.find(key);
        return value ? std::optional<fnd::Value>(*value) : std::nullopt;
    }
};
