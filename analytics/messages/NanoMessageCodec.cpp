/*
 * Converts between protobuf bytes and NanoMessageInfo records by way of nanopb's generated
 * structures. Decoding zero-fills a structure, installs callbacks for strings, repeated fields
 * and, recursively, embedded submessages, then runs pb_decode_ex and copies the present scalars
 * back into the record's slots. Encoding works the other way: it sets has-flags and values from
 * the slots and binds callbacks that stream strings and repeated elements straight from the
 * record. NanoEncodeToBuffer then sizes the message and writes it in two passes. Callback
 * arguments live in a NanoCodecBindings on the caller's stack, so they must outlive the nanopb
 * call; nesting starts at depth 1 and is bounded by kNanoMaxMessageDepth.
 */
#include "analytics/messages/NanoMessageCodec.h"

#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <array>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "analytics/messages/NanoLog.h"
#include "analytics/messages/NanoStreamCallbacks.h"

// Scalars are moved between the structure and NanoCell by memcpy of the field's width into the
// cell's first bytes, which hold the value's low bytes only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "cells keep values in their low bytes");

namespace {

// A field's kind is tested against these masks with a bitwise and, so any one matching bit selects
// the string or the varint callbacks.
constexpr int32_t kNanoCodecStringKinds = kNanoKindString | kNanoKindBytes;
constexpr int32_t kNanoCodecVarintKinds =
    kNanoKindBool | kNanoKindEnum | kNanoKindInt32 | kNanoKindUInt32 | kNanoKindInt64 | kNanoKindUInt64;

// The argument of a repeated message field's callbacks: the container's array, the element
// type and the level of the elements.
// The encoded size of every element message one encode has sized, so that nanopb's
// sizing of a submessage inside a sizing pass does not encode the element's subtree again
// at every level above it: each element is sized once and written once.
using NanoCodecSizes = std::unordered_map<const NanoMessageInfo*, size_t>;

struct NanoCodecElements {
    NanoArray* array;
    const NanoMessageType* type;
    // Nesting level of every element in the array, passed on to the element's own decode or
    // encoder setup, where it is checked against kNanoMaxMessageDepth.
    int depth;
    NanoCodecSizes* sizes;  // encoding only
};
// The callback arguments of one message level (its repeated message fields and those of
// its embedded submessages), kept in place for as long as the nanopb call that uses them.
// No message has more than a handful; one that had more than fit would fail to encode and
// decode, which the tests over all 31 messages would show.
class NanoCodecBindings {
  public:
    // Returns null once all 12 entries are used, and callers then fail the whole decode or encode.
    // The returned pointer stays valid while the bindings live, because items_ is a fixed array
    // that never moves.
    NanoCodecElements* add(NanoArray* array, const NanoMessageType* type, int depth,
                           NanoCodecSizes* sizes = nullptr) {
        if (count_ == items_.size()) return nullptr;
        items_[count_] = {array, type, depth, sizes};
        return &items_[count_++];
    }

  private:
    std::array<NanoCodecElements, 12> items_{};
    size_t count_ = 0;
};

// A zero-filled nanopb structure of a message: on the stack when it is small, which every
// message but the bundle is.
class NanoCodecStruct {
  public:
    explicit NanoCodecStruct(const NanoMessageType& type) {
        // Rounds up to whole 8-byte words. For example, a 330-byte structure needs 42 words, more
        // than the 320 bytes of local_, so it goes to the heap. make_unique of an array
        // value-initializes, so the heap copy is zero-filled like local_.
        if (type.structSize > sizeof local_) heap_ = std::make_unique<uint64_t[]>((type.structSize + 7) / 8);
    }
    void* get() { return heap_ ? static_cast<void*>(heap_.get()) : static_cast<void*>(local_.data()); }

