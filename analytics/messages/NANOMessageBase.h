#pragma once
// NANOMessageBase — what every analytics wire-message wrapper is: the owner of exactly one
// NanoMessageInfo of its message type. The accessors (NanoAccessors.h) take any
// NANOMessageBase and a slot index; they reach the record through messageInfo() and change
// fields through the message's own init / field-release / copy functions.
//
// What a caller may rely on:
// - A wrapper's record is never shared: constructing, copying and assigning a wrapper and
//   every accessor that hands out a message make deep copies.
// - protoBuffer() is the message's encoding (empty for an empty message), or nothing when
//   the record cannot be encoded (a string field left without bytes, nesting deeper than
//   kNanoMaxMessageDepth); no partial encoding is ever handed out.
// - A wrapper is used by one thread at a time.

#include <memory>
#include <optional>

#include "analytics/messages/NanoMessageInfo.h"
#include "platform/foundation/Value.h"

class NANOMessageBase {
  public:
    virtual ~NANOMessageBase();

    // The message name ("MeasurementBundle", ...).
    const char* messageID() const { return type_->name; }
    const NanoMessageType& messageType() const { return *type_; }
    // The owned record; null only for a wrapper whose record was taken away by a subclass.
    virtual NanoMessageInfo* messageInfo() { return info_.get(); }
    virtual const NanoMessageInfo* messageInfo() const { return info_.get(); }

    std::optional<fnd::Data> protoBuffer() const;

    // The message's functions, which the accessors use on records of this type.
    bool initMessageInfo(NanoMessageInfo* info) const;
    bool deallocMessageField(NanoMessageInfo* info, int slot) const;
    bool copyMessageInfo(std::unique_ptr<NanoMessageInfo>* destination, const NanoMessageInfo* source) const;

    // The class name of the wrapper ("VZAPB" + message name), for log lines.
    std::string className() const;

  protected:
    // An empty message of type.
    explicit NANOMessageBase(const NanoMessageType& type);
    NANOMessageBase(const NANOMessageBase& other);
    NANOMessageBase& operator=(const NANOMessageBase& other);
    // Takes a record of this type; false (and the wrapper keeps its empty message) when
    // the record is null-initialised or of another message.
    bool adoptCopyOf(const NanoMessageInfo* info);
    bool decode(const uint8_t* bytes, size_t length);

    std::unique_ptr<NanoMessageInfo> info_;

  private:
    const NanoMessageType* type_;
};

// How an accessor makes a wrapper for a record it hands out (a deep copy); null when the
// record is of another message.
using NanoWrapperClass = std::unique_ptr<NANOMessageBase> (*)(const NanoMessageInfo* info);
