/*
 * Builds analytics events, converts them to and from the stored Event message, and edits the flag
 * and screen parameters an event carries. make is the one construction path: it validates origin
 * and name, normalises the parameters, puts the origin into "_o" and drops "_c" when the value and
 * currency check fails. fromEventProto and every copy method end in make again. protoEvent writes
 * scalars into typed value slots and array parameters as nested param_value lists, which
 * VZAEventParamConverter reads back. Flags are stored as int64 1 parameters and are removed rather
 * than set to 0.
 */
#include "analytics/model/VZAEvent.h"

#include <cmath>
#include <limits>

#include "analytics/engine/VZAMonitor.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEventParam.h"
#include "analytics/model/VZADataTypeValidator.h"
#include "analytics/model/VZADebugNames.h"
#include "analytics/model/VZAEventParamConverter.h"
#include "analytics/model/VZAEventParameterRules.h"

namespace {

// Seconds to whole milliseconds, truncated; values no int64 holds saturate (NaN is 0).
int64_t VZAEventMilliseconds(double seconds) {
    // 9223372036854775807.0 rounds to 2^63 as a double, so >= catches every value the cast could
    // not hold. For example, 1.5 s gives 1500 and -0.0019 s gives -1.
    double millis = std::trunc(seconds * 1000.0);
    if (std::isnan(millis)) return 0;
    if (millis >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (millis <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(millis);
}

std::shared_ptr<VZAPBEventParam> VZAEventScalarParam(const std::string& name, const fnd::Value& value) {
    namespace slot = VZAPBSlot::EventParam;
    auto param = std::make_shared<VZAPBEventParam>();
    NanoSetString(param.get(), slot::kName, fnd::Value(name));
    // Doubles go to the double slot and strings to the string slot. Every other kind, such as Int,
    // UInt or Bool, is written through integerValue into the int slot.
    if (value.kind() == fnd::Value::Kind::Double)
        NanoSetDouble(param.get(), slot::kDoubleValue, value.doubleValue());
    else if (value.isString())
        NanoSetString(param.get(), slot::kStringValue, value);
    else
        NanoSetInt64(param.get(), slot::kIntValue, value.integerValue());
    return param;
}

bool VZAEventIsScalar(const fnd::Value& value) {
    using Kind = fnd::Value::Kind;
    Kind kind = value.kind();
    return kind == Kind::Double || kind == Kind::String || kind == Kind::Int || kind == Kind::UInt ||
           kind == Kind::Bool;
}

}  // namespace

std::optional<VZAEvent> VZAEvent::make(std::string origin, bool isPublic, std::string name, double timestamp,
                                       double previousTimestamp, const VZAParameters& parameters) {
    int code = 0;
    // A forwarded origin is tried first. Only the failure code for a missing forwarded suffix
    // falls back to the internal-origin rule; any other failure refuses the event.
    if (!VZADataTypeValidator::isValidForwardedEventOrigin(origin, &code)) {
        if (code != VZAValidationFailureNoForwardedSuffix) return std::nullopt;
        if (!VZADataTypeValidator::isValidInternalEventOrigin(origin, &code)) return std::nullopt;
    }
    // The public name rule applies only when isPublic is set, while the internal rule runs for
    // every event, public ones included.
    if (isPublic && !VZADataTypeValidator::isValidPublicEventName(name, &code)) return std::nullopt;
    if (!VZADataTypeValidator::isValidInternalEventName(name, &code)) return std::nullopt;
    // A timestamp earlier than the previous one is only logged (level 5, 16002); the event is
    // still made with both values as given.
    if (timestamp < previousTimestamp)
        VZAMonitor::shared()->logWithLevel(5, 16002,
                                           "Event created with previous timestamp after current timestamp");
    VZAEvent event;
    event.origin_ = std::move(origin);
    event.name_ = std::move(name);
    event.timestamp_ = timestamp;
    event.previousTimestamp_ = previousTimestamp;
    // If normalisation refuses the set, the event keeps empty parameters rather than the raw ones.
    if (auto normalized = VZANormalizeEventParameters(parameters, event.name_, isPublic, false))
        event.parameters_ = std::move(*normalized);
    // "_o" is written after normalisation so it always mirrors origin_, overriding any "_o" the
    // caller passed.
    event.parameters_.set("_o", VZAValue(event.origin_));
    // shouldValidateParams reads "_c" from the normalised set, so this step must follow
    // normalisation. A failed check removes only the conversion flag.
    if (event.shouldValidateParams() && !VZACheckValueAndCurrency(event.parameters_))
        event.parameters_.remove("_c");
    return event;
}

std::optional<VZAEvent> VZAEvent::fromEventProto(const VZAPBEvent& proto) {
    namespace slot = VZAPBSlot::Event;
    namespace paramSlot = VZAPBSlot::EventParam;
    const auto& monitor = VZAMonitor::shared();
    std::string name = NanoGetString(&proto, slot::kName).value_or("");
    // Stored milliseconds become seconds; for example, 1500 becomes 1.5.
    double timestamp = static_cast<double>(NanoGetInt64(&proto, slot::kTimestampMillis)) / 1000.0;
    double previous = static_cast<double>(NanoGetInt64(&proto, slot::kPreviousTimestampMillis)) / 1000.0;
    std::string origin;
    VZAParameters parameters;
    for (const auto& param : NanoGetMessageArray<VZAPBEventParam>(&proto, slot::kParams)) {
        std::string paramName = NanoGetString(param.get(), paramSlot::kName).value_or("");
        if (paramName.empty()) {
            monitor->logWithLevel(2, 15000, "Ignoring parameter. Parameter name is nil. Event name", name);
            continue;
        }
        // "_o" is lifted out into origin rather than kept as a parameter, because make writes it
        // back. An "_o" that is not a string scalar refuses the whole event.
        if (paramName == "_o") {
            auto scalar = VZAEventParamConverter::scalarFromEventParam(*param);
            if (!scalar || !scalar->isString()) {
                monitor->logWithLevel(
                    2, 15001,
                    "Cannot create an event from event proto. Origin parameter is not a string. "
                    "Event name",
                    name);
                return std::nullopt;
            }
            origin = scalar->stringValue();
            continue;
        }
        if (auto value = VZAEventParamConverter::valueFromEventParam(*param)) {
            parameters.set(paramName, std::move(*value));
        } else {
            monitor->logWithLevel(
                5, 15002,
                "Unknown event parameter type from converting an event proto into VZAEvent instance. "
                "Event param name",
                VZADebugParameterName(paramName));
        }
    }
    // Stored events are rebuilt as non-public, so only the internal name rule applies, and an
    // empty name is left to that rule.
    return make(std::move(origin), false, std::move(name), timestamp, previous, parameters);
}

std::unique_ptr<VZAPBEvent> VZAEvent::protoEvent() const {
    namespace slot = VZAPBSlot::Event;
    namespace paramSlot = VZAPBSlot::EventParam;
    const auto& monitor = VZAMonitor::shared();
    auto proto = std::make_unique<VZAPBEvent>();
    NanoSetString(proto.get(), slot::kName, fnd::Value(name_));
    // A previous timestamp not above 2.220446049250313e-16, zero included, is left unset in the
    // message.
    if (previousTimestamp_ > 2.220446049250313e-16)
        NanoSetInt64(proto.get(), slot::kPreviousTimestampMillis, VZAEventMilliseconds(previousTimestamp_));
    NanoSetInt64(proto.get(), slot::kTimestampMillis, VZAEventMilliseconds(timestamp_));
    NanoObjectArray params;
    for (const auto& [paramName, object] : parameters_) {
        const VZAValue* value = VZAObjectValue(object);
        // Entries that hold only a plain object and no VZAValue cannot be written; they are logged
        // as 16005 and left out.
        if (!value) {
            monitor->logWithLevel(2, 16005, "Invalid event param value. Event name, param name",
                                  VZADebugEventName(name_), VZADebugParameterName(paramName));
            continue;
        }
        if (!value->isArray()) {
            params.push_back(VZAEventScalarParam(paramName, value->boxed()));
            continue;
        }
        // An array parameter becomes a named param whose param_value holds one unnamed element per
        // item, and each element's param_value holds that item's scalar entries. An empty array
        // writes the name with no elements.
        auto arrayParam = std::make_shared<VZAPBEventParam>();
        NanoSetString(arrayParam.get(), paramSlot::kName, fnd::Value(paramName));
        NanoObjectArray elements;
        for (const auto& item : value->arrayValue()) {
            auto element = std::make_shared<VZAPBEventParam>();
            NanoObjectArray children;
            for (const auto& [childName, childValue] : item.dictionary()) {
                // Only one nesting level is written. An array inside an item is logged as 16007
                // and any other non-scalar as 16005; either is left out while the rest of the item
                // is kept.
                if (childValue.isArray()) {
                    monitor->logWithLevel(
                        2, 16007, "Nested params cannot have more than 1 level. Event name, param name",
                        VZADebugEventName(name_), VZADebugParameterName(childName));
                    continue;
                }
                if (!VZAEventIsScalar(childValue)) {
                    monitor->logWithLevel(2, 16005, "Invalid event param value. Event name, param name",
                                          VZADebugEventName(name_), VZADebugParameterName(childName));
                    continue;
                }
                children.push_back(VZAEventScalarParam(childName, childValue));
            }
            NanoSetArray(element.get(), paramSlot::kParamValue, children);
            elements.push_back(element);
        }
        NanoSetArray(arrayParam.get(), paramSlot::kParamValue, elements);
        params.push_back(arrayParam);
    }
    NanoSetArray(proto.get(), slot::kParams, params);
    return proto;
}

std::optional<VZAEvent> VZAEvent::copyWithParameters(const VZAParameters& parameters) const {
    // Copies pass isPublic as false, so a copy re-runs only the internal rules, with "_o" set
    // again and "_c" checked again on the given parameters.
    return make(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

std::optional<VZAEvent> VZAEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
    return make(origin_, false, name_, timestamp_, previousTimestamp, parameters_);
}

std::optional<VZAEvent> VZAEvent::copy() const {
    return make(origin_, false, name_, timestamp_, previousTimestamp_, parameters_);
}

bool VZAEvent::shouldValidateParams() const {
    return isConversion() || name_ == "ad_impression" || name_ == "_ai";
}

bool VZAEvent::flag(std::string_view parameter) const {
    const VZAValue* value = parameters_.value(parameter);
    // Only an int64 equal to 1 counts as set; a double 1.0, a string or any other integer reads as
    // off.
    return value && value->isInt64() && value->int64Value() == 1;
}

void VZAEvent::setFlag(std::string_view parameter, bool on) {
    // Turning a flag off removes the parameter instead of storing 0.
    if (on)
        parameters_.set(std::string(parameter), VZAValue(int64_t{1}));
    else
        parameters_.remove(parameter);
}

bool VZAEvent::isConversion() const {
    return flag("_c");
}

void VZAEvent::setConversion(bool conversion) {
    if (conversion) {
        // When the value and currency check fails, the call changes nothing and the event stays a
        // non-conversion.
        if (!VZACheckValueAndCurrency(parameters_)) return;
        parameters_.set("_c", VZAValue(int64_t{1}));
        const VZAValue* error = parameters_.value("_err");
        // Only the conversion-limit error is cleared, since it is the one setConversion(false)
        // adds; other error codes stay.
        if (error && error->isInt64() && error->int64Value() == VZAEventErrorConversionEventLimitReached)
            parameters_.remove("_err");
        return;
    }
    // Clearing a flag that was never set does nothing, so no limit error is recorded for events
    // that were never conversions.
    if (!parameters_.contains("_c")) return;
    parameters_.remove("_c");
    VZASetErrorCodeIfAbsent(parameters_, VZAEventErrorConversionEventLimitReached);
}

bool VZAEvent::isRealtime() const {
    // Unlike flag(), a present "_r" that is not int64, including a plain object, is logged as
    // 16006 before reading as false.
    const VZAObject* object = parameters_.find("_r");
    if (!object) return false;
    const VZAValue* value = VZAObjectValue(*object);
    if (value && value->isInt64()) return value->int64Value() == 1;
    VZAMonitor::shared()->logWithLevel(2, 16006, "Realtime parameter must be an int64. Event name", name_);
    return false;
}

void VZAEvent::setRealtime(bool realtime) {
    setFlag("_r", realtime);
}

bool VZAEvent::isDebug() const {
    return flag("_dbg");
}

void VZAEvent::setDebug(bool debug) {
    setFlag("_dbg", debug);
}

void VZAEvent::applyParameters(const VZAParameters& defaults) {
    if (defaults.empty()) return;
    // Defaults are normalised first, then the event's own entries are set over them, so for a
    // shared name the event's value wins. A refused or empty normalisation leaves the event
    // untouched.
    auto merged = VZANormalizeParameters(defaults, true);
    if (!merged || merged->empty()) return;
    for (const auto& [name, object] : parameters_) merged->set(name, object);
    parameters_ = std::move(*merged);
}

bool VZAEvent::addScreenParameters(const VZAParameters& screen) {
    // Screen parameters are added at most once. An event that already carries them, or a screen
    // set without "_si", is left untouched.
    if (screen.empty() || VZAHasScreenParameters(parameters_)) return false;
    const VZAObject* id = screen.find("_si");
    if (!id) return false;
    const auto& monitor = VZAMonitor::shared();
    // A screen name or class: a plain string or a string value that passes the screen rule.
    auto screenText = [&](const VZAObject& object, int64_t code, const char* text) {
        const fnd::Value& plain = VZAObjectPlain(object);
        const VZAValue* value = VZAObjectValue(object);
        // The plain form must be a string, and a VZAValue, when present, must be a string too.
        // Only a failure of the screen rule is logged, at level 3.
        if (!plain.isString() || (value && !value->isString())) return false;
        if (!VZADataTypeValidator::isValidScreenParameterValue(plain, nullptr)) {
            monitor->logWithLevel(3, code, text, plain);
            return false;
        }
        return true;
    };
    const VZAObject* screenClass = screen.find("_sc");
    // Every check runs before any parameter is set, so a refusal leaves the event unchanged. "_sc"
    // and "_sn" are optional but must be valid when present.
    if (screenClass && !screenText(*screenClass, 16003, "Received invalid screen class")) return false;
    const VZAValue* idValue = VZAObjectValue(*id);
    const fnd::Value& idPlain = VZAObjectPlain(*id);
    // "_si" must be an int64 VZAValue, or a plain number when it has no VZAValue.
    if (idValue ? !idValue->isInt64() : !idPlain.isNumber()) return false;
    const VZAObject* screenName = screen.find("_sn");
    if (screenName && !screenText(*screenName, 16004, "Received invalid screen name")) return false;

    auto convert = [](const VZAObject& object) -> std::optional<VZAValue> {
        if (const VZAValue* value = VZAObjectValue(object)) return *value;
        return VZAValue::valueFromObject(std::get<fnd::Value>(object));
    };
    // Only the id's conversion can refuse here. A class or name that fails to convert is left out,
    // while the call still answers true.
    auto idConverted = convert(*id);
    if (!idConverted) return false;
    parameters_.set("_si", std::move(*idConverted));
    if (screenClass)
        if (auto value = convert(*screenClass)) parameters_.set("_sc", std::move(*value));
    if (screenName)
        if (auto value = convert(*screenName)) parameters_.set("_sn", std::move(*value));
    return true;
}
