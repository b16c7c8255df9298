#pragma once
// The nanopb stream callbacks of the message layer: strings, repeated strings and repeated
// integers move between the wire and a NanoMessageInfo's slots without nanopb's structure
// ever owning heap data. The codec (NanoMessageCodec.cpp) installs them; each returns true
// to go on and false to make nanopb's encode or decode fail.
//
// Decoding:
// - NanoDecodeString (argument: a NanoSlot): the first value a buffer carries for a
//   singular string or bytes field stays, later ones are skipped. A value longer than
//   kNanoMaxStringLength bytes fails the decode with "Unable to process proto stream.
//   Buffer is too big. <length> > 1048576" and leaves the field present without bytes.
// - NanoDecodeRepeatedString, NanoDecodeRepeatedVarint (argument: a NanoArray): append one
//   element per value, in wire order; packed and unpacked integers are both accepted.
// Encoding (arguments: a NanoBytes record or a NanoArray): a record without bytes fails;
// repeated integers are written one tag and varint per element, never packed.

#include <pb.h>

#include <cstddef>

// The longest string or bytes value one field of a buffer may carry.
inline constexpr size_t kNanoMaxStringLength = 1048576;

bool NanoDecodeString(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NanoDecodeRepeatedString(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NanoDecodeRepeatedVarint(pb_istream_t* stream, const pb_field_t* field, void** arg);

bool NanoEncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool NanoEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool NanoEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
