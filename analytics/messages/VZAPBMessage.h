#pragma once
// VZAPBMessage — the one pattern the 31 wrapper classes (VZAPB<Message>) are made from. A
// wrapper is a value: default-constructed it is the empty message (every singular field
// absent, every repeated field present with no elements), and copies are deep. The
// factories answer null where a wrapper cannot be made:
// - withMessageInfo(info): a deep copy of a record of this message; null when the record
//   belongs to another message. A null info gives the empty message.
// - withBuffer(bytes): the decoded message; null when the bytes do not decode (the
//   decoder has printed why). No bytes (a null data pointer or an empty buffer) decode
//   to the empty message.

#include <cstdint>
#include <memory>
#include <span>

#include "analytics/messages/NANOMessageBase.h"
#include "analytics/messages/NanoMessageTables.h"

template <class Derived, const NanoMessageType& Type>
class VZAPBMessage : public NANOMessageBase {
  public:
    VZAPBMessage() : NANOMessageBase(Type) {}

    static std::unique_ptr<Derived> withMessageInfo(const NanoMessageInfo* info) {
        auto wrapper = std::make_unique<Derived>();
        if (!wrapper->adoptCopyOf(info)) return nullptr;
        return wrapper;
    }
    static std::unique_ptr<Derived> withBuffer(std::span<const uint8_t> bytes) {
        auto wrapper = std::make_unique<Derived>();
        if (!wrapper->decode(bytes.data(), bytes.size())) return nullptr;
        return wrapper;
    }
    static std::unique_ptr<Derived> withBuffer(const fnd::Data* data) {
        return data ? withBuffer(std::span<const uint8_t>(*data)) : withBuffer(std::span<const uint8_t>());
    }
    // The wrapper class the accessors take to hand out messages of this type.
    static std::unique_ptr<NANOMessageBase> wrapperClass(const NanoMessageInfo* info) {
        return withMessageInfo(info);
    }
    static const NanoMessageType& type() { return Type; }
};
