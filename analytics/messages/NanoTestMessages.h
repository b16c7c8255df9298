#pragma once
// Test support for the message layer: builds a message of any type with every field set
// (driven by the tables, so every message and every field is covered), prints the text
// protoc --decode prints for it, builds raw wire bytes, and wraps a record in the right
// wrapper class.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analytics/messages/NANOMessageBase.h"
#include "analytics/messages/NanoMessageCodec.h"
#include "analytics/messages/NanoMessageTables.h"
#include "analytics/messages/NanoStreamCallbacks.h"

namespace nanotest {

// A wrapper around any record type (the tests reach all 31 through one class).
class AnyMessage : public NANOMessageBase {
  public:
    explicit AnyMessage(const NanoMessageType& type) : NANOMessageBase(type) {}
    AnyMessage(const AnyMessage&) = default;
    bool decodeBytes(const fnd::Data& bytes) { return decode(bytes.data(), bytes.size()); }
};

inline const NanoMessageType& typeNamed(const std::string& name) {
    for (const NanoMessageType* type : kNanoMessageTypes)
        if (name == type->name) return *type;
    std::abort();
}

// The value every enum field gets (one its enum names).
inline uint32_t enumValue(const NanoMessageType& type) {
    return std::string(type.name) == "RuntimeEntity" ? 0 : 1;
}

inline const char* enumName(const NanoMessageType& type) {
    std::string name = type.name;
    if (name == "MeasurementBundle") return "TRACKING_AUTHORIZATION_RESTRICTED";
    if (name == "StringFilter") return "REGEXP";
    if (name == "NumberFilter") return "LESS_THAN";
    if (name == "SdkResponse") return "ERROR_1";
    return "UNKNOWN_ENTITY_TYPE";
}

inline NanoCell floatCell(float f) {
    NanoSlot slot;
    NanoSlotSetFloat(&slot, f);
    return std::get<NanoCell>(slot);
}
inline NanoCell doubleCell(double d) {
    NanoSlot slot;
    NanoSlotSetDouble(&slot, d);
    return std::get<NanoCell>(slot);
}

// Fills every field: scalars with values derived from the slot (negative integers, so
// sign extension shows), strings with the field name, submessages and two elements of
// repeated message fields down to maxDepth levels, two elements of repeated scalars.
inline void fillAll(NanoMessageInfo* info, int depth = 1, int maxDepth = 3) {
    const NanoMessageType& type = *info->type;
    for (int slot = 0; slot < type.fieldCount; ++slot) {
        const NanoFieldInfo& field = type.fields[slot];
        NanoSlot& target = info->slots[slot];
        const int32_t kind = field.kind;
        if (kind & kNanoKindRepeated) {
            auto& array = std::get<NanoArray>(target);
            if (kind & kNanoKindMessage) {
                if (depth >= maxDepth) continue;
                for (int i = 0; i < 2; ++i) {
                    auto element = std::make_unique<NanoMessageInfo>();
                    NanoMessageInit(element.get(), *field.messageType);
                    fillAll(element.get(), depth + 1, maxDepth);
                    array.elements.emplace_back(std::move(element));
                }
            } else if (kind & kNanoKindString) {
                array.elements.emplace_back(NanoBytes{true, field.name + std::string("-a")});
                array.elements.emplace_back(NanoBytes{true, field.name + std::string("-b")});
            } else if (kind & kNanoKindUInt32) {
                array.elements.emplace_back(NanoCell{7});
                array.elements.emplace_back(NanoCell{4294967295u});
            } else if (kind & kNanoKindUInt64) {
                array.elements.emplace_back(NanoCell{1});
                array.elements.emplace_back(NanoCell{~0ull});
            } else if (kind & kNanoKindInt64) {
                array.elements.emplace_back(NanoCell{static_cast<uint64_t>(int64_t{-5})});
                array.elements.emplace_back(NanoCell{1700000000000ull});
            }
        } else if (kind & kNanoKindMessage) {
            if (depth >= maxDepth) continue;
            auto sub = std::make_unique<NanoMessageInfo>();
            NanoMessageInit(sub.get(), *field.messageType);
            fillAll(sub.get(), depth + 1, maxDepth);
            target = std::move(sub);
        } else if (kind & (kNanoKindString | kNanoKindBytes)) {
            NanoSlotSetString(&target, field.name, std::strlen(field.name));
        } else if (kind & kNanoKindBool) {
            NanoSlotSetBool(&target, true);
        } else if (kind & kNanoKindEnum) {
            NanoSlotSetUInt32(&target, enumValue(type));
        } else if (kind & kNanoKindInt32) {
            NanoSlotSetUInt32(&target, static_cast<uint32_t>(-(slot + 1)));
        } else if (kind & kNanoKindInt64) {
            NanoSlotSetUInt64(&target, static_cast<uint64_t>(-(int64_t(slot) + 1) * 1000000007LL));
        } else if (kind & kNanoKindFloat) {
            target = floatCell(float(slot) + 0.5f);
        } else if (kind & kNanoKindDouble) {
            target = doubleCell(double(slot) + 0.25);
        }
    }
}

// The text protoc --decode prints for a record: fields in tag order, two spaces per level.
inline void printText(const NanoMessageInfo& info, std::string& out, int indent = 0) {
    const NanoMessageType& type = *info.type;
    std::string pad(size_t(indent), ' ');
    auto scalar = [&](int32_t kind, NanoCell cell) -> std::string {
        char text[64];
        if (kind & kNanoKindBool) return (cell & 1) ? "true" : "false";
        if (kind & kNanoKindEnum) return enumName(type);
        if (kind & kNanoKindInt32) return std::to_string(int32_t(uint32_t(cell)));
        if (kind & kNanoKindUInt32) return std::to_string(uint32_t(cell));
        if (kind & kNanoKindInt64) return std::to_string(int64_t(cell));
        if (kind & kNanoKindUInt64) return std::to_string(cell);
        if (kind & kNanoKindFloat) {
            std::snprintf(text, sizeof text, "%g", double(NanoCellFloat(cell)));
            return text;
        }
        std::snprintf(text, sizeof text, "%g", NanoCellDouble(cell));
        return text;
    };
    for (int index = 0; index < type.fieldCount; ++index) {
        int slot = type.slotsInTagOrder[index];
        const NanoFieldInfo& field = type.fields[slot];
        const NanoSlot& source = info.slots[slot];
        auto printOne = [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, NanoCell>) {
                out += pad + field.name + ": " + scalar(field.kind, value) + "\n";
            } else if constexpr (std::is_same_v<T, NanoBytes>) {
                out += pad + field.name + ": \"" + value.bytes + "\"\n";
            } else if constexpr (std::is_same_v<T, std::unique_ptr<NanoMessageInfo>>) {
                out += pad + field.name + " {\n";
                printText(*value, out, indent + 2);
                out += pad + "}\n";
            }
        };
        if (auto* array = std::get_if<NanoArray>(&source)) {
            for (const NanoElement& element : array->elements) std::visit(printOne, element);
        } else if (auto* cell = std::get_if<NanoCell>(&source)) {
            printOne(*cell);
        } else if (auto* bytes = std::get_if<NanoBytes>(&source)) {
            printOne(*bytes);
        } else if (auto* record = std::get_if<std::unique_ptr<NanoMessageInfo>>(&source)) {
            printOne(*record);
        }
    }
}

