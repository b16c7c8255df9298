/*
 * Converts a stored EventParam back into a VZAValue. scalarFromEventParam picks one typed slot,
 * and valueFromEventParam falls back to building an array of dictionaries from the nested
 * param_value lists that VZAEvent::protoEvent writes.
 */
#include "analytics/model/VZAEventParamConverter.h"

#include "analytics/messages/NanoAccessors.h"

std::optional<VZAValue> VZAEventParamConverter::scalarFromEventParam(const VZAPBEventParam& param) {
    namespace slot = VZAPBSlot::EventParam;
    // Slots are tried by presence in the order string, int, double, so a param with several set
    // reads as the first one. A param with none set holds no scalar.
    if (NanoHasField(&param, slot::kStringValue)) {
        // Bytes that are not UTF-8 cannot be a string parameter; they read as "".
        return VZAValue(NanoGetString(&param, slot::kStringValue).value_or(""));
    }
    if (NanoHasField(&param, slot::kIntValue)) return VZAValue(NanoGetInt64(&param, slot::kIntValue));
    if (NanoHasField(&param, slot::kDoubleValue)) return VZAValue(NanoGetDouble(&param, slot::kDoubleValue));
    return std::nullopt;
}

std::optional<VZAValue> VZAEventParamConverter::valueFromEventParam(const VZAPBEventParam& param) {
    namespace slot = VZAPBSlot::EventParam;
    if (NanoGetString(&param, slot::kName).value_or("").empty()) return std::nullopt;
    if (auto scalar = scalarFromEventParam(param)) return scalar;
    fnd::Array items;
    for (const auto& entry : NanoGetMessageArray<VZAPBEventParam>(&param, slot::kParamValue)) {
        std::string entryName = NanoGetString(entry.get(), slot::kName).value_or("");
        fnd::Dictionary item;
        if (auto scalar = scalarFromEventParam(*entry)) {
            // A scalar entry without a name is dropped entirely, and no empty item is added for
            // it.
            if (entryName.empty()) continue;
            item.set(entryName, scalar->boxed());
        } else {
            // Children that are not named scalars are skipped, but the item is still appended,
            // possibly as an empty dictionary.
            for (const auto& child : NanoGetMessageArray<VZAPBEventParam>(entry.get(), slot::kParamValue)) {
                std::string childName = NanoGetString(child.get(), slot::kName).value_or("");
                auto childScalar = scalarFromEventParam(*child);
                if (childName.empty() || !childScalar) continue;
                item.set(childName, childScalar->boxed());
            }
        }
        items.push_back(fnd::Value(std::move(item)));
    }
    return VZAValue(std::move(items));
}
