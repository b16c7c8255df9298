/*
 * Writes JSON-like records straight to a file descriptor, either directly or through a buffer
 * malloc'd on open or supplied by the caller. The entry writers use only fixed stack buffers.
 * Every byte ends in ZVZFileWriteWithRetries, which loops over partial writes. needComma and
 * collectionDepth carry separator state between calls: opening a collection or writing a key
 * clears needComma, and each finished value sets it so the next sibling gets a comma. Buffered
 * bytes reach the descriptor only on flush, when the buffer fills, or on close.
 */
#include "ruzoduve/crash/support/ZVZFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"

namespace {

// Lowercase digits serve both bases; decimal uses only the first ten.
constexpr char kZVZFileHexDigits[] = "0123456789abcdef";

// strerrordesc_np is a GNU extension that returns null for an unknown error number, hence the
// fallback text.
const char* ZVZFileErrorText(int error) {
    const char* text = strerrordesc_np(error);
    return text ? text : "Unknown error";
}

// context points at the int file descriptor.
ssize_t ZVZFileWriteToDescriptor(void* context, const void* bytes, size_t length) {
    return ::write(*static_cast<const int*>(context), bytes, length);
}

void ZVZFileWrite(ZVZFile* file, const void* bytes, size_t length) {
    if (file->bufferWrites)
        ZVZFileWriteBuffered(file, bytes, length);
    else
        ZVZFileWriteUnbuffered(file, bytes, length);
}

// Length of the valid UTF-8 sequence at p (1 to 4), 0 when the bytes there are not one.
size_t ZVZFileUtf8SequenceLength(const uint8_t* p, size_t remaining) {
    uint8_t lead = p[0];
    if (lead < 0x80) return 1;
    size_t length;
    uint32_t codePoint, minimum;
    // The lead byte fixes the length and the smallest code point that length may encode. For
    // example, C3 A9 gives length 2 and code point (0x03 << 6) | 0x29 = 0xE9, which is at least
    // 0x80 and so valid.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (length > remaining) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (p[i] & 0x3F);
    }
    // Overlong forms such as C0 80 (code point 0, below 0x80), values above 0x10FFFF and UTF-16
    // surrogates are all rejected.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

// Calls emit(piece, length) with the escaped form of text, piece by piece.
template <typename Emit>
void ZVZFileEscapeInto(const char* text, size_t length, Emit&& emit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < length) {
        uint8_t byte = bytes[i];
        if (byte == '"' || byte == '\\') {
            char escaped[2] = {'\\', char(byte)};
            emit(escaped, 2);
            ++i;
            continue;
        }
        size_t sequence = byte < 0x20 ? 0 : ZVZFileUtf8SequenceLength(bytes + i, length - i);
        if (sequence == 0) {
            char escaped[6] = {
                '\\', 'u', '0', '0', kZVZFileHexDigits[byte >> 4], kZVZFileHexDigits[byte & 15]};
            emit(escaped, 6);
            ++i;
            continue;
        }
        emit(text + i, sequence);
        i += sequence;
    }
}

// A comma goes before the opening only when a sibling precedes it; needComma is cleared so the
// collection's first member gets none.
void ZVZFileCollectionStart(ZVZFile* file, char opening) {
    if (file->needComma) {
        char piece[2] = {',', opening};
        ZVZFileWrite(file, piece, 2);
    } else {
        ZVZFileWrite(file, &opening, 1);
    }
    file->collectionDepth++;
    file->needComma = false;
}

// After the closing character, needComma is set only while an outer collection is still open, so a
// following sibling gets a comma. At depth 0 the counters are left as they are.
void ZVZFileCollectionEnd(ZVZFile* file, char closing) {
    ZVZFileWrite(file, &closing, 1);
    if (file->collectionDepth > 0) {
        file->collectionDepth--;
        file->needComma = file->collectionDepth > 0;
    }
}