  private:
    std::array<uint64_t, 40> local_{};
    std::unique_ptr<uint64_t[]> heap_;
};

// The slot of the iterator's field, or -1 when the tables and nanopb disagree.
int nanoCodecSlot(const NanoMessageType& type, const pb_field_iter_t& it) {
    // it.index is nanopb's position of the field in tag order. slotsInTagOrder maps that position
    // to the record's slot, and the tag comparison catches tables that are out of step with the
    // descriptor.
    if (it.index >= type.fieldCount) return -1;
    int slot = type.slotsInTagOrder[it.index];
    return type.fields[slot].tag == it.tag ? slot : -1;
}

bool nanoCodecDecodeAt(const NanoMessageType& type, pb_istream_t* stream, NanoMessageInfo* info, int depth);
bool nanoCodecEncoderSetup(const NanoMessageInfo* info, void* structure, int depth,
                           NanoCodecBindings& bindings, NanoCodecSizes* sizes);

// nanopb calls this once for each occurrence of the repeated message field on the wire. Each call
// decodes one element into a fresh record and appends it, so elements keep their wire order, and
// cursor ends up equal to the element count.
bool nanoCodecDecodeElement(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* elements = arg ? static_cast<NanoCodecElements*>(*arg) : nullptr;
    if (!elements || !elements->array || !elements->type) {
        NanoPrintf("<ERROR> %s decoder failed: Invalid arg parameter",
                   elements && elements->type ? elements->type->name : "(null)");
        return false;
    }
    const NanoMessageType& type = *elements->type;
    auto record = std::make_unique<NanoMessageInfo>();
    if (!NanoMessageInit(record.get(), type)) {
        NanoPrintf("<ERROR> %s decoder failed: Unable to initialize MessageInfo", type.name);
        return false;
    }
    if (!nanoCodecDecodeAt(type, stream, record.get(), elements->depth)) {
        NanoPrintf("<ERROR> %s decoder failed: Unable to decode repeated %s", type.name, type.name);
        return false;
    }
    elements->array->elements.emplace_back(std::move(record));
    elements->array->cursor = static_cast<uint32_t>(elements->array->elements.size());
    return true;
}

bool nanoCodecEncodeElements(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    auto* elements = arg ? static_cast<const NanoCodecElements*>(*arg) : nullptr;
    if (!elements || !elements->array || !elements->type) return false;
    const NanoMessageType& type = *elements->type;
    for (const NanoElement& element : elements->array->elements) {
        auto* record = std::get_if<std::unique_ptr<NanoMessageInfo>>(&element);
        if (!record || !*record || (*record)->type != &type) return false;
        // A sizing stream has no callback. Here only the length matters, so the element's size
        // comes from the memo or a one-off measurement, and pb_write on a sizing stream only adds
        // size to bytes_written.
        if (stream->callback == nullptr && elements->sizes) {
            // A sizing pass: the element's size, measured once.
            auto known = elements->sizes->find(record->get());
            size_t size;
            if (known != elements->sizes->end()) {
                size = known->second;
            } else {
                // Measured on a separate sizing stream, so the outer stream grows only by tag,
                // length prefix and size.
                NanoCodecStruct structure(type);
                NanoCodecBindings bindings;
                if (!nanoCodecEncoderSetup(record->get(), structure.get(), elements->depth, bindings,
                                           elements->sizes))
                    return false;
                pb_ostream_t sizing = PB_OSTREAM_SIZING;
                if (!pb_encode(&sizing, type.descriptor, structure.get())) return false;
                size = sizing.bytes_written;
                elements->sizes->emplace(record->get(), size);
            }
            if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, size) ||
                !pb_write(stream, nullptr, size))
                return false;
            continue;
        }
        // The writing pass. pb_encode_submessage runs its own sizing pass over the structure
        // before writing, and during it nested repeated messages take the memoized branch above.
        NanoCodecStruct structure(type);
        NanoCodecBindings bindings;
        if (!nanoCodecEncoderSetup(record->get(), structure.get(), elements->depth, bindings,
                                   elements->sizes))
            return false;
        if (!pb_encode_tag_for_field(stream, field)) return false;
        if (!pb_encode_submessage(stream, type.descriptor, structure.get())) return false;
    }
    return true;
}

