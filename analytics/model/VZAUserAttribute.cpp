/*
 * Builds user properties only when VZADataTypeValidator accepts the name and the value, and writes
 * one into its protocol-buffer message.
 */
#include "analytics/model/VZAUserAttribute.h"

#include <cmath>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZADataTypeValidator.h"

std::optional<VZAUserAttribute> VZAUserAttribute::make(std::string origin, std::string name, VZAValue value,
                                                       double lastSetTimestamp) {
    if (!VZADataTypeValidator::isValidInternalUserAttributeName(name, nullptr)) return std::nullopt;
    VZAObject object(value);
    if (!VZADataTypeValidator::isValidInternalUserAttributeValue(&object, name, nullptr)) return std::nullopt;
    return VZAUserAttribute(std::move(origin), std::move(name), std::move(value), lastSetTimestamp);
}

std::unique_ptr<VZAPBUserAttribute> VZAUserAttribute::protoUserAttribute() const {
    namespace slot = VZAPBSlot::UserAttribute;
    auto proto = std::make_unique<VZAPBUserAttribute>();
    NanoSetString(proto.get(), slot::kName, fnd::Value(name_));
    // Double, then int64, then string; any other kind writes no value field.
    if (value_.isDouble())
        NanoSetDouble(proto.get(), slot::kDoubleValue, value_.doubleValue());
    else if (value_.isInt64())
        NanoSetInt64(proto.get(), slot::kIntValue, value_.int64Value());
    else if (value_.isString())
        NanoSetString(proto.get(), slot::kStringValue, fnd::Value(value_.stringValue()));
    // Seconds become milliseconds truncated toward zero, e.g. 1.2345 s gives 1234; NaN, infinities
    // or values beyond the int64 range leave the timestamp field unset rather than cast.
    double millis = std::trunc(lastSetTimestamp_ * 1000.0);
    if (std::isfinite(millis) && std::fabs(millis) < 9.2e18)
        NanoSetInt64(proto.get(), slot::kSetTimestampMillis, static_cast<int64_t>(millis));
    return proto;
}