void ZVZFileArrayComma(ZVZFile* file) {
    if (file->needComma) ZVZFileWrite(file, ",", 1);
}

void ZVZFileWriteNull(ZVZFile* file) {
    ZVZFileWrite(file, "null", 4);
}

}  // namespace

// Returns false for zero length or no operation. EINTR retries do not count toward
// kZVZFileMaxWriteCalls; every other call does. A zero result, or a count larger than requested,
// fails. Example: 10 bytes written as 4 then 6 take two calls and succeed.
bool ZVZFileWriteWithRetries(const void* bytes, size_t length, ZVZFileWriteOperation write, void* context) {
    if (length == 0 || !write) return false;
    const char* cursor = static_cast<const char*>(bytes);
    size_t remaining = length;
    int calls = 0;
    while (calls < kZVZFileMaxWriteCalls) {
        ssize_t result = write(context, cursor, remaining);
        if (result < 0 && errno == EINTR) continue;  // interrupted before writing: not a failure
        ++calls;
        if (result <= 0 || size_t(result) > remaining) return false;
        if (size_t(result) == remaining) return true;
        cursor += result;
        remaining -= size_t(result);
    }
    return false;
}

// &fd points at the parameter, which lives until this call returns.
bool ZVZFileFDWriteAll(int fd, const void* bytes, size_t length) {
    return ZVZFileWriteWithRetries(bytes, length, ZVZFileWriteToDescriptor, &fd);
}