// Installs the decode callbacks and makes the records of embedded submessages.
bool nanoCodecDecoderSetup(NanoMessageInfo* info, void* structure, int depth, NanoCodecBindings& bindings) {
    const NanoMessageType& type = *info->type;
    pb_field_iter_t it;
    if (!pb_field_iter_begin(&it, type.descriptor, structure)) return false;
    do {
        int slot = nanoCodecSlot(type, it);
        if (slot < 0) return false;
        const NanoFieldInfo& field = type.fields[slot];
        NanoSlot& target = info->slots[slot];
        if (field.kind & kNanoKindRepeated) {
            auto* array = std::get_if<NanoArray>(&target);
            if (!array) {
                NanoPrintf("<ERROR> Cannot allocate %s arrays. Missing params field (%s)", type.name,
                           field.name);
                return false;
            }
            // Emptied first, so decoding into a used record replaces the array's elements instead
            // of appending to them.
            NanoArrayReset(array);
            auto* callback = static_cast<pb_callback_t*>(it.pData);
            if (field.kind & kNanoKindMessage) {
                NanoCodecElements* elements = bindings.add(array, field.messageType, depth + 1);
                if (!elements) return false;
                callback->funcs.decode = nanoCodecDecodeElement;
                callback->arg = elements;
            } else if (field.kind & kNanoCodecStringKinds) {
                callback->funcs.decode = NanoDecodeRepeatedString;
                callback->arg = array;
            } else if (field.kind & kNanoCodecVarintKinds) {
                callback->funcs.decode = NanoDecodeRepeatedVarint;
                callback->arg = array;
            } else {
                return false;  // no repeated float or double field exists
            }
        } else if (field.kind & kNanoCodecStringKinds) {
            auto* callback = static_cast<pb_callback_t*>(it.pData);
            callback->funcs.decode = NanoDecodeString;
            callback->arg = &target;
        } else if (field.kind & kNanoKindMessage) {
            if (depth + 1 > kNanoMaxMessageDepth) return false;
            auto record = std::make_unique<NanoMessageInfo>();
            if (!NanoMessageInit(record.get(), *field.messageType)) return false;
            if (!nanoCodecDecoderSetup(record.get(), it.pData, depth + 1, bindings)) return false;
            // The record is installed whether or not the submessage appears in the input.
            // nanoCodecTransfer empties the slot again when nanopb leaves its has-flag clear.
            target = std::move(record);
        }
    } while (pb_field_iter_next(&it));
    return true;
}

// Moves the static fields nanopb decoded into the record.
void nanoCodecTransfer(NanoMessageInfo* info, void* structure) {
    const NanoMessageType& type = *info->type;
    pb_field_iter_t it;
    if (!pb_field_iter_begin(&it, type.descriptor, structure)) return;
    do {
        int slot = nanoCodecSlot(type, it);
        if (slot < 0) continue;
        const int32_t kind = type.fields[slot].kind;
        if ((kind & kNanoKindRepeated) || (kind & kNanoCodecStringKinds)) continue;
        NanoSlot& target = info->slots[slot];
        // A field counts as present only when nanopb gives it a has-flag and that flag is set.
        const bool present = it.pSize && *static_cast<const bool*>(it.pSize);
        if (kind & kNanoKindMessage) {
            auto* record = std::get_if<std::unique_ptr<NanoMessageInfo>>(&target);
            if (present && record && *record)
                nanoCodecTransfer(record->get(), it.pData);
            else
                target = std::monostate{};
        } else if (present) {
            NanoCell cell = 0;
            // Copies at most the cell's size; for example, an int32 field copies its 4 bytes into
            // the low bytes of the zeroed cell.
            std::memcpy(&cell, it.pData, std::min<size_t>(it.data_size, sizeof cell));
            // Normalized to exactly 0 or 1, whatever byte the bool holds.
            if (kind & kNanoKindBool) cell = *static_cast<const bool*>(it.pData) ? 1 : 0;
            target = cell;
        }
    } while (pb_field_iter_next(&it));
}

// Decodes one level. It validates the arguments, installs callbacks into a zeroed structure,
// decodes, then transfers the scalars. PB_DECODE_NOINIT keeps nanopb from resetting the structure,
// which would wipe the callbacks installed just before.
bool nanoCodecDecodeAt(const NanoMessageType& type, pb_istream_t* stream, NanoMessageInfo* info, int depth) {
    if (!info) {
        NanoPrintf("<ERROR> %s decoder failed: message_info is NULL", type.name);
        return false;
    }
    // The top level is depth 1, so a message nested kNanoMaxMessageDepth levels deep still
    // decodes, and one level more fails.
    if (depth > kNanoMaxMessageDepth) {
        NanoPrintf("<ERROR> %s decoder failed: messages nest deeper than %d levels", type.name,
                   kNanoMaxMessageDepth);
        return false;
    }
    NanoCodecStruct structure(type);
    NanoCodecBindings bindings;
    if (!info->initialized() || info->type != &type ||
        !nanoCodecDecoderSetup(info, structure.get(), depth, bindings)) {
        NanoPrintf("<ERROR> %s decoder failed: Unable to set decoders", type.name);
        return false;
    }
    if (!pb_decode_ex(stream, type.descriptor, structure.get(), PB_DECODE_NOINIT)) {
        NanoPrintf("<ERROR> %s decoder failed: %s", type.name, PB_GET_ERROR(stream));
        return false;
    }
    nanoCodecTransfer(info, structure.get());
    return true;
}

