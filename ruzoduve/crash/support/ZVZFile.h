#pragma once
// ZVZFile — the writer of the crash reporter's record files (".zvzrecord"): one JSON
// object per line, {"<section>":<object or array>}, no spaces.
//
// What a caller may rely on:
// - Every write function is async-signal-safe: no allocation (a buffered file gets its
//   1,000-byte buffer when it is opened, outside any handler), no locks, no stdio;
//   numbers and escapes are formatted by hand into stack buffers.
// - Value forms: U unsigned decimal, I signed decimal, B true/false, S a quoted string,
//   H a quoted string of two lowercase hex digits per byte, null for a missing string.
// - S strings are escaped so that no text can break a line: '"' -> \", '\' -> \\, bytes
//   below 0x20 and bytes that are not part of valid UTF-8 -> \u00XX (the byte's value).
//   Valid UTF-8 text without those bytes is written unchanged.
// - Commas are placed automatically: between keys and values of an object, between
//   array elements and after a closed nested object or array.
// - A write is retried while the kernel takes part of it (at most 50 calls per piece);
//   an interrupted call (EINTR) is retried without counting. A failed write leaves the
//   line incomplete, which the reader skips.
// - One record is used by one thread at a time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr size_t kZVZFileWriteBufferSize = 1000;
inline constexpr int kZVZFileMaxWriteCalls = 50;

struct ZVZFile {
    int32_t fd = -1;
    int32_t collectionDepth = 0;
    bool needComma = false;
    bool bufferWrites = false;
    char* writeBuffer = nullptr;
    size_t writeBufferLength = 0;
    // 0: writeBuffer is the file's own kZVZFileWriteBufferSize bytes (freed at close);
    // otherwise the size of a caller's buffer (ZVZFileInitWithDescriptorAndBuffer).
    size_t writeBufferCapacity = 0;
    size_t bytesWritten = 0;
};

// --- Opening and closing
bool ZVZFileInitWithPathMode(ZVZFile* file, const char* path, bool appendMode, bool bufferWrites);
bool ZVZFileInitWithPath(ZVZFile* file, const char* path, bool bufferWrites);
// Writes to fd (which stays the caller's) through the caller's buffer of capacity bytes:
// nothing reaches fd until the buffer is full or flushed, so a record that fits goes out
// in one write call and another writer of the same file cannot split it. Async-signal-
// safe. End it with ZVZFileFlushWriteBuffer, not ZVZFileClose.
void ZVZFileInitWithDescriptorAndBuffer(ZVZFile* file, int fd, char* buffer, size_t capacity);
bool ZVZFileCloseWithOffset(ZVZFile* file, size_t* finalOffset);
bool ZVZFileClose(ZVZFile* file);
bool ZVZFileIsOpen(const ZVZFile* file);
void ZVZFileFlushWriteBuffer(ZVZFile* file);

// --- Structure
void ZVZFileWriteSectionStart(ZVZFile* file, const char* name);
void ZVZFileWriteSectionEnd(ZVZFile* file);
void ZVZFileWriteHashStart(ZVZFile* file);
void ZVZFileWriteHashEnd(ZVZFile* file);
void ZVZFileWriteArrayStart(ZVZFile* file);
void ZVZFileWriteArrayEnd(ZVZFile* file);
void ZVZFileWriteHashKey(ZVZFile* file, const char* key);

// --- Values
void ZVZFileWriteHashEntryUint64(ZVZFile* file, const char* key, uint64_t value);
void ZVZFileWriteHashEntryInt64(ZVZFile* file, const char* key, int64_t value);
void ZVZFileWriteHashEntryBoolean(ZVZFile* file, const char* key, bool value);
// value nullptr writes null.
void ZVZFileWriteHashEntryString(ZVZFile* file, const char* key, const char* value);
// The string's bytes as S; nothing at all (not even the key) when it is empty.
void ZVZFileWriteHashEntryNSString(ZVZFile* file, const char* key, std::string_view value);
// value nullptr writes null.
void ZVZFileWriteHashEntryHexEncodedString(ZVZFile* file, const char* key, const char* value);
void ZVZFileWriteHashEntryHexEncodedBytes(ZVZFile* file, const char* key, const void* bytes, size_t length);
void ZVZFileWriteArrayEntryUint64(ZVZFile* file, uint64_t value);
void ZVZFileWriteArrayEntryString(ZVZFile* file, const char* value);
void ZVZFileWriteArrayEntryHexEncodedString(ZVZFile* file, const char* value);

// --- Lower layers
void ZVZFileWriteUInt64(ZVZFile* file, uint64_t value, bool hex);
void ZVZFileWriteInt64(ZVZFile* file, int64_t value);
// The quoted, escaped string (S) followed by trailing when trailing is not 0.
void ZVZFileWriteQuotedString(ZVZFile* file, const char* text, size_t length, char trailing);
void ZVZFileWriteHexEncodedString(ZVZFile* file, const void* bytes, size_t length);
bool ZVZFileFDWriteUInt64(int fd, uint64_t value, bool hex);
bool ZVZFileFDWriteInt64(int fd, int64_t value);
// Digits of value (base 10 or 16, "a"-"f") at the end of a 21-byte buffer; returns the
// first digit. The buffer is NUL-terminated after the last digit.
const char* ZVZFileUInt64ToString(uint64_t value, bool hex, char buffer[21]);
void ZVZFileWriteBuffered(ZVZFile* file, const void* bytes, size_t length);
bool ZVZFileWriteUnbuffered(ZVZFile* file, const void* bytes, size_t length);

// One write call: the bytes written or -1 with errno set (write(2)'s contract).
using ZVZFileWriteOperation = ssize_t (*)(void* context, const void* bytes, size_t length);
// Writes all of bytes through write; true when every byte was taken. Length 0 is false
// without a call. At most kZVZFileMaxWriteCalls calls, EINTR retried uncounted.
bool ZVZFileWriteWithRetries(const void* bytes, size_t length, ZVZFileWriteOperation write, void* context);
// Writes all of bytes to fd the same way.
bool ZVZFileFDWriteAll(int fd, const void* bytes, size_t length);

// The escaped form of text as it appears between the quotes of S (escapes as above),
// into out (NUL-terminated, cut at capacity); the full escaped length. For tests and
// callers that need the same rule outside a file.
size_t ZVZFileEscapeString(const char* text, size_t length, char* out, size_t capacity);
