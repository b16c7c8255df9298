/*
 * Gives each wrapper one NanoMessageInfo and routes every operation to the codec functions for the
 * wrapper's fixed NanoMessageType. Copy construction first builds an empty record of the source's
 * type and then replaces it with a deep copy. decode() fills a fresh record and swaps it in only
 * on success, so a failed decode leaves the previous message intact.
 */
#include "analytics/messages/NANOMessageBase.h"

#include <cstring>

#include "analytics/messages/NanoMessageCodec.h"

NANOMessageBase::NANOMessageBase(const NanoMessageType& type)
    : info_(std::make_unique<NanoMessageInfo>()), type_(&type) {
    NanoMessageInit(info_.get(), type);
}

NANOMessageBase::~NANOMessageBase() = default;

NANOMessageBase::NANOMessageBase(const NANOMessageBase& other) : NANOMessageBase(*other.type_) {
    adoptCopyOf(other.messageInfo());
}

NANOMessageBase& NANOMessageBase::operator=(const NANOMessageBase& other) {
    // Assigning from another message type, or a copy that fails, leaves this wrapper unchanged.
    if (this != &other && other.type_ == type_) {
        std::unique_ptr<NanoMessageInfo> copy;
        if (NanoMessageCopy(&copy, other.messageInfo())) info_ = std::move(copy);
    }
    return *this;
}

bool NANOMessageBase::adoptCopyOf(const NanoMessageInfo* info) {
    // A null record counts as success and keeps the current message.
    if (!info) return true;
    // The name and the type pointer must both match this wrapper's type.
    if (!info->name || std::strcmp(info->name, type_->name) != 0 || info->type != type_) return false;
    std::unique_ptr<NanoMessageInfo> copy;
    if (!NanoMessageCopy(&copy, info)) return false;
    info_ = std::move(copy);
    return true;
}

bool NANOMessageBase::decode(const uint8_t* bytes, size_t length) {
    auto record = std::make_unique<NanoMessageInfo>();
    if (!NanoMessageInit(record.get(), *type_)) return false;
    if (!NanoMessageDecode(*type_, bytes, length, record.get())) return false;
    info_ = std::move(record);
    return true;
}

std::optional<fnd::Data> NANOMessageBase::protoBuffer() const {
    const NanoMessageInfo* info = messageInfo();
    if (!info) return std::nullopt;
    fnd::Data out;
    // A negative result means the record could not be encoded, so nothing is returned instead of a
    // partial buffer.
    if (NanoMessageEncode(info, &out) < 0) return std::nullopt;
    return out;
}

bool NANOMessageBase::initMessageInfo(NanoMessageInfo* info) const {
    return NanoMessageInit(info, *type_);
}

bool NANOMessageBase::deallocMessageField(NanoMessageInfo* info, int slot) const {
    return NanoMessageClearField(info, slot);
}

bool NANOMessageBase::copyMessageInfo(std::unique_ptr<NanoMessageInfo>* destination,
                                      const NanoMessageInfo* source) const {
    if (!source || source->type != type_) return false;
    return NanoMessageCopy(destination, source);
}

std::string NANOMessageBase::className() const {
    return std::string("VZAPB") + type_->name;
}