inline void appendVarint(fnd::Data& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(uint8_t(value | 0x80));
        value >>= 7;
    }
    out.push_back(uint8_t(value));
}

// A length-delimited field: tag, length, payload.
inline void appendField(fnd::Data& out, int tag, const fnd::Data& payload) {
    appendVarint(out, uint64_t(tag) << 3 | 2);
    appendVarint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

inline fnd::Data bytesOf(std::initializer_list<int> values) {
    fnd::Data out;
    for (int v : values) out.push_back(uint8_t(v));
    return out;
}

// An EventParam nesting `levels` message levels through param_value (the outermost is
// level 1), built inside out without copying the growing payload.
inline fnd::Data nestedParams(size_t levels) {
    std::vector<uint64_t> lengths(levels, 0);  // lengths[k]: bytes of level levels-k
    for (size_t k = 1; k < levels; ++k) {
        uint64_t inner = lengths[k - 1];
        fnd::Data prefix;
        appendVarint(prefix, inner);
        lengths[k] = 1 + prefix.size() + inner;
    }
    fnd::Data out;
    out.reserve(lengths.back());
    for (size_t k = levels - 1; k >= 1; --k) {
        out.push_back(0x32);  // param_value, tag 6, length-delimited
        appendVarint(out, lengths[k - 1]);
    }
    return out;
}

}  // namespace nanotest
