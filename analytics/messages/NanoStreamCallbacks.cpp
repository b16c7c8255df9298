/*
 * nanopb stream callbacks that move string, bytes and repeated varint fields between nanopb's
 * streams and the codec's slots and arrays. The callback argument points at the NanoSlot or
 * NanoArray the codec registered for that field, and a null pointer fails the call. Decoders fill
 * a singular string's slot or append one element per call to an array. Encoders write one tag for
 * each value and fail on a byte record without bytes or on an element of the wrong kind.
 */
#include "analytics/messages/NanoStreamCallbacks.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include "analytics/messages/NanoLog.h"
#include "analytics/messages/NanoMessageInfo.h"

// Reads the rest of the (sub)stream into record, within the length limit.
static bool nanoStreamReadValue(pb_istream_t* stream, NanoBytes* record) {
    // Inside a field callback nanopb passes a substream bounded to the field's length, so
    // bytes_left is the value's length. It is checked before anything is allocated, so an
    // oversized declared length costs no memory.
    size_t length = stream->bytes_left;
    if (length > kNanoMaxStringLength) {
        NanoPrint(std::string("Unable to process proto stream. Buffer is too big. ") +
                      std::to_string(length) + " > " + std::to_string(kNanoMaxStringLength),
                  false);
        return false;
    }
    std::string bytes(length, '\0');
    // Length 0 skips pb_read and still yields a present, empty value.
    if (length > 0 && !pb_read(stream, reinterpret_cast<pb_byte_t*>(bytes.data()), length)) return false;
    record->bytes = std::move(bytes);
    record->hasBytes = true;
    return true;
}

bool NanoDecodeString(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* slot = arg ? static_cast<NanoSlot*>(*arg) : nullptr;
    if (!slot) {
        NanoPrint("<ERROR> String decoder failed: string data is NULL");
        return false;
    }
    // Three states are possible. A record with bytes means the field was already seen; a record
    // without bytes is refused; any other slot content is replaced with a new record.
    if (auto* record = std::get_if<NanoBytes>(slot)) {
        // pb_read with a null buffer skips the bytes, so a repeated occurrence of the field is
        // consumed while the first value is kept.
        if (record->hasBytes) return pb_read(stream, nullptr, stream->bytes_left);
        NanoPrint("<ERROR> String decoder failed: string data is NULL");
        return false;
    }
    *slot = NanoBytes{};
    return nanoStreamReadValue(stream, &std::get<NanoBytes>(*slot));
}

bool NanoDecodeRepeatedString(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* array = arg ? static_cast<NanoArray*>(*arg) : nullptr;
    if (!array) return false;
    NanoBytes record;
    if (!nanoStreamReadValue(stream, &record)) return false;
    array->elements.emplace_back(std::move(record));
    // The cursor always equals the element count after an append.
    array->cursor = static_cast<uint32_t>(array->elements.size());
    return true;
}

bool NanoDecodeRepeatedVarint(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* array = arg ? static_cast<NanoArray*>(*arg) : nullptr;
    if (!array) return false;
    uint64_t value = 0;
    if (!pb_decode_varint(stream, &value)) return false;
    // The raw varint goes into the 64-bit cell unchanged, and the reader decides its width and
    // sign. For packed input nanopb calls this once per element, so both wire forms produce the
    // same array.
    array->elements.emplace_back(NanoCell{value});
    array->cursor = static_cast<uint32_t>(array->elements.size());
    return true;
}

bool NanoEncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    auto* record = arg ? static_cast<const NanoBytes*>(*arg) : nullptr;
    if (!record || !record->hasBytes) return false;
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(record->bytes.data()),
                            record->bytes.size());
}

bool NanoEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    auto* array = arg ? static_cast<const NanoArray*>(*arg) : nullptr;
    if (!array) return false;
    // An empty array writes nothing. Otherwise every element gets its own tag, and a record
    // without bytes fails the whole field.
    for (const NanoElement& element : array->elements) {
        auto* record = std::get_if<NanoBytes>(&element);
        if (!record || !record->hasBytes) return false;
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(record->bytes.data()),
                              record->bytes.size()))
            return false;
    }
    return true;
}

bool NanoEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    auto* array = arg ? static_cast<const NanoArray*>(*arg) : nullptr;
    if (!array) return false;
    for (const NanoElement& element : array->elements) {
        auto* cell = std::get_if<NanoCell>(&element);
        if (!cell) return false;
        // One tag per element, so repeated varints are always written unpacked, even when they
        // were decoded from packed input.
        if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, *cell)) return false;
    }
    return true;
}
