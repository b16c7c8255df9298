#pragma once
// VZAUserAttribute — one user property: origin, name (an internal name of 1 to 24
// characters), value and the time it was last set (seconds since 1970). Immutable.

#include <memory>
#include <optional>
#include <string>

#include "analytics/messages/VZAPBUserAttribute.h"
#include "analytics/model/VZAValue.h"

class VZAUserAttribute {
  public:
    // nullopt when the name or the value fails the internal user property rules.
    static std::optional<VZAUserAttribute> make(std::string origin, std::string name, VZAValue value,
                                                double lastSetTimestamp);

    // A non-empty name not beginning with "_".
    bool isPublic() const { return !name_.empty() && name_[0] != '_'; }
    // An array value writes no value field.
    std::unique_ptr<VZAPBUserAttribute> protoUserAttribute() const;

    const std::string& origin() const { return origin_; }
    const std::string& name() const { return name_; }
    const VZAValue& value() const { return value_; }
    double lastSetTimestamp() const { return lastSetTimestamp_; }

  private:
    VZAUserAttribute(std::string origin, std::string name, VZAValue value, double lastSetTimestamp)
        : origin_(std::move(origin)),
          name_(std::move(name)),
          value_(std::move(value)),
          lastSetTimestamp_(lastSetTimestamp) {}

    std::string origin_;
    std::string name_;
    VZAValue value_;
    double lastSetTimestamp_;
};
