#pragma once
// The one codec of the 31 analytics messages. Driven by a message's NanoMessageType (the
// tables nano_tables.py writes), it fills nanopb's fixed structure of the message from a
// NanoMessageInfo before encoding and fills a record from the structure and the stream
// callbacks while decoding, walking the structure with nanopb's field iterator; the same
// functions serve every message.
//
// What a caller may rely on:
// - Decoding is one pass; repeated fields grow as their elements arrive. A failure prints
//   "<ERROR> <message> decoder failed: <reason>" for the message whose bytes failed (and
//   one such line for every container above it) and leaves the record partly filled; the
//   caller throws it away.
// - Messages nest at most kNanoMaxMessageDepth levels: deeper input fails the decode and a
//   deeper record fails the encode, so hostile input cannot exhaust the stack.
// - Encoding sizes the message first and allocates the output once, at its exact size;
//   absent singular fields and empty repeated fields write nothing; on failure no bytes
//   are handed out.
// - Nothing is shared between records: a copy is deep.

#include <cstdint>
#include <memory>

#include "analytics/messages/NanoMessageInfo.h"
#include "platform/foundation/Value.h"

// An empty message of the type: every singular field absent, every repeated field present
// with no elements.
bool NanoMessageInit(NanoMessageInfo* info, const NanoMessageType& type);
// Releases one field: a singular field becomes absent, a repeated one empty. A slot outside
// the message prints "<ERROR> <message>: Cannot deallocate field <slot>: Unknown field".
bool NanoMessageClearField(NanoMessageInfo* info, int slot);
// Replaces *destination with a deep copy of source (all or nothing).
bool NanoMessageCopy(std::unique_ptr<NanoMessageInfo>* destination, const NanoMessageInfo* source);
// Decodes bytes into an initialised record of type.
bool NanoMessageDecode(const NanoMessageType& type, const uint8_t* bytes, size_t length,
                       NanoMessageInfo* info);
// Encodes the record into *out; the byte count, or -1 with *out empty.
int64_t NanoMessageEncode(const NanoMessageInfo* info, fnd::Data* out);
// Encodes a filled nanopb structure: a sizing pass, one allocation of the exact size, the
// encoding. The byte count, or -1 with *out empty.
int64_t NanoEncodeToBuffer(const pb_msgdesc_s* fields, const void* structure, fnd::Data* out);