// Fills the structure from the record: has-flags and values of present scalars, the
// encode callbacks of present strings and non-empty repeated fields, embedded submessages.
bool nanoCodecEncoderSetup(const NanoMessageInfo* info, void* structure, int depth,
                           NanoCodecBindings& bindings, NanoCodecSizes* sizes) {
    if (!info || !info->initialized() || !info->type) return false;
    const NanoMessageType& type = *info->type;
    if (depth > kNanoMaxMessageDepth) {
        NanoPrintf("<ERROR> %s encoder failed: messages nest deeper than %d levels", type.name,
                   kNanoMaxMessageDepth);
        return false;
    }
    pb_field_iter_t it;
    if (!pb_field_iter_begin(&it, type.descriptor, structure)) return false;
    do {
        int slot = nanoCodecSlot(type, it);
        if (slot < 0) return false;
        const NanoFieldInfo& field = type.fields[slot];
        const NanoSlot& source = info->slots[slot];
        if (field.kind & kNanoKindRepeated) {
            auto* array = std::get_if<NanoArray>(&source);
            if (!array) {
                NanoPrintf("<ERROR> %s Encoder: '%s' should have been allocated", type.name, field.name);
                return false;
            }
            if (array->elements.empty()) continue;
            auto* callback = static_cast<pb_callback_t*>(it.pData);
            // pb_callback_t::arg is a plain void*, so the const record's array is passed through a
            // const_cast.
            auto* mutableArray = const_cast<NanoArray*>(array);
            if (field.kind & kNanoKindMessage) {
                NanoCodecElements* elements = bindings.add(mutableArray, field.messageType, depth + 1, sizes);
                if (!elements) return false;
                callback->funcs.encode = nanoCodecEncodeElements;
                callback->arg = elements;
            } else if (field.kind & kNanoCodecStringKinds) {
                callback->funcs.encode = NanoEncodeRepeatedString;
                callback->arg = mutableArray;
            } else if (field.kind & kNanoCodecVarintKinds) {
                callback->funcs.encode = NanoEncodeRepeatedVarint;
                callback->arg = mutableArray;
            } else {
                return false;
            }
        } else if (field.kind & kNanoCodecStringKinds) {
            if (auto* record = std::get_if<NanoBytes>(&source)) {
                auto* callback = static_cast<pb_callback_t*>(it.pData);
                callback->funcs.encode = NanoEncodeString;
                callback->arg = const_cast<NanoBytes*>(record);
            }
        } else if (field.kind & kNanoKindMessage) {
            auto* record = std::get_if<std::unique_ptr<NanoMessageInfo>>(&source);
            if (record && *record) {
                if ((*record)->type != field.messageType) return false;
                *static_cast<bool*>(it.pSize) = true;
                if (!nanoCodecEncoderSetup(record->get(), it.pData, depth + 1, bindings, sizes)) return false;
            }
        } else if (auto* cell = std::get_if<NanoCell>(&source)) {
            *static_cast<bool*>(it.pSize) = true;
            if (field.kind & kNanoKindBool)
                *static_cast<bool*>(it.pData) = NanoCellBool(*cell);
            else
                std::memcpy(it.pData, cell, std::min<size_t>(it.data_size, sizeof *cell));
        }
    } while (pb_field_iter_next(&it));
    return true;
}

NanoSlot nanoCodecCopySlot(const NanoSlot& source);

// Deep copy: every submessage record and every element record is cloned, so the copy shares no
// records with the source, only the type tables it points to.
std::unique_ptr<NanoMessageInfo> nanoCodecClone(const NanoMessageInfo& source) {
    auto copy = std::make_unique<NanoMessageInfo>();
    copy->kinds = source.kinds;
    copy->name = source.name;
    copy->type = source.type;
    copy->slots.reserve(source.slots.size());
    for (const NanoSlot& slot : source.slots) copy->slots.push_back(nanoCodecCopySlot(slot));
    return copy;
}

NanoElement nanoCodecCopyElement(const NanoElement& source) {
    if (auto* cell = std::get_if<NanoCell>(&source)) return *cell;
    if (auto* bytes = std::get_if<NanoBytes>(&source)) return *bytes;
    auto& record = std::get<std::unique_ptr<NanoMessageInfo>>(source);
    // A null element record stays null in the copy.
    return record ? nanoCodecClone(*record) : nullptr;
}

