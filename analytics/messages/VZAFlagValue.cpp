/*
 * Converts between Flag wrappers and plain values in both directions. VZAFlagValue reads back the
 * first value field that is present. VZAFlagWithDefaultValue checks its inputs, logs any rejection
 * on the experiments monitor, and fills a fresh Flag. A string, double or integer comes back as
 * the same kind it went in as. A bool is stored in int_value and reads back as an integer.
 */
#include "analytics/messages/VZAFlagValue.h"

#include "analytics/experiments/VZAEMonitor.h"
#include "analytics/messages/NanoAccessors.h"

fnd::Value VZAFlagValue(const VZAPBFlag* flag) {
    if (!flag) return {};
    if (NanoHasField(flag, VZAPBSlot::Flag::kIntValue))
        return fnd::Value(NanoGetInt64(flag, VZAPBSlot::Flag::kIntValue));
    if (NanoHasField(flag, VZAPBSlot::Flag::kDoubleValue))
        return fnd::Value(NanoGetDouble(flag, VZAPBSlot::Flag::kDoubleValue));
    if (NanoHasField(flag, VZAPBSlot::Flag::kStringValue)) {
        // A present string_value whose text cannot be read yields null; the check does not fall
        // through to bool_value.
        if (auto text = NanoGetString(flag, VZAPBSlot::Flag::kStringValue))
            return fnd::Value(std::move(*text));
        return {};
    }
    if (NanoHasField(flag, VZAPBSlot::Flag::kBoolValue))
        return fnd::Value(NanoGetBool(flag, VZAPBSlot::Flag::kBoolValue));
    return {};
}

std::unique_ptr<VZAPBFlag> VZAFlagWithDefaultValue(const fnd::Value& name, const fnd::Value& value) {
    if (name.isNull()) {
        VZAEMonitor::shared().logWithLevel(1, 850000, "Flag name must not be nil");
        return nullptr;
    }
    if (!name.isString()) {
        VZAEMonitor::shared().logWithLevel(1, 850001, "Flag name must be a string",
                                           fnd::Value::kindName(name.kind()));
        return nullptr;
    }
    if (!value.isNumber() && !value.isString()) {
        VZAEMonitor::shared().logWithLevel(1, 850002, "Flag value is invalid",
                                           fnd::Value::kindName(value.kind()));
        return nullptr;
    }
    // No bytes decode to the empty message, so only the name and the single value field set below
    // end up present.
    auto flag = VZAPBFlag::withBuffer(static_cast<const fnd::Data*>(nullptr));
    NanoSetString(flag.get(), VZAPBSlot::Flag::kName, name);
    // The string check comes first. Only a Double kind goes to double_value, so a bool or an
    // unsigned number ends up in int_value through integerValue.
    if (value.isString())
        NanoSetString(flag.get(), VZAPBSlot::Flag::kStringValue, value);
    else if (value.kind() == fnd::Value::Kind::Double)
        NanoSetDouble(flag.get(), VZAPBSlot::Flag::kDoubleValue, value.doubleValue());
    else
        NanoSetInt64(flag.get(), VZAPBSlot::Flag::kIntValue, value.integerValue());
    return flag;
}