bool ZVZFileInitWithPathMode(ZVZFile* file, const char* path, bool appendMode, bool bufferWrites) {
    if (!file) {
        ZVZSDKLOG_WARN("Error: file is null\n");
        return false;
    }
    if (!path) {
        ZVZSDKLOG_WARN("Error: file descriptor invalid\n");
        return false;
    }
    *file = ZVZFile{};
    // Append mode keeps the existing contents, and otherwise the file is truncated; O_CLOEXEC
    // keeps the descriptor out of child processes.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (appendMode ? O_APPEND : O_TRUNC);
    int fd;
    do {
        fd = ::open(path, flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ZVZSDKLOG_WARN("Error: Unable to open file %s: %s\n", path, ZVZFileErrorText(errno));
        ZVZSDKLOG_WARN("Error: file descriptor invalid\n");
        return false;
    }
    if (bufferWrites) {
        // An owned buffer leaves writeBufferCapacity at 0, which close uses to know it must free
        // it.
        file->writeBuffer = static_cast<char*>(std::malloc(kZVZFileWriteBufferSize));
        if (!file->writeBuffer) {
            ZVZErrorLog("Unable to malloc in ZVZFileInit");
            ::close(fd);
            return false;
        }
        file->writeBuffer[0] = 0;
    }
    file->fd = fd;
    file->bufferWrites = bufferWrites;
    // In append mode bytesWritten starts at the current file size, so the final offset counts the
    // whole file.
    if (appendMode) {
        struct stat status;
        if (fstat(fd, &status) == 0) file->bytesWritten = size_t(status.st_size);
    }
    return true;
}

bool ZVZFileInitWithPath(ZVZFile* file, const char* path, bool bufferWrites) {
    return ZVZFileInitWithPathMode(file, path, true, bufferWrites);
}

void ZVZFileInitWithDescriptorAndBuffer(ZVZFile* file, int fd, char* buffer, size_t capacity) {
    *file = ZVZFile{};
    file->fd = fd;
    // At least two bytes are needed because one is always kept for the terminating zero; the
    // caller keeps ownership, since a nonzero capacity stops close from freeing it.
    if (!buffer || capacity < 2) return;  // unbuffered
    file->bufferWrites = true;
    file->writeBuffer = buffer;
    file->writeBuffer[0] = 0;
    file->writeBufferCapacity = capacity;
}

bool ZVZFileCloseWithOffset(ZVZFile* file, size_t* finalOffset) {
    // Pointer values below 4096 are rejected as null or near-null.
    if (reinterpret_cast<uintptr_t>(file) < 4096) return false;
    // Flushing first makes the reported offset include bytes that were still buffered.
    ZVZFileFlushWriteBuffer(file);
    if (finalOffset) *finalOffset = file->bytesWritten;
    // On Linux the descriptor is released even when close() is interrupted.
    if (file->fd >= 0 && ::close(file->fd) != 0 && errno != EINTR) {
        ZVZSDKLOG_WARN("Error: Unable to close file %s\n", ZVZFileErrorText(errno));
        return false;
    }
    // Only a buffer this code allocated (capacity 0) is freed.
    if (file->writeBufferCapacity == 0) std::free(file->writeBuffer);
    *file = ZVZFile{};
    return true;
}

bool ZVZFileClose(ZVZFile* file) {
    return ZVZFileCloseWithOffset(file, nullptr);
}

bool ZVZFileIsOpen(const ZVZFile* file) {
    return file && file->fd >= 0;
}

void ZVZFileFlushWriteBuffer(ZVZFile* file) {
    if (!file || !file->bufferWrites || !file->writeBuffer || file->writeBufferLength == 0) return;
    ZVZFileWriteUnbuffered(file, file->writeBuffer, file->writeBufferLength);
    file->writeBufferLength = 0;
    file->writeBuffer[0] = 0;
}

// One byte always stays free for the zero terminator. Example: with capacity 8 and 5 bytes held, a
// 4-byte write does not fit (9 is not below 8), so 2 bytes fill the buffer, 7 are flushed, and the
// last 2 go into the emptied buffer.
void ZVZFileWriteBuffered(ZVZFile* file, const void* bytes, size_t length) {
    if (!file->bufferWrites || !file->writeBuffer) {
        ZVZFileWriteUnbuffered(file, bytes, length);
        return;
    }
    const size_t capacity = file->writeBufferCapacity ? file->writeBufferCapacity : kZVZFileWriteBufferSize;
    const char* cursor = static_cast<const char*>(bytes);
    while (length > 0) {
        if (length + file->writeBufferLength < capacity) {
            std::memcpy(file->writeBuffer + file->writeBufferLength, cursor, length);
            file->writeBufferLength += length;
            file->writeBuffer[file->writeBufferLength] = 0;
            return;
        }
        size_t part = capacity - 1 - file->writeBufferLength;
        std::memcpy(file->writeBuffer + file->writeBufferLength, cursor, part);
        file->writeBufferLength += part;
        ZVZFileFlushWriteBuffer(file);
        cursor += part;
        length -= part;
    }
}

bool ZVZFileWriteUnbuffered(ZVZFile* file, const void* bytes, size_t length) {
    // bytesWritten advances only when every byte went out.
    if (!ZVZFileWriteWithRetries(bytes, length, ZVZFileWriteToDescriptor, &file->fd)) return false;
    file->bytesWritten += length;
    return true;
}

// Digits are filled from the end backwards, so the result always ends at buffer[20], which stays
// zero. Example: 255 in hex leaves "ff" at buffer[18] and buffer[19] and returns buffer + 18.
const char* ZVZFileUInt64ToString(uint64_t value, bool hex, char buffer[21]) {
    std::memset(buffer, 0, 21);
    unsigned base = hex ? 16 : 10;
    int i = 20;
    do {
        buffer[--i] = kZVZFileHexDigits[value % base];
        value /= base;
    } while (value != 0 && i > 0);
    return buffer + i;
}

void ZVZFileWriteUInt64(ZVZFile* file, uint64_t value, bool hex) {
    char buffer[21];
    const char* digits = ZVZFileUInt64ToString(value, hex, buffer);
    ZVZFileWrite(file, digits, size_t(buffer + 20 - digits));
}

void ZVZFileWriteInt64(ZVZFile* file, int64_t value) {
    if (value < 0) {
        ZVZFileWrite(file, "-", 1);
        // The negation is done in unsigned arithmetic, so INT64_MIN becomes 9223372036854775808
        // without signed overflow.
        ZVZFileWriteUInt64(file, uint64_t(0) - uint64_t(value), false);
    } else {
        ZVZFileWriteUInt64(file, uint64_t(value), false);
    }
}

bool ZVZFileFDWriteUInt64(int fd, uint64_t value, bool hex) {
    char buffer[21];
    const char* digits = ZVZFileUInt64ToString(value, hex, buffer);
    return ZVZFileFDWriteAll(fd, digits, size_t(buffer + 20 - digits));
}

bool ZVZFileFDWriteInt64(int fd, int64_t value) {
    if (value >= 0) return ZVZFileFDWriteUInt64(fd, uint64_t(value), false);
    // Sign and digits are joined first so the number goes out in a single call to
    // ZVZFileFDWriteAll.
    char buffer[22];
    char digits[21];
    const char* first = ZVZFileUInt64ToString(uint64_t(0) - uint64_t(value), false, digits);
    size_t count = size_t(digits + 20 - first);
    buffer[0] = '-';
    std::memcpy(buffer + 1, first, count);
    return ZVZFileFDWriteAll(fd, buffer, count + 1);
}

// Escaped pieces collect in a 128-byte stack buffer that is written whenever the next piece would
// not fit; each piece is at most 6 bytes. A null text writes "", and a nonzero trailing character
// such as ':' follows the closing quote.
void ZVZFileWriteQuotedString(ZVZFile* file, const char* text, size_t length, char trailing) {
    char staged[128];
    size_t used = 0;
    auto flush = [&] {
        if (used) ZVZFileWrite(file, staged, used);
        used = 0;
    };
    auto emit = [&](const char* piece, size_t n) {
        if (used + n > sizeof staged) flush();
        std::memcpy(staged + used, piece, n);
        used += n;
    };
    emit("\"", 1);
    if (text) ZVZFileEscapeInto(text, length, emit);
    emit("\"", 1);
    if (trailing) emit(&trailing, 1);
    flush();
}

// Returns the full escaped length even when out is too small, so a null out measures the size; at
// most capacity - 1 bytes are stored, followed by a zero.
size_t ZVZFileEscapeString(const char* text, size_t length, char* out, size_t capacity) {
    size_t total = 0;
    ZVZFileEscapeInto(text, length, [&](const char* piece, size_t n) {
        for (size_t i = 0; i < n; ++i, ++total)
            if (out && total + 1 < capacity) out[total] = piece[i];
    });
    if (out && capacity) out[total < capacity ? total : capacity - 1] = 0;
    return total;
}

// Input is taken 16 bytes at a time, so the 32 hex digits always fit the stack array.
void ZVZFileWriteHexEncodedString(ZVZFile* file, const void* bytes, size_t length) {
    ZVZFileWrite(file, "\"", 1);
    const auto* source = static_cast<const uint8_t*>(bytes);
    char digits[32];
    while (length > 0) {
        size_t chunk = length < 16 ? length : 16;
        for (size_t i = 0; i < chunk; ++i) {
            digits[2 * i] = kZVZFileHexDigits[source[i] >> 4];
            digits[2 * i + 1] = kZVZFileHexDigits[source[i] & 15];
        }
        ZVZFileWrite(file, digits, 2 * chunk);
        source += chunk;
        length -= chunk;
    }
    ZVZFileWrite(file, "\"", 1);
}

// Writes the separating comma if needed, then the quoted key with ':'; needComma is cleared so the
// value follows directly, and each entry writer sets it again once its value is written.
void ZVZFileWriteHashKey(ZVZFile* file, const char* key) {
    if (file->needComma) ZVZFileWrite(file, ",", 1);
    ZVZFileWriteQuotedString(file, key, key ? std::strlen(key) : 0, ':');
    file->needComma = false;
}

// Produces {"name": and leaves the value to the caller; ZVZFileWriteSectionEnd closes it and ends
// the line.
void ZVZFileWriteSectionStart(ZVZFile* file, const char* name) {
    ZVZFileCollectionStart(file, '{');
    ZVZFileWriteHashKey(file, name);
}

void ZVZFileWriteSectionEnd(ZVZFile* file) {
    ZVZFileCollectionEnd(file, '}');
    ZVZFileWrite(file, "\n", 1);
}

void ZVZFileWriteHashStart(ZVZFile* file) {
    ZVZFileCollectionStart(file, '{');
}
void ZVZFileWriteHashEnd(ZVZFile* file) {
    ZVZFileCollectionEnd(file, '}');
}
void ZVZFileWriteArrayStart(ZVZFile* file) {
    ZVZFileCollectionStart(file, '[');
}
void ZVZFileWriteArrayEnd(ZVZFile* file) {
    ZVZFileCollectionEnd(file, ']');
}

void ZVZFileWriteHashEntryUint64(ZVZFile* file, const char* key, uint64_t value) {
    ZVZFileWriteHashKey(file, key);
    ZVZFileWriteUInt64(file, value, false);
    file->needComma = true;
}

void ZVZFileWriteHashEntryInt64(ZVZFile* file, const char* key, int64_t value) {
    ZVZFileWriteHashKey(file, key);
    ZVZFileWriteInt64(file, value);
    file->needComma = true;
}

void ZVZFileWriteHashEntryBoolean(ZVZFile* file, const char* key, bool value) {
    ZVZFileWriteHashKey(file, key);
    if (value)
        ZVZFileWrite(file, "true", 4);
    else
        ZVZFileWrite(file, "false", 5);
    file->needComma = true;
}

void ZVZFileWriteHashEntryString(ZVZFile* file, const char* key, const char* value) {
    ZVZFileWriteHashKey(file, key);
    if (value)
        ZVZFileWriteQuotedString(file, value, std::strlen(value), 0);
    else
        ZVZFileWriteNull(file);
    file->needComma = true;
}

void ZVZFileWriteHashEntryNSString(ZVZFile* file, const char* key, std::string_view value) {
    // An empty view writes nothing at all, not even the key, so the entry is simply absent.
    if (value.empty()) return;
    ZVZFileWriteHashKey(file, key);
    ZVZFileWriteQuotedString(file, value.data(), value.size(), 0);
    file->needComma = true;
}

// A null value writes null; otherwise the string's bytes up to its terminator are written as hex.
void ZVZFileWriteHashEntryHexEncodedString(ZVZFile* file, const char* key, const char* value) {
    ZVZFileWriteHashKey(file, key);
    if (value)
        ZVZFileWriteHexEncodedString(file, value, std::strlen(value));
    else
        ZVZFileWriteNull(file);
    file->needComma = true;
}

void ZVZFileWriteHashEntryHexEncodedBytes(ZVZFile* file, const char* key, const void* bytes, size_t length) {
    ZVZFileWriteHashKey(file, key);
    ZVZFileWriteHexEncodedString(file, bytes, length);
    file->needComma = true;
}

// Array entries have no key, so the comma is the only separator written before the value.
void ZVZFileWriteArrayEntryUint64(ZVZFile* file, uint64_t value) {
    ZVZFileArrayComma(file);
    ZVZFileWriteUInt64(file, value, false);
    file->needComma = true;
}

void ZVZFileWriteArrayEntryString(ZVZFile* file, const char* value) {
    ZVZFileArrayComma(file);
    if (value)
        ZVZFileWriteQuotedString(file, value, std::strlen(value), 0);
    else
        ZVZFileWriteNull(file);
    file->needComma = true;
}

void ZVZFileWriteArrayEntryHexEncodedString(ZVZFile* file, const char* value) {
    ZVZFileArrayComma(file);
    if (value)
        ZVZFileWriteHexEncodedString(file, value, std::strlen(value));
    else
        ZVZFileWriteNull(file);
    file->needComma = true;
}