NanoSlot nanoCodecCopySlot(const NanoSlot& source) {
    if (auto* cell = std::get_if<NanoCell>(&source)) return *cell;
    if (auto* bytes = std::get_if<NanoBytes>(&source)) return *bytes;
    if (auto* record = std::get_if<std::unique_ptr<NanoMessageInfo>>(&source))
        return *record ? NanoSlot(nanoCodecClone(**record)) : NanoSlot();
    if (auto* array = std::get_if<NanoArray>(&source)) {
        NanoArray copy;
        copy.cursor = array->cursor;
        copy.elements.reserve(array->elements.size());
        for (const NanoElement& element : array->elements)
            copy.elements.push_back(nanoCodecCopyElement(element));
        return copy;
    }
    // An empty slot copies as empty.
    return {};
}

}  // namespace

// Discards anything the record held. Repeated slots start as empty NanoArrays, because the decoder
// and encoder setups refuse a repeated field whose slot holds anything else. Every other slot
// starts empty.
bool NanoMessageInit(NanoMessageInfo* info, const NanoMessageType& type) {
    if (!info) return false;
    info->name = type.name;
    info->kinds = type.kinds;
    info->type = &type;
    info->slots.clear();
    info->slots.resize(static_cast<size_t>(type.fieldCount));
    for (int slot = 0; slot < type.fieldCount; ++slot)
        if (type.kinds[slot] & kNanoKindRepeated) info->slots[slot] = NanoArray{};
    return true;
}

bool NanoMessageClearField(NanoMessageInfo* info, int slot) {
    if (!info || !info->initialized() || !info->type) return false;
    const NanoMessageType& type = *info->type;
    if (slot < 0 || slot >= type.fieldCount) {
        NanoPrintf("<ERROR> %s: Cannot deallocate field %d: Unknown field", type.name, slot);
        return false;
    }
    NanoSlot& target = info->slots[slot];
    // A repeated field stays an array after clearing, so the record can still be decoded into or
    // encoded.
    if (type.kinds[slot] & kNanoKindRepeated) {
        if (auto* array = std::get_if<NanoArray>(&target))
            NanoArrayReset(array);
        else
            target = NanoArray{};
    } else {
        target = std::monostate{};
    }
    return true;
}

// Replaces whatever destination held with a deep clone of source.
bool NanoMessageCopy(std::unique_ptr<NanoMessageInfo>* destination, const NanoMessageInfo* source) {
    if (!destination || !source || !source->initialized() || !source->type) return false;
    *destination = nanoCodecClone(*source);
    return true;
}

bool NanoMessageDecode(const NanoMessageType& type, const uint8_t* bytes, size_t length,
                       NanoMessageInfo* info) {
    // A null bytes pointer is read as empty input: the stream points at a static byte with length
    // 0, so nanopb never gets a null buffer.
    static const uint8_t kNoBytes = 0;
    pb_istream_t stream = pb_istream_from_buffer(bytes ? bytes : &kNoBytes, bytes ? length : 0);
    return nanoCodecDecodeAt(type, &stream, info, 1);
}

// Returns the number of bytes written, or -1. out is cleared first, so it is empty after any
// failure. The size memo lives for this one call only, because it is keyed by record addresses.
int64_t NanoMessageEncode(const NanoMessageInfo* info, fnd::Data* out) {
    if (!out) return -1;
    out->clear();
    if (!info || !info->initialized() || !info->type) return -1;
    NanoCodecStruct structure(*info->type);
    NanoCodecBindings bindings;
    NanoCodecSizes sizes;
    if (!nanoCodecEncoderSetup(info, structure.get(), 1, bindings, &sizes)) return -1;
    return NanoEncodeToBuffer(info->type->descriptor, structure.get(), out);
}

// Runs a sizing pass, allocates exactly that many bytes (an allocation failure gives -1), then
// encodes into them. A failed write clears out and frees its memory, so a partial encoding is
// never returned.
int64_t NanoEncodeToBuffer(const pb_msgdesc_s* fields, const void* structure, fnd::Data* out) {
    if (!out) return -1;
    out->clear();
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    if (!pb_encode(&sizing, fields, structure)) return -1;
    try {
        out->assign(sizing.bytes_written, 0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    pb_ostream_t stream = pb_ostream_from_buffer(out->data(), out->size());
    if (!pb_encode(&stream, fields, structure)) {
        out->clear();
        out->shrink_to_fit();
        return -1;
    }
    return static_cast<int64_t>(stream.bytes_written);
}
