/*
 * Reads a whole record file into memory, capped at kZVZFileReadMaxBytes, then splits it at
 * newlines and parses each non-empty line as JSON on its own, so a bad or cut line drops only
 * itself. ZVZFileReadSections is a thin front for ZVZFileParseSections that adds the path check,
 * the read and the optional delete on failure. Also holds the hex helpers: a decoder from hex
 * digits back to UTF-8 text, and encoders from bytes to lowercase hex digits.
 */
#include "ruzoduve/crash/support/ZVZFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/Json.h"
#include "platform/foundation/Utf8.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"

namespace {

// False on any failure: open, fstat, a file that is not regular (a directory, for example), a size
// over the cap, or a read error. Every failure path closes fd.
bool ZVZFileReaderReadAll(const char* path, std::string& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        uint64_t(status.st_size) > kZVZFileReadMaxBytes) {
        ::close(fd);
        return false;
    }
    out.clear();
    // The fstat size only sizes the reservation; the loop below enforces the cap again on the
    // bytes actually read, so a file that grows after fstat still fails once it passes
    // kZVZFileReadMaxBytes.
    out.reserve(size_t(status.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || out.size() + size_t(n > 0 ? n : 0) > kZVZFileReadMaxBytes) {
            ::close(fd);
            return false;
        }
        // End of file; it is tested after the cap check, which adds nothing for n == 0.
        if (n == 0) break;
        out.append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}

// The value 0-15 of one hex digit in either case, or -1 for any other character.
int ZVZFileReaderHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

fnd::Array ZVZFileParseSections(std::string_view text, const ZVZFileSectionTransform& transform) {
    fnd::Array sections;
    size_t start = 0;
    // The <= bound also visits the text after the last newline; when text ends with '\n', start
    // reaches text.size() and yields an empty line that is skipped. For "a\nb" the lines are "a"
    // then "b", and the loop ends with start == 4.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        auto parsed = fnd::json::parse(line);
        if (!parsed) continue;
        // A transform answering nullopt drops the section; without a transform every parsed line
        // is kept.
        if (transform) {
            if (auto mapped = transform(*parsed)) sections.push_back(std::move(*mapped));
        } else {
            sections.push_back(std::move(*parsed));
        }
    }
    return sections;
}

std::optional<fnd::Array> ZVZFileReadSections(const char* path, bool deleteOnFailure,
                                              const ZVZFileSectionTransform& transform) {
    // A pointer value below 4096 is rejected without being read.
    if (reinterpret_cast<uintptr_t>(path) < 4096) {
        ZVZSDKLOG_ERROR("Error: input path is invalid\n");
        return std::nullopt;
    }
    std::string text;
    if (!ZVZFileReaderReadAll(path, text)) {
        // The file is deleted only when reading fails; a readable file is kept even when none of
        // its lines parse.
        if (deleteOnFailure) ::unlink(path);
        ZVZSDKLOG_WARN("Unable to read file %s\n", path);
        return std::nullopt;
    }
    return ZVZFileParseSections(text, transform);
}

std::optional<std::string> ZVZFileHexDecodeString(std::string_view hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    // i + 1 < size stops before a lone last digit: for "61626", pairs start at 0 and 2, and the
    // trailing '6' is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int high = ZVZFileReaderHexDigit(hex[i]), low = ZVZFileReaderHexDigit(hex[i + 1]);
        if (high < 0 || low < 0) break;
        // High digit times 16 plus low digit: "4A" gives 4 * 16 + 10 = 74, which is 'J'.
        bytes.push_back(char(high << 4 | low));
    }
    // The text ends at the first 0 byte, so "6100626364" decodes to "a".
    size_t zero = bytes.find('\0');
    if (zero != std::string::npos) bytes.resize(zero);
    if (!fnd::utf8::isValid(bytes)) return std::nullopt;
    return bytes;
}

void ZVZHexFromByte(uint8_t byte, char out[2]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out[0] = kDigits[byte >> 4];
    out[1] = kDigits[byte & 15];
}

// out must hold 2 * length + 1 bytes; a null out writes nothing.
void ZVZSafeHexToString(const void* bytes, size_t length, char* out) {
    if (!out) return;
    if (!bytes) {
        out[0] = 0;
        return;
    }
    const auto* source = static_cast<const uint8_t*>(bytes);
    // Byte i fills out[2i] and out[2i+1].
    for (size_t i = 0; i < length; ++i) ZVZHexFromByte(source[i], out + 2 * i);
    out[2 * length] = 0;
}
